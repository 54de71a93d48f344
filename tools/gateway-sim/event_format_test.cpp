// The lines and JSON objects gateway-sim prints for events.
#include "tools/gateway-sim/event_format.h"

#include <gtest/gtest.h>

namespace gatewaysim {
namespace {

// The odd 123 milliseconds make a lost or rounded fraction visible. Expected lines call ClockTime
// on this stamp instead of spelling out the hour, because the local time depends on the zone of
// the machine running the test.
constexpr std::int64_t kStamp = 1'700'000'000'123;

// One row per shape a line can take: with and without optional parts, decoded and undecodable,
// shown and suppressed.
TEST(EventFormat, TextLines) {
  struct Row {
    EventDetail detail;
    // Holds nullopt for an event that must print no line, which differs from expecting an empty
    // one.
    std::optional<std::string> expected;
  };
  // The first row gives the metadata sorted by key, as gRPC does, while the expected line follows
  // the display order, masks both credentials and drops user-agent. The last two rows are a pair:
  // the same kind of call yields nothing when answered with OK and a line when answered with code
  // 14.
  const std::vector<Row> rows = {
      {StreamOpened{.stream = 1,
                    .metadata = {{"controller-id", "c-1"},
                                 {"controller-secret", "s"},
                                 {"id", "agent-1"},
                                 {"token", "t"},
                                 {"user-agent", "grpc-c++"}},
                    .peer = "ipv4:127.0.0.1:5000",
                    .refused = false},
       "stream #1 opened  id=agent-1 controller-id=c-1 token=*** controller-secret=***"},
      {StreamOpened{.stream = 2, .metadata = {}, .peer = "", .refused = true}, "stream #2 refused"},
      {StreamClosed{.stream = 2, .reason = "agent closed the stream"},
       "stream #2 closed  agent closed the stream"},
      {CommandSent{
           .stream = 1, .command = 3, .kind = "write", .summary = "write thing 1 AO:1 = 42"},
       "command #3 write thing 1 AO:1 = 42"},
      {AckReceived{.stream = 1, .command = 0, .status = "SUCCESS", .message = ""},
       "ack #0 SUCCESS  (hello)"},
      {AckReceived{
           .stream = 1, .command = 4, .status = "FAILURE", .message = "write request error"},
       "ack #4 FAILURE  \"write request error\""},
      {ValueReceived{.thing = 1, .name = "AO:0", .type = "read", .timestamp = kStamp, .value = 42},
       "value  thing 1  AO:0 = 42  (read, t=" + ClockTime(kStamp) + ")"},
      {ValueReceived{.thing = 1, .name = "AO:0", .error = "value is not a serialized ValueUpdated"},
       "value  thing 1  AO:0 undecodable: value is not a serialized ValueUpdated"},
      {StateReceived{.thing = 1, .status = "online", .reason = "Active poll"},
       "state  thing 1  online  \"Active poll\""},
      {StateReceived{.thing = 2, .status = "offline", .reason = ""}, "state  thing 2  offline"},
      {TriggerReceived{.thing = 1, .name = "alarm", .timestamp = kStamp, .value = "high"},
       "event  thing 1  alarm = high  (t=" + ClockTime(kStamp) + ")"},
      {ActionResponseReceived{.thing = 1,
                              .name = "connect",
                              .action_id = "act-1",
                              .status = "SUCCESS",
                              .output = "Device connected"},
       "action thing 1 connect [act-1] SUCCESS  \"Device connected\""},
      {CommandRequestReceived{.sync = true,
                              .thing = 1,
                              .name = "DI:0",
                              .type = "UPDATE_PROPERTY",
                              .payload = {{"readOnly", true}}},
       "request sync UPDATE_PROPERTY thing 1 DI:0 {\"readOnly\":true}"},
      {CallReceived{.method = Method::kSendValueUpdate, .answer = {}}, std::nullopt},
      {CallReceived{.method = Method::kSendEventTrigger, .answer = {14, "down"}},
       "call SendEventTrigger answered UNAVAILABLE \"down\""},
  };
  for (const auto& row : rows) {
    const auto line = TextLine(Event{.sequence = 1, .detail = row.detail});
    // Names the failing row in the output; value_or supplies a text for the row that expects no
    // line.
    SCOPED_TRACE(row.expected.value_or("(nothing)"));
    EXPECT_EQ(line, row.expected);
  }
}

// The values with zero bytes use the s suffix, which takes the length from the literal: "ab\0\0"s
// has four characters, while a plain literal converted to a string would stop after "ab".
TEST(EventFormat, ValueTexts) {
  using namespace std::string_literals;
  struct Row {
    std::string name;
    nlohmann::json value;
    std::string expected;
  };
  // Expected texts double the backslash because the escape itself is two printable characters: a
  // zero byte must come out as a backslash followed by 0.
  const std::vector<Row> rows = {
      {"a text is bare", "on", "on"},
      {"zero bytes that pad a text show", "ab\0\0"s, "ab\\0\\0"},
      {"a zero byte inside a text shows", "a\0b"s, "a\\0b"},
      {"line breaks and tabs stay on the line", "a\tb\r\nc", "a\\tb\\r\\nc"},
      {"other control bytes in hex", "\x01\x1b[2J\x7f", "\\x01\\x1b[2J\\x7f"},
      {"UTF-8 stays as it is", "Stra\u00dfe \u00b0C", "Stra\u00dfe \u00b0C"},
      {"numbers as JSON", 1.5, "1.5"},
      {"texts inside lists and objects as JSON", {{"a", "x\0"s}}, R"({"a":"x\u0000"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ValueText(row.value), row.expected);
  }
  // The escape applies to every line that shows a text value.
  EXPECT_EQ(TextLine(Event{.detail = ValueReceived{.thing = 1,
                                                   .name = "AO:0:32",
                                                   .type = "read",
                                                   .timestamp = kStamp,
                                                   .value = "ok\0\0"s}}),
            "value  thing 1  AO:0:32 = ok\\0\\0  (read, t=" + ClockTime(kStamp) + ")");
}

// Compares the dumped text and not the parsed objects, so that the order of the keys is checked
// along with their values.
TEST(EventFormat, JsonObjectsStartWithKindSequenceAndTime) {
  // The event's own time and the value's timestamp use the same stamp, so the expected text shows
  // the conversion from a time point and the plain integer giving the same number.
  const Event event{
      .sequence = 9,
      .time = std::chrono::system_clock::time_point(std::chrono::milliseconds(kStamp)),
      .detail = ValueReceived{
          .thing = 1, .name = "AO:0", .type = "wrote", .timestamp = kStamp, .value = 1.5}};
  EXPECT_EQ(JsonObject(event).dump(),
            R"({"kind":"value","seq":9,"time":1700000000123,"thing":1,"name":"AO:0",)"
            R"("type":"wrote","timestamp":1700000000123,"value":1.5})");

  // The time is left unset, so it is the epoch and prints as 0. The ack carries both a command
  // kind and a summary; the kind appears under "for", and the summary is not part of the JSON
  // form.
  const Event ack{.sequence = 2,
                  .detail = AckReceived{.stream = 1,
                                        .command = 1,
                                        .status = "FAILURE",
                                        .message = "no device",
                                        .command_kind = "action",
                                        .command_summary = "action thing 1"}};
  EXPECT_EQ(JsonObject(ack).dump(),
            R"({"kind":"ack","seq":2,"time":0,"stream":1,"command":1,"status":"FAILURE",)"
            R"("message":"no device","for":"action"})");

  // Looks up the one entry instead of comparing the whole dump, since masking is what matters
  // here.
  const Event opened{.sequence = 1,
                     .detail = StreamOpened{
                         .stream = 1, .metadata = {{"token", "t"}}, .peer = "p", .refused = false}};
  EXPECT_EQ(JsonObject(opened)["metadata"]["token"], "***");  // a credential, even for programs
}

}  // namespace
}  // namespace gatewaysim
