// The lean gateway's serving loop. Every object below lives on the serving thread: each call
// is a small state machine whose completions come back as tags on the one completion queue.
//
// Stopping goes in two steps, so that no operation is ever started on a shut-down queue: the
// serving thread answers what waits and ends the streams, another thread shuts the server
// down (which cancels what is left), and only then the serving thread shuts the queue down and
// drains it, deleting each call as its last tag comes back, starting nothing.
#include "bench/lean_gateway.h"

#include <grpc/support/time.h>
#include <grpcpp/alarm.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "bench/update_digest.h"
#include "common.pb.h"
#include "gateway/gateway.grpc.pb.h"
#include "gateway/gateway.pb.h"

namespace bench {
namespace {

using Clock = std::chrono::system_clock;
using Service = gateway::Gateway::AsyncService;
using namespace std::chrono_literals;

constexpr auto kOutputInterval = 10ms;
constexpr auto kShutdownGrace = 2s;
// Value updates come from every device at once; the others rarely.
constexpr int kWaitingUpdateCalls = 64;
constexpr int kWaitingOtherCalls = 4;
// The agent pings every 180 s; accept pings down to this interval instead of answering GOAWAY.
constexpr int kMinPingIntervalMs = 10'000;

std::int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
      .count();
}

// A completion of one operation.
class Tag {
 public:
  virtual void Proceed(bool ok) = 0;

 protected:
  ~Tag() = default;
};

class UnaryAnswer;
class CommandStream;

// A completion handled by a function: the wake-up alarm's.
class CallbackTag final : public Tag {
 public:
  explicit CallbackTag(std::function<void()> run) : run_(std::move(run)) {}
  void Proceed(bool) override { run_(); }

 private:
  std::function<void()> run_;
};

}  // namespace

class LeanGateway::Impl {
 public:
  Impl(const Options& options, Output output)
      : updateAnswerDelay_(options.updateAnswerDelay), output_(std::move(output)) {}

  ~Impl();
  base::Error Listen(const std::string& address);
  void StartServing();
  void Submit(Request request);
  void RequestStop();
  void Join();
  int Port() const { return port_; }

  // For the calls, on the serving thread.
  Service& Services() { return service_; }
  grpc::ServerCompletionQueue* Queue() { return queue_.get(); }
  bool Stopping() const { return stopping_; }
  bool Draining() const { return draining_; }
  void Emit(const Record& record) {
    AppendRecord(records_, record);
    // The driver waits for acks and stream changes, one at a time with a window of 1: these
    // go out at once, the rest in batches.
    awaited_ = awaited_ || !(std::holds_alternative<CycleRecord>(record) ||
                             std::holds_alternative<StateRecord>(record));
  }
  void Keep(const gateway::Update& update);
  void Keep(const gateway::Trigger& trigger);
  // Answers now, or at the update delay when `delayed`.
  void Answer(UnaryAnswer& call, bool delayed);
  std::uint64_t Opened(CommandStream& stream);
  void Closed(const CommandStream& stream);

 private:
  void Run();
  void Wake();
  void TakeInbox();
  void Carry(const Request& request);
  void BeginStop();
  void AnswerDue(bool all);
  void WriteOut(bool now);
  void FlushItemCount();
  Clock::time_point NextWake() const;

  const std::chrono::milliseconds updateAnswerDelay_;
  const Output output_;
  Service service_;
  std::unique_ptr<grpc::ServerCompletionQueue> queue_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
  // Handed over from other threads; the alarm wakes the serving thread for them.
  std::mutex inboxMu_;
  std::deque<Request> inbox_;
  bool stopRequested_ = false;
  bool wakeSet_ = false;
  grpc::Alarm wake_;
  CallbackTag wakeTag_{[this] { TakeInbox(); }};
  // Serving thread only:
  std::string records_;
  std::uint64_t itemValues_ = 0;  // counted since the last output
  bool awaited_ = false;          // records_ holds one the driver waits for
  Clock::time_point lastOutput_ = Clock::now();
  std::deque<std::pair<Clock::time_point, UnaryAnswer*>> delayed_;
  CommandStream* current_ = nullptr;
  std::uint64_t streams_ = 0;
  bool stopping_ = false;
  bool draining_ = false;
  std::thread shutdown_;
  std::atomic<bool> serverDown_ = false;
  bool served_ = false;  // the serving thread was started
  std::thread serving_;
};

