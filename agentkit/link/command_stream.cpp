// The command stream's steps on the gateway thread.
#include "agentkit/link/command_stream.h"

#include "agentkit/link/status.h"

namespace agentkit::link {
namespace {

// The command stream's method, opened by hand so that commands arrive as bytes (WireMessage).
constexpr const char* kReceiveCommand = "/gateway.Gateway/ReceiveCommand";
// How many commands are read ahead of the one being handled.
constexpr std::size_t kReadAhead = 32;
// How long a stream whose Read failed may take to deliver the gateway's status.
constexpr auto kFinishGrace = std::chrono::seconds(1);

const base::Error ErrStreamWithoutStatus =
    base::Error::New("the gateway's command stream stopped without a status; it is abandoned");

}  // namespace

std::shared_ptr<CommandStream> CommandStream::Open(GatewayThread& gateway,
                                                   std::shared_ptr<LinkCalls> calls,
                                                   Events events) {
  auto stream = std::make_shared<CommandStream>(gateway, std::move(calls), std::move(events));
  stream->self_ = stream;
  if (!gateway.Post([raw = stream.get()](grpc::CompletionQueue& queue) { raw->Start(queue); })) {
    // Nothing was started: no operation will ever complete.
    stream->self_.reset();
    stream->done_.set_value();
  }
  return stream;
}

CommandStream::CommandStream(GatewayThread& gateway, std::shared_ptr<LinkCalls> calls,
                             Events events)
    : gateway_(gateway), calls_(std::move(calls)), events_(std::move(events)) {
  calls_->PrepareContext(context_);
  api::Ack hello;
  hello.set_status(api::SUCCESS);
  acks_.push_back(std::move(hello));
}

void CommandStream::Step::Complete(bool ok) {
  --stream.operations_;
  (stream.*then)(ok);
  stream.Settle();
}

void CommandStream::Start(grpc::CompletionQueue& queue) {
  if (!calls_->Begin(entry_)) {
    End(base::Error());  // the link ended before its stream opened
    Settle();
    return;
  }
  const auto& channel = calls_->Channel();
  stream_.reset(grpc::internal::ClientAsyncReaderWriterFactory<api::Ack, WireMessage>::Create(
      channel.get(), &queue,
      grpc::internal::RpcMethod(kReceiveCommand, grpc::internal::RpcMethod::BIDI_STREAMING,
                                channel),
      &context_, false, nullptr));
  ++operations_;
  stream_->StartCall(&started_);
}

void CommandStream::Started(bool ok) {
  if (!ok) return Finish();
  WriteNext();  // the hello
}

void CommandStream::Read() {
  if (finishing_) return;
  if (queued_.load() >= kReadAhead) {
    readPaused_ = true;
    return;
  }
  ++operations_;
  stream_->Read(&incoming_, &read_);
}

void CommandStream::ReadDone(bool ok) {
  if (!ok) return Finish();
  ++queued_;
  events_.command(std::move(incoming_));
  incoming_ = WireMessage();
  Read();
}

void CommandStream::Taken() {
  if (queued_.fetch_sub(1) != kReadAhead) return;
  // Reading may have paused at the bound: it goes on, on the gateway thread.
  (void)gateway_.Post([self = shared_from_this()](grpc::CompletionQueue&) {
    if (!self->readPaused_) return;
    self->readPaused_ = false;
    self->Read();
  });
}

void CommandStream::Ack(api::Ack ack) {
  (void)gateway_.Post(
      [self = shared_from_this(), ack = std::move(ack)](grpc::CompletionQueue&) mutable {
        if (self->finishing_ || self->ended_) return;
        self->acks_.push_back(std::move(ack));
        self->WriteNext();
      });
}

void CommandStream::WriteNext() {
  if (writing_ || acks_.empty() || finishing_) return;
  writing_ = true;
  ++operations_;
  stream_->Write(acks_.front(), &written_);
}

void CommandStream::WriteDone(bool ok) {
  writing_ = false;
  acks_.pop_front();
  if (!ok) {
    // A write on a broken stream only says "failed": the status says why. Once commands are
    // read, the failed read that follows finishes the stream.
    if (!reading_) Finish();
    return;
  }
  if (!reading_) {
    reading_ = true;
    Read();
  }
  WriteNext();
}

void CommandStream::Finish() {
  if (finishing_) return;
  finishing_ = true;
  ++operations_;
  stream_->Finish(&status_, &finishDone_);
  // A read also fails when gRPC could not take a message off the stream; the stream is still
  // open then, and the gateway's status would never come.
  finishGrace_ = gateway_.After(kFinishGrace, [this] {
    abandoned_ = true;
    context_.TryCancel();
  });
}

void CommandStream::FinishDone(bool /*ok*/) {
  finishGrace_.reset();
  calls_->End(entry_);
  if (abandoned_ && !calls_->Context().Done()) return End(ErrStreamWithoutStatus);
  End(StatusError(status_, true));
}

void CommandStream::End(base::Error failure) {
  ended_ = true;
  events_.end(std::move(failure));
}

void CommandStream::Settle() {
  if (operations_ != 0 || !ended_) return;
  const auto last = std::move(self_);
  done_.set_value();
}

}  // namespace agentkit::link
