// CommandStream: the gateway's command stream of one link, driven on the gateway thread. It opens
// the stream, writes the hello ack, reads the commands and hands each on as it arrives, writes
// the acks in the order they are given, and reports the stream's end once.
//
//   auto stream = CommandStream::Open(gatewayThread, calls, {onCommand, onEnd});
//   stream->Ack(ack);          // any thread; written in order, one at a time
//   stream->Taken();           // any thread: a command handed on has been taken off the queue
//   stream->Finished().wait(); // every operation of the stream has completed
//
// The link's end cancels the stream with the link's other calls (LinkCalls::CancelAll).
//
// Commands are read ahead of their handling up to a bound, then reading waits until the
// handler takes one.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>

#include "agentkit/link/gateway_thread.h"
#include "agentkit/link/link_calls.h"
#include "agentkit/link/wire_message.h"
#include "common.pb.h"

namespace agentkit::link {

class CommandStream final : public std::enable_shared_from_this<CommandStream> {
 public:
  struct Events {
    std::function<void(WireMessage)> command;  // on the gateway thread
    std::function<void(base::Error)> end;      // once, on the gateway thread
  };

  // The gateway thread must outlive every caller of the stream's methods.
  static std::shared_ptr<CommandStream> Open(GatewayThread& gateway,
                                             std::shared_ptr<LinkCalls> calls, Events events);
  CommandStream(GatewayThread& gateway, std::shared_ptr<LinkCalls> calls, Events events);

  void Ack(api::Ack ack);
  void Taken();
  std::shared_future<void> Finished() const { return finished_; }

 private:
  struct Step final : GatewayThread::Completion {
    Step(CommandStream& stream, void (CommandStream::*then)(bool)) : stream(stream), then(then) {}
    void Complete(bool ok) override;
    CommandStream& stream;
    void (CommandStream::*then)(bool);
  };

  void Start(grpc::CompletionQueue& queue);
  void Started(bool ok);
  void Read();
  void ReadDone(bool ok);
  void WriteNext();
  void WriteDone(bool ok);
  void Finish();
  void FinishDone(bool ok);
  void End(base::Error failure);
  void Settle();

  GatewayThread& gateway_;
  const std::shared_ptr<LinkCalls> calls_;
  const Events events_;
  std::shared_ptr<CommandStream> self_;  // held while an operation is on the queue

  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientAsyncReaderWriter<api::Ack, WireMessage>> stream_;
  Step started_{*this, &CommandStream::Started};
  Step read_{*this, &CommandStream::ReadDone};
  Step written_{*this, &CommandStream::WriteDone};
  Step finishDone_{*this, &CommandStream::FinishDone};

  // Gateway thread only.
  LinkCalls::InFlight entry_{&context_};
  int operations_ = 0;
  WireMessage incoming_;
  std::deque<api::Ack> acks_;
  bool writing_ = false;
  bool reading_ = false;  // the hello is written: commands are read
  bool readPaused_ = false;
  bool finishing_ = false;
  bool abandoned_ = false;
  bool ended_ = false;
  grpc::Status status_;
  std::shared_ptr<void> finishGrace_;
  std::atomic<std::size_t> queued_ = 0;  // commands handed on and not yet taken

  std::promise<void> done_;
  const std::shared_future<void> finished_ = done_.get_future().share();
};

}  // namespace agentkit::link
