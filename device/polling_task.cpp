// The polling task: cycles, item reads, the failure paths and the pacing.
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
#include <map>
#include <optional>
#include <vector>

#include "agentkit/logging/log.h"
#include "device/change_filter.h"
#include "device/delivery_gate.h"
#include "device/errors.h"
#include "device/poll_status.h"
#include "device/read_plan.h"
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
constexpr int kMaxPollRetries = 30;
// How often a unit that stopped answering on a shared connection is asked again, in ms.
constexpr std::int64_t kSilentUnitInterval = 30000;

// What one cycle read: values and failing items by property name, and the failure of the
// connection that ended it early, if one did.
struct CycleReadings {
  std::vector<agentkit::values::PropertyDelta> values;
  std::map<std::string, Error> itemFailures;
  Error connectionFailure;
};

// Failures of one item alone: the device answered its request, but not with what was asked (see
// modbus::IsAnswerFailure), or the answer does not decode as the item's type. Everything else
// failed the connection.
bool IsItemFailure(const Error& err) { return modbus::IsAnswerFailure(err); }

// "Read error: AO:2: ..." for one item, "Read errors: AO:2: ...; AO:3: ..." for several, in the
// order of their property names.
std::string ItemFailuresText(const std::map<std::string, Error>& failures) {
  std::string text = failures.size() == 1 ? "Read error: " : "Read errors: ";
  bool first = true;
  for (const auto& [name, err] : failures) {
    if (!first) text += "; ";
    first = false;
    text += fmt::format("{}: {}", name, err.Text());
  }
  return text;
}

class Task : public std::enable_shared_from_this<Task> {
 public:
  Task(PolledDevice device, std::shared_ptr<modbus::ClientHandler> client, base::Context ctx,
       std::shared_ptr<PollingRun> run)
      : device_(std::move(device)),
        client_(std::move(client)),
        ctx_(std::move(ctx)),
        run_(std::move(run)),
        stop_(std::make_shared<asio::cancellation_signal>()),
        delivery_(client_->Executor()) {}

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
    int retries = 0;
    Error lastReadError;
    std::int64_t actualRate = device_.settings->PollingRate();

