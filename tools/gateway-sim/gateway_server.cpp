// The stand-in gateway's gRPC side: callback-API handlers for the six methods, the command
// streams, and the event log every handler writes to.
//
// One mutex guards all state (log, streams, refusals, faults); nothing holds a second lock. The
// stream operations StartRead/StartWrite/Finish are called under it: they only queue work, and
// gRPC runs our reactions on its own threads, never inside those calls.
#include "tools/gateway-sim/gateway_server.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "common.pb.h"
#include "gateway/gateway.grpc.pb.h"
#include "gateway/gateway.pb.h"
#include "tools/gateway-sim/commands.h"
#include "tools/gateway-sim/json_values.h"

namespace gatewaysim {

// Returned when the deadline passes without a matching event or a new enough stream.
const base::Error ErrWaitTimedOut = base::Error::New("timed out");
// Returned once Stop() has begun, even to waiters that still have time left, and by Send from then
// on.
const base::Error ErrServerStopped = base::Error::New("gateway-sim stopped");
// Send and EndStream return this when there is no current stream, either before the agent has
// connected or after its stream was finished.
const base::Error ErrNoStream = base::Error::New("no command stream is open");

namespace {

using Clock = std::chrono::steady_clock;

// The agent pings every 180 s; gRPC's default would answer pings more often than every 300 s
// with GOAWAY, so accept them down to this interval.
constexpr int kMinPingIntervalMs = 10'000;
// How long Shutdown lets open calls finish before gRPC cancels them.
constexpr auto kShutdownGrace = std::chrono::seconds(2);

// A plain cast works because RpcStatus carries gRPC's own code numbers, 14 for UNAVAILABLE for
// instance.
grpc::Status ToGrpc(const RpcStatus& status) {
  return grpc::Status(static_cast<grpc::StatusCode>(status.code), status.message);
}

// The keys and values are views into memory that belongs to the call and have no terminating zero,
// so they are copied by length; the log keeps them long after the call has ended.
Metadata MetadataOf(const grpc::CallbackServerContext& context) {
  Metadata metadata;
  for (const auto& [key, value] : context.client_metadata()) {
    metadata.emplace_back(std::string(key.data(), key.size()),
                          std::string(value.data(), value.size()));
  }
  return metadata;
}

std::string DeltaTypeName(gateway::Delta::DeltaType type) {
  switch (type) {
    case gateway::Delta::READ:
      return "read";
    case gateway::Delta::WROTE:
      return "wrote";
    // Also catches enum numbers this build does not know, which proto3 passes through when
    // parsing.
    default:
      return "unchanged";
  }
}

// What a delta, trigger, action response or request carried, decoded outside the lock.
std::vector<EventDetail> Decode(const gateway::Update& update) {
  // Yields one record per delta in the order sent. A delta that does not parse keeps its place
  // with an error, so one bad value does not hide the others in the same update.
  std::vector<EventDetail> values;
  for (const auto& delta : update.deltas()) {
    ValueReceived value{.thing = delta.id().thingid(),
                        .name = delta.id().name(),
                        .type = DeltaTypeName(delta.type())};
    api::ValueUpdated updated;
    if (updated.ParseFromString(delta.value())) {
      value.timestamp = updated.timestamp();
      value.value = ToJson(updated.value());
    } else {
      value.error = "value is not a serialized ValueUpdated";
    }
    values.emplace_back(std::move(value));
  }
  return values;
}

std::vector<EventDetail> Decode(const gateway::Trigger& trigger) {
  api::ValueUpdated updated;
  // A trigger may come without a value. That counts as decoded and leaves the message at its
  // defaults, with timestamp 0.
  const bool decoded = trigger.value().empty() || updated.ParseFromString(trigger.value());
  const std::string undecodable = decoded ? "" : "value is not a serialized ValueUpdated";
  if (trigger.id().name() != "state") {
    return {TriggerReceived{.thing = trigger.id().thingid(),
                            .name = trigger.id().name(),
                            .timestamp = updated.timestamp(),
                            .value = ToJson(updated.value()),
                            .error = undecodable}};
  }
  StateReceived state{
      .thing = trigger.id().thingid(), .timestamp = updated.timestamp(), .error = undecodable};
  // If the value is not a struct, protobuf hands back an empty default one, so the lookups below
  // simply find nothing and no separate type check is needed.
  const auto& fields = updated.value().struct_value().fields();
  const auto status = fields.find("status");
  if (status != fields.end() && status->second.has_string_value()) {
    state.status = status->second.string_value();
  } else if (state.error.empty()) {
    state.error = "state value has no text \"status\"";
  }
  if (const auto reason = fields.find("reason"); reason != fields.end()) {
    // The reason is optional. If it is not a text, string_value() gives an empty string and no
    // error is raised.
    state.reason = reason->second.string_value();
  }
  return {std::move(state)};
}

std::vector<EventDetail> Decode(const gateway::ActionResponse& response) {
  ActionResponseReceived received{.thing = response.id().thingid(), .name = response.id().name()};
  api::ActionExecuted executed;
  if (executed.ParseFromString(response.actionexecuted())) {
    received.action_id = executed.action_id();
    received.status = api::ResponseStatus_Name(executed.status());
    received.timestamp = executed.timestamp();
    // A missing output is stored as null, which the text line uses to leave the output off.
    received.output = executed.has_output() ? ToJson(executed.output()) : nlohmann::json();
  } else {
    received.error = "actionExecuted is not a serialized ActionExecuted";
  }
  return {std::move(received)};
}

std::vector<EventDetail> Decode(const gateway::CommandRequest& request, bool sync) {
  CommandRequestReceived received{
      .sync = sync,
      .thing = request.id().thingid(),
      .name = request.id().name(),
      .type = gateway::CommandRequest::CommandType_Name(request.type())};
  google::protobuf::Struct payload;
  // Empty bytes are a valid protobuf message, so a request without a payload decodes to an empty
  // Struct rather than to an error.
  if (payload.ParseFromString(request.payload())) {
    received.payload = ToJson(payload);
  } else {
    received.error = "payload is not a serialized Struct";
  }
  return {std::move(received)};
}

// Without TLS files the port is plain text. With them, a client certificate is demanded and
// verified only if a client CA was given; otherwise the agent is not asked for one.
base::Result<std::shared_ptr<grpc::ServerCredentials>> Credentials(const TlsFiles& files) {
  if (!files.Enabled()) return grpc::InsecureServerCredentials();
  auto pem = ReadTls(files);
  if (!pem) return base::Fail(pem.error());
  // The choice reads client_ca, so it has to be made before the next statement moves that text
  // away.
  grpc::SslServerCredentialsOptions ssl(
      pem->client_ca.empty() ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
                             : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  ssl.pem_root_certs = std::move(pem->client_ca);
  ssl.pem_key_cert_pairs.push_back({std::move(pem->key), std::move(pem->certificate)});
  return grpc::SslServerCredentials(ssl);
}

// Supplies the message for the ack. When an update has several bad deltas, the agent hears about
// the first; the log still holds an error for each of them.
std::string FirstError(const std::vector<EventDetail>& details) {
  for (const auto& detail : details) {
    const auto error = std::visit(
        [](const auto& record) -> std::string {
          // Checked at compile time for each event kind, so records without an error member need
          // no special case and count as error-free.
          if constexpr (requires { record.error; }) {
            return record.error;
          } else {
            return "";
          }
        },
        detail);
    if (!error.empty()) return error;
  }
  return "";
}

// Finishes calls a fixed time after they arrived, as a slow gateway answers: in arrival order,
// since every answer waits as long. Once flushed it finishes every call at once, so that the
// server's shutdown never waits for one.
class DelayedAnswers {
 public:
  // Starts the serving thread at construction; Serve then sleeps until there is an answer to give
  // or Flush is called.
  explicit DelayedAnswers(std::chrono::milliseconds delay)
      : delay_(delay), thread_([this] { Serve(); }) {}
  // Flush must come before the join: it is what lets Serve leave its loop. Answers still queued
  // are finished on the way out and not dropped.
  ~DelayedAnswers() {
    Flush();
    thread_.join();
  }
  // Answer calls this after releasing the server's mutex, so that one and mu_ here are not held
  // together. The reactor belongs to gRPC and must stay unfinished until it is its turn.
  void Finish(grpc::ServerUnaryReactor* reactor, grpc::Status status) {
    {
      std::lock_guard lock(mu_);
      if (!flushed_) {
        // The clock is read under the lock, so the queue is ordered by due time and Serve has to
        // look at the front entry alone.
        due_.push_back({std::chrono::steady_clock::now() + delay_, reactor, std::move(status)});
        wake_.notify_one();
        return;
      }
    }
    // Flushed: the serving thread may have ended; a call arriving while the server stops is
    // answered here.
    reactor->Finish(status);
  }
  // Leaves the queue to the serving thread, which ignores the due times from now on. Can be called
  // again without effect.
  void Flush() {
    {
      std::lock_guard lock(mu_);
      flushed_ = true;
    }
    wake_.notify_one();
  }

 private:
  struct Due {
    std::chrono::steady_clock::time_point at;
    grpc::ServerUnaryReactor* reactor;
    grpc::Status status;
  };

  void Serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return flushed_ || !due_.empty(); });
      if (due_.empty()) return;  // flushed, and nothing left
      // Both conditions are tested afresh after each wake-up, so a Flush during the wait below, or
      // a wake-up for a newly queued answer, is handled by going round the loop again.
      if (!flushed_ && std::chrono::steady_clock::now() < due_.front().at) {
        wake_.wait_until(lock, due_.front().at);
        continue;
      }
      Due next = std::move(due_.front());
      due_.pop_front();
      // The entry has been taken off the queue, so the lock can be released while gRPC finishes
      // the call; handlers can queue further answers meanwhile.
      lock.unlock();
      next.reactor->Finish(next.status);
      lock.lock();
    }
  }

  const std::chrono::milliseconds delay_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Due> due_;
  bool flushed_ = false;
  // Declared last because the thread starts using the members above as soon as it is constructed.
  std::thread thread_;
};

}  // namespace

