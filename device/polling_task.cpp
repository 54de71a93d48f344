// The polling task: the loop of waits, reads and hand-overs to the cycle policy.
#include "device/polling_task.h"

#include <fmt/format.h>

#include <algorithm>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <optional>
#include <variant>
#include <vector>

#include "agentkit/logging/log.h"
#include "device/cycle_policy.h"
#include "device/delivery_gate.h"
#include "device/errors.h"
#include "device/read_plan.h"
#include "device/voice.h"
#include "modbus/client.h"
#include "modbus/errors.h"

namespace device {
namespace {

using agentkit::values::NativeValue;
using base::Error;
using base::Fail;
using base::Result;
namespace logging = agentkit::logging;
namespace values = agentkit::values;

// Waits complete as values, so that a cancelled pause ends without an exception.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Unanswered updates a device may have before its next cycle waits: enough that a device at rate
// 0, or a gateway that answers late, does not tie the cycles to the gateway's round trip.
constexpr std::size_t kUpdatesInFlight = 4;

// Failures of one item alone: the device answered its request, but not with what was asked (see
// modbus::IsAnswerFailure), or the answer does not decode as the item's type. Everything else
// failed the connection.
bool IsItemFailure(const Error& err) { return modbus::IsAnswerFailure(err); }

// Hands a state the policy decided to the reporter, which knows what the gateway was told last.
void Announce(StateReporter& reporter, std::uint64_t thingId, const StateAnnouncement& state) {
  switch (state.kind) {
    case StateAnnouncement::Kind::Always:
      reporter.Report(state.status, state.reason);
      if (state.rearmOnline) reporter.RearmOnline();
      return;
    case StateAnnouncement::Kind::IfNew:
      if (reporter.ReportChange(state.status, state.reason)) reporter.RearmOnline();
      return;
    case StateAnnouncement::Kind::Online:
      if (reporter.ReportOnline()) {
        logging::Debug("Polling state", {{"thing-id", thingId}, {"status", kActivePoll}});
      }
      return;
  }
}

// The warn records the policy called for; `requests` is the cycle's number of requests.
void Log(const CycleNote& note, std::uint64_t thingId, std::size_t requests) {
  if (const auto* failing = std::get_if<PollingErrorNote>(&note)) {
    logging::Warn("Polling error",
                  {{"thing-id", thingId},
                   {"err", failing->err},
                   {"retry", fmt::format("{} of {}", failing->retry, CyclePolicy::kMaxRetries)}});
  } else if (const auto* still = std::get_if<StillFailingNote>(&note)) {
    logging::Warn("Polling still failing after it gave up",
                  {{"thing-id", thingId}, {"err", still->err}, {"tries", still->tries}});
  } else if (const auto* overrun = std::get_if<OverrunNote>(&note)) {
    logging::Warn("Polling cycles take longer than the rate", {{"thing-id", thingId},
                                                               {"rate-ms", overrun->rateMs},
                                                               {"cycle-ms", overrun->cycleMs},
                                                               {"requests", requests}});
  }
}

// A read request's answer, and how long it took.
struct Answer {
  Result<std::vector<std::uint8_t>> bytes;
  double seconds = 0;
};

modbus::FunctionCode FunctionOf(MemoryArea area) {
  switch (area) {
    case MemoryArea::DO:
      return modbus::FunctionCode::kReadCoils;
    case MemoryArea::DI:
      return modbus::FunctionCode::kReadDiscreteInputs;
    case MemoryArea::AI:
      return modbus::FunctionCode::kReadInputRegisters;
    case MemoryArea::AO:
      break;
  }
  return modbus::FunctionCode::kReadHoldingRegisters;
}

class Task : public std::enable_shared_from_this<Task> {
 public:
  Task(PolledDevice device, std::shared_ptr<modbus::ClientHandler> client, base::Context ctx,
       std::shared_ptr<PollingRun> run, CyclePolicy::Begin begin)
      : device_(std::move(device)),
        begin_(begin),
        client_(std::move(client)),
        ctx_(std::move(ctx)),
        run_(std::move(run)),
        stop_(std::make_shared<asio::cancellation_signal>()),
        delivery_(client_->Executor(), kUpdatesInFlight, device_.sink) {}

  // On the client's executor, where the client takes each read without a hand-over.
  void Start() {
    asio::co_spawn(client_->Executor(), Run(shared_from_this()),
                   asio::bind_cancellation_slot(stop_->slot(), asio::detached));
  }

 private:
  static asio::awaitable<void> Run(std::shared_ptr<Task> self) {
    // Once stopped, operations the task still awaits fail instead of throwing.
    co_await asio::this_coro::throw_if_cancelled(false);
    // A signal is emitted on the executor it serves. The registration must not outlive the
    // signal, so it lives in this frame.
    const auto onCancel =
        self->ctx_.OnCancel([executor = self->client_->Executor(), stop = self->stop_] {
          asio::post(executor, [stop] { stop->emit(asio::cancellation_type::terminal); });
        });
    co_await self->Loop();
    // Reported before the connection's Close() may return: once it has, nothing of the device's
    // may use the sink, whose owner is free to let go of it.
    logging::Debug("Stopped polling", {{"thing-id", self->device_.thingId}});
    self->device_.reporter->Report(values::StatusOffline, kInactivePoll);
    self->run_->ended.set_value();
  }

