// LinkCalls: what every call on one gateway link shares: the stub, the agent's metadata, the
// link's context and the way a failed call ends the link. The calls in flight are kept here, so
// that the link's end cancels them all.
//
//   LinkCalls::InFlight entry{&context};
//   if (calls->Begin(entry)) { ...start the call... }   // any thread
//   calls->End(entry);                                   // on its completion
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "agentkit/utils/bounded_queue.h"
#include "base/context.h"
#include "base/error.h"
#include "gateway/gateway.grpc.pb.h"

namespace agentkit::link {

using Metadata = std::vector<std::pair<std::string, std::string>>;
using ErrorQueue = utils::BoundedQueue<base::Error>;

// A call made while there is no link, or once the gateway thread has stopped.
extern const base::Error ErrNoGatewayLink;

class LinkCalls {
 public:
  // A call in flight, linked into the list of its link.
  struct InFlight {
    explicit InFlight(grpc::ClientContext* context) : context(context) {}
    grpc::ClientContext* context;
    InFlight* previous = nullptr;
    InFlight* next = nullptr;
  };

  LinkCalls(Metadata metadata, std::shared_ptr<grpc::Channel> channel,
            std::shared_ptr<ErrorQueue> failures)
      : metadata_(std::move(metadata)),
        channel_(std::move(channel)),
        stub_(channel_ ? gateway::Gateway::NewStub(channel_) : nullptr),
        failures_(std::move(failures)) {}

  // The agent's metadata, no waiting for a connection.
  void PrepareContext(grpc::ClientContext& context) const {
    for (const auto& [key, value] : metadata_) context.AddMetadata(key, value);
    context.set_wait_for_ready(false);
  }
  const std::shared_ptr<grpc::Channel>& Channel() const { return channel_; }
  gateway::Gateway::Stub& Stub() { return *stub_; }

  // Set once, before the link's first call.
  void SetContext(base::Context ctx) { ctx_ = std::move(ctx); }
  const base::Context& Context() const { return ctx_; }

  // Ends the link with this failure, unless it already has one; never waits.
  void ReportFailure(const base::Error& failure) { failures_->TryPush(failure); }

  // False once the link has ended: the call must not start.
  bool Begin(InFlight& call) {
    std::lock_guard lock(mu_);
    if (ended_) return false;
    call.next = first_;
    if (first_ != nullptr) first_->previous = &call;
    first_ = &call;
    return true;
  }
  void End(InFlight& call) {
    std::lock_guard lock(mu_);
    if (call.previous != nullptr) call.previous->next = call.next;
    if (call.next != nullptr) call.next->previous = call.previous;
    if (first_ == &call) first_ = call.next;
    call.previous = call.next = nullptr;
  }
  // The link has ended: its calls in flight are cancelled and no new one starts.
  void CancelAll() {
    std::lock_guard lock(mu_);
    ended_ = true;
    for (InFlight* call = first_; call != nullptr; call = call->next) call->context->TryCancel();
  }

 private:
  const Metadata metadata_;
  const std::shared_ptr<grpc::Channel> channel_;
  const std::unique_ptr<gateway::Gateway::Stub> stub_;
  const std::shared_ptr<ErrorQueue> failures_;
  base::Context ctx_ = base::Context::Background();
  std::mutex mu_;  // guards the list; held only to link, unlink or cancel
  bool ended_ = false;
  InFlight* first_ = nullptr;
};

}  // namespace agentkit::link
