// The --table view: how events shape the model, and the text it renders.
#include "tools/gateway-sim/live_table.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "gateway/gateway.pb.h"
#include "tools/gateway-sim/commands.h"
#include "tools/gateway-sim/event_format.h"
#include "tools/gateway-sim/json_values.h"

namespace gatewaysim {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A fixed base in milliseconds since the clock's epoch. Tests state times as offsets from it, so
// none of them reads the real clock.
constexpr std::int64_t kStart = 1'700'000'000'000;

TimePoint At(std::int64_t offset_ms) {
  return TimePoint(std::chrono::milliseconds(kStart + offset_ms));
}

// Expected times go through the same ClockTime as the table, so the tests don't spell out its
// format. The wrapping test still relies on its width of twelve characters.
std::string Clock(std::int64_t offset_ms) { return ClockTime(At(offset_ms)); }

// The model reads only the stream and the content, so the command number can be 1 throughout. The
// stream defaults to 1 to match Opened(1); after Opened(2) a test must pass 2, or the command is
// counted but changes no thing.
CommandSent Sent(const gateway::AgentCommand& command, std::uint64_t stream = 1) {
  return CommandSent{.stream = stream,
                     .command = 1,
                     .kind = CommandKind(command),
                     .summary = DescribeCommand(command),
                     .content = std::make_shared<const gateway::AgentCommand>(command)};
}

// The metadata's "id" ends up as the model's agent, hence "agent agent-1" in the expected title
// line.
StreamOpened Opened(std::uint64_t stream, bool refused = false) {
  return StreamOpened{
      .stream = stream, .metadata = {{"id", "agent-1"}}, .peer = "", .refused = refused};
}

// Applies the events to a new model in the order given; nothing sorts them by time. The offsets
// matter only for the clocks shown and for the times of the notes.
TableModel Model(const std::vector<std::pair<std::int64_t, EventDetail>>& timed) {
  TableModel model;
  std::uint64_t sequence = 0;
  for (const auto& [offset, detail] : timed) {
    Apply(model, Event{.sequence = ++sequence, .time = At(offset), .detail = detail});
  }
  return model;
}

// For tests in which time plays no part: every event arrives at offset 0.
TableModel Model(const std::vector<EventDetail>& details) {
  std::vector<std::pair<std::int64_t, EventDetail>> timed;
  for (const auto& detail : details) timed.emplace_back(0, detail);
  return Model(timed);
}

// getline adds no empty element after a final newline, so the last element is the last visible
// line whether or not a prompt ends the text.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// Compares the complete text, so spacing, column order and line order are all checked. Thing 2 is
// known only from a value: it has no name, address or state, and its property has no type.
TEST(LiveTable, RendersThingsWithWhatTheCommandsAndEventsTold) {
  // The table takes a thing's name from the "name" attribute, so the attributes are replaced with
  // just that one.
  auto boiler = ThingCommand(1);
  *boiler.mutable_thing()->mutable_attributes() = ToProtoStruct({{"name", "Boiler"}});
  // The write at 250 must replace the value of 42 read at 200. The config's rate must not appear,
  // and the readOnly request must mark the type without leaving a note. The value with bad bytes
  // still counts, which makes five values, and the five commands are the thing, its config and
  // three properties.
  auto model = Model({
      {0, Opened(1)},
      {0, Sent(boiler)},
      {0, Sent(ConfigCommand(1, {{"address", "127.0.0.1:5020"}, {"slaveId", 1}, {"rate", 500}}))},
      {0, Sent(PropertyCommand(1, "AO:0", 6))},
      {0, Sent(PropertyCommand(1, "AI:0:32", 11))},
      {0, Sent(PropertyCommand(1, "DO:0", 10))},
      {0, AckReceived{.stream = 1, .command = 1, .status = "SUCCESS"}},
      {10, CommandRequestReceived{.thing = 1,
                                  .name = "AI:0:32",
                                  .type = "UPDATE_PROPERTY",
                                  .payload = {{"readOnly", true}}}},
      {50, ActionResponseReceived{.thing = 1,
                                  .name = "connect",
                                  .action_id = "act-1",
                                  .status = "SUCCESS",
                                  .output = "Device connected"}},
      {100, StateReceived{.thing = 1, .status = "online", .reason = "Active poll"}},
      {200, ValueReceived{.thing = 1, .name = "AO:0", .type = "read", .value = 42}},
      {200, ValueReceived{.thing = 1, .name = "AI:0:32", .type = "read", .error = "bad bytes"}},
      {200,
       ValueReceived{
           .thing = 1, .name = "last_poll", .type = "read", .value = {{"actual_rate", 1000}}}},
      {250, ValueReceived{.thing = 1, .name = "AO:0", .type = "wrote", .value = 7}},
      {300, ValueReceived{.thing = 2, .name = "AO:5", .type = "read", .value = "text"}},
  });
  // Step outcomes are not events, so this one goes in through Note. It stands below the action's
  // answer because notes are shown in the order they were added.
  Note(model, At(350), "step 3/9 thing 1: ok  ack #2 SUCCESS");

  // fmt reads this raw string: names such as {t200} are arguments, and doubled braces come out as
  // single ones. The last_poll row therefore looks two columns off here but lines up once
  // rendered.
  const auto expected = fmt::format(
      R"(gateway-sim on 127.0.0.1:9090  stream #1 open, agent agent-1  {now}

thing 1  "Boiler"  127.0.0.1:5020 unit 1  online "Active poll"  ({t100})
  property   type               value                   arrived
  AO:0       uint16             7                       {t250} wrote
  AI:0:32    float32 read-only  undecodable: bad bytes  {t200} read
  DO:0       boolean            -
  last_poll                     {{"actual_rate":1000}}    {t200} read

thing 2  no state yet
  property   type               value                   arrived
  AO:5                          text                    {t300} read

commands 5  acks 1  values 5  states 1
{t50}  action thing 1 connect [act-1] SUCCESS  "Device connected"
{t350}  step 3/9 thing 1: ok  ack #2 SUCCESS
)",
      fmt::arg("now", Clock(400)), fmt::arg("t50", Clock(50)), fmt::arg("t100", Clock(100)),
      fmt::arg("t200", Clock(200)), fmt::arg("t250", Clock(250)), fmt::arg("t300", Clock(300)),
      fmt::arg("t350", Clock(350)));
  EXPECT_EQ(RenderTable(model, {.title = "gateway-sim on 127.0.0.1:9090", .now = At(400)}),
            expected);
}

