// Paged storage of the four tables and the execution of requests against them.
#include "modbus/register_map.h"

#include <algorithm>

#include "modbus/big_endian.h"
#include "modbus/errors.h"

namespace modbus {

using base::Fail;
using base::Result;

namespace {

constexpr std::uint32_t kAddressSpace = 0x10000;

Table TableOf(FunctionCode function) {
  switch (function) {
    case FunctionCode::kReadCoils:
    case FunctionCode::kWriteSingleCoil:
    case FunctionCode::kWriteMultipleCoils:
      return Table::kCoils;
    case FunctionCode::kReadDiscreteInputs:
      return Table::kDiscreteInputs;
    case FunctionCode::kReadInputRegisters:
      return Table::kInputRegisters;
    case FunctionCode::kReadHoldingRegisters:
    case FunctionCode::kWriteSingleRegister:
    case FunctionCode::kWriteMultipleRegisters:
      return Table::kHoldingRegisters;
  }
  return Table::kHoldingRegisters;
}

bool IsBitTable(Table table) { return table == Table::kCoils || table == Table::kDiscreteInputs; }

}  // namespace

RegisterMap::RegisterMap(const RegisterMapSizes& sizes) {
  // The order must follow the values of Table, because the other methods index tables_ with the
  // enumerator.
  const std::array<std::uint32_t, 4> counts = {sizes.coils, sizes.discreteInputs,
                                               sizes.inputRegisters, sizes.holdingRegisters};
  for (std::size_t i = 0; i < tables_.size(); ++i) {
    tables_[i].size = std::min(counts[i], kAddressSpace);
    // Rounds up, so a size of kPageSize + 1 gets two pages. The entries start null and Store
    // allocates them when first written.
    tables_[i].pages.resize((tables_[i].size + kPageSize - 1) / kPageSize);
  }
}

std::uint32_t RegisterMap::Size(Table table) const {
  return tables_[static_cast<std::size_t>(table)].size;
}

// An address on a page never written reads as 0 without allocating it. The caller checks the range
// and holds mu_.
std::uint16_t RegisterMap::Load(const Storage& storage, std::uint32_t address) {
  const auto& page = storage.pages[address / kPageSize];
  return page ? (*page)[address % kPageSize] : 0;
}

void RegisterMap::Store(Storage& storage, std::uint32_t address, std::uint16_t value) {
  auto& page = storage.pages[address / kPageSize];
  // Page{} zeroes the new page, so its other addresses go on reading as 0.
  if (!page) page = std::make_unique<Page>(Page{});
  (*page)[address % kPageSize] = value;
}

std::optional<std::uint16_t> RegisterMap::Get(Table table, std::uint16_t address) const {
  const Storage& storage = tables_[static_cast<std::size_t>(table)];
  if (address >= storage.size) return std::nullopt;
  std::lock_guard lock(mu_);
  return Load(storage, address);
}

bool RegisterMap::Set(Table table, std::uint16_t address, std::uint16_t value) {
  Storage& storage = tables_[static_cast<std::size_t>(table)];
  if (address >= storage.size) return false;
  // Bits are stored as 0 or 1: a value of 5 becomes 1.
  if (IsBitTable(table)) value = value != 0;
  std::lock_guard lock(mu_);
  Store(storage, address, value);
  return true;
}

// Runs the request under one lock, so another thread's Get or Set cannot fall in the middle of a
// multiple read or write. Both checks come before the first Store, so a refused request changes
// nothing. A write returns empty data.
Result<std::vector<std::uint8_t>> RegisterMap::Execute(const Request& request) {
  const std::uint8_t function = static_cast<std::uint8_t>(request.function);
  Storage& storage = tables_[static_cast<std::size_t>(TableOf(request.function))];
  const std::uint32_t first = request.address;
  // Tests against the configured size, which can be smaller than the 65536 addresses Validate
  // allows: in a table of 100, address 98 with quantity 3 reaches 101 and is refused.
  if (first + request.quantity > storage.size) {
    return Fail(MakeExceptionError(function, ExceptionCode::kIllegalDataAddress));
  }
  // Also ensures that request.data has the length the write loops below index.
  if (Validate(request))
    return Fail(MakeExceptionError(function, ExceptionCode::kIllegalDataValue));
  std::vector<std::uint8_t> data;
  std::lock_guard lock(mu_);
  switch (request.function) {
    case FunctionCode::kReadCoils:
    case FunctionCode::kReadDiscreteInputs:
      data.resize((request.quantity + 7u) / 8u);
      for (std::uint32_t i = 0; i < request.quantity; ++i) {
        // Item 9 goes to byte 1 as mask 0x02; resize has zeroed the bytes, so only set bits need
        // writing.
        if (Load(storage, first + i) != 0) data[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
      }
      break;
    case FunctionCode::kReadHoldingRegisters:
    case FunctionCode::kReadInputRegisters:
      data.reserve(2u * request.quantity);
      for (std::uint32_t i = 0; i < request.quantity; ++i) PutU16(data, Load(storage, first + i));
      break;
    case FunctionCode::kWriteSingleCoil:
      // The comparison yields 1 or 0, the form in which bits are stored.
      Store(storage, first, request.value == kCoilOn);
      break;
    case FunctionCode::kWriteSingleRegister:
      Store(storage, first, request.value);
      break;
    case FunctionCode::kWriteMultipleCoils:
      for (std::uint32_t i = 0; i < request.quantity; ++i) {
        Store(storage, first + i, (request.data[i / 8] >> (i % 8)) & 1u);
      }
      break;
    case FunctionCode::kWriteMultipleRegisters:
      for (std::uint32_t i = 0; i < request.quantity; ++i) {
        // Register i occupies bytes 2i and 2i + 1, high byte first: 0x01 0x02 is stored as 0x0102.
        Store(storage, first + i, GetU16(request.data, 2 * i));
      }
      break;
  }
  return data;
}

}  // namespace modbus