  asio::awaitable<void> Loop() {
    logging::Debug("Starting polling", {{"thing-id", device_.thingId}});
    CyclePolicy policy(*device_.settings->Current(), std::chrono::steady_clock::now(), begin_);
    if (const auto first = policy.FirstStart(); first > std::chrono::steady_clock::now()) {
      asio::steady_timer pause(co_await asio::this_coro::executor, first);
      co_await pause.async_wait(kAsTuple);
    }
    while (!ctx_.Done()) {
      const auto settings = device_.settings->Current();
      // Room for this cycle's update first: its wait counts in this cycle's time, as a late
      // answer should. Checked before awaiting, so that a cycle with room costs no coroutine
      // frame.
      if (delivery_.Full()) {
        co_await delivery_.Room();
        if (ctx_.Done()) co_return;
      }
      auto cycle = co_await ReadCycle(*settings);
      if (!cycle) co_return;  // stopped in the middle of the cycle
      CycleDecision next =
          policy.Decide(*settings, std::move(*cycle), std::chrono::steady_clock::now());
      if (!HandOver(next)) co_return;
      if (next.start <= std::chrono::steady_clock::now()) {
        // Back to back, yet through the event loop: reads that fail at once never suspend.
        co_await asio::post(co_await asio::this_coro::executor, kAsTuple);
      } else {
        asio::steady_timer pause(co_await asio::this_coro::executor, next.start);
        co_await pause.async_wait(kAsTuple);
      }
    }
  }

  // Carries out what the policy decided of a cycle; false when polling ends.
  bool HandOver(CycleDecision& decision) {
    for (const StateAnnouncement& state : decision.states) {
      Announce(*device_.reporter, device_.thingId, state);
    }
    for (const CycleNote& note : decision.notes) Log(note, device_.thingId, plan_.size());
    if (decision.overran) device_.metrics->Overrun();
    if (decision.update) {
      device_.sink->ReportValues(device_.thingId, std::move(*decision.update), delivery_.Sent());
    }
    return !decision.end;
  }

  // Reads every block of the plan, its values in the order of the property names, as one request
  // per item reads them. Nothing when polling stops meanwhile.
  asio::awaitable<std::optional<CycleReadings>> ReadCycle(const SettingsSnapshot& settings) {
    CycleReadings cycle;
    const ReadPlan& plan = CurrentPlan(settings);
    std::vector<Answer> answers;
    if (settings.maxRequestsInFlight > 1 && plan.size() > 1) {
      answers = co_await ReadAtOnce(plan, settings.maxRequestsInFlight);
      if (answers.empty()) co_return std::nullopt;  // stopped meanwhile
    }
    for (std::size_t i = 0; i < plan.size(); ++i) {
      if (ctx_.Done()) co_return std::nullopt;
      std::optional<Answer> answer;
      if (i < answers.size()) answer = std::move(answers[i]);
      const bool ended = co_await ReadBlockInto(plan[i], settings.order, cycle, std::move(answer));
      if (ctx_.Done()) co_return std::nullopt;
      if (ended) break;
    }
    cycle.requested = !plan.empty();
    cycle.items = plannedItems_;
    // The issues matter only to a cycle that reached the device: its health names them.
    if (!cycle.connectionFailure) {
      if (const Error issues = device_.items->AllIssues()) cycle.issues = issues.Text();
    }
    device_.metrics->Items(cycle.values.size(), cycle.itemFailures.size());
    if (cycle.connectionFailure) {
      device_.metrics->FailedCycle();
    } else {
      device_.metrics->CycleReachedDevice();
    }
    if (!planInNameOrder_) {
      std::sort(cycle.values.begin(), cycle.values.end(),
                [](const auto& a, const auto& b) { return a.name < b.name; });
    }
    co_return cycle;
  }

  // The plan for the current items, largest gap and request limits, made again only when one of
  // them changed.
  const ReadPlan& CurrentPlan(const SettingsSnapshot& settings) {
    auto items = device_.items->Snapshot();
    const auto gap = settings.maxReadGap;
    const RequestLimits limits = settings.limits;
    if (items != plannedItems_ || gap != plannedGap_ || limits != plannedLimits_) {
      plan_ = PlanReads(*items, gap, limits.registers, limits.coils);
      plannedItems_ = std::move(items);
      plannedGap_ = gap;
      plannedLimits_ = limits;
      // The plan reads its items in the order of their names unless merging reordered them; a
      // block read again item by item keeps the block's order.
      const ItemMap::value_type* previous = nullptr;
      planInNameOrder_ = true;
      for (const ReadBlock& block : plan_) {
        for (const auto* entry : block.items) {
          if (previous != nullptr && entry->first < previous->first) planInNameOrder_ = false;
          previous = entry;
        }
      }
    }
    return plan_;
  }