class GatewayServer::Impl final : public gateway::Gateway::CallbackService {
 public:
  // A delay of zero creates no DelayedAnswers and so no extra thread; Answer treats the null
  // pointer as "answer at once".
  Impl(std::size_t history_limit, std::chrono::milliseconds update_answer_delay)
      : history_limit_(history_limit),
        delayed_updates_(update_answer_delay > std::chrono::milliseconds(0)
                             ? std::make_unique<DelayedAnswers>(update_answer_delay)
                             : nullptr) {}

  grpc::ServerBidiReactor<api::Ack, gateway::AgentCommand>* ReceiveCommand(
      grpc::CallbackServerContext* context) override;
  grpc::ServerUnaryReactor* SendValueUpdate(grpc::CallbackServerContext* context,
                                            const gateway::Update* update, api::Ack* ack) override {
    // The lambda captures the request by reference. That holds because Answer runs it before
    // finishing the call, and gRPC keeps the request message until then.
    return Answer(context, Method::kSendValueUpdate, ack, [&] { return Decode(*update); });
  }
  grpc::ServerUnaryReactor* SendActionResponse(grpc::CallbackServerContext* context,
                                               const gateway::ActionResponse* response,
                                               api::Ack* ack) override {
    return Answer(context, Method::kSendActionResponse, ack, [&] { return Decode(*response); });
  }
  grpc::ServerUnaryReactor* SendEventTrigger(grpc::CallbackServerContext* context,
                                             const gateway::Trigger* trigger,
                                             api::Ack* ack) override {
    return Answer(context, Method::kSendEventTrigger, ack, [&] { return Decode(*trigger); });
  }
  grpc::ServerUnaryReactor* SendAsyncCommandRequest(grpc::CallbackServerContext* context,
                                                    const gateway::CommandRequest* request,
                                                    api::Ack* ack) override {
    return Answer(context, Method::kSendAsyncCommandRequest, ack,
                  [&] { return Decode(*request, false); });
  }
  grpc::ServerWriteReactor<gateway::AgentCommand>* SendSyncCommandRequest(
      grpc::CallbackServerContext* context, const gateway::CommandRequest* request) override;

