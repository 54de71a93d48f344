// Reading scenario files: each step kind, variables, and the messages for mistakes.
#include "tools/gateway-sim/scenario.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "gateway/gateway.pb.h"

namespace gatewaysim {
namespace {

using std::chrono::milliseconds;

base::Result<Scenario> Parse(const std::string& steps, const Variables& overrides = {}) {
  return ParseScenario("steps:\n" + steps, overrides, "test.yaml");
}

// Takes a whole document, unlike Parse(), so that errors outside the steps can be tested too. Text
// that parses unexpectedly gives "(parsed)", which shows up as a plain mismatch in the comparison.
std::string ParseError(const std::string& text) {
  const auto scenario = ParseScenario(text, {}, "test.yaml");
  return scenario ? "(parsed)" : scenario.error().Text();
}

// Gives null for a step that sends no command. The pointer refers into the step, so the scenario
// has to outlive it.
const CommandStep* Command(const Step& step) { return std::get_if<CommandStep>(&step.action); }

TEST(Scenario, CommandStepsDescribeTheCommandTheySend) {
  struct Row {
    std::string yaml;
    std::string description;
  };
  // The descriptions show values after parsing, not as typed: 0x2A becomes 42, and type 11 becomes
  // float32, while 15 has no name and stays a number. A quoted "true" remains a string, unlike the
  // bare true in the writes row. In a config, the thing is taken out of the settings and the
  // remaining keys appear in alphabetical order. An action without an id gets act-1 here.
  const std::vector<Row> rows = {
      {"- thing: 1", "thing 1"},
      {"- state: initialize", "state INITIALIZE"},
      {"- state: {status: Error, msg: lost}", "state ERROR \"lost\""},
      {"- config: {thing: 1, address: \"127.0.0.1:5020\", slaveId: 1, endianness: Big-Endian, "
       "rate: 1000}",
       "config thing 1 "
       "{\"address\":\"127.0.0.1:5020\",\"endianness\":\"Big-Endian\",\"rate\":1000,"
       "\"slaveId\":1}"},
      {"- config: {thing: 2}", "config thing 2 {}"},
      {"- property: {thing: 1, name: \"AO:0\", type: uint16}", "property thing 1 AO:0 uint16"},
      {"- property: {thing: 1, name: \"AI:0:32\", type: 11}", "property thing 1 AI:0:32 float32"},
      {"- property: {thing: 1, name: \"AO:0\", type: 15}", "property thing 1 AO:0 type 15"},
      {"- action: {thing: 1, name: connect}", "action thing 1 connect [act-1]"},
      {"- action: {thing: 1, name: disconnect, id: off}", "action thing 1 disconnect [off]"},
      {"- write: {thing: 1, name: \"AO:1\", value: 0x2A}", "write thing 1 AO:1 = 42"},
      {"- write: {thing: 1, name: \"AO:0:32\", value: [1, 2]}", "write thing 1 AO:0:32 = [1,2]"},
      {"- write: {thing: 1, name: \"DO:0\", value: \"true\"}", "write thing 1 DO:0 = \"true\""},
      {"- writes: [{thing: 1, name: \"AO:1\", value: 1}, {thing: 1, name: \"DO:0\", value: true}]",
       "writes [thing 1 AO:1 = 1, thing 1 DO:0 = true]"},
      {"- writes: []", "writes []"},
      {"- delete: {thing: 1, name: \"AO:2\"}", "delete thing 1 AO:2"},
      {"- delete: {thing: 1}", "delete thing 1"},
      {"- empty_command: {}", "empty command"},
      {"- empty_command", "empty command"},
      {"- write: {thing: 1, name: \"AI:0\", value: 1}\n  expect: failure",
       "write thing 1 AI:0 = 1 (expecting failure)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.yaml);
    const auto scenario = Parse(row.yaml);
    ASSERT_TRUE(scenario) << scenario.error().Text();
    // Asserted because front() on an empty list is undefined.
    ASSERT_EQ(scenario->steps.size(), 1u);
    const auto& step = scenario->steps.front();
    EXPECT_EQ(step.description, row.description);
    EXPECT_EQ(step.number, 1);
    EXPECT_EQ(step.line, 2);
    const auto* command = Command(step);
    ASSERT_TRUE(command);
    // No row sets a timeout, so this pins the default of ten seconds.
    EXPECT_EQ(command->ack_timeout, milliseconds(10'000));
    // The expected flag is derived from the row's text: only the row with "expect: failure"
    // contains that word. A new row that uses "failure" for something else would break this.
    EXPECT_EQ(command->expect_success, row.yaml.find("failure") == std::string::npos);
  }
}

// These fields are not all visible in a description, so the test looks into the protobuf command
// itself.
TEST(Scenario, OptionalFieldsReachTheCommand) {
  const auto scenario = Parse(
      "- thing: {id: 3, type: [modbus, pump], attributes: {site: north}}\n"
      "- property: {thing: 3, name: \"AO:0\", type: int16, minimum: -5, maximum: 5}\n"
      "- action: {thing: 3, name: connect, input: {force: true}}\n"
      "  timeout: 2s\n");
  ASSERT_TRUE(scenario) << scenario.error().Text();
  ASSERT_EQ(scenario->steps.size(), 3u);
  // The references and pointers taken here point into the scenario, which stays alive to the end
  // of the test.
  const auto& thing = Command(scenario->steps[0])->command->thing();
  EXPECT_THAT(thing.type(), ::testing::ElementsAre("modbus", "pump"));
  EXPECT_EQ(thing.attributes().fields().at("site").string_value(), "north");
  const auto& property = Command(scenario->steps[1])->command->property();
  // Protobuf's Value stores numbers as doubles, so an int16 limit is also read back with
  // number_value().
  EXPECT_EQ(property.minimum().number_value(), -5);
  EXPECT_EQ(property.maximum().number_value(), 5);
  const auto* action = Command(scenario->steps[2]);
  // "timeout" is written beside the action, not inside it, and replaces the default of ten seconds
  // for the ack.
  EXPECT_EQ(action->ack_timeout, milliseconds(2'000));
  EXPECT_TRUE(
      action->command->action().request().input().struct_value().fields().at("force").bool_value());
  EXPECT_EQ(scenario->steps[2].line, 4);
}

TEST(Scenario, ControlSteps) {
  struct Row {
    std::string yaml;
    std::string description;
    std::size_t kind;  // index in StepAction
  };
  // The kind is the position of the alternative in the StepAction variant, so reordering that
  // variant means changing these numbers. A bare wait_stream has the same 30 s as the explicit
  // one. 1.5s is shown as 1500ms because it is not a whole number of seconds. A refuse step
  // without "streams" covers new and current streams, and code 9 is shown by its name.
  const std::vector<Row> rows = {
      {"- wait_stream: 30s", "wait for a stream (30s)", 0},
      {"- wait_stream", "wait for a stream (30s)", 0},
      {"- wait: 1.5s", "pause 1500ms", 3},
      {"- wait: {value: {thing: 1, name: \"AO:0\"}}",
       "wait for value {\"name\":\"AO:0\",\"thing\":1}", 2},
      {"- wait: {state: {thing: 1, status: online}, timeout: 1m}",
       "wait for state {\"status\":\"online\",\"thing\":1}", 2},
      {"- end_stream: {}", "end the stream", 4},
      {"- refuse: {code: NOT_FOUND, message: unknown agent}",
       "refuse new and current streams with NOT_FOUND \"unknown agent\"", 5},
      {"- refuse: {code: 9, streams: new}", "refuse new streams with FAILED_PRECONDITION", 5},
      {"- accept", "accept new streams", 6},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.yaml);
    const auto scenario = Parse(row.yaml);
    ASSERT_TRUE(scenario) << scenario.error().Text();
    ASSERT_EQ(scenario->steps.size(), 1u);
    EXPECT_EQ(scenario->steps[0].description, row.description);
    EXPECT_EQ(scenario->steps[0].action.index(), row.kind);
  }
  // The code name is accepted in lower case and turned into its number, 5. Without a message the
  // status text stays empty.
  const auto refuse = Parse("- refuse: {code: not_found, streams: current}");
  ASSERT_TRUE(refuse);
  const auto& step = std::get<RefuseStep>(refuse->steps[0].action);
  EXPECT_EQ(step.status, (RpcStatus{5, ""}));
  EXPECT_EQ(step.scope, RefusalScope::kCurrentStream);
}

TEST(Scenario, WaitStepsMatchTheEventsTheyDescribe) {
  struct Row {
    std::string yaml;
    EventDetail matching;
    EventDetail other;
  };
  // A wait compares only the settings it names: {thing: 1} accepts a value of any name, but not a
  // state event from the same thing. Status is compared without regard to case, so ONLINE matches
  // "online". Reason and message match on a part of the text: "poll" is found in "Active poll" but
  // not in "Connected".
  const std::vector<Row> rows = {
      {"{value: {thing: 1, name: \"AO:1\", type: wrote, value: 42}}",
       ValueReceived{.thing = 1, .name = "AO:1", .type = "wrote", .value = 42},
       ValueReceived{.thing = 1, .name = "AO:1", .type = "wrote", .value = 41}},
      {"{value: {thing: 1}}", ValueReceived{.thing = 1, .name = "AO:7", .type = "read"},
       StateReceived{.thing = 1, .status = "online"}},
      {"{state: {thing: 2, status: ONLINE, reason: poll}}",
       StateReceived{.thing = 2, .status = "online", .reason = "Active poll"},
       StateReceived{.thing = 2, .status = "online", .reason = "Connected"}},
      {"{ack: {command: 3, status: failure, message: read-only}}",
       AckReceived{.stream = 1, .command = 3, .status = "FAILURE", .message = "AI:0 is read-only"},
       AckReceived{.stream = 1, .command = 3, .status = "SUCCESS"}},
      {"{action_response: {thing: 1, id: act-1, status: success}}",
       ActionResponseReceived{
           .thing = 1, .name = "connect", .action_id = "act-1", .status = "SUCCESS"},
       ActionResponseReceived{
           .thing = 1, .name = "connect", .action_id = "act-2", .status = "SUCCESS"}},
      {"{request: {thing: 1, name: \"DI:0\", type: update_property, mode: sync}}",
       CommandRequestReceived{.sync = true, .thing = 1, .name = "DI:0", .type = "UPDATE_PROPERTY"},
       CommandRequestReceived{
           .sync = false, .thing = 1, .name = "DI:0", .type = "UPDATE_PROPERTY"}},
      {"{trigger: {thing: 1, name: alarm}}", TriggerReceived{.thing = 1, .name = "alarm"},
       TriggerReceived{.thing = 1, .name = "state"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.yaml);
    const auto scenario = Parse("- wait: " + row.yaml);
    ASSERT_TRUE(scenario) << scenario.error().Text();
    // std::get throws if the step was parsed as another kind, such as a pause, and that fails the
    // test.
    const auto& wait = std::get<WaitForEventStep>(scenario->steps[0].action);
    // The rows give no timeout, so the default of ten seconds applies, the same as for an ack.
    EXPECT_EQ(wait.timeout, milliseconds(10'000));
    // The matcher is called directly on made-up events, so no server or waiting is involved. The
    // second check matters as much as the first: a matcher that accepts everything would pass
    // without it.
    EXPECT_TRUE(wait.matches(Event{.sequence = 1, .detail = row.matching}));
    EXPECT_FALSE(wait.matches(Event{.sequence = 1, .detail = row.other}));
  }
}

TEST(Scenario, MistakesNameTheStepAndLine) {
  struct Row {
    std::string steps;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"- thing: one", "test.yaml:2: step 1 (thing): \"id\" must be a whole number, got \"one\""},
      {"- thing: -1", "test.yaml:2: step 1 (thing): \"id\" must be a whole number, got -1"},
      {"- config: {address: x}", "test.yaml:2: step 1 (config): \"thing\" is missing"},
      {"- config: 5", "test.yaml:2: step 1 (config): expects a map of settings, got 5"},
      {"- property: {thing: 1, name: \"AO:0\", type: uint17}",
       "test.yaml:2: step 1 (property): unknown data type \"uint17\" (use a name such as uint16 "
       "or float32, or a code 0..14)"},
      {"- property: {thing: 1, type: uint16}",
       "test.yaml:2: step 1 (property): \"name\" is missing"},
      {"- write: {thing: 1, name: \"AO:0\"}", "test.yaml:2: step 1 (write): \"value\" is missing"},
      {"- delete: {thing: 1, nmae: \"AO:0\"}",
       "test.yaml:2: step 1 (delete): unknown setting \"nmae\" (known: name, thing)"},
      {"- writes: [{thing: 1, name: \"AO:0\", value: 1}, {thing: 1, name: \"AO:1\"}]",
       "test.yaml:2: step 1 (writes): write 2: \"value\" is missing"},
      {"- writes: {thing: 1}",
       "test.yaml:2: step 1 (writes): expects a list of writes, got {\"thing\":1}"},
      {"- state: ready-ish",
       "test.yaml:2: step 1 (state): \"status\" must be one of initialize, ready, error, "
       "terminated, got \"ready-ish\""},
      {"- fly: {}",
       "test.yaml:2: step 1: unknown step \"fly\" (known: state, thing, config, property, "
       "action, write, delete, empty_command, writes, wait_stream, wait, end_stream, refuse, "
       "accept)"},
      {"- {thing: 1, delete: {thing: 1}}",
       "test.yaml:2: step 1: one step per list item, found delete and thing"},
      {"- 42",
       "test.yaml:2: step 1: a step is a map such as {thing: 1} or one of: state, thing, config, "
       "property, action, write, delete, empty_command, writes, wait_stream, wait, end_stream, "
       "refuse, accept, got 42"},
      {"- wait: 5",
       "test.yaml:2: step 1 (wait): invalid duration \"5\": use a number with a unit, e.g. "
       "500ms, 10s, 2m"},
      {"- wait: {value: {thing: 1}, state: {}}",
       "test.yaml:2: step 1 (wait): unknown setting \"state\" (known: timeout, value)"},
      {"- wait: {value: {thing: 1}, timeout: soon}",
       "test.yaml:2: step 1 (wait): \"timeout\": invalid duration \"soon\": use a number with a "
       "unit, e.g. 500ms, 10s, 2m"},
      {"- wait: {nothing: {}}",
       "test.yaml:2: step 1 (wait): expects a duration or one of value, state, ack, "
       "action_response, request, trigger with an optional timeout"},
      {"- wait_stream: 30s\n  expect: failure",
       "test.yaml:2: step 1 (wait_stream): \"expect\" applies to command steps only"},
      {"- thing: 1\n  expect: maybe",
       "test.yaml:2: step 1 (thing): \"expect\" must be one of success, failure, got \"maybe\""},
      {"- refuse: {code: NOPE}",
       "test.yaml:2: step 1 (refuse): unknown gRPC status code \"NOPE\" (use a name such as "
       "NOT_FOUND or a number 0..16)"},
      {"- thing: ${missing}",
       "test.yaml:2: step 1: unknown variable \"missing\" (define it under \"variables:\" or "
       "with --var missing=...)"},
      {"- thing: 1\n\n- thing: x",
       "test.yaml:4: step 2 (thing): \"id\" must be a whole number, "
       "got \"x\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.steps);
    // The whole text is compared, so a changed wording has to be changed here as well. A new step
    // kind alters two rows, the unknown step "fly" and the bare 42, since both list the kinds.
    EXPECT_EQ(ParseError("steps:\n" + row.steps), row.error);
  }
}

TEST(Scenario, MistakesInTheDocument) {
  struct Row {
    std::string text;
    std::string error;
  };
  const std::vector<Row> rows = {
      {"- thing: 1", "test.yaml: a scenario is a map with \"steps\" (and \"variables\")"},
      {"variables: {}", "test.yaml: \"steps\" must be a list of steps"},
      {"steps: {thing: 1}", "test.yaml: \"steps\" must be a list of steps"},
      {"steps: []\nstages: []",
       "test.yaml:2: unknown section \"stages\" (known: variables, steps)"},
      {"variables: [1]\nsteps: []", "test.yaml:1: \"variables\" must be a map of names to values"},
      {"variables:\n  port: [1]\nsteps: []",
       "test.yaml:2: variable \"port\" must be a single value"},
      {"steps:\n  - thing: {id: 1\n", "test.yaml:3:1: invalid YAML: end of map flow not found"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(ParseError(row.text), row.error);
  }
}

TEST(Scenario, VariablesKeepTheirTypeAloneAndTurnToTextInside) {
  // Plain ${...} is fine in block style; inside {...} it must be quoted.
  const std::string text =
      "variables: {port: 5020, host: 127.0.0.1, slave: 7, name: AO}\n"
      "steps:\n"
      "  - config:\n"
      "      thing: \"${slave}\"\n"
      "      address: \"${host}:${port}\"\n"
      "      rate: ${port}\n"
      "      tag: \"${name}:${slave}\"\n";
  struct Row {
    Variables overrides;
    std::string description;
  };
  // The first row uses the file's own values: ${port} alone stays the number 5020, while in the
  // address it is joined in as text. Quotes make no difference to a lone variable, so "${slave}"
  // still gives thing 7. In the second row the overrides replace the file's values and, although
  // passed as strings, become numbers where they stand alone. In the third, "fast" cannot be a
  // number and stays a quoted string.
  const std::vector<Row> rows = {
      {{}, "config thing 7 {\"address\":\"127.0.0.1:5020\",\"rate\":5020,\"tag\":\"AO:7\"}"},
      {{{"port", "5021"}, {"slave", "2"}},
       "config thing 2 {\"address\":\"127.0.0.1:5021\",\"rate\":5021,\"tag\":\"AO:2\"}"},
      {{{"port", "fast"}},
       "config thing 7 {\"address\":\"127.0.0.1:fast\",\"rate\":\"fast\",\"tag\":\"AO:7\"}"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.description);
    const auto scenario = ParseScenario(text, row.overrides, "test.yaml");
    ASSERT_TRUE(scenario) << scenario.error().Text();
    EXPECT_EQ(scenario->steps[0].description, row.description);
  }
  // host is defined here, so the missing brace is the only possible cause of the error.
  const auto unclosed = Parse("- config: {thing: 1, address: \"${host\"}", {{"host", "h"}});
  ASSERT_FALSE(unclosed);
  EXPECT_EQ(unclosed.error().Text(), "test.yaml:2: step 1: unclosed \"${\" in \"${host\"");
}

TEST(Scenario, DurationsAndVariableAssignments) {
  struct DurationRow {
    std::string text;
    std::optional<milliseconds> expected;
  };
  // The last five rows are rejected: a number without a unit, a unit without a number, a negative
  // value, a space before the unit, and a unit that is not known.
  for (const auto& row : std::vector<DurationRow>{{"500ms", milliseconds(500)},
                                                  {"10s", milliseconds(10'000)},
                                                  {"1.5s", milliseconds(1'500)},
                                                  {"2m", milliseconds(120'000)},
                                                  {"1h", milliseconds(3'600'000)},
                                                  {"10", std::nullopt},
                                                  {"s", std::nullopt},
                                                  {"-1s", std::nullopt},
                                                  {"5 s", std::nullopt},
                                                  {"5d", std::nullopt}}) {
    SCOPED_TRACE(row.text);
    const auto duration = ParseDuration(row.text);
    // A failed parse is turned into nullopt, so accepted and rejected texts go through the same
    // comparison.
    EXPECT_EQ(duration ? std::optional(*duration) : std::nullopt, row.expected);
  }
  // The output uses a larger unit only when nothing is lost: 120000 ms is exactly 2m, but 1500 ms
  // is not a whole number of seconds and stays in milliseconds.
  EXPECT_EQ(FormatDuration(milliseconds(120'000)), "2m");
  EXPECT_EQ(FormatDuration(milliseconds(1'000)), "1s");
  EXPECT_EQ(FormatDuration(milliseconds(1'500)), "1500ms");

  // The text is split at the first "=", so a value may contain further ones: "502=x" stays in one
  // piece.
  const auto assignment = ParseVariable("address=127.0.0.1:502=x");
  ASSERT_TRUE(assignment);
  EXPECT_EQ(assignment->first, "address");
  EXPECT_EQ(assignment->second, "127.0.0.1:502=x");
  // Rejected are a text without "=" and one with an empty name. The message repeats the text as
  // given.
  for (const char* bad : {"address", "=5"}) {
    SCOPED_TRACE(bad);
    const auto rejected = ParseVariable(bad);
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().Text(), fmt::format("--var expects name=value, got \"{}\"", bad));
  }
}

TEST(Scenario, TheDemoScenarioParses) {
  // GATEWAY_SIM_SCENARIOS is joined to the path by the preprocessor's literal concatenation, so it
  // has to be defined as a string literal. The override changes the port that is checked below.
  const auto scenario = LoadScenario(GATEWAY_SIM_SCENARIOS "/demo.yaml", {{"port", "5021"}});
  ASSERT_TRUE(scenario) << scenario.error().Text();
  EXPECT_GT(scenario->steps.size(), 10u);
  // Finds the first config step by its description, so steps may be added before it in the demo
  // without changing this test.
  const auto config = std::ranges::find_if(
      scenario->steps, [](const Step& step) { return step.description.starts_with("config"); });
  // Asserted because the iterator is dereferenced next.
  ASSERT_NE(config, scenario->steps.end());
  EXPECT_THAT(config->description, ::testing::HasSubstr("\"address\":\"127.0.0.1:5021\""));
  EXPECT_THAT(config->description, ::testing::HasSubstr("\"slaveId\":1"));

  // A file that cannot be read gives an error with the path and the system's reason, not an empty
  // scenario.
  const auto missing = LoadScenario("/nonexistent/scenario.yaml", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "cannot read scenario /nonexistent/scenario.yaml: No such file or directory");
}

}  // namespace
}  // namespace gatewaysim
