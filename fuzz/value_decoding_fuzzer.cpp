// Fuzzes the value encoding of items. The input is what a read returned: it is decoded as every
// data type an item can have, in both byte orders, and a number that fills its location exactly
// must encode back to the bytes it came from, unless it sets coils beyond its location. The same
// input, when it parses as a protocol value, is also encoded for every item, as a write from the
// gateway would be.
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/stubs/logging.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "agentkit/values/to_value.h"
#include "agentkit/values/utf8.h"
#include "device/encoding.h"
#include "fuzz/fuzz_check.h"

namespace {

using agentkit::values::Bytes;
using agentkit::values::DataType;
using agentkit::values::NativeValue;
using device::ByteOrder;
using device::Item;

// Locations of every size a value can have: one coil, a byte of coils, one, two and four
// registers, and the most coils one read returns.
constexpr const char* kLocations[] = {"DO:0:1",  "DO:0:8",  "AO:0",
                                      "AO:0:32", "AO:0:64", "DO:0:2000"};
constexpr ByteOrder kOrders[] = {ByteOrder::BigEndian, ByteOrder::LittleEndian, ByteOrder::ByteSwap,
                                 ByteOrder::WordSwap};

// Every item that NewItem accepts, for each data type code and location.
std::vector<Item> AllItems() {
  std::vector<Item> items;
  for (std::int64_t code = 0; code <= static_cast<std::int64_t>(DataType::Object); ++code) {
    for (const char* location : kLocations) {
      if (auto item = device::NewItem(location, DataType{code})) items.push_back(*item);
    }
  }
  return items;
}

bool IsNaN(const NativeValue& value) {
  return std::visit(
      [](const auto& v) {
        if constexpr (std::is_floating_point_v<std::decay_t<decltype(v)>>) {
          return std::isnan(v);
        } else {
          return false;
        }
      },
      value.kind);
}

// Whether the packed image sets a bit beyond its first `coils`.
bool SetsBitsBeyond(const Bytes& image, std::size_t coils) {
  for (std::size_t bit = coils; bit < image.size() * 8; ++bit) {
    if ((image[bit / 8] >> (bit % 8)) & 1u) return true;
  }
  return false;
}

void CheckDecoded(const Item& item, std::span<const std::uint8_t> data, ByteOrder order,
                  const base::Result<NativeValue>& decoded) {
  const DataType type = item.DType();
  const auto size = static_cast<std::size_t>(agentkit::values::SizeInBytes(type));
  FUZZ_CHECK(decoded.has_value() == (data.size() >= size));
  if (!decoded) return;
  if (type == DataType::String) {
    // Valid text, ending before the zero bytes that pad it.
    const auto& text = std::get<std::string>(decoded->kind);
    FUZZ_CHECK(agentkit::values::IsValidUtf8(text));
    FUZZ_CHECK(text.empty() || text.back() != 0);
  } else if (type == DataType::Array) {
    FUZZ_CHECK(std::get<Bytes>(decoded->kind) == Bytes(data.begin(), data.end()));
  }
  // A number that fills its location exactly encodes back to its own bytes; a boolean to 0 or 1.
  if (size == 0 || static_cast<std::size_t>(item.Location().BytesAmount()) != size ||
      IsNaN(*decoded)) {
    return;
  }
  Bytes expected(data.begin(), data.end());
  device::Arrange(expected, order);
  expected.resize(size);
  device::Arrange(expected, order);
  if (type == DataType::Boolean) expected = {static_cast<std::uint8_t>(expected[0] != 0)};
  const auto value = agentkit::values::ToValue(*decoded);
  FUZZ_CHECK(value.has_value());
  const auto encoded = device::Marshal(item, &*value, order);
  // Coils hold only their own bits: a value read with others set cannot be written back.
  if (!device::IsRegisterArea(item.Location().area) &&
      SetsBitsBeyond(expected, item.Location().bitsCount)) {
    FUZZ_CHECK(!encoded);
    return;
  }
  FUZZ_CHECK(encoded && *encoded == expected);
}

void CheckEncoded(const Item& item, const base::Result<Bytes>& encoded) {
  if (!encoded) {
    FUZZ_CHECK(!encoded.error().Text().empty());
    return;
  }
  // Register writes never pass their location; coil writes carry their own count.
  if (device::IsRegisterArea(item.Location().area)) {
    FUZZ_CHECK(encoded->size() <= static_cast<std::size_t>(item.Location().BytesAmount()));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  google::protobuf::SetLogHandler(nullptr);  // parse failures are expected, not news
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<Item> items = AllItems();
  const std::span<const std::uint8_t> bytes(data, size);
  google::protobuf::Value written;
  const bool isValue = written.ParseFromArray(data, static_cast<int>(size));
  for (const Item& item : items) {
    for (const ByteOrder order : kOrders) {
      CheckDecoded(item, bytes, order, device::Unmarshal(item, bytes, order));
      if (isValue) CheckEncoded(item, device::Marshal(item, &written, order));
    }
  }
  return 0;
}
