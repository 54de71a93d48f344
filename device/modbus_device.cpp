// The Modbus device: configuration, properties, issues and state, connecting, polling, writing.
#include "device/modbus_device.h"

#include <fmt/format.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/message_differencer.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <future>
#include <mutex>
#include <optional>

#include "agentkit/builders/command_builder.h"
#include "agentkit/builders/struct_builder.h"
#include "agentkit/constants/errors.h"
#include "agentkit/logger/log.h"
#include "agentkit/utils/errors.h"
#include "device/defaults.h"
#include "device/encoding.h"
#include "device/io_pool.h"
#include "gateway/gateway.pb.h"
#include "modbus/client.h"

namespace device {

using agentkit::Error;
using agentkit::Fail;
using agentkit::Result;
using google::protobuf::util::MessageDifferencer;
namespace constants = agentkit::constants;
namespace logger = agentkit::logger;
namespace thingstate = agentkit::thingstate;

namespace {

// Waits complete as values, so that a cancelled wait still ends an `a || b` race.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr int kMaxPollRetries = 30;
constexpr auto kReadOnlyRequestTimeout = std::chrono::seconds(5);
const char* const kLastPoll = "last_poll";
const char* const kActivePoll = "Active poll";

// Structural equality of two optional protocol values: a missing value equals only a missing one.
bool SameValue(const google::protobuf::Value* a, const google::protobuf::Value* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return MessageDifferencer::Equals(*a, *b);
}

Result<ByteOrder> ParseEndianness(const std::string& text) {
  if (text == "Big-Endian") return ByteOrder::BigEndian;
  if (text == "Little-Endian") return ByteOrder::LittleEndian;
  return Fail(ErrInvalidEndianness);
}

Error ItemDoesNotExist(const std::string& name) {
  return Error::Format("item {} does not exist", name);
}

bool IsReadOnly(MemoryArea area) { return area == MemoryArea::DI || area == MemoryArea::AI; }

}  // namespace

// One run of the polling task: its cancellation and its end signal.
struct modBus::Polling {
  agentkit::context::CancelFunc cancel;
  std::promise<void> ended;
  std::shared_future<void> done = ended.get_future().share();
};

// The polling task of one connected device, a coroutine on its client's strand. It never blocks:
// the polling context's cancellation cancels whatever the task awaits, a read or the pause.
class Poller {
 public:
  Poller(std::shared_ptr<modBus> device, std::shared_ptr<modbus::ClientHandler> client,
         agentkit::context::Context ctx, std::shared_ptr<modBus::Polling> polling)
      : device_(std::move(device)),
        client_(std::move(client)),
        ctx_(std::move(ctx)),
        polling_(std::move(polling)),
        stop_(std::make_shared<asio::cancellation_signal>()) {}

  // On the client's strand, where the client takes each read without a hand-over.
  static void Start(const std::shared_ptr<Poller>& self) {
    asio::co_spawn(self->client_->Executor(), Run(self),
                   asio::bind_cancellation_slot(self->stop_->slot(), asio::detached));
  }

 private:
  static asio::awaitable<void> Run(std::shared_ptr<Poller> self) {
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
    self->StopReport();
    self->polling_->ended.set_value();
  }

  asio::awaitable<void> Loop() {
    const std::uint64_t thingId = device_->thingId_;
    logger::Debug("Starting polling", {{"thing-id", thingId}});
    int retries = 0;
    Error lastReadError;
    device_->pollingLastRun_ = device_->currentPollingRate();

    while (!ctx_.Done()) {
      const auto start = std::chrono::steady_clock::now();
      const std::int64_t rate = device_->currentPollingRate();
      agentkit::protoutils::TextMap status{{"actual_rate", device_->pollingLastRun_.load()}};
      std::vector<agentkit::baseagent::PropertyDelta> deltas;

      for (const auto& [name, item] : device_->CopyItems()) {
        if (ctx_.Done()) co_return;
        auto value = co_await ReadItem(item);
        lastReadError = value ? Error() : value.error();
        if (!value) {
          if (ctx_.Done()) co_return;
          break;
        }
        deltas.push_back({name, std::move(*value), 0});
      }

      if (lastReadError) {
        const std::string text = lastReadError.Text();
        status["error"] = text;
        if (retries == 0) {
          device_->sender_->UpdateThingState(
              thingId, thingstate::StatusWarning,
              {thingstate::WithReason("Poll error: {} (trying to reconnect)", text)});
          device_->ResetDoOnce();
        } else if (retries >= kMaxPollRetries) {
          device_->sender_->UpdateThingState(
              thingId, thingstate::StatusError,
              {thingstate::WithReason("Poll finished because of {}", text)});
          co_return;
        }
        ++retries;
        logger::Warn("Polling error",
                     {{"thing-id", thingId},
                      {"err", text},
                      {"retry", fmt::format("{} of {}", retries, kMaxPollRetries)}});
      } else if (const Error issues = device_->AllIssues(); !issues) {
        if (device_->TakeOnlineReport()) {
          logger::Debug("Polling state", {{"thing-id", thingId}, {"status", kActivePoll}});
          device_->sender_->UpdateThingState(thingId, thingstate::StatusOnline,
                                             {thingstate::WithReason("{}", kActivePoll)});
          retries = 0;
        }
      } else if (device_->ChangeState(thingstate::StatusWarning, issues.Text())) {
        const auto state = device_->State();
        device_->sender_->UpdateThingState(thingId, state.Status,
                                           {thingstate::WithReason("{}", state.Reason)});
        device_->ResetDoOnce();
      }

      deltas.push_back({kLastPoll, std::move(status), 0});
      device_->sender_->UpdatePropertyValue(thingId, std::move(deltas));

      const auto elapsed = std::chrono::steady_clock::now() - start;
      const auto interval = std::chrono::milliseconds(rate);
      if (elapsed < interval) {
        device_->pollingLastRun_ = device_->currentPollingRate();
        asio::steady_timer pause(device_->executor_, interval - elapsed);
        co_await pause.async_wait(kAsTuple);
      } else {
        device_->pollingLastRun_ =
            std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
      }
    }
  }

