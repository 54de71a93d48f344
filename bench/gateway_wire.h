// The lines that the benchmarks' gateway process and the driver exchange over its standard
// output and input: one record per line, words separated by single spaces, free text last.
//
//   std::string out;  AppendRecord(out, CycleRecord{.thing = 7, .timestampMs = 1700000000000});
//   base::Result<Record> record = ParseRecord("c 7 1700000000000 1000 0");
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"

namespace bench {

// Gateway to driver.
struct ListeningRecord {  // the first line: the bound port
  int port = 0;
  bool operator==(const ListeningRecord&) const = default;
};
struct CycleRecord {  // a last_poll value
  std::uint64_t thing = 0;
  std::int64_t timestampMs = 0;
  double actualRateMs = -1;  // -1: the value carried none
  bool failed = false;
  bool operator==(const CycleRecord&) const = default;
};
struct ItemValuesRecord {  // read values other than last_poll, since the record before
  std::uint64_t count = 0;
  bool operator==(const ItemValuesRecord&) const = default;
};
struct StateRecord {
  std::uint64_t thing = 0;
  std::int64_t arrivalMs = 0;  // Unix milliseconds at the gateway
  std::string status;
  bool operator==(const StateRecord&) const = default;
};
struct StreamOpenedRecord {
  std::uint64_t stream = 0;
  bool operator==(const StreamOpenedRecord&) const = default;
};
struct StreamClosedRecord {
  std::uint64_t stream = 0;
  std::string reason;
  bool operator==(const StreamClosedRecord&) const = default;
};
struct AckRecord {  // command numbers count from 1 per stream; 0 is the agent's hello
  std::uint64_t stream = 0;
  std::uint64_t command = 0;
  std::string status;  // SUCCESS, FAILURE, ...
  std::string message;
  bool operator==(const AckRecord&) const = default;
};
struct SyncedRecord {  // every record before it was written before this line
  std::uint64_t marker = 0;
  bool operator==(const SyncedRecord&) const = default;
};
using Record = std::variant<ListeningRecord, CycleRecord, ItemValuesRecord, StateRecord,
                            StreamOpenedRecord, StreamClosedRecord, AckRecord, SyncedRecord>;

// Driver to gateway.
struct SendRequest {  // write a serialized AgentCommand on `stream` if it is still current
  std::uint64_t stream = 0;
  std::string command;
  bool operator==(const SendRequest&) const = default;
};
struct SyncRequest {  // answered with a SyncedRecord once what arrived before is written out
  std::uint64_t marker = 0;
  bool operator==(const SyncRequest&) const = default;
};
using Request = std::variant<SendRequest, SyncRequest>;

// Each appends one line, newline included; line breaks in free text become spaces.
void AppendRecord(std::string& out, const Record& record);
void AppendRequest(std::string& out, const Request& request);
// `line` without its newline.
base::Result<Record> ParseRecord(std::string_view line);
base::Result<Request> ParseRequest(std::string_view line);

}  // namespace bench
