// Cancellation state shared by the handles of one context.
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace base {

const Error ErrCanceled = Error::New("context canceled");

namespace detail {

struct State {
  explicit State(bool cancellable) : cancellable(cancellable) {}

  void Cancel(const Error& reason);
  // Registers a callback and returns its id; runs it at once and returns 0 when already ended.
  std::uint64_t Register(std::function<void(const Error&)> callback);
  void Unregister(std::uint64_t id);

  const bool cancellable;
  std::mutex mu;
  std::condition_variable changed;
  Error err;
  std::map<std::uint64_t, std::function<void(const Error&)>> callbacks;
  std::uint64_t nextId = 1;
  std::set<std::uint64_t> running;  // callbacks that Cancel is running right now
  std::thread::id runner;           // the thread running them
  CallbackRegistration parentLink;  // our callback on the parent, which cancels us
};

}  // namespace detail

namespace {

using detail::State;

// Makes `child` end whenever `parent` ends.
void LinkToParent(const std::shared_ptr<State>& parent, const std::shared_ptr<State>& child) {
  if (!parent->cancellable) return;
  std::weak_ptr<State> weakChild = child;
  const std::uint64_t id = parent->Register([weakChild](const Error& reason) {
    if (auto c = weakChild.lock()) c->Cancel(reason);
  });
  if (id == 0) return;  // the parent had ended; the child was cancelled on the spot
  CallbackRegistration link(parent, id);
  std::lock_guard lock(child->mu);
  if (!child->err) child->parentLink = std::move(link);
}

}  // namespace

namespace detail {

void State::Cancel(const Error& reason) {
  std::map<std::uint64_t, std::function<void(const Error&)>> toRun;
  CallbackRegistration unlinkFromParent;
  {
    std::lock_guard lock(mu);
    if (err) return;
    err = reason;
    toRun = std::move(callbacks);
    callbacks.clear();
    for (const auto& entry : toRun) running.insert(entry.first);
    runner = std::this_thread::get_id();
    unlinkFromParent = std::move(parentLink);
  }
  changed.notify_all();
  for (auto& [id, callback] : toRun) {
    callback(reason);
    {
      std::lock_guard lock(mu);
      running.erase(id);
    }
    changed.notify_all();
  }
}

std::uint64_t State::Register(std::function<void(const Error&)> callback) {
  std::unique_lock lock(mu);
  if (err) {
    const Error reason = err;
    lock.unlock();
    callback(reason);
    return 0;
  }
  const std::uint64_t id = nextId++;
  callbacks.emplace(id, std::move(callback));
  return id;
}

void State::Unregister(std::uint64_t id) {
  std::unique_lock lock(mu);
  if (callbacks.erase(id) > 0) return;
  // A callback running on this very thread is unregistering itself (or a context it owns):
  // waiting would never end.
  changed.wait(lock, [&] { return !running.contains(id) || runner == std::this_thread::get_id(); });
}

}  // namespace detail

CallbackRegistration::CallbackRegistration(CallbackRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CallbackRegistration& CallbackRegistration::operator=(CallbackRegistration&& other) noexcept {
  if (this != &other) {
    Unregister();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CallbackRegistration::~CallbackRegistration() { Unregister(); }

void CallbackRegistration::Unregister() {
  if (id_ == 0) return;
  if (auto state = state_.lock()) state->Unregister(id_);
  id_ = 0;
  state_.reset();
}

Context Context::Background() {
  static const auto root = std::make_shared<State>(false);
  return Context(root);
}

bool Context::Done() const {
  std::lock_guard lock(state_->mu);
  return static_cast<bool>(state_->err);
}

Error Context::Err() const {
  std::lock_guard lock(state_->mu);
  return state_->err;
}

void Context::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->changed.wait(lock, [&] { return static_cast<bool>(state_->err); });
}

bool Context::WaitFor(Clock::duration timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, timeout, [&] { return static_cast<bool>(state_->err); });
}

CallbackRegistration Context::OnCancel(std::function<void()> callback) const {
  if (!state_->cancellable) return {};
  const std::uint64_t id =
      state_->Register([callback = std::move(callback)](const Error&) { callback(); });
  if (id == 0) return {};
  return CallbackRegistration(state_, id);
}

void CancelFunc::operator()() const {
  if (state) state->Cancel(ErrCanceled);
}

WithCancelResult WithCancel(const Context& parent) {
  auto child = std::make_shared<State>(true);
  LinkToParent(parent.state(), child);
  return {Context(child), CancelFunc{child}};
}

}  // namespace base