// The things and their properties with types, in order: "thing 1 [AO:0:uint16]".
std::string Summary(const TableModel& model) {
  // Values, states and notes are left out, so a row can give the whole expected model in one line.
  // A property known only from a value has an empty type and shows as "AO:0:". Things come in
  // order of their id, as the map keeps them.
  std::vector<std::string> parts = {
      fmt::format("stream {} {}", model.stream, model.stream_open ? "open" : "closed")};
  for (const auto& [id, thing] : model.things) {
    std::vector<std::string> properties;
    for (const auto& row : thing.properties) properties.push_back(row.name + ":" + row.type);
    parts.push_back(fmt::format("thing {} [{}]", id, fmt::join(properties, " ")));
  }
  return fmt::format("{}", fmt::join(parts, "; "));
}

// Checks which events may change the set of things: those of the current stream do, while a
// refused stream or a command on an older one does not.
TEST(LiveTable, ModelFollowsTheCurrentStream) {
  struct Row {
    std::string name;
    std::vector<EventDetail> events;
    std::string summary;
  };
  // In the first row the last command passes stream 2, because the default of 1 would be the
  // stream just replaced. The row on older streams does the opposite and names stream 1 after
  // Opened(2). In the delete row, thing 2 goes entirely since its delete names no property, while
  // thing 1 loses only AO:0.
  const std::vector<Row> rows = {
      {"a new stream forgets the things of the one before",
       {Opened(1), Sent(ThingCommand(1)), Sent(PropertyCommand(1, "AO:0", 6)), Opened(2),
        Sent(ThingCommand(3), 2)},
       "stream 2 open; thing 3 []"},
      {"a refused stream never becomes current",
       {Opened(1), Sent(ThingCommand(1)), Opened(2, true)},
       "stream 1 open; thing 1 []"},
      {"the current stream's end keeps its things in view",
       {Opened(1), Sent(ThingCommand(1)), StreamClosed{.stream = 1, .reason = "agent went away"}},
       "stream 1 closed; thing 1 []"},
      {"commands written on an older stream change nothing",
       {Opened(1), Opened(2), Sent(ThingCommand(9), 1)},
       "stream 2 open"},
      {"deletes take a property or a whole thing away",
       {Opened(1), Sent(PropertyCommand(1, "AO:0", 6)), Sent(PropertyCommand(1, "AO:1", 6)),
        Sent(ThingCommand(2)), Sent(DeleteCommand(1, "AO:0")), Sent(DeleteCommand(2))},
       "stream 1 open; thing 1 [AO:1:uint16]"},
      {"a property defined again keeps its row and takes the new type",
       {Opened(1), Sent(PropertyCommand(1, "AO:0", 6)), Sent(PropertyCommand(1, "AO:1", 6)),
        Sent(PropertyCommand(1, "AO:0", 2))},
       "stream 1 open; thing 1 [AO:0:int16 AO:1:uint16]"},
      {"values and states make things known that no command named",
       {Opened(1), ValueReceived{.thing = 5, .name = "AO:0", .type = "read", .value = 1},
        StateReceived{.thing = 6, .status = "offline"}},
       "stream 1 open; thing 5 [AO:0:]; thing 6 []"},
      {"commands that name no thing add none",
       {Opened(1), Sent(StateCommand(gateway::ComState::READY)), Sent(gateway::AgentCommand())},
       "stream 1 open"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Summary(Model(row.events)), row.summary);
  }
}