namespace {

// A unary call that waits for its answer.
class UnaryAnswer : public Tag {
 public:
  virtual void Answer() = 0;

 protected:
  ~UnaryAnswer() = default;
};

template <typename Request>
using Requester = void (Service::*)(grpc::ServerContext*, Request*,
                                    grpc::ServerAsyncResponseWriter<api::Ack>*,
                                    grpc::CompletionQueue*, grpc::ServerCompletionQueue*, void*);

// One unary method: how to wait for a call of it, and what the gateway keeps of one.
template <typename Request>
struct UnaryMethod {
  Requester<Request> request;
  void (*keep)(LeanGateway::Impl&, const Request&);
  bool delayed = false;  // answered at the update delay
};

// One call of a unary method, from waiting for it until its answer went out.
template <typename Request>
class UnaryCall final : public UnaryAnswer {
 public:
  static void Await(LeanGateway::Impl& gateway, const UnaryMethod<Request>& method) {
    auto* call = new UnaryCall(gateway, method);
    (gateway.Services().*method.request)(&call->context_, &call->request_, &call->responder_,
                                         gateway.Queue(), gateway.Queue(), call);
  }

  void Proceed(bool ok) override {
    if (!ok || answered_ || gateway_.Draining()) {
      delete this;
      return;
    }
    if (!gateway_.Stopping()) Await(gateway_, method_);
    method_.keep(gateway_, request_);
    gateway_.Answer(*this, method_.delayed);
  }

  void Answer() override {
    answered_ = true;
    static const api::Ack kSuccess = [] {
      api::Ack ack;
      ack.set_status(api::SUCCESS);
      return ack;
    }();
    responder_.Finish(kSuccess, grpc::Status::OK, this);
  }

 private:
  UnaryCall(LeanGateway::Impl& gateway, const UnaryMethod<Request>& method)
      : gateway_(gateway), method_(method) {}

  LeanGateway::Impl& gateway_;
  const UnaryMethod<Request>& method_;
  grpc::ServerContext context_;
  Request request_;
  grpc::ServerAsyncResponseWriter<api::Ack> responder_{&context_};
  bool answered_ = false;
};

template <typename Request>
void KeepNothing(LeanGateway::Impl&, const Request&) {}
template <typename Request>
void KeepDigest(LeanGateway::Impl& gateway, const Request& request) {
  gateway.Keep(request);
}

const UnaryMethod<gateway::Update> kValueUpdates{&Service::RequestSendValueUpdate,
                                                 &KeepDigest<gateway::Update>, true};
const UnaryMethod<gateway::Trigger> kEventTriggers{&Service::RequestSendEventTrigger,
                                                   &KeepDigest<gateway::Trigger>};
const UnaryMethod<gateway::ActionResponse> kActionResponses{&Service::RequestSendActionResponse,
                                                            &KeepNothing<gateway::ActionResponse>};
const UnaryMethod<gateway::CommandRequest> kAsyncCommandRequests{
    &Service::RequestSendAsyncCommandRequest, &KeepNothing<gateway::CommandRequest>};

// A synchronous command request, answered by ending its stream at once.
class SyncCommandCall final : public Tag {
 public:
  static void Await(LeanGateway::Impl& gateway) {
    auto* call = new SyncCommandCall(gateway);
    gateway.Services().RequestSendSyncCommandRequest(
        &call->context_, &call->request_, &call->writer_, gateway.Queue(), gateway.Queue(), call);
  }

  void Proceed(bool ok) override {
    if (!ok || finished_ || gateway_.Draining()) {
      delete this;
      return;
    }
    if (!gateway_.Stopping()) Await(gateway_);
    finished_ = true;
    writer_.Finish(grpc::Status::OK, this);
  }