  class CommandStream;
  class SyncAnswer;

  // The ...Locked functions run with mu_ held.
  void RecordLocked(EventDetail detail);
  // The index in events_ of the first kept event after `sequence`.
  std::size_t IndexAfterLocked(std::uint64_t sequence) const;
  std::optional<Event> FindLocked(const EventPredicate& predicate, std::uint64_t& scanned) const;
  // The first event after `after` that matches, waking on `wake` to look again.
  base::Result<Event> WaitOn(std::condition_variable& wake, const EventPredicate& predicate,
                             std::chrono::milliseconds timeout, std::uint64_t after);
  void NotifyAllLocked();
  RpcStatus AnswerLocked(Method method);

  template <typename DecodeCarried>
  grpc::ServerUnaryReactor* Answer(grpc::CallbackServerContext* context, Method method,
                                   api::Ack* ack, DecodeCarried decode_carried);

  // Zero means that the log is not limited.
  const std::size_t history_limit_;
  // Value updates answered late; none when they are answered at once.
  const std::unique_ptr<DelayedAnswers> delayed_updates_;
  // One counter per event kind, indexed by the position in EventDetail. They are atomic so that
  // CountOf can read them without the lock, and they still include events the history limit has
  // dropped.
  std::array<std::atomic<std::uint64_t>, kEventKinds> counts_{};
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  // Woken only when an ack arrives, a stream closes or the server stops: a gateway waiting for
  // an ack does not wake for every value the agent sends meanwhile.
  std::condition_variable answered_;
  // Guarded by mu_, up to stopped_:
  std::deque<Event> events_;
  // Goes up by one with each recorded event, so the log's numbers have no gaps; IndexAfterLocked
  // turns a number into an index on that basis.
  std::uint64_t last_sequence_ = 0;
  // Live streams, owned here until gRPC is done with them (OnDone).
  std::map<std::uint64_t, std::unique_ptr<CommandStream>> streams_;
  // Points into streams_ without owning. FinishLocked clears it, and a stream is destroyed only
  // after it was finished, so it does not dangle.
  CommandStream* current_ = nullptr;
  // Counts refused streams too, since each opening gets a number.
  std::uint64_t streams_seen_ = 0;
  // Sync reactors that gRPC has not finished with. They hold a reference to this object, so Stop()
  // waits until the count is back to zero.
  std::size_t sync_answers_ = 0;
  // While set, new streams are refused with this status; the current one is not affected by it.
  std::optional<RpcStatus> refusal_;
  // Searched in the order injected; the first fault that fits a call decides its answer.
  std::vector<CallFault> faults_;
  bool stopping_ = false;  // Stop() has begun: new work is refused, waiters give up
  bool stopped_ = false;   // Stop() has finished: no event will be recorded any more
  std::once_flag stop_once_;
  std::string host_;
  int port_ = 0;
  // Declared last: destroyed first, while the service it serves still exists.
  std::unique_ptr<grpc::Server> server_;
};