// The stream's end leaves a note of its own, so nine are added in all. Six stay, which are notes 3
// to 8.
TEST(LiveTable, FooterKeepsTheNewestNotes) {
  auto model = Model({{0, Opened(1)}, {5, StreamClosed{.stream = 1, .reason = "agent went away"}}});
  for (int i = 1; i <= 8; ++i) Note(model, At(10 * i), fmt::format("note {}", i));
  const auto text = RenderTable(model, {.title = "t", .now = At(100)});
  EXPECT_THAT(text, Not(HasSubstr("agent went away")));
  EXPECT_THAT(text, Not(HasSubstr("note 2\n")));
  // The newline pins the match to the end of a line, so "note 3" can't be found inside a longer
  // text.
  for (int i = 3; i <= 8; ++i) EXPECT_THAT(text, HasSubstr(fmt::format("note {}\n", i)));
  EXPECT_EQ(model.notes.size(), kTableNotes);
}

TEST(LiveTable, FitsTheTerminalAndEndsWithThePrompt) {
  std::vector<EventDetail> events = {Opened(1)};
  // Twenty properties make a body of 22 lines: the thing's line, the header and the rows. Each
  // value has 60 characters, more than the 40 that the value column allows.
  for (int i = 0; i < 20; ++i) {
    events.push_back(ValueReceived{.thing = 1,
                                   .name = fmt::format("AO:{}", i),
                                   .type = "read",
                                   .value = std::string(60, 'x')});
  }
  const auto model = Model(events);
  struct Row {
    std::string name;
    TableLayout layout;
    std::string last_line;  // without a prompt the table ends with a newline
  };
  // At width 30 the counts line keeps 27 characters, up to the space after "values", and three
  // dots. At height 12 the title, two blank lines, the counts, the hint and the prompt take 6 rows
  // and the notice takes 1, so 5 of the 22 body lines stay and 17 are hidden.
  const std::vector<Row> rows = {
      {"no limits", {.title = "t"}, "commands 0  acks 0  values 20  states 0"},
      {"narrow", {.title = "t", .width = 30}, "commands 0  acks 0  values ..."},
      {"short, with a prompt",
       {.title = "t", .width = 0, .height = 12, .input = "write 1 AO:1 5"},
       "> write 1 AO:1 5"},
      {"a prompt longer than the width shows its end",
       {.title = "t", .width = 10, .height = 0, .input = "write 1 AO:1 12345"},
       "> :1 12345"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto text = RenderTable(model, row.layout);
    const auto lines = Lines(text);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), row.last_line);
    EXPECT_EQ(text.ends_with('\n'), !row.layout.input.has_value());
    if (row.layout.width != 0) {
      for (const auto& line : lines) EXPECT_LE(line.size(), row.layout.width) << line;
      // At least one line was cut, and its dots are the last thing on it.
      EXPECT_THAT(text, HasSubstr("...\n"));
    } else {
      EXPECT_THAT(text, HasSubstr(std::string(40 - 3, 'x') + "...  "));  // long values are cut
    }
    if (row.layout.height != 0) {
      // The notice and the prompt are part of the count, so the text fills the terminal exactly
      // and does not overrun it.
      EXPECT_EQ(lines.size(), row.layout.height);
      EXPECT_THAT(text, HasSubstr("more lines: a taller terminal shows them"));
      // The counts belong to the foot, which is not shortened for height.
      EXPECT_THAT(text, HasSubstr("values 20"));
    } else {
      // The last property is there, so no row was dropped. At width 10 the row keeps seven
      // characters before the dots, just enough for two spaces and "AO:19".
      EXPECT_THAT(text, HasSubstr("AO:19"));
    }
  }
}

