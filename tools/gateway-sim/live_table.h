// The --table view of gateway-sim: what the current stream told about each thing, kept in a small
// model that events update, and rendered as text. Pure: the caller owns the terminal.
//
//   TableModel model;
//   for (const auto& event : server.Events()) Apply(model, event);
//   Note(model, now, "step 3/24 thing 1: ok  ack #2 SUCCESS");
//   if (TableContent(model) != last_printed) ...
//   std::fputs(RenderTable(model, {.title = "gateway-sim on 127.0.0.1:9090", .now = now}).c_str(),
//              stdout);
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tools/gateway-sim/events.h"

namespace gatewaysim {

using TimePoint = std::chrono::system_clock::time_point;

struct PropertyRow {
  std::string name{};
  std::string type{};      // from the property command; empty when only values came
  bool read_only = false;  // the agent asked the gateway to mark it read-only
  bool has_value = false;
  nlohmann::json value{};
  std::string kind{};   // of the latest value: "read" or "wrote"
  std::string error{};  // why the latest value could not be decoded
  TimePoint arrived{};
};

struct ThingRow {
  std::string name{};     // the thing command's "name" attribute
  std::string address{};  // the configured address and unit id
  std::string status{};   // online, offline, warning, error; empty before the first state
  std::string reason{};
  TimePoint status_arrived{};
  std::vector<PropertyRow> properties{};  // in the order they became known
};

struct TableNote {
  TimePoint time{};
  std::string text{};
};

inline constexpr std::size_t kTableNotes = 6;

struct TableModel {
  std::uint64_t stream = 0;  // the current stream; 0 before the first
  bool stream_open = false;
  std::string agent{};                         // the agent's id, from the stream's metadata
  std::map<std::uint64_t, ThingRow> things{};  // of the current stream only
  std::uint64_t commands = 0;                  // counts since the start
  std::uint64_t acks = 0;
  std::uint64_t values = 0;
  std::uint64_t states = 0;
  std::deque<TableNote> notes{};  // the newest kTableNotes, oldest first
};

// A new stream starts with no things: the agent forgets them when its stream ends.
void Apply(TableModel& model, const Event& event);
// Step outcomes, answers to typed commands and anything else worth a footer line.
void Note(TableModel& model, TimePoint time, std::string text);

// What a table shows apart from its clocks and counts: the stream, each thing's name, address,
// state and reason, each property's type, value and kind, and the notes. Output that is not a
// terminal prints a table only when this changes, so that a log does not fill with copies of
// one table whose values merely arrived again.
std::string TableContent(const TableModel& model);

struct TableLayout {
  std::string title{};
  TimePoint now{};
  // Longer lines are cut, except a thing's line and the notes, which wrap onto indented lines so
  // that a long reason or answer stays whole; 0: no limit.
  std::size_t width = 0;
  std::size_t height = 0;              // the things' lines are cut first to fit; 0: no limit
  std::optional<std::string> input{};  // the line being typed: a prompt ends the table
};

// Every line ends with "\n" except the prompt, after which the cursor is left.
std::string RenderTable(const TableModel& model, const TableLayout& layout);

// The prompt that ends the table: "> " and as much of the end of `input` as `width` has room for.
std::string PromptLine(const std::string& input, std::size_t width);

}  // namespace gatewaysim
