// Writing and reading the gateway process's lines.
#include "bench/gateway_wire.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <vector>

namespace bench {
namespace {

using base::Error;
using base::Fail;
using base::Result;

// A line break inside free text would end the record early and have its remainder read as another
// record.
std::string OneLine(std::string text) {
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return text;
}

// Lets a serialized command, which may contain spaces and newlines, travel as a single word.
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(bytes.size() * 2);
  for (const char byte : bytes) {
    // A plain char may be negative and would then index outside the table. The byte 0x4f gives 4
    // and 15, written "4f".
    const auto value = static_cast<unsigned char>(byte);
    hex += kDigits[value >> 4];
    hex += kDigits[value & 15];
  }
  return hex;
}

// A line cut into its first `count` words and the rest, the free text (may be empty).
class Words {
 public:
  // With a count of 4, "a 3 7 OK all done" gives the words a, 3, 7 and OK, and the rest "all
  // done". Words and rest are views, so the line must outlive this object. A short line gives
  // fewer words, which Size() tells.
  Words(std::string_view line, std::size_t count) {
    while (words_.size() < count && !line.empty()) {
      const std::size_t space = line.find(' ');
      words_.push_back(line.substr(0, space));
      // Only one space is skipped, so free text keeps its own leading spaces and two spaces in a
      // row enclose an empty word.
      line = space == std::string_view::npos ? std::string_view() : line.substr(space + 1);
    }
    rest_ = line;
  }
  std::size_t Size() const { return words_.size(); }
  std::string_view operator[](std::size_t index) const { return words_[index]; }
  std::string Rest() const { return std::string(rest_); }

  // The word at `index` as a number; false when it is none.
  template <typename Number>
  bool Get(std::size_t index, Number& number) const {
    if (index >= words_.size()) return false;
    const std::string_view word = words_[index];
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), number);
    // The whole word must be used up: "12x" is refused, as are an empty word and a number too
    // large for the type.
    return error == std::errc() && end == word.data() + word.size();
  }

 private:
  std::vector<std::string_view> words_;
  std::string_view rest_;
};

Result<std::string> Unhex(std::string_view hex) {
  if (hex.size() % 2 != 0) return Fail(Error::New("odd number of hex digits"));
  std::string bytes(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    unsigned value = 0;
    const auto [end, error] =
        std::from_chars(hex.data() + 2 * i, hex.data() + 2 * i + 2, value, 16);
    // Checking the end catches a pair such as "4g", where from_chars succeeds after one digit.
    if (error != std::errc() || end != hex.data() + 2 * i + 2) {
      return Fail(Error::New("not a hex digit"));
    }
    bytes[i] = static_cast<char>(value);
  }
  return bytes;
}

Error Malformed(std::string_view line) { return Error::Format("malformed line '{}'", line); }

}  // namespace

// Each line is a letter, then fixed words, then any free text. The text comes last because it may
// contain spaces.
void AppendRecord(std::string& out, const Record& record) {
  // The branches are `if constexpr` because each names fields that other kinds lack; only the one
  // for the visited kind is compiled.
  const auto line = [&](const auto& r) -> std::string {
    using Kind = std::decay_t<decltype(r)>;
    if constexpr (std::is_same_v<Kind, ListeningRecord>) return fmt::format("l {}", r.port);
    if constexpr (std::is_same_v<Kind, CycleRecord>) {
      return fmt::format("c {} {} {} {}", r.thing, r.timestampMs, r.actualRateMs, r.failed ? 1 : 0);
    }
    if constexpr (std::is_same_v<Kind, ItemValuesRecord>) return fmt::format("v {}", r.count);
    if constexpr (std::is_same_v<Kind, StateRecord>) {
      return fmt::format("s {} {} {}", r.thing, r.arrivalMs, OneLine(r.status));
    }
    if constexpr (std::is_same_v<Kind, StreamOpenedRecord>) return fmt::format("o {}", r.stream);
    if constexpr (std::is_same_v<Kind, StreamClosedRecord>) {
      return fmt::format("x {} {}", r.stream, OneLine(r.reason));
    }
    if constexpr (std::is_same_v<Kind, AckRecord>) {
      // The status is read back as a single word, so it must contain no space; the message may.
      return fmt::format("a {} {} {} {}", r.stream, r.command, r.status, OneLine(r.message));
    }
    if constexpr (std::is_same_v<Kind, SyncedRecord>) return fmt::format("y {}", r.marker);
  };
  out += std::visit(line, record);
  out += '\n';
}