// One ReceiveCommand call. All members are guarded by the server's mu_.
class GatewayServer::Impl::CommandStream final
    : public grpc::ServerBidiReactor<api::Ack, gateway::AgentCommand> {
 public:
  CommandStream(Impl& server, StreamOpened opened) : server_(server), opened_(std::move(opened)) {}

  const StreamOpened& Opened() const { return opened_; }

  // Kept apart from the constructor because a refused stream is finished without reading from it.
  void StartReadingLocked() { StartRead(&incoming_); }

  // gRPC allows one write at a time per stream, so a command is queued and a write starts only if
  // none is running; OnWriteDone starts the next. The deque matters: appending to it does not move
  // the message gRPC is still reading. The returned number is the count of commands so far, so the
  // first command on a stream is 1.
  std::uint64_t SendLocked(const gateway::AgentCommand& command, std::string kind,
                           std::string summary) {
    sent_.push_back({std::move(kind), std::move(summary)});
    outgoing_.push_back(command);
    if (!writing_) {
      writing_ = true;
      StartWrite(&outgoing_.front());
    }
    return sent_.size();
  }

  // Commands not yet on the wire are dropped; the one being written goes out before the status.
  void FinishLocked(const RpcStatus& status, std::string reason) {
    // The first caller decides status and reason. Cancellation, a failed read and the server's
    // stop can all arrive for one stream, and gRPC allows a single Finish.
    if (finish_requested_) return;
    finish_requested_ = true;
    close_reason_ = std::move(reason);
    // An older stream may end after a newer one has become current, so the pointer is cleared only
    // if it refers to this stream.
    if (server_.current_ == this) server_.current_ = nullptr;
    // The message being written must stay in place until OnWriteDone, so one entry is kept in that
    // case. Of three queued commands with the first on the wire, the other two go.
    outgoing_.resize(writing_ ? 1 : 0);
    if (writing_) {
      finish_pending_ = ToGrpc(status);
    } else {
      Finish(ToGrpc(status));
    }
  }

  void OnReadDone(bool ok) override {
    std::lock_guard lock(server_.mu_);
    // A failed read means that no more acks will come. If the sim had already ended the stream,
    // FinishLocked returns at once and the earlier reason stands.
    if (!ok) {
      FinishLocked({}, "agent closed the stream");
      return;
    }
    AckReceived ack{.stream = opened_.stream,
                    .command = acks_++,
                    .status = api::ResponseStatus_Name(incoming_.status()),
                    .message = incoming_.msg()};
    // With two commands sent, acks 1 and 2 find their entry at index 0 and 1. Ack 0 and an
    // unexpected ack 3 are outside the range and keep an empty kind and summary.
    if (ack.command >= 1 && ack.command <= sent_.size()) {
      std::tie(ack.command_kind, ack.command_summary) = sent_[ack.command - 1];
    }
    server_.RecordLocked(std::move(ack));
    // incoming_ is reused for the next message, so the next read starts after the ack has been
    // copied into the log, and not at all once the stream is ending.
    if (!finish_requested_) StartRead(&incoming_);
  }

  void OnWriteDone(bool ok) override {
    std::lock_guard lock(server_.mu_);
    // The write is over, whether it succeeded or not, so its message can be released before
    // deciding what comes next.
    outgoing_.pop_front();
    writing_ = false;
    // Checked before the write's result: the stream was already told to end, and its status was
    // held back just for this write.
    if (finish_pending_) {
      Finish(*std::exchange(finish_pending_, std::nullopt));
      return;
    }
    if (!ok) {
      FinishLocked({grpc::StatusCode::CANCELLED, "write failed"}, "agent went away");
    } else if (!outgoing_.empty()) {
      writing_ = true;
      StartWrite(&outgoing_.front());
    }
  }

  // This alone does not end the stream's life; the Finish it leads to is still needed before gRPC
  // calls OnDone.
  void OnCancel() override {
    std::lock_guard lock(server_.mu_);
    FinishLocked({grpc::StatusCode::CANCELLED, "cancelled"}, "agent cancelled the stream");
  }

  void OnDone() override {
    std::unique_ptr<CommandStream> self;
    // Locked after `self` is declared: locals are destroyed in reverse order, so the mutex is
    // released first and the stream object is deleted afterwards.
    std::lock_guard lock(server_.mu_);
    // OnDone is gRPC's last reaction on a stream, so the closing event follows every ack recorded
    // for it.
    server_.RecordLocked(StreamClosed{.stream = opened_.stream, .reason = close_reason_});
    self = std::move(server_.streams_.at(opened_.stream));
    server_.streams_.erase(opened_.stream);
    // Notified under the lock: Stop() may destroy the server as soon as the lock is free.
    server_.changed_.notify_all();
    // `self` goes last, after the lock: gRPC no longer touches this reactor.
  }

 private:
  Impl& server_;
  const StreamOpened opened_;
  api::Ack incoming_;
  std::deque<gateway::AgentCommand> outgoing_;  // the front is on the wire while writing_
  bool writing_ = false;
  bool finish_requested_ = false;
  std::optional<grpc::Status> finish_pending_;  // sent once the write on the wire is done
  std::vector<std::pair<std::string, std::string>> sent_;  // kind and summary by number - 1
  std::uint64_t acks_ = 0;
  std::string close_reason_;
};

