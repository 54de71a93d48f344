/*
 * Checks that each report made through the sink becomes the matching service call, using a fake
 * service that records what it receives for the test to read back.
 */
#include "agent/service_sink.h"

#include <gmock/gmock.h>
#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>

#include "agentkit/testing/fake_service.h"
#include "gateway/gateway.pb.h"

namespace agent {
namespace {

using agentkit::testing::FakeService;

TEST(ServiceSink, EachReportIsItsGatewayCall) {
  auto service = std::make_shared<FakeService>();
  ServiceSink sink(service);

  bool answered = false;
  sink.ReportValues(7, {{"AO:0", std::uint16_t{42}, 0}}, [&] { answered = true; });
  sink.ConfirmWrite(7, {{"AO:1", std::int16_t{-3}, 0}});
  sink.ReportState(7, agentkit::values::StatusWarning, "write request error: invalid value");

  const auto updates = service->Updates();
  EXPECT_TRUE(answered) << "the fake service answers every call at once";
  // The state report is kept apart, so only the value report and the write confirmation count
  // here; the delta type tells the two apart.
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].type, gateway::Delta::READ);
  EXPECT_EQ(updates[0].deltas[0].first, "AO:0");
  EXPECT_EQ(updates[0].deltas[0].second.number_value(), 42);
  EXPECT_EQ(updates[1].type, gateway::Delta::WROTE);
  // Protobuf values hold numbers as doubles, so the 16-bit integers come back as number_value with
  // the sign kept.
  EXPECT_EQ(updates[1].deltas[0].second.number_value(), -3);
  const auto states = service->States();
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0].thing, 7u);
  EXPECT_EQ(states[0].status, "warning");
  EXPECT_EQ(states[0].reason, "write request error: invalid value");
}

// The gateway is asked to mark the property read-only: an UPDATE_PROPERTY request whose payload
// is {"readOnly": true}.
TEST(ServiceSink, AReadOnlyPropertyIsAnnouncedAsACommandRequest) {
  auto service = std::make_shared<FakeService>();
  // A temporary sink is enough: the request is made synchronously, and the test holds its own
  // reference to the service.
  ServiceSink(service).AnnounceReadOnly(1, "AI:0x10");
  const auto requests = service->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].id().thingid(), 1u);
  EXPECT_EQ(requests[0].id().name(), "AI:0x10");
  EXPECT_EQ(requests[0].type(), gateway::CommandRequest::UPDATE_PROPERTY);
  google::protobuf::Struct payload;
  ASSERT_TRUE(payload.ParseFromString(requests[0].payload()));
  ASSERT_EQ(payload.fields().size(), 1u);
  EXPECT_TRUE(payload.fields().at("readOnly").bool_value());
}

}  // namespace
}  // namespace agent