// Each row adds one event to the same history and compares the content before and after.
TEST(LiveTable, ContentChangesWithWhatTheTableShowsNotWithItsClocksAndCounts) {
  const std::vector<std::pair<std::int64_t, EventDetail>> before = {
      {0, Opened(1)},
      {0, Sent(PropertyCommand(1, "AO:0", 6))},
      {100, StateReceived{.thing = 1, .status = "online", .reason = "Active poll"}},
      {200, ValueReceived{.thing = 1, .name = "AO:0", .type = "read", .value = 42}},
  };
  struct Row {
    std::string name;
    EventDetail event;
    bool changes;
  };
  // The added event arrives at 5000, so even a repeated value or state gets a new clock time, and
  // the content must ignore that. Acks, answered calls and commands that name no thing must leave
  // it alone too. A written 42 differs from a read 42, because the kind is part of what the table
  // shows.
  const std::vector<Row> rows = {
      {"a value that arrives again unchanged",
       ValueReceived{.thing = 1, .name = "AO:0", .type = "read", .value = 42}, false},
      {"the same state again",
       StateReceived{.thing = 1, .status = "online", .reason = "Active poll"}, false},
      {"an ack: only a count", AckReceived{.stream = 1, .command = 2, .status = "SUCCESS"}, false},
      {"a call answered OK", CallReceived{.method = Method::kSendValueUpdate, .answer = {}}, false},
      {"a command that names no thing", Sent(StateCommand(gateway::ComState::READY)), false},
      {"a value that changed",
       ValueReceived{.thing = 1, .name = "AO:0", .type = "read", .value = 43}, true},
      {"the same value, written",
       ValueReceived{.thing = 1, .name = "AO:0", .type = "wrote", .value = 42}, true},
      {"a value that cannot be decoded",
       ValueReceived{.thing = 1, .name = "AO:0", .type = "read", .error = "bad bytes"}, true},
      {"a value of a new property",
       ValueReceived{.thing = 1, .name = "AO:1", .type = "read", .value = 42}, true},
      {"a state with another reason",
       StateReceived{.thing = 1, .status = "warning", .reason = "Poll error: timeout"}, true},
      {"the stream's end", StreamClosed{.stream = 1, .reason = "agent went away"}, true},
      {"a property defined again with another type", Sent(PropertyCommand(1, "AO:0", 2)), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A copy, so that an event from one row does not carry over to the next.
    auto timed = before;
    const auto content = TableContent(Model(timed));
    timed.emplace_back(5000, row.event);
    EXPECT_EQ(TableContent(Model(timed)) != content, row.changes);
  }

  auto model = Model(before);
  const auto content = TableContent(model);
  Note(model, At(300), "step 1/1 done");
  EXPECT_NE(TableContent(model), content);
  // Taken again after the first note: compared with the older content, the next check would pass
  // on that first note alone.
  const auto noted = TableContent(model);
  Note(model, At(400), "step 1/1 done");  // the same words again are another note
  EXPECT_NE(TableContent(model), noted);
}

// The three widths cover no limit, room for both indents, and room for the thing's indent only.
TEST(LiveTable, LongThingLinesAndNotesWrapInsteadOfBeingCut) {
  const std::string reason =
      "Read errors: AO:7: modbus: exception '2' (illegal data address), function '3'; "
      "AO:9: modbus: exception '2' (illegal data address), function '3'";
  const std::string answer =
      "> write thing 1 AO:1 = 70000: ack #11 FAILURE  \"invalid value: 70000 is outside uint16 "
      "(0..65535)\"";
  auto model = Model(
      {{0, Opened(1)}, {100, StateReceived{.thing = 1, .status = "warning", .reason = reason}}});
  Note(model, At(200), answer);
  Note(model, At(300), "x" + std::string(70, 'y'));  // one word longer than a line

  struct Row {
    std::size_t width;
    std::vector<std::string> expected;  // the lines of the thing and the notes, in order
  };
  // At 60, the clock and two spaces take 14 characters, so the 71-character word is split 46 and
  // 25. At 25, the first line holds 11 of it, and the rest follows as 25, 25 and 10 without an
  // indent. The thing keeps its indent there, since 4 + 20 still fits in 25. Spaces around a break
  // vanish, as before the clock at 60, while double spaces inside a line stay.
  const std::vector<Row> rows = {
      {0,
       {"thing 1  warning \"" + reason + "\"  (" + Clock(100) + ")", Clock(200) + "  " + answer,
        Clock(300) + "  x" + std::string(70, 'y')}},
      {60,
       {"thing 1  warning \"Read errors: AO:7: modbus: exception '2'",
        "    (illegal data address), function '3'; AO:9: modbus:",
        "    exception '2' (illegal data address), function '3'\"", "    (" + Clock(100) + ")",
        Clock(200) + "  > write thing 1 AO:1 = 70000: ack #11 FAILURE",
        "              \"invalid value: 70000 is outside uint16", "              (0..65535)\"",
        Clock(300) + "  x" + std::string(45, 'y'), "              " + std::string(25, 'y')}},
      {25,  // too narrow for a note's indent: its continuation lines start at the left
       {"thing 1  warning \"Read", "    errors: AO:7: modbus:", "    exception '2'",
        "    (illegal data", "    address), function",
        "    '3'; AO:9: modbus:", "    exception '2'", "    (illegal data",
        "    address), function", "    '3'\"  (" + Clock(100) + ")", Clock(200) + "  > write",
        "thing 1 AO:1 = 70000: ack", "#11 FAILURE  \"invalid", "value: 70000 is outside",
        "uint16 (0..65535)\"", Clock(300) + "  x" + std::string(10, 'y'), std::string(25, 'y'),
        std::string(25, 'y'), std::string(10, 'y')}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.width);
    const auto lines =
        Lines(RenderTable(model, {.title = "t", .now = At(400), .width = row.width}));
    // The thing's lines follow the title and a blank line; the notes follow the counts.
    const auto counts = std::ranges::find_if(
        lines, [](const std::string& line) { return line.starts_with("commands "); });
    // The counts line is the landmark for the notes, since the number of lines above it changes
    // with the width.
    ASSERT_NE(counts, lines.end());
    std::vector<std::string> shown;
    // Skipping two lines works at every width because a long title is cut, not wrapped. The loop
    // stops at the blank line that opens the foot.
    for (auto line = lines.begin() + 2; line != lines.end() && !line->empty(); ++line) {
      shown.push_back(*line);
    }
    // The layout has no input, so there is neither a hint nor a prompt, and all that follows the
    // counts is notes.
    shown.insert(shown.end(), counts + 1, lines.end());
    EXPECT_EQ(shown, row.expected);
    if (row.width != 0) {
      // The texts in this test are plain ASCII, so the size in bytes is also the number of
      // characters.
      for (const auto& line : lines) EXPECT_LE(line.size(), row.width) << line;
    }
  }
}

}  // namespace
}  // namespace gatewaysim