 private:
  explicit SyncCommandCall(LeanGateway::Impl& gateway) : gateway_(gateway) {}

  LeanGateway::Impl& gateway_;
  grpc::ServerContext context_;
  gateway::CommandRequest request_;
  grpc::ServerAsyncWriter<gateway::AgentCommand> writer_{&context_};
  bool finished_ = false;
};

}  // namespace

namespace {

// One ReceiveCommand call: commands go out one write at a time, acks are read one at a time.
// It deletes itself once no operation of it is pending and it cannot start another.
class CommandStream {
 public:
  static void Await(LeanGateway::Impl& gateway) {
    auto* stream = new CommandStream(gateway);
    ++stream->pending_;
    gateway.Services().RequestReceiveCommand(&stream->context_, &stream->stream_, gateway.Queue(),
                                             gateway.Queue(), &stream->accepted_);
  }

  std::uint64_t Number() const { return number_; }

  void Send(const std::string& serialized) {
    if (finishing_) return;
    if (!outgoing_.emplace_back().ParseFromString(serialized)) {
      outgoing_.pop_back();
      return;
    }
    if (!writing_) StartWrite();
  }

  // Commands not yet on the wire are dropped; the one being written goes out first.
  void End(grpc::Status status, std::string reason) {
    if (finishing_) return;
    finishing_ = true;
    closeReason_ = std::move(reason);
    gateway_.Closed(*this);
    outgoing_.resize(writing_ ? 1 : 0);
    if (writing_) {
      finishAfterWrite_ = std::move(status);
    } else {
      StartFinish(status);
    }
  }

 private:
  // The completion of one kind of operation.
  class Operation final : public Tag {
   public:
    Operation(CommandStream& stream, void (CommandStream::*done)(bool))
        : stream_(stream), done_(done) {}
    void Proceed(bool ok) override {
      CommandStream& stream = stream_;
      --stream.pending_;
      if (!stream.gateway_.Draining()) (stream.*done_)(ok);
      if (stream.pending_ == 0) delete &stream;
    }

   private:
    CommandStream& stream_;
    void (CommandStream::*done_)(bool);
  };

  explicit CommandStream(LeanGateway::Impl& gateway) : gateway_(gateway) {}
  ~CommandStream() { gateway_.Closed(*this); }

  void OnAccepted(bool ok) {
    if (!ok) return;
    if (!gateway_.Stopping()) Await(gateway_);
    number_ = gateway_.Opened(*this);
    if (gateway_.Stopping()) {
      End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gateway stopped"), "gateway stopped");
      return;
    }
    StartRead();
  }

  void StartRead() {
    ++pending_;
    stream_.Read(&incoming_, &read_);
  }

  void OnRead(bool ok) {
    if (!ok) {
      End(grpc::Status::OK, "agent closed the stream");
      return;
    }
    gateway_.Emit(AckRecord{.stream = number_,
                            .command = acks_++,
                            .status = api::ResponseStatus_Name(incoming_.status()),
                            .message = incoming_.msg()});
    if (!finishing_) StartRead();
  }

  void StartWrite() {
    writing_ = true;
    ++pending_;
    stream_.Write(outgoing_.front(), &written_);
  }

  void OnWritten(bool ok) {
    outgoing_.pop_front();
    writing_ = false;
    if (finishAfterWrite_) {
      StartFinish(*std::exchange(finishAfterWrite_, std::nullopt));
    } else if (!ok) {
      End(grpc::Status(grpc::StatusCode::CANCELLED, "write failed"), "agent went away");
    } else if (!outgoing_.empty()) {
      StartWrite();
    }
  }

  void StartFinish(const grpc::Status& status) {
    ++pending_;
    stream_.Finish(status, &finished_);
  }

  void OnFinished(bool) {
    gateway_.Emit(StreamClosedRecord{.stream = number_, .reason = closeReason_});
  }

