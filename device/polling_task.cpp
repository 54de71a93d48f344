// The polling task: cycles, item reads, the failure paths and the pacing.
#include "device/polling_task.h"

#include <fmt/format.h>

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
#include <vector>

#include "agentkit/logger/log.h"
#include "device/defaults.h"
#include "modbus/client.h"
#include "modbus/errors.h"

namespace device {
namespace {

using agentkit::Error;
using agentkit::Fail;
using agentkit::Result;
using agentkit::protoutils::NativeValue;
namespace logger = agentkit::logger;
namespace thingstate = agentkit::thingstate;

// Waits complete as values, so that a cancelled pause ends without an exception.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr int kMaxPollRetries = 30;
const char* const kLastPoll = "last_poll";

// The outcome of reading one item: its value, or why not, and whether the connection failed.
struct Reading {
  Result<NativeValue> value;
  bool connectionFailed = false;
};

// Failures that the device answered for one item alone: it refused the request, or its answer
// does not decode as the item's type. Everything else failed the connection.
bool IsItemFailure(const Error& err) { return err.As<modbus::ExceptionError>() != nullptr; }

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
  Task(PolledDevice device, std::shared_ptr<modbus::ClientHandler> client,
       agentkit::context::Context ctx, std::shared_ptr<PollingRun> run)
      : device_(std::move(device)),
        client_(std::move(client)),
        ctx_(std::move(ctx)),
        run_(std::move(run)),
        stop_(std::make_shared<asio::cancellation_signal>()) {}

  // On the client's strand, where the client takes each read without a hand-over.
  void Start() {
    asio::co_spawn(client_->Executor(), Run(shared_from_this()),
                   asio::bind_cancellation_slot(stop_->slot(), asio::detached));
  }

 private:
  static asio::awaitable<void> Run(std::shared_ptr<Task> self) {
    // Once stopped, operations the task still awaits fail instead of throwing.
    co_await asio::this_coro::throw_if_cancelled(false);
    // A signal is emitted on the strand it serves. The registration must not outlive the
    // signal, so it lives in this frame.
    const auto onCancel =
        self->ctx_.OnCancel([strand = self->client_->Executor(), stop = self->stop_] {
          asio::post(strand, [stop] { stop->emit(asio::cancellation_type::terminal); });
        });
    co_await self->Loop();
    // Reported before Disconnect() may return: once it has, nothing of the device's may use the
    // sender, whose owner is free to let go of it.
    logger::Debug("Stopped polling", {{"thing-id", self->device_.thingId}});
    self->device_.reporter->Report(thingstate::StatusOffline, "Inactive poll");
    self->run_->ended.set_value();
  }