void AppendRequest(std::string& out, const Request& request) {
  if (const auto* send = std::get_if<SendRequest>(&request)) {
    out += fmt::format("send {} {}\n", send->stream, Hex(send->command));
  } else {
    out += fmt::format("sync {}\n", std::get<SyncRequest>(request).marker);
  }
}

namespace {

// Each reads the words after the record's letter into `r`; false when they do not fit.
bool Read(std::string_view line, ListeningRecord& r) { return Words(line, 2).Get(1, r.port); }
// The whole line is passed in, so word 0 is the letter and the fields start at 1. For "c 7 1000 5
// 0" they are thing 7, timestamp 1000, actual rate 5 and not failed; text after the fifth word
// makes the line malformed.
bool Read(std::string_view line, CycleRecord& r) {
  const Words w(line, 5);
  int failed = 0;
  const bool ok = w.Get(1, r.thing) && w.Get(2, r.timestampMs) && w.Get(3, r.actualRateMs) &&
                  w.Get(4, failed) && w.Rest().empty();
  r.failed = failed != 0;
  return ok;
}
bool Read(std::string_view line, ItemValuesRecord& r) { return Words(line, 2).Get(1, r.count); }
bool Read(std::string_view line, StateRecord& r) {
  const Words w(line, 3);
  // The status is free text here, so it may contain spaces or be empty.
  r.status = w.Rest();
  return w.Get(1, r.thing) && w.Get(2, r.arrivalMs);
}
bool Read(std::string_view line, StreamOpenedRecord& r) { return Words(line, 2).Get(1, r.stream); }
bool Read(std::string_view line, StreamClosedRecord& r) {
  const Words w(line, 2);
  r.reason = w.Rest();
  return w.Get(1, r.stream);
}
bool Read(std::string_view line, AckRecord& r) {
  const Words w(line, 4);
  // Checked before w[3] is touched, since operator[] does not check its index.
  if (w.Size() != 4) return false;
  r.status = std::string(w[3]);
  r.message = w.Rest();
  return w.Get(1, r.stream) && w.Get(2, r.command);
}
bool Read(std::string_view line, SyncedRecord& r) { return Words(line, 2).Get(1, r.marker); }

// The record whose letter is `letter`, read from `line`.
template <typename Kind>
std::optional<Record> ReadAs(std::string_view line) {
  Kind record;
  // The type of `record` picks the Read overload; a partly filled record is dropped on failure.
  if (!Read(line, record)) return std::nullopt;
  return record;
}

std::optional<Record> ReadRecord(char letter, std::string_view line) {
  // These letters must match the ones AppendRecord writes; an unknown one makes the line
  // malformed.
  switch (letter) {
    case 'l':
      return ReadAs<ListeningRecord>(line);
    case 'c':
      return ReadAs<CycleRecord>(line);
    case 'v':
      return ReadAs<ItemValuesRecord>(line);
    case 's':
      return ReadAs<StateRecord>(line);
    case 'o':
      return ReadAs<StreamOpenedRecord>(line);
    case 'x':
      return ReadAs<StreamClosedRecord>(line);
    case 'a':
      return ReadAs<AckRecord>(line);
    case 'y':
      return ReadAs<SyncedRecord>(line);
    default:
      return std::nullopt;
  }
}

}  // namespace

Result<Record> ParseRecord(std::string_view line) {
  // Requiring the space keeps a longer first word, as in "cx 7", from passing as the letter c. The
  // size check makes both index accesses valid.
  if (line.size() < 2 || line[1] != ' ') return Fail(Malformed(line));
  auto record = ReadRecord(line[0], line);
  if (!record) return Fail(Malformed(line));
  return std::move(*record);
}

// The counterpart of AppendRequest, for a line without its newline. The word count is part of the
// match: "sync 5" is accepted, while "sync" alone and "sync 5 6" are malformed.
Result<Request> ParseRequest(std::string_view line) {
  const Words w(line, 3);
  if (w.Size() == 2 && w[0] == "sync") {
    SyncRequest sync;
    if (w.Get(1, sync.marker)) return sync;
  } else if (w.Size() == 3 && w[0] == "send") {
    SendRequest send;
    auto command = Unhex(w[2]);
    // Both the stream number and the hex must be readable, or the request is refused as a whole.
    if (w.Get(1, send.stream) && command) {
      send.command = std::move(*command);
      return send;
    }
  }
  return Fail(Malformed(line));
}

}  // namespace bench