  LeanGateway::Impl& gateway_;
  grpc::ServerContext context_;
  grpc::ServerAsyncReaderWriter<gateway::AgentCommand, api::Ack> stream_{&context_};
  Operation accepted_{*this, &CommandStream::OnAccepted};
  Operation read_{*this, &CommandStream::OnRead};
  Operation written_{*this, &CommandStream::OnWritten};
  Operation finished_{*this, &CommandStream::OnFinished};
  int pending_ = 0;
  std::uint64_t number_ = 0;
  api::Ack incoming_;
  std::uint64_t acks_ = 0;
  std::deque<gateway::AgentCommand> outgoing_;  // the front is on the wire while writing_
  bool writing_ = false;
  bool finishing_ = false;
  std::optional<grpc::Status> finishAfterWrite_;
  std::string closeReason_;
};

}  // namespace

LeanGateway::Impl::~Impl() {
  if (served_ || !queue_) return;  // served: the serving thread drained the queue
  if (server_) server_->Shutdown();
  queue_->Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (queue_->Next(&tag, &ok)) {
  }
}

base::Error LeanGateway::Impl::Listen(const std::string& address) {
  grpc::ServerBuilder builder;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port_);
  builder.RegisterService(&service_);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                             kMinPingIntervalMs);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 0);
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  queue_ = builder.AddCompletionQueue();
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) return base::Error::Format("cannot listen on {}", address);
  return base::Error();
}

void LeanGateway::Impl::StartServing() {
  for (int i = 0; i < kWaitingUpdateCalls; ++i)
    UnaryCall<gateway::Update>::Await(*this, kValueUpdates);
  for (int i = 0; i < kWaitingOtherCalls; ++i) {
    UnaryCall<gateway::Trigger>::Await(*this, kEventTriggers);
    UnaryCall<gateway::ActionResponse>::Await(*this, kActionResponses);
    UnaryCall<gateway::CommandRequest>::Await(*this, kAsyncCommandRequests);
    SyncCommandCall::Await(*this);
  }
  CommandStream::Await(*this);
  served_ = true;
  serving_ = std::thread([this] { Run(); });
}

void LeanGateway::Impl::Run() {
  for (;;) {
    void* tag = nullptr;
    bool ok = false;
    const auto status = queue_->AsyncNext(&tag, &ok, NextWake());
    if (status == grpc::CompletionQueue::SHUTDOWN) break;
    if (status == grpc::CompletionQueue::GOT_EVENT) static_cast<Tag*>(tag)->Proceed(ok);
    if (draining_) continue;
    AnswerDue(false);
    WriteOut(awaited_);
    if (serverDown_) {
      // Every call has ended: what they left is output, then nothing more is started.
      WriteOut(true);
      draining_ = true;
      queue_->Shutdown();
    }
  }
  if (shutdown_.joinable()) shutdown_.join();
}

Clock::time_point LeanGateway::Impl::NextWake() const {
  const auto now = Clock::now();
  if (stopping_) return now + kOutputInterval;  // to see the server down soon
  auto wake = now + 1s;
  if (!records_.empty() || itemValues_ > 0) wake = std::min(wake, lastOutput_ + kOutputInterval);
  if (!delayed_.empty()) wake = std::min(wake, delayed_.front().first);
  return wake;
}

// gRPC rounds an alarm's deadline up to the next millisecond, and one due "now" would wait for
// it: a deadline long past fires at once.
void LeanGateway::Impl::Wake() {
  wake_.Set(queue_.get(), gpr_time_0(GPR_CLOCK_MONOTONIC), &wakeTag_);
}

void LeanGateway::Impl::Submit(Request request) {
  std::lock_guard lock(inboxMu_);
  if (stopRequested_) return;
  inbox_.push_back(std::move(request));
  if (!std::exchange(wakeSet_, true)) Wake();
}

void LeanGateway::Impl::RequestStop() {
  std::lock_guard lock(inboxMu_);
  if (std::exchange(stopRequested_, true)) return;
  if (!std::exchange(wakeSet_, true)) Wake();
}

