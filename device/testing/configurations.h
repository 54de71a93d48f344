// Device configurations for tests: the four keys every Config command carries.
//
//   auto config = device::testing::Configuration("127.0.0.1:502", 1, "Big-Endian", 1000);
#pragma once

#include <google/protobuf/struct.pb.h>

#include <string>

namespace device::testing {

inline google::protobuf::Struct Configuration(const std::string& address, double slaveId,
                                              const std::string& endianness, double rate) {
  google::protobuf::Struct config;
  auto& fields = *config.mutable_fields();
  fields["address"].set_string_value(address);
  fields["slaveId"].set_number_value(slaveId);
  fields["endianness"].set_string_value(endianness);
  fields["rate"].set_number_value(rate);
  return config;
}

}  // namespace device::testing
