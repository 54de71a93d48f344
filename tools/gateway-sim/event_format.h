// Events rendered for people (one line each) and for programs (one JSON object each), as the
// gateway-sim program prints them.
//
//   fmt::print("{} {}\n", ClockTime(event.time), *TextLine(event));
//   // 13:02:11.345 value  thing 1  AO:0 = 42  (read, t=13:02:11.300)
//   fmt::print("{}\n", JsonObject(event).dump());
//   // {"kind":"value","seq":7,"time":1718000531345,"thing":1,"name":"AO:0",...}
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "tools/gateway-sim/events.h"

namespace gatewaysim {

// Local time of day with milliseconds: "13:02:11.345".
std::string ClockTime(std::chrono::system_clock::time_point time);
std::string ClockTime(std::int64_t unix_milliseconds);

// A value as the lines show it: texts bare, everything else as JSON. Control bytes in a text
// are escaped (a zero byte as \0, others as \t, \n, \r or \xNN), so that a text padded with
// zero bytes shows them and a line stays one line on a terminal.
std::string ValueText(const nlohmann::json& value);

// The line for an event, without the time; nothing for calls the sim answered with OK (every
// update comes in a call: their contents are the interesting lines). Secrets in the stream
// metadata are masked.
std::optional<std::string> TextLine(const Event& event);

// {"kind": ..., "seq": n, "time": ms since the epoch, ...the event's fields}, in that order.
// Kinds: stream, command, ack, value, state, trigger, action_response, request and call.
// Metadata is complete, secrets included: this form is for programs.
nlohmann::ordered_json JsonObject(const Event& event);

}  // namespace gatewaysim