    // A cycle starts when it is due, one interval after the previous start, and its duration
    // counts from then: a pause timer that fires late shortens the next pause instead of
    // delaying every later cycle, which over months would skip whole cycles.
    auto start = std::chrono::steady_clock::now();
    while (!ctx_.Done()) {
      const std::int64_t rate = device_.settings->PollingRate();
      device_.metrics->PollInterval(rate);
      // The previous update first: its wait counts in this cycle's time, as a late answer
      // should. Checked before awaiting, so that a cycle whose update was answered costs no
      // coroutine frame.
      if (delivery_.Pending()) {
        co_await delivery_.Answered();
        if (ctx_.Done()) co_return;
      }
      auto cycle = co_await ReadCycle(lastReadError);
      if (!cycle) co_return;  // stopped in the middle of the cycle
      if (!ReportCycle(*cycle, lastReadError, retries, actualRate)) co_return;

      const auto now = std::chrono::steady_clock::now();
      const auto elapsed = now - start;
      const CyclePacing pacing = SkipMissedStarts(elapsed, Interval(rate, lastReadError));
      if (pacing.overran) {
        if (rate > 0) Overran(rate, elapsed);
        actualRate = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
        start = now;
        // Back to back, yet through the event loop: reads that fail at once never suspend.
        co_await asio::post(co_await asio::this_coro::executor, kAsTuple);
      } else {
        actualRate = device_.settings->PollingRate();
        start = now + pacing.pause;
        asio::steady_timer pause(co_await asio::this_coro::executor, start);
        co_await pause.async_wait(kAsTuple);
      }
    }
  }

  // The time from this cycle's start to the next: the rate, but at least a second for a cycle
  // without a request (nothing else would give the I/O thread to the other devices), at least
  // kSilentUnitInterval for a unit that stopped answering on a shared connection (its timeouts
  // would hold up the others), and at least reconnectEvery once polling gave up.
  std::int64_t Interval(std::int64_t rate, const Error& lastReadError) const {
    std::int64_t interval = rate;
    if (plan_.empty()) interval = std::max<std::int64_t>(interval, 1000);
    if (IsSilentUnit(lastReadError)) interval = std::max(interval, kSilentUnitInterval);
    if (givenUp_) {
      interval = std::max<std::int64_t>(interval, device_.settings->ReconnectEvery()->count());
    }
    return interval;
  }

  bool IsSilentUnit(const Error& lastReadError) const {
    return lastReadError == modbus::ErrRequestTimedOut && device_.settings->SharesConnection();
  }

  // Counted every time; said once, with the figures, so that the log shows a rate that cannot
  // be kept without repeating it every cycle.
  void Overran(std::int64_t rate, std::chrono::nanoseconds elapsed) {
    device_.metrics->Overrun();
    if (std::exchange(overrunWarned_, true)) return;
    logging::Warn(
        "Polling cycles take longer than the rate",
        {{"thing-id", device_.thingId},
         {"rate-ms", rate},
         {"cycle-ms", std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()},
         {"requests", plan_.size()}});
  }

  // Reads every block of the plan, its values in the order of the property names, as one request
  // per item reads them. Nothing when polling stops meanwhile. A cycle that read nothing keeps
  // the previous cycle's connection failure in `lastReadError`.
  asio::awaitable<std::optional<CycleReadings>> ReadCycle(Error& lastReadError) {
    CycleReadings cycle;
    const ReadPlan& plan = CurrentPlan();
    for (const ReadBlock& block : plan) {
      if (ctx_.Done()) co_return std::nullopt;
      const bool ended = co_await ReadBlockInto(block, cycle);
      if (ctx_.Done()) co_return std::nullopt;
      if (ended) break;
    }
    if (!plan.empty()) lastReadError = cycle.connectionFailure;
    device_.metrics->Items(cycle.values.size(),
                           cycle.itemFailures.size() + (cycle.connectionFailure ? 1 : 0));
    if (!cycle.connectionFailure) device_.metrics->CycleReachedDevice();
    if (!planInNameOrder_) {
      std::sort(cycle.values.begin(), cycle.values.end(),
                [](const auto& a, const auto& b) { return a.name < b.name; });
    }
    co_return cycle;
  }

  // Reports a cycle's values with the polling status, and what the cycle says of the device: a
  // connection failure is retried, failing items are warned about. False when polling gives up.
  bool ReportCycle(CycleReadings& cycle, const Error& lastReadError, int& retries,
                   std::int64_t actualRate) {
    CycleOutcome outcome{std::move(cycle.values), {}, !lastReadError, {}};
    if (lastReadError) {
      const std::string text = lastReadError.Text();
      outcome.error = text;
      if (retries == 0) {
        const char* const next = IsSilentUnit(lastReadError)
                                     ? "not answering: asked again every 30 s"
                                     : "trying to reconnect";
        device_.reporter->Report(values::StatusWarning,
                                 fmt::format("Poll error: {} ({})", text, next));
        device_.reporter->RearmOnline();
      } else if (retries >= kMaxPollRetries) {
        return KeepTryingAfterGivingUp(text);
      }
      ++retries;
      logging::Warn("Polling error",
                    {{"thing-id", device_.thingId},
                     {"err", text},
                     {"retry", fmt::format("{} of {}", retries, kMaxPollRetries)}});
    } else {
      // The device answered: failing items and issues are warned about, never retried.
      retries = 0;
      givenUp_ = false;
      if (!cycle.itemFailures.empty()) outcome.error = cycle.itemFailures.begin()->second.Text();
      for (const auto& [name, err] : cycle.itemFailures) outcome.failedItems.push_back(name);
      ReportHealth(cycle.itemFailures);
    }
    SendValues(std::move(outcome), actualRate);
    return true;
  }

  // The values that the device's report policy lets through, with the polling status.
  void SendValues(CycleOutcome outcome, std::int64_t actualRate) {
    if (!changes_.Select(outcome, plannedItems_, device_.settings->Reporting(),
                         std::chrono::steady_clock::now())) {
      return;
    }
    agentkit::values::TextMap status{{"actual_rate", actualRate}};
    if (!outcome.error.empty()) status["error"] = std::move(outcome.error);
    outcome.values.push_back({kLastPoll, std::move(status), 0});
    device_.sink->ReportValues(device_.thingId, std::move(outcome.values), delivery_.Sent());
  }

  // After 30 failing cycles in a row polling gives up with "error", and ends unless the device
  // is to try again every reconnectEvery: then it keeps "error" until a cycle reads the device,
  // sends nothing meanwhile, and says how many tries failed once a minute. False: polling ends.
  bool KeepTryingAfterGivingUp(const std::string& text) {
    if (!givenUp_) {
      device_.reporter->Report(values::StatusError,
                               fmt::format("Poll finished because of {}", text));
      if (!device_.settings->ReconnectEvery()) return false;
      givenUp_ = true;
      triesSinceGivingUp_ = 0;
      lastTriesRecord_ = std::chrono::steady_clock::now();
      return true;
    }
    ++triesSinceGivingUp_;
    if (const auto now = std::chrono::steady_clock::now();
        now - lastTriesRecord_ >= std::chrono::minutes(1)) {
      lastTriesRecord_ = now;
      logging::Warn("Polling still failing after it gave up",
                    {{"thing-id", device_.thingId}, {"err", text}, {"tries", triesSinceGivingUp_}});
    }
    return true;
  }

  // Online when nothing is wrong; otherwise a warning naming the issues and the failing items,
  // sent when it differs from what the gateway was told last.
  void ReportHealth(const std::map<std::string, Error>& itemFailures) {
    std::string reason;
    if (const Error issues = device_.items->AllIssues()) reason = issues.Text();
    if (!itemFailures.empty()) {
      if (!reason.empty()) reason += "; ";
      reason += ItemFailuresText(itemFailures);
    }
    if (reason.empty()) {
      if (device_.reporter->ReportOnline()) {
        logging::Debug("Polling state", {{"thing-id", device_.thingId}, {"status", kActivePoll}});
      }
    } else if (device_.reporter->ReportChange(values::StatusWarning, reason)) {
      device_.reporter->RearmOnline();
    }
  }

  // The plan for the current items, largest gap and request limits, made again only when one of
  // them changed.
  const ReadPlan& CurrentPlan() {
    auto items = device_.items->Snapshot();
    const auto gap = device_.settings->MaxReadGap();
    const RequestLimits limits = device_.settings->Limits();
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

  // Reads the block's items into `cycle`; true when the connection failed, which ends the cycle.
  // A merged request the device refuses is read again item by item, so that a bad item stays
  // the only one that fails.
  asio::awaitable<bool> ReadBlockInto(const ReadBlock& block, CycleReadings& cycle) {
    const auto sent = std::chrono::steady_clock::now();
    auto answer = co_await Request(block.area, block.start, block.count);
    if (ctx_.Done()) co_return true;
    device_.metrics->Request(
        answer || IsItemFailure(answer.error()),
        std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count());
    if (!answer && !IsItemFailure(answer.error())) {
      cycle.connectionFailure = answer.error();
      co_return true;
    }
    if (!answer && block.items.size() > 1) {
      for (const auto* entry : block.items) {
        if (co_await ReadBlockInto(SingleRead(*entry), cycle)) co_return true;
      }
      co_return false;
    }
    const ByteOrder order = device_.settings->Order();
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
  std::shared_ptr<const ItemMap> plannedItems_;
  std::optional<std::uint16_t> plannedGap_;
  RequestLimits plannedLimits_;
  bool overrunWarned_ = false;
  // Polling gave up, and tries again every reconnectEvery.
  bool givenUp_ = false;
  std::uint64_t triesSinceGivingUp_ = 0;
  std::chrono::steady_clock::time_point lastTriesRecord_;
  ReadPlan plan_;
  bool planInNameOrder_ = true;
  ChangeFilter changes_;
  const std::shared_ptr<modbus::ClientHandler> client_;
  const base::Context ctx_;
  const std::shared_ptr<PollingRun> run_;
  const std::shared_ptr<asio::cancellation_signal> stop_;
  DeliveryGate delivery_;
};

}  // namespace

CyclePacing SkipMissedStarts(std::chrono::nanoseconds elapsed, std::int64_t rateMs) {
  const auto interval = std::chrono::milliseconds(rateMs);
  if (elapsed < interval) return {false, interval - elapsed};
  return {true, std::chrono::nanoseconds(0)};
}

std::shared_ptr<PollingRun> PollingTask::Start(PolledDevice device,
                                               std::shared_ptr<modbus::ClientHandler> client,
                                               const base::Context& parent) {
  auto [ctx, cancel] = base::WithCancel(parent);
  auto run = std::make_shared<PollingRun>();
  run->cancel = cancel;
  std::make_shared<Task>(std::move(device), std::move(client), ctx, run)->Start();
  return run;
}

}  // namespace device