// The answer to a synchronous command request: the stream ends at once.
class GatewayServer::Impl::SyncAnswer final
    : public grpc::ServerWriteReactor<gateway::AgentCommand> {
 public:
  // Finishes in the constructor without writing a command, so the agent sees an empty stream
  // followed by the status.
  SyncAnswer(Impl& server, const RpcStatus& status) : server_(server) { Finish(ToGrpc(status)); }

  void OnDone() override {
    {
      std::lock_guard lock(server_.mu_);
      // Pairs with the increment in SendSyncCommandRequest. The lock's scope ends before the
      // object deletes itself.
      --server_.sync_answers_;
      server_.changed_.notify_all();
    }
    delete this;  // gRPC's reactor protocol: the reactor lives until OnDone
  }

 private:
  Impl& server_;
};

grpc::ServerBidiReactor<api::Ack, gateway::AgentCommand>* GatewayServer::Impl::ReceiveCommand(
    grpc::CallbackServerContext* context) {
  StreamOpened opened{.metadata = MetadataOf(*context), .peer = context->peer()};
  std::lock_guard lock(mu_);
  // Numbered under the same lock that records the opening, so stream numbers and log order agree.
  opened.stream = ++streams_seen_;
  std::optional<RpcStatus> refusal = refusal_;
  // Stopping outranks a refusal set by RefuseStreams. Such a late stream is still registered and
  // finished normally, so Stop() waits for it as for the others.
  if (stopping_) refusal = RpcStatus{grpc::StatusCode::UNAVAILABLE, "gateway-sim stopped"};
  opened.refused = refusal.has_value();
  // The stream takes a copy of the opening record, since the original is moved into the log below.
  auto stream = std::make_unique<CommandStream>(*this, opened);
  auto* reactor = stream.get();
  streams_.emplace(opened.stream, std::move(stream));
  // Recorded before the refusal is carried out, so the log shows the opening ahead of the closing.
  // A waiter woken by this cannot run until the lock is free, by which time current_ is set.
  RecordLocked(std::move(opened));
  if (refusal) {
    reactor->FinishLocked(*refusal, "refused with " + Describe(*refusal));
  } else {
    // A newer accepted stream takes over as the target for commands. An earlier one is not ended
    // here and its acks are still read.
    current_ = reactor;
    reactor->StartReadingLocked();
  }
  return reactor;
}

grpc::ServerWriteReactor<gateway::AgentCommand>* GatewayServer::Impl::SendSyncCommandRequest(
    grpc::CallbackServerContext* context, const gateway::CommandRequest* request) {
  CallReceived call{.method = Method::kSendSyncCommandRequest, .metadata = MetadataOf(*context)};
  auto carried = Decode(*request, true);
  std::lock_guard lock(mu_);
  call.answer = AnswerLocked(call.method);
  // Copied because the record is moved into the log on the next line while the status is needed
  // again for the reactor.
  const RpcStatus answer = call.answer;
  RecordLocked(std::move(call));
  if (answer.Ok()) {
    for (auto& detail : carried) RecordLocked(std::move(detail));
  }
  // Raised before the reactor exists, because its constructor already asks gRPC to finish the
  // call.
  ++sync_answers_;
  return new SyncAnswer(*this, answer);
}

// The common path of the unary methods. It takes the lock twice: first to settle the answer, which
// may use up a fault, then to record. Decoding happens in between without the lock, so a large
// update does not hold up other handlers, and it is skipped when the answer is a failure.
template <typename DecodeCarried>
grpc::ServerUnaryReactor* GatewayServer::Impl::Answer(grpc::CallbackServerContext* context,
                                                      Method method, api::Ack* ack,
                                                      DecodeCarried decode_carried) {
  CallReceived call{.method = method, .metadata = MetadataOf(*context)};
  {
    std::lock_guard lock(mu_);
    call.answer = AnswerLocked(method);
  }
  const RpcStatus answer = call.answer;
  auto carried = answer.Ok() ? decode_carried() : std::vector<EventDetail>();
  const std::string error = FirstError(carried);
  // A value that does not decode is reported inside the ack while the call itself still succeeds;
  // the RPC status is for stopping and injected faults.
  ack->set_status(error.empty() ? api::SUCCESS : api::FAILURE);
  ack->set_msg(error);
  {
    std::lock_guard lock(mu_);
    // The call and its contents go into the log under one lock, so no other call's events come
    // between them.
    RecordLocked(std::move(call));
    for (auto& detail : carried) RecordLocked(std::move(detail));
  }
  auto* reactor = context->DefaultReactor();
  // Only value updates can be delayed; the events are in the log already, so waiters see them
  // before the agent gets its answer.
  if (method == Method::kSendValueUpdate && delayed_updates_) {
    delayed_updates_->Finish(reactor, ToGrpc(answer));
  } else {
    reactor->Finish(ToGrpc(answer));
  }
  return reactor;
}