  asio::awaitable<void> Loop() {
    const std::uint64_t thingId = device_.thingId;
    logger::Debug("Starting polling", {{"thing-id", thingId}});
    int retries = 0;
    Error lastReadError;
    std::int64_t actualRate = device_.settings->PollingRate();

    while (!ctx_.Done()) {
      const auto start = std::chrono::steady_clock::now();
      const std::int64_t rate = device_.settings->PollingRate();
      agentkit::protoutils::TextMap status{{"actual_rate", actualRate}};
      std::vector<agentkit::baseagent::PropertyDelta> deltas;
      std::map<std::string, Error> itemFailures;

      const auto items = device_.items->Snapshot();
      for (const auto& [name, item] : *items) {
        if (ctx_.Done()) co_return;
        Reading reading = co_await ReadItem(item);
        if (!reading.value && ctx_.Done()) co_return;
        lastReadError = reading.connectionFailed ? reading.value.error() : Error();
        if (reading.connectionFailed) break;
        if (reading.value) {
          deltas.push_back({name, std::move(*reading.value), 0});
        } else {
          itemFailures.emplace(name, reading.value.error());
        }
      }

      if (lastReadError) {
        const std::string text = lastReadError.Text();
        status["error"] = text;
        if (retries == 0) {
          device_.reporter->Report(thingstate::StatusWarning,
                                   fmt::format("Poll error: {} (trying to reconnect)", text));
          device_.reporter->RearmOnline();
        } else if (retries >= kMaxPollRetries) {
          device_.reporter->Report(thingstate::StatusError,
                                   fmt::format("Poll finished because of {}", text));
          co_return;
        }
        ++retries;
        logger::Warn("Polling error",
                     {{"thing-id", thingId},
                      {"err", text},
                      {"retry", fmt::format("{} of {}", retries, kMaxPollRetries)}});
      } else {
        // The device answered: failing items and issues are warned about, never retried.
        retries = 0;
        if (!itemFailures.empty()) status["error"] = itemFailures.begin()->second.Text();
        ReportHealth(itemFailures);
      }

      deltas.push_back({kLastPoll, std::move(status), 0});
      device_.sender->UpdatePropertyValue(thingId, std::move(deltas));

      const auto elapsed = std::chrono::steady_clock::now() - start;
      const CyclePacing pacing = SkipMissedStarts(elapsed, rate);
      if (pacing.overran) {
        actualRate = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
      } else {
        actualRate = device_.settings->PollingRate();
        asio::steady_timer pause(co_await asio::this_coro::executor, pacing.pause);
        co_await pause.async_wait(kAsTuple);
      }
    }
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
        logger::Debug("Polling state", {{"thing-id", device_.thingId}, {"status", "Active poll"}});
      }
    } else if (device_.reporter->ReportChange(thingstate::StatusWarning, reason)) {
      device_.reporter->RearmOnline();
    }
  }

  // One request for the item's area; a stop ends it at once.
  asio::awaitable<Reading> ReadItem(const Item& item) {
    const MemoryAddress& at = item.Location();
    const auto registers = static_cast<std::uint16_t>(at.BitsCount / 16);
    asio::awaitable<Result<std::vector<std::uint8_t>>> request = [&] {
      switch (at.Area) {
        case MemoryArea::DO:
          return client_->ReadCoils(at.Start, at.BitsCount);
        case MemoryArea::DI:
          return client_->ReadDiscreteInputs(at.Start, at.BitsCount);
        case MemoryArea::AI:
          return client_->ReadInputRegisters(at.Start, registers);
        case MemoryArea::AO:
          return client_->ReadHoldingRegisters(at.Start, registers);
      }
      return NoRequest();
    }();
    auto bytes = co_await std::move(request);
    if (ctx_.Done()) co_return Reading{Fail(ctx_.Err()), true};
    if (!bytes) co_return Reading{Fail(bytes.error()), !IsItemFailure(bytes.error())};
    co_return Reading{Unmarshal(item, *bytes, device_.settings->Order()), false};
  }

  static asio::awaitable<Result<std::vector<std::uint8_t>>> NoRequest() {
    co_return Fail(ErrInvalidMemArea);
  }

  const PolledDevice device_;
  const std::shared_ptr<modbus::ClientHandler> client_;
  const agentkit::context::Context ctx_;
  const std::shared_ptr<PollingRun> run_;
  const std::shared_ptr<asio::cancellation_signal> stop_;
};

}  // namespace

CyclePacing SkipMissedStarts(std::chrono::nanoseconds elapsed, std::int64_t rateMs) {
  const auto interval = std::chrono::milliseconds(rateMs);
  if (elapsed < interval) return {false, interval - elapsed};
  return {true, std::chrono::nanoseconds(0)};
}

std::shared_ptr<PollingRun> PollingTask::Start(PolledDevice device,
                                               std::shared_ptr<modbus::ClientHandler> client,
                                               const agentkit::context::Context& parent) {
  auto [ctx, cancel] = agentkit::context::WithCancel(parent);
  auto run = std::make_shared<PollingRun>();
  run->cancel = cancel;
  std::make_shared<Task>(std::move(device), std::move(client), ctx, run)->Start();
  return run;
}

}  // namespace device
