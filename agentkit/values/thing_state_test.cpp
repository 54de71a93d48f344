/*
 * Checks the value built from a state and the way options change its reason. Options are mostly
 * run through NewStateUpdate; one is called directly on a state to show when its text is
 * formatted. That test relies on a type whose formatter counts its calls.
 */
#include "agentkit/values/thing_state.h"

#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>

namespace agentkit::values {
namespace {

// Shared by the formatter below and the test that reads it, which resets it first.
int formatted = 0;
struct Counted {};

}  // namespace
}  // namespace agentkit::values

// A specialization must stand in a namespace enclosing fmt's and be declared before the first use
// that would instantiate it, so the surrounding namespaces are closed here and reopened
// afterwards.
template <>
struct fmt::formatter<agentkit::values::Counted> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  auto format(agentkit::values::Counted, fmt::format_context& ctx) const {
    ++agentkit::values::formatted;
    return fmt::format_to(ctx.out(), "counted");
  }
};

namespace agentkit::values {
namespace {

TEST(StateUpdate, ValueHasExactlyStatusAndReason) {
  const auto value = NewStateUpdate(StatusOffline, {}, 1234).ToValue();
  const auto& fields = value.struct_value().fields();
  // The size check catches extra entries, such as the timestamp 1234 given above.
  EXPECT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields.at("status").string_value(), "offline");
  EXPECT_EQ(fields.at("reason").string_value(), "");
}

TEST(StateOptions, AppliedInOrderWhenTheStateIsMade) {
  const base::Error timeout = base::Error::New("timeout");
  struct Row {
    std::string name;
    std::vector<StateOption> options;
    std::string reason;
  };
  const std::vector<Row> rows = {
      {"format",
       {WithReason("Poll error: {} (trying to reconnect)", timeout)},
       "Poll error: timeout (trying to reconnect)"},
      {"no arguments", {WithReason("Inactive poll")}, "Inactive poll"},
      {"absent error", {WithError(base::Error())}, ""},
      {"absent error keeps the earlier reason",
       {WithReason("kept"), WithError(base::Error())},
       "kept"},
      {"later wins", {WithReason("first"), WithError(timeout)}, "timeout"},
      {"text with braces is data",
       {WithReason("{}", std::string("{not a format}"))},
       "{not a format}"},
  };
  // Each row starts with an empty reason, so the expected text comes from its options alone.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(NewStateUpdate(StatusWarning, row.options).reason, row.reason);
  }
}

TEST(StateOptions, FormattingHappensAtApplication) {
  formatted = 0;
  auto option = WithReason("n={}", Counted{});
  // Still zero: making the option only captures the argument. The count reaches 1 when the option
  // is applied.
  EXPECT_EQ(formatted, 0);
  StateUpdate state{StatusOnline, "", 0};
  option(state);
  EXPECT_EQ(state.reason, "n=counted");
  EXPECT_EQ(formatted, 1);
}

}  // namespace
}  // namespace agentkit::values