void GatewayServer::Impl::RecordLocked(EventDetail detail) {
  counts_[detail.index()].fetch_add(1, std::memory_order_relaxed);
  // Determined before the record is moved into the log below.
  const bool answers =
      std::holds_alternative<AckReceived>(detail) || std::holds_alternative<StreamClosed>(detail);
  events_.push_back(Event{.sequence = ++last_sequence_,
                          .time = std::chrono::system_clock::now(),
                          .detail = std::move(detail)});
  // One event is added at a time, so dropping one is enough to return to the limit. Sequence
  // numbers go on counting; with a limit of 100, event 101 pushes out event 1.
  if (history_limit_ != 0 && events_.size() > history_limit_) events_.pop_front();
  changed_.notify_all();
  if (answers) answered_.notify_all();
}

void GatewayServer::Impl::NotifyAllLocked() {
  changed_.notify_all();
  answered_.notify_all();
}

// Finds the position by arithmetic instead of a search. With events 11 to 15 kept, sequence 13
// gives 13 - 11 + 1 = 3, the index of event 14. A sequence older than the log starts at its
// beginning; one at or past the end gives the size, which means nothing is left.
std::size_t GatewayServer::Impl::IndexAfterLocked(std::uint64_t sequence) const {
  if (events_.empty() || sequence < events_.front().sequence) return 0;
  return std::min<std::size_t>(sequence - events_.front().sequence + 1, events_.size());
}

std::optional<Event> GatewayServer::Impl::FindLocked(const EventPredicate& predicate,
                                                     std::uint64_t& scanned) const {
  for (std::size_t i = IndexAfterLocked(scanned); i < events_.size(); ++i) {
    if (predicate(events_[i])) return events_[i];
  }
  // On a miss, remembers how far the search came, so the next wake-up tests just the newer events
  // and the predicate does not see old ones again.
  scanned = last_sequence_;
  return std::nullopt;
}

RpcStatus GatewayServer::Impl::AnswerLocked(Method method) {
  if (stopping_) return {grpc::StatusCode::UNAVAILABLE, "gateway-sim stopped"};
  for (auto fault = faults_.begin(); fault != faults_.end(); ++fault) {
    // A fault without a method applies to each method that comes through here.
    if (fault->method && *fault->method != method) continue;
    // Copied first, because the fault may be erased on the next line.
    const RpcStatus status = fault->status;
    // A fault with two times drops to 1 on its first call and is erased on its second. Without a
    // number it stays until ClearCallFaults.
    if (fault->times && --*fault->times <= 0) faults_.erase(fault);
    return status;
  }
  return {};
}

GatewayServer::GatewayServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Stop() runs its body once, so destroying a server that was stopped explicitly does nothing more.
GatewayServer::~GatewayServer() { Stop(); }

base::Result<std::unique_ptr<GatewayServer>> GatewayServer::Start(const ServerOptions& options) {
  auto credentials = Credentials(options.tls);
  if (!credentials) return base::Fail(credentials.error());
  auto impl = std::make_unique<Impl>(options.history_limit, options.update_answer_delay);
  grpc::ServerBuilder builder;
  // The port pointer is written during BuildAndStart. Listening on port 0 lets the system choose
  // one, and port_ then holds the real number.
  builder.AddListeningPort(options.listen, *credentials, &impl->port_);
  builder.RegisterService(impl.get());
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                             kMinPingIntervalMs);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  // gRPC sets SO_REUSEPORT by default, which would let a second sim share a busy port silently.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, options.share_port ? 1 : 0);
  impl->server_ = builder.BuildAndStart();
  // Failure is reported before a GatewayServer exists, so its destructor does not call Stop() on a
  // server that was not started.
  if (!impl->server_ || impl->port_ == 0) {
    return base::Fail(base::Error::Format("cannot listen on {}", options.listen));
  }
  // Cut at the last colon so that an IPv6 address keeps its own: "[::1]:0" gives "[::1]", to which
  // Address() adds the port actually bound.
  impl->host_ = options.listen.substr(0, options.listen.rfind(':'));
  return std::unique_ptr<GatewayServer>(new GatewayServer(std::move(impl)));
}

int GatewayServer::Port() const { return impl_->port_; }

std::string GatewayServer::Address() const {
  return impl_->host_ + ":" + std::to_string(impl_->port_);
}

void GatewayServer::Stop() {
  // A second caller blocks here until the first has finished, so on return the server is stopped
  // for both.
  std::call_once(impl_->stop_once_, [this] {
    {
      std::lock_guard lock(impl_->mu_);
      // Set before the streams are finished and under the same lock, so a stream that arrives from
      // here on is refused instead of becoming current.
      impl_->stopping_ = true;
      // FinishLocked does not remove entries; that happens later in OnDone, which needs this lock.
      // The loop's iterator therefore stays valid.
      for (auto& [number, stream] : impl_->streams_) {
        stream->FinishLocked({grpc::StatusCode::UNAVAILABLE, "gateway-sim stopped"},
                             "gateway-sim stopped");
      }
      impl_->NotifyAllLocked();
    }
    // Done without the server's lock and before Shutdown, which would otherwise spend its grace
    // period on calls whose answers are still held back.
    if (impl_->delayed_updates_) impl_->delayed_updates_->Flush();
    // The lock must not be held here: Shutdown waits for open calls, and their reactions need it
    // to complete.
    impl_->server_->Shutdown(std::chrono::system_clock::now() + kShutdownGrace);
    std::unique_lock lock(impl_->mu_);
    // Streams and sync answers refer to the Impl, so it may not be destroyed until gRPC has called
    // OnDone on all of them.
    impl_->changed_.wait(lock,
                         [this] { return impl_->streams_.empty() && impl_->sync_answers_ == 0; });
    // Set after the last closing event was recorded. The notification below releases
    // WaitForEvents, which waits for this flag and not for stopping_.
    impl_->stopped_ = true;
    impl_->NotifyAllLocked();
  });
}