  // One request for the item's area; a stop ends it at once.
  asio::awaitable<Result<agentkit::protoutils::NativeValue>> ReadItem(const Item& item) {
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
    if (ctx_.Done()) co_return Fail(ctx_.Err());
    if (!bytes) co_return Fail(bytes.error());
    co_return Unmarshal(item, *bytes, device_->currentEndianness());
  }

  static asio::awaitable<Result<std::vector<std::uint8_t>>> NoRequest() {
    co_return Fail(ErrInvalidMemArea);
  }

  void StopReport() {
    logger::Debug("Stopped polling", {{"thing-id", device_->thingId_}});
    device_->sender_->UpdateThingState(device_->thingId_, thingstate::StatusOffline,
                                       {thingstate::WithReason("Inactive poll")});
  }

  const std::shared_ptr<modBus> device_;
  const std::shared_ptr<modbus::ClientHandler> client_;
  const agentkit::context::Context ctx_;
  const std::shared_ptr<modBus::Polling> polling_;
  const std::shared_ptr<asio::cancellation_signal> stop_;
};

modBus::modBus(std::uint64_t thingId, std::shared_ptr<agentkit::baseagent::Service> sender,
               agentkit::context::Context ctx, asio::any_io_executor executor,
               ClientTimeouts timeouts)
    : thingId_(thingId),
      sender_(std::move(sender)),
      ctx_(std::move(ctx)),
      executor_(std::move(executor)),
      timeouts_(timeouts),
      client_(std::make_shared<modbus::ClientHandler>(
          executor_, modbus::ClientConfig{"", 0, timeouts.response, timeouts.idle})) {}

modBus::~modBus() = default;

std::uint64_t modBus::ThingId() const {
  std::shared_lock lock(mu_);
  return thingId_;
}

// --- issues, state, flags -----------------------------------------------------------------

void modBus::AddIssue(const std::string& name, const Error& err) {
  std::unique_lock lock(mu_);
  itemIssues_[name] = err;
}

void modBus::RemoveIssue(const std::string& name) {
  std::unique_lock lock(mu_);
  itemIssues_.erase(name);
}

Error modBus::AllIssues() const {
  auto issues = agentkit::utils::MultiError();
  std::shared_lock lock(mu_);
  for (const auto& [name, err] : itemIssues_) issues->Append(err);
  return issues->Return();
}

bool modBus::ChangeState(const thingstate::ThingStatus& status, const std::string& reason) {
  const thingstate::StateUpdate next{status, reason, 0};
  std::unique_lock lock(mu_);
  if (next == state_) return false;
  state_ = next;
  return true;
}

thingstate::StateUpdate modBus::State() const {
  std::shared_lock lock(mu_);
  return state_;
}

bool modBus::AutoReconnect() const {
  std::shared_lock lock(mu_);
  return autoReconnect_;
}

void modBus::EnableAutoReconnect(bool enable) {
  std::unique_lock lock(mu_);
  autoReconnect_ = enable;
}

void modBus::ResetDoOnce() {
  std::unique_lock lock(mu_);
  onlineReported_ = false;
}

bool modBus::TakeOnlineReport() {
  std::unique_lock lock(mu_);
  return !std::exchange(onlineReported_, true);
}

bool modBus::IsPolling() const {
  std::shared_lock lock(mu_);
  return polling_ != nullptr;
}

bool modBus::UpdateAttributes(const google::protobuf::Struct& attributes) {
  std::unique_lock lock(mu_);
  if (attributes_ && MessageDifferencer::Equals(*attributes_, attributes)) return false;
  attributes_ = std::make_shared<google::protobuf::Struct>(attributes);
  return true;
}

// --- configuration --------------------------------------------------------------------------

Result<google::protobuf::Struct> modBus::ConfigurationValue() const {
  std::shared_lock lock(mu_);
  if (!config_) return Fail(constants::ErrConfigNotFound);
  if (!config_->has_value()) return Fail(constants::ErrConfigEmpty);
  return config_->value();
}

Result<bool> modBus::SaveConfiguration(const gateway::Config& config) {
  std::shared_ptr<gateway::Config> stored;
  {
    std::shared_lock lock(mu_);
    stored = config_;
  }
  const google::protobuf::Struct empty;
  const auto& next = config.value();
  const auto& previous = stored ? stored->value() : empty;
  const auto differs = [&](const char* key) {
    return !SameValue(Field(next, key), Field(previous, key));
  };

  const bool reconnect =
      !stored || differs("address") || differs("endianness") || differs("slaveId");
  if (reconnect) {
    if (Error err = CheckAddress(TextField(next, "address"))) return Fail(err);
    if (!ParseEndianness(TextField(next, "endianness"))) return Fail(ErrInvalidEndianness);
    if (Field(next, "slaveId") != nullptr) {
      const auto truncated = TruncateToInt32(NumberField(next, "slaveId"));
      const int unit = truncated ? (*truncated & 0xFF) : 0;
      if (unit < 1 || unit > 247) return Fail(ErrInvalidSlaveId);
    }
  }

  const bool rateChanged = !stored || differs("rate");
  if (reconnect || rateChanged) {
    std::unique_lock lock(mu_);
    if (rateChanged) {
      const double rate = NumberField(next, "rate");
      // Truncated toward zero; a rate beyond what 64 bits hold counts as no pause at all.
      pollingRate_ = std::isfinite(rate) && std::fabs(rate) < 9.2e18
                         ? static_cast<std::int64_t>(std::trunc(rate))
                         : 0;
    }
    config_ = std::make_shared<gateway::Config>(config);
  }
  return reconnect;
}

Error modBus::UpdateEndianness(const std::string& endianness) {
  const auto order = ParseEndianness(endianness);
  if (!order) return order.error();
  std::unique_lock lock(mu_);
  endianness_ = *order;
  return Error();
}

ByteOrder modBus::currentEndianness() const {
  std::shared_lock lock(mu_);
  return endianness_;
}

std::int64_t modBus::currentPollingRate() const {
  std::shared_lock lock(mu_);
  return pollingRate_;
}

// --- properties -----------------------------------------------------------------------------

Result<std::pair<Item, bool>> modBus::addNewItem(const std::string& name,
                                                 agentkit::kinds::DataType type) {
  auto item = NewItem(name, type);
  if (!item) return Fail(item.error());
  {
    std::shared_lock lock(mu_);
    const auto existing = items_.find(name);
    if (existing != items_.end() && existing->second.DType() == type) {
      return std::make_pair(existing->second, false);
    }
  }
  std::unique_lock lock(mu_);
  items_.insert_or_assign(name, *item);
  return std::make_pair(*item, true);
}

Result<bool> modBus::SaveProperty(const gateway::Property& property) {
  const std::string& name = property.id().name();
  if (name == kLastPoll) return true;  // reserved for the polling status the device reports

  const auto added = addNewItem(name, agentkit::kinds::DataType{property.type()});
  if (!added) return Fail(added.error());
  const auto& [item, updated] = *added;
  if (!updated || !IsReadOnly(item.Location().Area)) return false;

  const auto readOnly = agentkit::builders::StructBuilder().AddKeyValue("readOnly", true).Get();
  const auto request =
      agentkit::builders::SingleCommandBuilder()
          .CreateCommand(thingId_, name, gateway::CommandRequest::UPDATE_PROPERTY, readOnly.get())
          .Get();
  (void)sender_->SynchronousRequestCommand(*request, kReadOnlyRequestTimeout);
  return true;
}

Result<gateway::Property> modBus::FindProperty(const std::string& name) const {
  std::shared_lock lock(mu_);
  const auto found = items_.find(name);
  if (found == items_.end()) return Fail(constants::ErrPropDoesNotExist);
  gateway::Property property;
  property.mutable_id()->set_thingid(thingId_);
  property.mutable_id()->set_name(name);
  property.set_type(agentkit::kinds::Int32(found->second.DType()));
  return property;
}

Error modBus::DeleteProperty(const std::string& name) {
  std::unique_lock lock(mu_);
  if (items_.erase(name) == 0) return ItemDoesNotExist(name);
  return Error();
}

std::map<std::string, Item> modBus::CopyItems() const {
  std::shared_lock lock(mu_);
  return items_;
}

std::shared_ptr<modbus::ClientHandler> modBus::Client() const {
  std::shared_lock lock(mu_);
  return client_;
}

// --- connecting, disconnecting, writing -----------------------------------------------------

Error modBus::Connect() {
  const auto fields = ConfigurationValue();
  if (!fields) return fields.error();
  if (Error err = UpdateEndianness(TextField(*fields, "endianness"))) return err;
  const std::string address = TextField(*fields, "address");
  if (address.empty()) return ErrAddressNotFound;
  const std::uint8_t unitId = UnitIdOf(NumberField(*fields, "slaveId"));

  // A new client for the new settings; the old one was closed by Disconnect.
  auto client = std::make_shared<modbus::ClientHandler>(
      executor_, modbus::ClientConfig{address, unitId, timeouts_.response, timeouts_.idle});
  {
    std::unique_lock lock(mu_);
    client_ = client;
  }
  if (Error err = client->RunSync(ctx_, client->Connect())) return err;

  auto [pollingCtx, cancel] = agentkit::context::WithCancel(ctx_);
  auto polling = std::make_shared<Polling>();
  polling->cancel = cancel;
  {
    std::unique_lock lock(mu_);
    polling_ = polling;
  }
  auto poller = std::make_shared<Poller>(shared_from_this(), client, pollingCtx, polling);
  Poller::Start(poller);
  return Error();
}

Error modBus::Disconnect() {
  std::shared_ptr<Polling> polling;
  {
    std::shared_lock lock(mu_);
    polling = polling_;
  }
  if (polling) {
    polling->cancel();
    polling->done.wait();
    std::unique_lock lock(mu_);
    polling_.reset();
  }
  // Not bound to the agent's context: at shutdown it has ended, and the socket must still close.
  const auto client = Client();
  return client->RunSync(agentkit::context::Context::Background(), client->Close());
}

Error modBus::WriteProperty(const gateway::Write& write) {
  if (!IsPolling()) return constants::ErrDeviceNotConnected;
  const std::string& name = write.id().name();
  std::optional<Item> item;
  ByteOrder order;
  {
    std::shared_lock lock(mu_);
    const auto found = items_.find(name);
    if (found == items_.end()) return ItemDoesNotExist(name);
    item = found->second;
    order = endianness_;
  }
  const MemoryAddress& at = item->Location();
  if (IsReadOnly(at.Area)) return Error::Format("item {} is read only", name);
  if (at.Area != MemoryArea::DO && at.Area != MemoryArea::AO) return constants::ErrNotSupported;

  auto bytes = Marshal(*item, write.has_value() ? &write.value() : nullptr, order);
  if (!bytes) return bytes.error();
  const auto client = Client();
  const auto run = [&](asio::awaitable<Error> request) {
    return client->RunSync(ctx_, std::move(request));
  };

  // An encoding that does not fill the location exactly is refused before anything is sent.
  if (at.Area == MemoryArea::DO) {
    if (at.IsSingleOp()) {
      // Only the first coil of the location is written.
      return run(client->WriteSingleCoil(at.Start, !bytes->empty() && bytes->front() != 0));
    }
    if (bytes->size() != (at.BitsCount + 7u) / 8u) return constants::ErrInvalidValue;
    return run(client->WriteMultipleCoils(at.Start, at.BitsCount, std::move(*bytes)));
  }
  if (at.BitsCount == 16) {
    if (bytes->size() < 2) return constants::ErrInvalidValue;
    // The register carries the encoded bytes in wire order, whatever the byte order.
    const auto value = static_cast<std::uint16_t>(((*bytes)[0] << 8) | (*bytes)[1]);
    return run(client->WriteSingleRegister(at.Start, value));
  }
  if (bytes->empty() || bytes->size() % 2 != 0) return constants::ErrInvalidValue;
  const auto registers = static_cast<std::uint16_t>(bytes->size() / 2);
  return run(client->WriteMultipleRegisters(at.Start, registers, std::move(*bytes)));
}

std::shared_ptr<modBus> NewDevice(std::uint64_t thingId,
                                  std::shared_ptr<agentkit::baseagent::Service> sender,
                                  agentkit::context::Context ctx, asio::any_io_executor executor,
                                  ClientTimeouts timeouts) {
  return std::make_shared<modBus>(thingId, std::move(sender), std::move(ctx), std::move(executor),
                                  timeouts);
}

DeviceFactory NewDeviceFactory() {
  auto pool = std::make_shared<IoPool>();
  return [pool](std::uint64_t thingId, std::shared_ptr<agentkit::baseagent::Service> service,
                const agentkit::context::Context& ctx) -> std::shared_ptr<Device> {
    return NewDevice(thingId, std::move(service), ctx, pool->Executor());
  };
}

}  // namespace device