  // The answers to every block of `plan`, up to `inFlight` requests on the wire at once, each
  // with the time it took: the time of them all, shared among them.
  asio::awaitable<std::vector<Answer>> ReadAtOnce(const ReadPlan& plan, std::size_t inFlight) {
    std::vector<modbus::Request> reads;
    reads.reserve(plan.size());
    for (const ReadBlock& block : plan) {
      reads.push_back(modbus::ReadRequest(FunctionOf(block.area), block.start, block.count));
    }
    const auto sent = std::chrono::steady_clock::now();
    std::vector<Result<std::vector<std::uint8_t>>> read =
        co_await client_->ReadPipelined(std::move(reads), inFlight);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count() /
        static_cast<double>(plan.size());
    std::vector<Answer> answers;
    answers.reserve(read.size());
    for (auto& result : read) answers.push_back({std::move(result), seconds});
    co_return answers;
  }

  // Reads the block's items into `cycle`, or takes them from `answered` when its request went
  // with others; true when the connection failed, which ends the cycle. A merged request the
  // device refuses is read again item by item, so that a bad item stays the only one that
  // fails; items of one location (the bits of a register) share its read and its failure.
  asio::awaitable<bool> ReadBlockInto(const ReadBlock& block, ByteOrder order, CycleReadings& cycle,
                                      std::optional<Answer> answered = std::nullopt) {
    if (!answered) {
      // Awaited into a variable of its own: GCC mishandles an await inside an initializer list.
      const auto sent = std::chrono::steady_clock::now();
      auto bytes = co_await Request(block.area, block.start, block.count);
      answered.emplace(
          std::move(bytes),
          std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count());
    }
    auto& answer = answered->bytes;
    if (ctx_.Done()) co_return true;
    device_.metrics->Request(answer || IsItemFailure(answer.error()), answered->seconds);
    if (!answer && !IsItemFailure(answer.error())) {
      cycle.connectionFailure = answer.error();
      co_return true;
    }
    if (!answer && block.items.size() > 1) {
      if (const ReadPlan parts = ItemReads(block); parts.size() > 1) {
        for (const ReadBlock& part : parts) {
          if (co_await ReadBlockInto(part, order, cycle)) co_return true;
        }
        co_return false;
      }
    }
    for (const auto* entry : block.items) {
      const auto& [name, item] = *entry;
      Result<NativeValue> value = !answer ? Fail(answer.error())
                                  : block.items.size() == 1
                                      ? Unmarshal(item, *answer, order)
                                      : Unmarshal(item, SliceOf(block, item, *answer), order);
      if (value) {
        cycle.values.push_back({name, std::move(*value), 0});
      } else {
        cycle.itemFailures.insert_or_assign(name, value.error());
      }
    }
    co_return false;
  }

  // One read request; a stop ends it at once.
  asio::awaitable<Result<std::vector<std::uint8_t>>> Request(MemoryArea area, std::uint16_t start,
                                                             std::uint16_t count) {
    switch (area) {
      case MemoryArea::DO:
        return client_->ReadCoils(start, count);
      case MemoryArea::DI:
        return client_->ReadDiscreteInputs(start, count);
      case MemoryArea::AI:
        return client_->ReadInputRegisters(start, count);
      case MemoryArea::AO:
        return client_->ReadHoldingRegisters(start, count);
    }
    return NoRequest();
  }

  static asio::awaitable<Result<std::vector<std::uint8_t>>> NoRequest() {
    co_return Fail(ErrInvalidMemArea);
  }

  const PolledDevice device_;
  const CyclePolicy::Begin begin_;
  std::shared_ptr<const ItemMap> plannedItems_;
  std::optional<std::uint16_t> plannedGap_;
  RequestLimits plannedLimits_;
  ReadPlan plan_;
  bool planInNameOrder_ = true;
  const std::shared_ptr<modbus::ClientHandler> client_;
  const base::Context ctx_;
  const std::shared_ptr<PollingRun> run_;
  const std::shared_ptr<asio::cancellation_signal> stop_;
  DeliveryGate delivery_;
};

}  // namespace

std::shared_ptr<PollingRun> PollingTask::Start(PolledDevice device,
                                               std::shared_ptr<modbus::ClientHandler> client,
                                               const base::Context& parent,
                                               CyclePolicy::Begin begin) {
  auto [ctx, cancel] = base::WithCancel(parent);
  auto run = std::make_shared<PollingRun>();
  run->cancel = cancel;
  std::make_shared<Task>(std::move(device), std::move(client), ctx, run, begin)->Start();
  return run;
}

}  // namespace device