bool GatewayServer::Stopped() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->stopped_;
}

// Passing the number of a known stream waits for a reconnect: with after_stream 1, stream 1 does
// not count and stream 2 does. With 0, an already open stream is returned at once.
base::Result<StreamOpened> GatewayServer::WaitForStream(std::chrono::milliseconds timeout,
                                                        std::uint64_t after_stream) {
  std::unique_lock lock(impl_->mu_);
  const auto ready = [&] {
    return impl_->stopping_ || (impl_->current_ && impl_->current_->Opened().stream > after_stream);
  };
  if (!impl_->changed_.wait_for(lock, timeout, ready)) return base::Fail(ErrWaitTimedOut);
  if (impl_->stopping_) return base::Fail(ErrServerStopped);
  return impl_->current_->Opened();
}

std::uint64_t GatewayServer::CurrentStream() const {
  std::lock_guard lock(impl_->mu_);
  // Streams are numbered from 1, so 0 can stand for none.
  return impl_->current_ ? impl_->current_->Opened().stream : 0;
}

base::Result<SentCommand> GatewayServer::Send(const gateway::AgentCommand& command) {
  // Description and copy are prepared before taking the lock, to keep the time under it short.
  auto kind = CommandKind(command);
  auto summary = DescribeCommand(command);
  auto copy = std::make_shared<const gateway::AgentCommand>(command);
  std::lock_guard lock(impl_->mu_);
  if (impl_->stopping_) return base::Fail(ErrServerStopped);
  if (!impl_->current_) return base::Fail(ErrNoStream);
  // The sequence is that of the CommandSent event recorded just below, under the same lock. The
  // write has already been started by then, but the ack's handler needs this lock too, so the ack
  // gets a later number and WaitForAck can start its search after this one.
  const SentCommand sent{.stream = impl_->current_->Opened().stream,
                         .command = impl_->current_->SendLocked(command, kind, summary),
                         .sequence = impl_->last_sequence_ + 1};
  impl_->RecordLocked(CommandSent{.stream = sent.stream,
                                  .command = sent.command,
                                  .kind = std::move(kind),
                                  .summary = std::move(summary),
                                  .content = std::move(copy)});
  return sent;
}

// Also watches for the stream's closing, so a command whose stream ends fails at once with the
// reason instead of running into the timeout.
base::Result<AckReceived> GatewayServer::WaitForAck(const SentCommand& sent,
                                                    std::chrono::milliseconds timeout) {
  const auto answered = impl_->WaitOn(
      impl_->answered_,
      [&](const Event& event) {
        // Both numbers have to match, because command numbers start again at 1 on each stream.
        if (const auto* ack = event.As<AckReceived>()) {
          return ack->stream == sent.stream && ack->command == sent.command;
        }
        const auto* closed = event.As<StreamClosed>();
        return closed && closed->stream == sent.stream;
      },
      timeout, sent.sequence);
  // By the search started at sent.sequence, an ack that arrived before this call is found in the
  // log without waiting.
  if (!answered) return base::Fail(answered.error());
  if (const auto* closed = answered->As<StreamClosed>()) {
    return base::Fail(base::Error::Format("stream #{} closed before ack #{}: {}", sent.stream,
                                          sent.command, closed->reason));
  }
  return *answered->As<AckReceived>();
}

// The timeout applies to the ack; sending merely queues the command and does not wait.
base::Result<AckReceived> GatewayServer::Execute(const gateway::AgentCommand& command,
                                                 std::chrono::milliseconds timeout) {
  const auto sent = Send(command);
  if (!sent) return base::Fail(sent.error());
  return WaitForAck(*sent, timeout);
}

base::Error GatewayServer::EndStream(const RpcStatus& status) {
  std::lock_guard lock(impl_->mu_);
  if (!impl_->current_) return ErrNoStream;
  // Returns before the stream is closed. IsStreamClosed with its number can be waited for to see
  // the end.
  impl_->current_->FinishLocked(status, "ended by gateway-sim with " + Describe(status));
  return {};
}

void GatewayServer::RefuseStreams(const RpcStatus& status, RefusalScope scope) {
  std::lock_guard lock(impl_->mu_);
  // kNewStreams sets the standing refusal and leaves the current stream open; kCurrentStream ends
  // that stream but lets the agent reconnect; the remaining scope does both.
  if (scope != RefusalScope::kCurrentStream) impl_->refusal_ = status;
  if (scope != RefusalScope::kNewStreams && impl_->current_) {
    impl_->current_->FinishLocked(status, "refused with " + Describe(status));
  }
}