void LeanGateway::Impl::Join() {
  if (serving_.joinable()) serving_.join();
}

void LeanGateway::Impl::TakeInbox() {
  std::deque<Request> requests;
  bool stop = false;
  {
    std::lock_guard lock(inboxMu_);
    requests.swap(inbox_);
    wakeSet_ = false;
    stop = stopRequested_;
  }
  if (draining_) return;
  for (const Request& request : requests) Carry(request);
  if (stop && !stopping_) BeginStop();
}

void LeanGateway::Impl::Carry(const Request& request) {
  if (const auto* send = std::get_if<SendRequest>(&request)) {
    if (current_ && current_->Number() == send->stream) {
      current_->Send(send->command);
    } else {
      Emit(StreamClosedRecord{.stream = send->stream, .reason = "not the current stream"});
    }
    return;
  }
  FlushItemCount();
  Emit(SyncedRecord{.marker = std::get<SyncRequest>(request).marker});
  WriteOut(true);
}

void LeanGateway::Impl::BeginStop() {
  stopping_ = true;
  AnswerDue(true);
  if (current_) {
    current_->End(grpc::Status(grpc::StatusCode::UNAVAILABLE, "gateway stopped"),
                  "gateway stopped");
  }
  shutdown_ = std::thread([this] {
    server_->Shutdown(Clock::now() + kShutdownGrace);
    serverDown_ = true;
  });
}

void LeanGateway::Impl::Keep(const gateway::Update& update) {
  const UpdateDigest digest = DigestUpdate(update);
  for (const CycleRecord& cycle : digest.cycles) Emit(cycle);
  itemValues_ += digest.itemValues;
}

void LeanGateway::Impl::Keep(const gateway::Trigger& trigger) {
  if (auto state = DigestTrigger(trigger, NowMillis())) Emit(*state);
}

void LeanGateway::Impl::Answer(UnaryAnswer& call, bool delayed) {
  if (delayed && updateAnswerDelay_.count() > 0 && !stopping_) {
    delayed_.emplace_back(Clock::now() + updateAnswerDelay_, &call);
  } else {
    call.Answer();
  }
}

void LeanGateway::Impl::AnswerDue(bool all) {
  const auto now = Clock::now();
  while (!delayed_.empty() && (all || delayed_.front().first <= now)) {
    delayed_.front().second->Answer();
    delayed_.pop_front();
  }
}

std::uint64_t LeanGateway::Impl::Opened(CommandStream& stream) {
  current_ = &stream;
  Emit(StreamOpenedRecord{.stream = ++streams_});
  return streams_;
}

void LeanGateway::Impl::Closed(const CommandStream& stream) {
  if (current_ == &stream) current_ = nullptr;
}

void LeanGateway::Impl::FlushItemCount() {
  if (itemValues_ == 0) return;
  Emit(ItemValuesRecord{.count = std::exchange(itemValues_, 0)});
}

void LeanGateway::Impl::WriteOut(bool now) {
  if (records_.empty() && itemValues_ == 0) return;
  if (!now && Clock::now() < lastOutput_ + kOutputInterval) return;
  FlushItemCount();
  output_(records_);
  records_.clear();
  awaited_ = false;
  lastOutput_ = Clock::now();
}

LeanGateway::LeanGateway(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LeanGateway::~LeanGateway() { Stop(); }

base::Result<std::unique_ptr<LeanGateway>> LeanGateway::Start(const Options& options,
                                                              Output output) {
  auto impl = std::make_unique<Impl>(options, std::move(output));
  if (base::Error err = impl->Listen(options.listen)) return base::Fail(err);
  impl->StartServing();
  return std::unique_ptr<LeanGateway>(new LeanGateway(std::move(impl)));
}

int LeanGateway::Port() const { return impl_->Port(); }

void LeanGateway::Submit(Request request) { impl_->Submit(std::move(request)); }

void LeanGateway::Stop() {
  impl_->RequestStop();
  impl_->Join();
}

}  // namespace bench
