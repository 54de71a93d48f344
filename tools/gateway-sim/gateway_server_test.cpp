// The stand-in gateway against a stand-in agent over loopback: the command stream, the calls, and
// the controls tests use (refusal, ending a stream, call faults, stopping).
#include "tools/gateway-sim/gateway_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

#include "agentkit/values/to_value.h"
#include "agentkit/values/update_builder.h"
#include "base/testing/child_process.h"
#include "tests/support/certificates.h"
#include "tools/gateway-sim/commands.h"
#include "tools/gateway-sim/event_format.h"
#include "tools/gateway-sim/json_values.h"
#include "tools/gateway-sim/stand_in_agent.h"

namespace gatewaysim {
namespace {

using testing::AgentMetadata;
using testing::ClientTls;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::StandInAgent;

// Generous: the machines are shared. Nothing here waits this long unless something is broken.
constexpr std::chrono::milliseconds kPatience{20'000};
// The numeric gRPC codes NOT_FOUND and UNAVAILABLE, as RpcStatus carries them.
constexpr int kNotFound = 5;
constexpr int kUnavailable = 14;

// Gives an empty error for a success, so a test can compare the outcome of a call with an expected
// error in one EXPECT_EQ. An unexpected success then shows up as a failed comparison, and error()
// is not called on a result that holds a value.
template <typename T>
base::Error ErrorOf(const base::Result<T>& result) {
  return result ? base::Error() : result.error();
}

// Port 0 gives each server its own free port, so tests can run side by side without colliding. A
// failed start is reported here and returns null: the ASSERT macros return void and cannot be used
// in a function that returns a value.
std::unique_ptr<GatewayServer> StartServer(std::size_t history_limit = 0) {
  auto server = GatewayServer::Start({.listen = "127.0.0.1:0", .history_limit = history_limit});
  if (!server) {
    ADD_FAILURE() << server.error().Text();
    return nullptr;
  }
  return std::move(*server);
}

api::ID Id(std::uint64_t thing, const std::string& name) {
  api::ID id;
  id.set_thingid(thing);
  id.set_name(name);
  return id;
}

// The value fields of triggers and deltas hold bytes, not a nested message, so the ValueUpdated
// has to be serialized before it is put there.
std::string ValueUpdatedBytes(std::int64_t timestamp, const google::protobuf::Value& value) {
  api::ValueUpdated updated;
  updated.set_timestamp(timestamp);
  *updated.mutable_value() = value;
  return updated.SerializeAsString();
}

// The timestamp is fixed so that expected records can name it: the state and alarm rows of the
// call test repeat 1'700'000'000'000. Change both together.
gateway::Trigger Trigger(std::uint64_t thing, const std::string& name,
                         const google::protobuf::Value& value) {
  gateway::Trigger trigger;
  *trigger.mutable_id() = Id(thing, name);
  trigger.set_value(ValueUpdatedBytes(1'700'000'000'000, value));
  return trigger;
}

// The payload travels as a serialized Struct. The server has to decode it for the expected records
// to show {"readOnly": true} as JSON.
gateway::CommandRequest ReadOnlyRequest(std::uint64_t thing, const std::string& name) {
  gateway::CommandRequest request;
  *request.mutable_id() = Id(thing, name);
  request.set_type(gateway::CommandRequest::UPDATE_PROPERTY);
  request.set_payload(ToProtoStruct({{"readOnly", true}}).SerializeAsString());
  return request;
}

// The JSON form without what differs from run to run.
nlohmann::ordered_json Stable(const Event& event) {
  auto object = JsonObject(event);
  object.erase("seq");
  object.erase("time");
  object.erase("metadata");
  return object;
}

// All four commands are written before the agent reads the first, then acknowledged in order, and
// only then awaited. Several commands are therefore outstanding at once, and each ack has to be
// matched to its command by its place in the sequence.
TEST(GatewayServer, StreamRecordsMetadataHelloAndAcksInCommandOrder) {
  auto server = StartServer();
  StandInAgent agent(server->Address());
  ASSERT_TRUE(agent.OpenStream());

  const auto opened = server->WaitForStream(kPatience);
  ASSERT_TRUE(opened) << opened.error().Text();
  for (const auto& [key, value] : AgentMetadata()) {
    SCOPED_TRACE(key);
    EXPECT_EQ(MetadataValue(opened->metadata, key), value);
  }
  // The SentCommand is built by hand because no Send() stands behind the hello. Its sequence stays
  // 0, so the search starts at the first event and finds the hello even if it arrived before this
  // call. With no command behind it, the ack has an empty command_kind.
  const auto hello = server->WaitForAck({.stream = opened->stream, .command = 0}, kPatience);
  ASSERT_TRUE(hello) << hello.error().Text();
  EXPECT_EQ(hello->status, "SUCCESS");
  EXPECT_EQ(hello->command_kind, "");

  struct Row {
    gateway::AgentCommand command;
    api::ResponseStatus answer;
    std::string message;
  };
  // The answers are mixed so that an ack credited to the wrong command is noticed. The first and
  // last rows share SUCCESS and an empty message, and differ in command kind and summary alone.
  // The third is a command with no type set, which still takes a number and an ack.
  const std::vector<Row> rows = {
      {ThingCommand(1), api::SUCCESS, ""},
      {WriteCommand(1, "AI:0", 3), api::FAILURE, "write request error: read-only"},
      {gateway::AgentCommand(), api::FAILURE, "command type not supported: empty"},
      {StateCommand(gateway::ComState::READY), api::SUCCESS, ""},
  };
  // Keeps what Send() returned, since WaitForAck() needs the stream, the command number and the
  // sequence of each command later on.
  std::vector<SentCommand> sent;
  for (const auto& row : rows) {
    const auto command = server->Send(row.command);
    ASSERT_TRUE(command) << command.error().Text();
    sent.push_back(*command);
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(DescribeCommand(row.command));
    const auto received = agent.ReadCommand();
    ASSERT_TRUE(received);
    // Protobuf messages have no operator==, so the serialized bytes are compared. This also covers
    // the empty command, whose bytes are empty on both sides.
    EXPECT_EQ(received->SerializeAsString(), row.command.SerializeAsString());
    ASSERT_TRUE(agent.SendAck(row.answer, row.message));
  }
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(DescribeCommand(rows[i].command));
    // Number 0 belongs to the hello, so the row at index 0 is command 1 and the row at index 3 is
    // command 4.
    EXPECT_EQ(sent[i].command, i + 1);
    // The acks may already be recorded by now. WaitForAck() looks through the events after the
    // command's own CommandSent event, so a late call still finds its ack.
    const auto ack = server->WaitForAck(sent[i], kPatience);
    ASSERT_TRUE(ack) << ack.error().Text();
    EXPECT_EQ(ack->status, api::ResponseStatus_Name(rows[i].answer));
    EXPECT_EQ(ack->message, rows[i].message);
    EXPECT_EQ(ack->command_kind, CommandKind(rows[i].command));
    EXPECT_EQ(ack->command_summary, DescribeCommand(rows[i].command));
  }
  EXPECT_EQ(server->Count<CommandSent>(), rows.size());
  // Four commands give five acks, because the hello is counted as an ack too.
  EXPECT_EQ(server->Count<AckReceived>(), rows.size() + 1);
}

// Each row makes one call and compares what the server recorded for it: first the call itself with
// its metadata, then one record for each item decoded from the request.
TEST(GatewayServer, CallsAreDecodedAndRecordedWithTheirMetadata) {
  auto server = StartServer();
  StandInAgent agent(server->Address());
  const auto thing = std::uint64_t{7};

  auto polled = agentkit::values::UpdateBuilder();
  const auto reading = ToProtoValue(42);
  const auto last_poll = ToProtoValue({{"actual_rate", 1000}, {"error", ""}});
  polled.AddTimedDelta(Id(thing, "AO:0"), 1'700'000'000'001, gateway::Delta::READ, &reading)
      .AddTimedDelta(Id(thing, "last_poll"), 1'700'000'000'002, gateway::Delta::READ, &last_poll);
  auto wrote = agentkit::values::UpdateBuilder();
  const auto written = ToProtoValue(1.5);
  wrote.AddTimedDelta(Id(thing, "AO:1"), 1'700'000'000'003, gateway::Delta::WROTE, &written);
  // Both bytes have the varint continuation bit set, so the first tag never ends and parsing as a
  // ValueUpdated fails. The type is left at its default, which is recorded as "unchanged". The
  // expected record has a null value, timestamp 0 and an error text, while the call itself is
  // still answered with OK.
  gateway::Update broken;
  auto* delta = broken.add_deltas();
  *delta->mutable_id() = Id(thing, "AO:2");
  delta->set_value("\xff\xff");

  // The call is stored as a function so that it runs inside the loop, after the sequence number
  // has been noted. The lambdas capture by reference, so the updates built above must outlive the
  // rows.
  struct Row {
    std::string name;
    std::function<RpcStatus()> call;
    std::vector<nlohmann::ordered_json> expected;  // after the call's own record
  };
  const std::vector<Row> rows = {
      {"value update",
       [&] { return agent.SendValueUpdate(*polled.Get()); },
       {{{"kind", "value"},
         {"thing", 7},
         {"name", "AO:0"},
         {"type", "read"},
         {"timestamp", 1'700'000'000'001},
         {"value", 42}},
        {{"kind", "value"},
         {"thing", 7},
         {"name", "last_poll"},
         {"type", "read"},
         {"timestamp", 1'700'000'000'002},
         {"value", {{"actual_rate", 1000}, {"error", ""}}}}}},
      {"write confirmation",
       [&] { return agent.SendValueUpdate(*wrote.Get()); },
       {{{"kind", "value"},
         {"thing", 7},
         {"name", "AO:1"},
         {"type", "wrote"},
         {"timestamp", 1'700'000'000'003},
         {"value", 1.5}}}},
      {"undecodable value",
       [&] { return agent.SendValueUpdate(broken); },
       {{{"kind", "value"},
         {"thing", 7},
         {"name", "AO:2"},
         {"type", "unchanged"},
         {"timestamp", 0},
         {"value", nullptr},
         {"error", "value is not a serialized ValueUpdated"}}}},
      {"state",
       [&] {
         // The trigger name decides the kind of record: "state" becomes a state event with status
         // and reason lifted out of the value, whereas "alarm" in the next row stays a plain
         // trigger with its value whole.
         return agent.SendEventTrigger(Trigger(
             thing, "state", ToProtoValue({{"status", "online"}, {"reason", "Active poll"}})));
       },
       {{{"kind", "state"},
         {"thing", 7},
         {"status", "online"},
         {"reason", "Active poll"},
         {"timestamp", 1'700'000'000'000}}}},
      {"other event",
       [&] { return agent.SendEventTrigger(Trigger(thing, "alarm", ToProtoValue(3))); },
       {{{"kind", "trigger"},
         {"thing", 7},
         {"name", "alarm"},
         {"timestamp", 1'700'000'000'000},
         {"value", 3}}}},
      {"action response",
       [&] {
         auto response = agentkit::values::ActionResponse(thing, "act-1", "connect", api::SUCCESS,
                                                          "Device connected");
         return agent.SendActionResponse(response);
       },
       {{{"kind", "action_response"},
         {"thing", 7},
         {"name", "connect"},
         {"action_id", "act-1"},
         {"status", "SUCCESS"},
         {"output", "Device connected"}}}},
      {"async request",
       [&] { return agent.SendAsyncCommandRequest(ReadOnlyRequest(thing, "DI:0")); },
       {{{"kind", "request"},
         {"mode", "async"},
         {"thing", 7},
         {"name", "DI:0"},
         {"type", "UPDATE_PROPERTY"},
         {"payload", {{"readOnly", true}}}}}},
      {"sync request answered by the end of the stream",
       [&] {
         // A sync request is answered with a stream of commands. The server sends none and just
         // finishes, so the agent gets an empty list and then the status, which the loop checks as
         // for the other rows.
         auto [commands, status] = agent.SendSyncCommandRequest(ReadOnlyRequest(thing, "AI:0"));
         EXPECT_THAT(commands, ::testing::IsEmpty());
         return status;
       },
       {{{"kind", "request"},
         {"mode", "sync"},
         {"thing", 7},
         {"name", "AI:0"},
         {"type", "UPDATE_PROPERTY"},
         {"payload", {{"readOnly", true}}}}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Noting the newest sequence number first limits Events() to what this row caused, without
    // clearing the history between rows.
    const auto before = server->LastSequence();
    const auto status = row.call();
    EXPECT_TRUE(status.Ok()) << Describe(status);
    // There is no waiting here: the test relies on the server recording a call and its contents
    // before it answers. Answering first would make this read a race.
    const auto events = server->Events(before);
    // This must be an ASSERT, since the code below indexes up to events[expected.size()]. The
    // value update, for example, expects 2 records and so needs 3 events.
    ASSERT_EQ(events.size(), row.expected.size() + 1);
    const auto* call = events[0].As<CallReceived>();
    ASSERT_TRUE(call);
    EXPECT_TRUE(call->answer.Ok());
    // Metadata belongs to the call record and not to the decoded ones, so it is checked on the
    // first event.
    EXPECT_EQ(MetadataValue(call->metadata, "id"), "agent-1");
    EXPECT_EQ(MetadataValue(call->metadata, "controller-secret"), "ctrl-secret");
    for (std::size_t i = 0; i < row.expected.size(); ++i) {
      auto recorded = Stable(events[i + 1]);
      if (recorded["kind"] == "action_response") recorded.erase("timestamp");  // stamped now
      EXPECT_EQ(recorded, row.expected[i]) << recorded.dump();
    }
  }
  // Two deltas from the first update, one from the write confirmation and one undecodable: a value
  // that fails to decode is counted as well.
  EXPECT_EQ(server->Count<ValueReceived>(), 4u);
  EXPECT_EQ(server->Count<CallReceived>(), rows.size());
}

// Every scope gets a fresh server, so the stream numbers are predictable: the first agent has
// stream 1, the second 2 and the third 3, whether or not a stream is refused.
TEST(GatewayServer, RefusalAnswersNewAndCurrentStreams) {
  struct Row {
    RefusalScope scope;
    bool current_refused;
    bool new_refused;
  };
  for (const auto& row :
       {Row{RefusalScope::kNewStreams, false, true}, Row{RefusalScope::kCurrentStream, true, false},
        Row{RefusalScope::kNewAndCurrent, true, true}}) {
    SCOPED_TRACE(static_cast<int>(row.scope));
    auto server = StartServer();
    StandInAgent first(server->Address());
    ASSERT_TRUE(first.OpenStream());
    ASSERT_TRUE(server->WaitForStream(kPatience));

    const RpcStatus refusal{kNotFound, "unknown agent"};
    server->RefuseStreams(refusal, row.scope);
    // A refused current stream gives the agent no further command, ends with exactly the given
    // status, and leaves no stream current.
    if (row.current_refused) {
      EXPECT_FALSE(first.ReadCommand());
      EXPECT_EQ(first.FinishStream(), refusal);
      EXPECT_EQ(server->CurrentStream(), 0u);
    } else {
      // A command that gets through shows that the stream is still served. CurrentStream() alone
      // would not prove that.
      ASSERT_TRUE(server->Send(ThingCommand(1)));
      EXPECT_TRUE(first.ReadCommand());
      EXPECT_EQ(server->CurrentStream(), 1u);
    }

    StandInAgent second(server->Address());
    ASSERT_TRUE(second.OpenStream(false));
    if (row.new_refused) {
      EXPECT_FALSE(second.ReadCommand());
      EXPECT_EQ(second.FinishStream(), refusal);
      // WaitForStream() cannot be used for a refused stream, since it waits for a current one. The
      // opening is looked up among the events instead, by number: a refused stream still takes
      // one, here 2.
      const auto opened = server->WaitFor(
          [](const Event& event) {
            const auto* opened = event.As<StreamOpened>();
            return opened && opened->stream == 2;
          },
          kPatience);
      ASSERT_TRUE(opened);
      EXPECT_TRUE(opened->As<StreamOpened>()->refused);
      const auto closed = server->WaitFor(IsStreamClosed(2), kPatience);
      ASSERT_TRUE(closed);
      EXPECT_EQ(closed->As<StreamClosed>()->reason, "refused with NOT_FOUND \"unknown agent\"");
    } else {
      // The 1 skips the first agent's stream number, so a stream opened earlier cannot satisfy the
      // wait.
      const auto opened = server->WaitForStream(kPatience, 1);
      ASSERT_TRUE(opened) << opened.error().Text();
      EXPECT_EQ(opened->stream, 2u);
    }

    // Needed in the two rows that refuse new streams. In the kCurrentStream row new streams were
    // accepted all along, and there the third stream simply takes over from the second as the
    // newest.
    server->AcceptStreams();
    StandInAgent third(server->Address());
    ASSERT_TRUE(third.OpenStream());
    const auto accepted = server->WaitForStream(kPatience, 2);
    ASSERT_TRUE(accepted) << accepted.error().Text();
    EXPECT_EQ(accepted->stream, 3u);
  }
}

// The agent reads the command but sends no ack, so the wait for that ack can end only through the
// closing of the stream or a timeout. The error text tells the two apart.
TEST(GatewayServer, EndStreamFinishesWithOkAndFailsTheAckWaiters) {
  auto server = StartServer();
  StandInAgent agent(server->Address());
  ASSERT_TRUE(agent.OpenStream());
  ASSERT_TRUE(server->WaitForStream(kPatience));
  const auto sent = server->Send(ThingCommand(1));
  ASSERT_TRUE(sent);
  ASSERT_TRUE(agent.ReadCommand());

  // An Error converts to true when it holds an error, so EXPECT_FALSE means that the stream was
  // ended successfully.
  EXPECT_FALSE(server->EndStream());
  EXPECT_FALSE(agent.ReadCommand());
  EXPECT_EQ(agent.FinishStream(), RpcStatus{});
  // The stream is already closed when the wait begins. The failure must come from the recorded
  // closing and name the stream, the ack number and the reason.
  const auto ack = server->WaitForAck(*sent, kPatience);
  EXPECT_EQ(ErrorOf(ack).Text(), "stream #1 closed before ack #1: ended by gateway-sim with OK");
  EXPECT_EQ(server->CurrentStream(), 0u);
  EXPECT_EQ(ErrorOf(server->Send(ThingCommand(1))), ErrNoStream);
  EXPECT_EQ(server->EndStream(), ErrNoStream);
}

// A faulted call is still recorded as a CallReceived with the status it was given, but its
// contents are not: no value, state or request event follows.
TEST(GatewayServer, CallFaultsAnswerWithTheirStatusAndRecordNothingElse) {
  auto server = StartServer();
  StandInAgent agent(server->Address());
  const auto state = Trigger(1, "state", ToProtoValue({{"status", "online"}}));
  auto update = agentkit::values::UpdateBuilder();
  const auto reading = ToProtoValue(1);
  update.AddDelta(Id(1, "AO:0"), gateway::Delta::READ, &reading);
  const RpcStatus down{kUnavailable, "gateway down"};

  // Only the next value update fails.
  ASSERT_FALSE(
      server->InjectCallFault({.status = down, .method = Method::kSendValueUpdate, .times = 1}));
  // A call of another method neither fails nor uses up the fault. The first value update then
  // takes its single use, and the second goes through.
  EXPECT_EQ(agent.SendEventTrigger(state), RpcStatus{});
  EXPECT_EQ(agent.SendValueUpdate(*update.Get()), down);
  EXPECT_EQ(agent.SendValueUpdate(*update.Get()), RpcStatus{});
  // Two updates of one delta each were sent, and the faulted one left no value behind.
  EXPECT_EQ(server->Count<ValueReceived>(), 1u);

  // Every call fails until cleared.
  ASSERT_FALSE(server->InjectCallFault({.status = down, .method = {}, .times = {}}));
  // With no method given, the fault applies to all three kinds of call made here, including the
  // streamed answer of the sync request, and it outlasts the first hit.
  EXPECT_EQ(agent.SendEventTrigger(state), down);
  EXPECT_EQ(agent.SendSyncCommandRequest(ReadOnlyRequest(1, "DI:0")).second, down);
  EXPECT_EQ(agent.SendValueUpdate(*update.Get()), down);
  server->ClearCallFaults();
  EXPECT_EQ(agent.SendValueUpdate(*update.Get()), RpcStatus{});
  // Of four value updates two were faulted, which leaves 2 values. Of two state triggers one was
  // faulted, which leaves 1. The single request was faulted, which leaves 0.
  EXPECT_EQ(server->Count<ValueReceived>(), 2u);
  EXPECT_EQ(server->Count<StateReceived>(), 1u);
  EXPECT_EQ(server->Count<CommandRequestReceived>(), 0u);

  // The search starts at the first event, so it returns the earliest faulted call: the value
  // update that met the single-use fault, although later calls failed as well.
  const auto faulted = server->WaitFor(
      [](const Event& event) {
        const auto* call = event.As<CallReceived>();
        return call && !call->answer.Ok();
      },
      kPatience);
  ASSERT_TRUE(faulted);
  EXPECT_EQ(TextLine(*faulted), "call SendValueUpdate answered UNAVAILABLE \"gateway down\"");

  // Both are rejected with an error. ReceiveCommand is governed by RefuseStreams(), and a count of
  // 0 is not a way to say "until cleared": that is what an empty `times` means.
  for (const auto& bad : {CallFault{.status = down, .method = Method::kReceiveCommand, .times = {}},
                          CallFault{.status = down, .method = {}, .times = 0}}) {
    EXPECT_TRUE(server->InjectCallFault(bad));
  }
}

TEST(GatewayServer, NewestStreamIsCurrentAndClosedStreamsAreRecorded) {
  auto server = StartServer();
  StandInAgent first(server->Address());
  StandInAgent second(server->Address());
  ASSERT_TRUE(first.OpenStream());
  ASSERT_TRUE(server->WaitForStream(kPatience));
  ASSERT_TRUE(second.OpenStream());
  // Without the 1, the first stream could satisfy the wait before the second has been registered.
  const auto newest = server->WaitForStream(kPatience, 1);
  ASSERT_TRUE(newest) << newest.error().Text();
  EXPECT_EQ(newest->stream, 2u);

  // Both streams are open here. The command must reach the second agent, which the distinct thing
  // id 2 confirms.
  ASSERT_TRUE(server->Send(ThingCommand(2)));
  const auto received = second.ReadCommand();
  ASSERT_TRUE(received);
  EXPECT_EQ(received->thing().id().thingid(), 2u);

  // Losing an older stream is recorded, but must not disturb the current one. The closing is
  // awaited first, so that CurrentStream() is read after the server has noticed it.
  first.CancelStream();
  const auto cancelled = server->WaitFor(IsStreamClosed(1), kPatience);
  ASSERT_TRUE(cancelled) << cancelled.error().Text();
  EXPECT_EQ(server->CurrentStream(), 2u);

  // The agent closes its sending side but can still read. The server takes this as a normal end
  // and finishes the stream with OK, and since stream 1 is gone too, no stream is current
  // afterwards.
  second.CloseSending();
  const auto closed = server->WaitFor(IsStreamClosed(2), kPatience);
  ASSERT_TRUE(closed) << closed.error().Text();
  EXPECT_EQ(closed->As<StreamClosed>()->reason, "agent closed the stream");
  EXPECT_FALSE(second.ReadCommand());
  EXPECT_EQ(second.FinishStream(), RpcStatus{});
  EXPECT_EQ(server->CurrentStream(), 0u);
}

TEST(GatewayServer, StopEndsOpenStreamsAndWakesWaiters) {
  auto server = StartServer();
  StandInAgent agent(server->Address());
  ASSERT_TRUE(agent.OpenStream());
  ASSERT_TRUE(server->WaitForStream(kPatience));

  // The predicate matches nothing and the timeout is an hour, so in practice only Stop() can end
  // this wait. The thread may get going before or after Stop(): both orders must give
  // ErrServerStopped.
  auto waiter = std::async(std::launch::async, [&] {
    return server->WaitFor([](const Event&) { return false; }, std::chrono::hours(1));
  });
  server->Stop();
  EXPECT_EQ(ErrorOf(waiter.get()), ErrServerStopped);
  EXPECT_FALSE(agent.ReadCommand());
  // Only the code is compared, which leaves the wording of the message free to change.
  EXPECT_EQ(agent.FinishStream().code, kUnavailable);
  EXPECT_TRUE(server->Stopped());
  EXPECT_EQ(ErrorOf(server->WaitForStream(kPatience)), ErrServerStopped);
  EXPECT_EQ(ErrorOf(server->Send(ThingCommand(1))), ErrServerStopped);
  // A second Stop() must return without harm. The destructor will call it once more.
  server->Stop();
}

// A slow gateway: value updates are recorded on arrival and answered only after the delay, other
// calls at once; stopping answers what still waits instead of waiting for it.
TEST(GatewayServer, ValueUpdatesAreAnsweredAfterTheDelayAndAtOnceOnStop) {
  using namespace std::chrono_literals;
  constexpr auto kForEver = std::chrono::milliseconds(std::chrono::hours(1));
  // The short delay is for measuring that the answer is held back. The hour-long one shows that
  // Stop() cuts the wait short, as the test could not finish in reasonable time otherwise.
  for (const auto delay : {std::chrono::milliseconds(300), kForEver}) {
    SCOPED_TRACE(delay.count());
    auto started = GatewayServer::Start({.listen = "127.0.0.1:0", .update_answer_delay = delay});
    ASSERT_TRUE(started) << started.error().Text();
    auto& server = *started;
    StandInAgent agent(server->Address());
    auto update = agentkit::values::UpdateBuilder();
    const auto reading = ToProtoValue(1);
    update.AddDelta(Id(1, "AO:0"), gateway::Delta::READ, &reading);

    // Taken before the call starts, so the measured time includes the whole delay and the
    // comparison below cannot fail through late timing.
    const auto sent = std::chrono::steady_clock::now();
    // The call blocks until it is answered, so it runs on its own thread while this one observes
    // the server.
    auto answer =
        std::async(std::launch::async, [&] { return agent.SendValueUpdate(*update.Get()); });
    // Shows that the value is recorded before the answer goes out. It also makes sure that the
    // update has reached the server before Stop(), which could otherwise turn the call away
    // instead of answering it.
    ASSERT_TRUE(server->WaitFor(IsValue(1), kPatience));
    // Made while the value update is usually still waiting: the delay must not hold up other
    // calls.
    EXPECT_EQ(agent.SendEventTrigger(Trigger(1, "state", ToProtoValue({{"status", "online"}}))),
              RpcStatus{});
    // Must come before answer.get(), which would otherwise block for the full hour. The pending
    // update is then answered with OK, not UNAVAILABLE.
    if (delay == kForEver) server->Stop();
    EXPECT_EQ(answer.get(), RpcStatus{});
    if (delay != kForEver) {
      EXPECT_GE(std::chrono::steady_clock::now() - sent, delay);
    }
  }
}

// One call with five deltas makes six events: the call is number 1 and the values 0 to 4 are
// numbers 2 to 6. A limit of 3 keeps numbers 4, 5 and 6, which hold the values 2, 3 and 4.
TEST(GatewayServer, HistoryLimitKeepsTheNewestEventsAndCountsEverything) {
  auto server = StartServer(3);
  StandInAgent agent(server->Address());
  auto update = agentkit::values::UpdateBuilder();
  std::vector<google::protobuf::Value> readings;
  // The vector is filled completely before the next loop takes the addresses of its elements,
  // since growing it could move them and leave those pointers dangling.
  for (int i = 0; i < 5; ++i) readings.push_back(ToProtoValue(i));
  for (const auto& reading : readings) {
    update.AddDelta(Id(1, "AO:0"), gateway::Delta::READ, &reading);
  }
  ASSERT_EQ(agent.SendValueUpdate(*update.Get()), RpcStatus{});

  EXPECT_EQ(server->Count<ValueReceived>(), 5u);
  EXPECT_EQ(server->LastSequence(), 6u);  // the call and its five deltas
  std::vector<nlohmann::json> kept;
  // The cast is used unchecked because the call record, the one event of another kind, has already
  // been dropped from the history.
  for (const auto& event : server->Events()) kept.push_back(event.As<ValueReceived>()->value);
  EXPECT_THAT(kept, ElementsAre(2, 3, 4));
  // All five values match the predicate, but WaitFor() sees just the kept events. The first match
  // is therefore number 4 and not number 2.
  const auto oldest = server->WaitFor(IsValue(1), kPatience);
  ASSERT_TRUE(oldest);
  EXPECT_EQ(oldest->sequence, 4u);
}

TEST(GatewayServer, WaitingGivesUpWithTimedOut) {
  auto server = StartServer();
  EXPECT_EQ(ErrorOf(server->WaitForStream(std::chrono::milliseconds(1))), ErrWaitTimedOut);
  EXPECT_EQ(ErrorOf(server->WaitFor(IsValue(1), std::chrono::milliseconds(1))), ErrWaitTimedOut);
}

// The first server has to stay alive during the second start, and share_port keeps its default of
// false. With sharing on, the second server would be allowed to listen.
TEST(GatewayServer, BusyPortIsAnError) {
  auto first = StartServer();
  const auto address = first->Address();
  const auto second = GatewayServer::Start({.listen = address, .history_limit = 0});
  EXPECT_EQ(ErrorOf(second).Text(), "cannot listen on " + address);
}

// Each row pairs a server set-up with a client and starts its own server, so the event counts
// belong to that one client.
TEST(GatewayServerTls, ServesTlsClientsAndRefusesTheOthers) {
  const tests::Certificates files;
  ASSERT_TRUE(files.Made()) << files.Log();
  const TlsFiles server_only{.certificate = files.Path("server.pem"),
                             .key = files.Path("server.key")};
  TlsFiles with_client_ca = server_only;
  with_client_ca.client_ca = files.Path("ca.pem");
  // The client is given the server's own certificate as its trusted root. It has no certificate of
  // its own, which is enough for server_only but not once a client CA is set.
  const ClientTls trusting{.server_ca = files.Pem("server.pem")};
  const ClientTls agent{.server_ca = files.Pem("server.pem"),
                        .certificate = files.Pem("agent.pem"),
                        .key = files.Pem("agent.key")};
  const ClientTls stranger{.server_ca = files.Pem("server.pem"),
                           .certificate = files.Pem("stranger.pem"),
                           .key = files.Pem("stranger.key")};
  // Trusts an unrelated certificate, so here it is the client that rejects the server.
  const ClientTls distrusting{.server_ca = files.Pem("stranger.pem")};

  struct Row {
    std::string name;
    TlsFiles server;
    // Without a value the agent connects in plaintext.
    std::optional<ClientTls> client;
    bool accepted;
  };
  const std::vector<Row> rows = {
      {"a TLS client that trusts the certificate", server_only, trusting, true},
      {"a plaintext client", server_only, std::nullopt, false},
      {"a TLS client that trusts another CA", server_only, distrusting, false},
      {"a client certificate the CA signed", with_client_ca, agent, true},
      {"no client certificate", with_client_ca, trusting, false},
      {"a client certificate another CA signed", with_client_ca, stranger, false},
      {"a plaintext client where certificates are required", with_client_ca, std::nullopt, false},
  };
  const auto state = Trigger(1, "state", ToProtoValue({{"status", "online"}}));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto server = GatewayServer::Start({.listen = "127.0.0.1:0", .tls = row.server});
    ASSERT_TRUE(server) << server.error().Text();
    StandInAgent client((*server)->Address(), AgentMetadata(), row.client);
    const auto answer = client.SendEventTrigger(state);
    // A failed handshake means that no call reaches the server, hence the count of 0. The exact
    // status is left open, since it comes from the client's gRPC library.
    if (!row.accepted) {
      EXPECT_FALSE(answer.Ok());
      EXPECT_EQ((*server)->Count<CallReceived>(), 0u);
      continue;
    }
    EXPECT_EQ(answer, RpcStatus{});
    EXPECT_EQ((*server)->Count<StateReceived>(), 1u);
    // An accepted client must also be able to hold the command stream, so the hello is awaited
    // over the same TLS set-up.
    ASSERT_TRUE(client.OpenStream());
    const auto stream = (*server)->WaitForStream(kPatience);
    ASSERT_TRUE(stream) << stream.error().Text();
    const auto hello = (*server)->WaitForAck({.stream = stream->stream, .command = 0}, kPatience);
    ASSERT_TRUE(hello) << hello.error().Text();
    EXPECT_EQ(hello->status, "SUCCESS");
  }
}

// Start() has to fail with a text that names the file and what is wrong with it. The rows go from
// missing options, through unreadable files and files with the wrong PEM content, to a readable
// key that belongs to another certificate.
TEST(GatewayServerTls, UnusableFilesAreErrors) {
  const tests::Certificates files;
  ASSERT_TRUE(files.Made()) << files.Log();
  const auto certificate = files.Path("server.pem");
  const auto key = files.Path("server.key");
  const auto missing = files.Path("missing.pem");
  struct Row {
    TlsFiles tls;
    std::string error;
  };
  // Several rows swap valid files on purpose, such as the key given as the certificate. The file
  // can be read, so the error must come from looking at its PEM contents.
  const std::vector<Row> rows = {
      {{.certificate = certificate}, "TLS needs a certificate and its key: no key given"},
      {{.key = key}, "TLS needs a certificate and its key: no certificate given"},
      {{.client_ca = certificate}, "a TLS client CA needs TLS: give a certificate and its key too"},
      {{.certificate = missing, .key = key},
       "cannot read the TLS certificate " + missing + ": No such file or directory"},
      {{.certificate = certificate, .key = missing},
       "cannot read the TLS key " + missing + ": No such file or directory"},
      {{.certificate = certificate, .key = key, .client_ca = missing},
       "cannot read the TLS client CA " + missing + ": No such file or directory"},
      {{.certificate = key, .key = key},
       "the TLS certificate " + key + " holds no PEM certificate"},
      {{.certificate = files.Path("broken.pem"), .key = key},
       "the TLS certificate " + files.Path("broken.pem") + " holds a broken PEM block"},
      {{.certificate = certificate, .key = certificate},
       "the TLS key " + certificate + " holds no unencrypted PEM private key"},
      {{.certificate = certificate, .key = files.Path("stranger.key")},
       "the TLS key " + files.Path("stranger.key") + " does not belong to the certificate " +
           certificate},
      {{.certificate = certificate, .key = key, .client_ca = key},
       "the TLS client CA " + key + " holds no PEM certificate"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error);
    const auto server = GatewayServer::Start({.listen = "127.0.0.1:0", .tls = row.tls});
    EXPECT_EQ(ErrorOf(server).Text(), row.error);
  }
}

}  // namespace
}  // namespace gatewaysim