void GatewayServer::AcceptStreams() {
  std::lock_guard lock(impl_->mu_);
  // Streams that were refused earlier stay closed; the agent has to open a new one.
  impl_->refusal_.reset();
}

base::Error GatewayServer::InjectCallFault(const CallFault& fault) {
  // Streams do not pass through AnswerLocked, so such a fault would not take effect. An unset
  // method compares unequal and is let through.
  if (fault.method == Method::kReceiveCommand) {
    return base::Error::New("ReceiveCommand is refused with RefuseStreams, not a call fault");
  }
  // AnswerLocked counts down before it tests, so a fault with zero times would still hit one call.
  if (fault.times && *fault.times <= 0) {
    return base::Error::Format("a call fault needs a positive number of times, not {}",
                               *fault.times);
  }
  std::lock_guard lock(impl_->mu_);
  impl_->faults_.push_back(fault);
  return {};
}

void GatewayServer::ClearCallFaults() {
  std::lock_guard lock(impl_->mu_);
  impl_->faults_.clear();
}

std::uint64_t GatewayServer::LastSequence() const {
  std::lock_guard lock(impl_->mu_);
  return impl_->last_sequence_;
}

base::Result<Event> GatewayServer::WaitFor(const EventPredicate& predicate,
                                           std::chrono::milliseconds timeout, std::uint64_t after) {
  return impl_->WaitOn(impl_->changed_, predicate, timeout, after);
}

// Looks through the log first and sleeps afterwards, both under one lock, so an event recorded
// before the call or between search and sleep is not missed. The wake variable must be one that is
// notified for the events the predicate looks for.
base::Result<Event> GatewayServer::Impl::WaitOn(std::condition_variable& wake,
                                                const EventPredicate& predicate,
                                                std::chrono::milliseconds timeout,
                                                std::uint64_t after) {
  // A fixed point in time, so being woken by unrelated events does not extend the wait.
  const auto deadline = Clock::now() + timeout;
  std::uint64_t scanned = after;
  std::unique_lock lock(mu_);
  for (;;) {
    if (auto found = FindLocked(predicate, scanned)) return std::move(*found);
    // Tested after the search: a matching event already in the log is returned even when the
    // server is stopping.
    if (stopping_) return base::Fail(ErrServerStopped);
    if (wake.wait_until(lock, deadline) == std::cv_status::timeout) {
      // One last look, since the event may have been recorded while this thread was timing out and
      // waiting for the lock.
      if (auto found = FindLocked(predicate, scanned)) return std::move(*found);
      return base::Fail(ErrWaitTimedOut);
    }
  }
}

std::vector<Event> GatewayServer::Events(std::uint64_t after) const {
  std::lock_guard lock(impl_->mu_);
  const auto& events = impl_->events_;
  // Copies the events, so the caller can go through them without the lock. The result is empty
  // when nothing is newer than `after`.
  return {events.begin() + static_cast<std::ptrdiff_t>(impl_->IndexAfterLocked(after)),
          events.end()};
}

std::vector<Event> GatewayServer::WaitForEvents(std::uint64_t after,
                                                std::chrono::milliseconds timeout) const {
  {
    std::unique_lock lock(impl_->mu_);
    // Waits for the final flag, so a reader still receives the closing events that Stop()
    // produces. A timeout is not an error; the caller gets an empty list.
    impl_->changed_.wait_for(lock, timeout,
                             [&] { return impl_->stopped_ || impl_->last_sequence_ > after; });
  }
  // Called after the block above has released the mutex, which Events locks again and which is not
  // recursive.
  return Events(after);
}

// `kind` is a position in EventDetail, as KindIndex computes it.
std::uint64_t GatewayServer::CountOf(std::size_t kind) const {
  return impl_->counts_[kind].load(std::memory_order_relaxed);
}

EventPredicate IsValue(std::uint64_t thing, const std::string& name) {
  // Captured by value, so the predicate can outlive the arguments. An empty name accepts each
  // value of the thing, undecodable ones included.
  return [=](const Event& event) {
    const auto* value = event.As<ValueReceived>();
    return value && value->thing == thing && (name.empty() || value->name == name);
  };
}

EventPredicate IsState(std::uint64_t thing, const std::string& status) {
  return [=](const Event& event) {
    const auto* state = event.As<StateReceived>();
    // An empty status accepts whatever state the thing reported; otherwise the text must match
    // exactly.
    return state && state->thing == thing && (status.empty() || state->status == status);
  };
}

EventPredicate IsActionResponse(std::uint64_t thing, const std::string& action_id) {
  return [=](const Event& event) {
    const auto* response = event.As<ActionResponseReceived>();
    return response && response->thing == thing &&
           (action_id.empty() || response->action_id == action_id);
  };
}

// Matches the closing of refused streams as well, since they are numbered and closed like the
// others.
EventPredicate IsStreamClosed(std::uint64_t stream) {
  return [=](const Event& event) {
    const auto* closed = event.As<StreamClosed>();
    return closed && closed->stream == stream;
  };
}

}  // namespace gatewaysim
