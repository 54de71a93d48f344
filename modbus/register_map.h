// The data of one served unit: coils, discrete inputs, input registers and holding registers, and
// the execution of decoded requests against them. Thread-safe; the lock is held only while
// values are copied.
//
//   auto registers = std::make_shared<RegisterMap>();
//   registers->Set(Table::kHoldingRegisters, 0, 1234);
//   Result<std::vector<std::uint8_t>> data = registers->Execute(request);  // for EncodeResponse
//
// Storage is allocated in small pages on first write, so thousands of full-size maps in one
// simulator cost little until they are written.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"
#include "modbus/pdu.h"

namespace modbus {

enum class Table : std::uint8_t { kCoils, kDiscreteInputs, kInputRegisters, kHoldingRegisters };

// Items in each table; addresses at or past the size are answered with "illegal data address".
struct RegisterMapSizes {
  std::uint32_t coils = 0x10000;
  std::uint32_t discreteInputs = 0x10000;
  std::uint32_t inputRegisters = 0x10000;
  std::uint32_t holdingRegisters = 0x10000;
};

class RegisterMap {
 public:
  explicit RegisterMap(const RegisterMapSizes& sizes = {});

  std::uint32_t Size(Table table) const;
  // Values of the bit tables are 0 or 1. Empty past the table's end.
  std::optional<std::uint16_t> Get(Table table, std::uint16_t address) const;
  // Bit tables store any non-zero value as 1. False past the table's end.
  bool Set(Table table, std::uint16_t address, std::uint16_t value);

  // Reads or writes what a request names and returns the data of a read, empty for a write. An
  // ExceptionError otherwise: illegal data address when the range passes the table's end,
  // illegal data value for a request that fails Validate.
  base::Result<std::vector<std::uint8_t>> Execute(const Request& request);

 private:
  static constexpr std::size_t kPageSize = 256;
  using Page = std::array<std::uint16_t, kPageSize>;

  struct Storage {
    std::uint32_t size = 0;
    std::vector<std::unique_ptr<Page>> pages;
  };

  static std::uint16_t Load(const Storage& storage, std::uint32_t address);
  static void Store(Storage& storage, std::uint32_t address, std::uint16_t value);

  mutable std::mutex mu_;
  std::array<Storage, 4> tables_;
};

}  // namespace modbus
