// The limit: one client in a tight loop of single-register reads against one simulated device,
// first libmodbus (a plain blocking C client), then our own modbus::ClientHandler on a
// one-thread io_context. Reads per second and CPU per read, of the client (this process) and
// of the simulator.
#include <modbus.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cerrno>
#include <chrono>
#include <memory>

#include "bench/figures.h"
#include "bench/proc_stats.h"
#include "bench/scenarios.h"
#include "bench/simulators.h"
#include "modbus/client.h"

namespace bench {
namespace {

using base::Error;
using base::Fail;
using base::Result;
using Clock = std::chrono::steady_clock;

// The deadline is tested only between reads, so a run lasts this long plus whatever remains of the
// last read.
constexpr auto kDuration = std::chrono::seconds(5);

// Deleter for the context's unique_ptr, which calls it on every return once the context exists, a
// failed connect included. It closes before it frees, since closing still needs the context.
struct LibmodbusContext {
  void operator()(modbus_t* context) const {
    modbus_close(context);
    modbus_free(context);
  }
};

// Connects and then reads holding register 0 of unit 1, one blocking request at a time, until the
// deadline. The address is split at its last colon, so "host:1502" gives the host and port 1502;
// std::stoi throws if no number follows the colon.
Result<std::uint64_t> LibmodbusReads(const std::string& address, Clock::time_point until) {
  const std::size_t colon = address.rfind(':');
  std::unique_ptr<modbus_t, LibmodbusContext> context(
      modbus_new_tcp(address.substr(0, colon).c_str(), std::stoi(address.substr(colon + 1))));
  if (!context) return Fail(Error::New("libmodbus: cannot create a context"));
  modbus_set_slave(context.get(), 1);
  if (modbus_connect(context.get()) != 0) {
    return Fail(Error::Format("libmodbus: connect: {}", modbus_strerror(errno)));
  }
  std::uint64_t reads = 0;
  std::uint16_t value = 0;
  while (Clock::now() < until) {
    // The call returns the number of registers read, or -1, so anything but 1 ends the run with an
    // error and is never counted.
    if (modbus_read_registers(context.get(), 0, 1, &value) != 1) {
      return Fail(Error::Format("libmodbus: read: {}", modbus_strerror(errno)));
    }
    ++reads;
  }
  return reads;
}

// Makes the same one-register read as LibmodbusReads, but as a coroutine driven by io.run() on the
// calling thread. Everything runs on that thread, so the count and the failure need no lock.
Result<std::uint64_t> OwnClientReads(const std::string& address, Clock::time_point until) {
  asio::io_context io(1);
  modbus::ClientHandler client(io.get_executor(), {.address = address, .unitId = 1});
  std::uint64_t reads = 0;
  Error failure;
  // The closure needs a name that outlives io.run(): the coroutine reaches its captures through
  // the closure object, and a temporary would be gone after the first suspension.
  const auto loop = [&]() -> asio::awaitable<void> {
    while (Clock::now() < until) {
      const auto registers = co_await client.ReadHoldingRegisters(0, 1);
      if (!registers) {
        failure = registers.error();
        co_return;
      }
      ++reads;
    }
  };
  // The client's idle timer would keep run() going: stop when the loop ends.
  asio::co_spawn(io, loop(), [&](std::exception_ptr) { io.stop(); });
  io.run();
  if (failure) return Fail(Error::Format("modbus::ClientHandler: read: {}", failure));
  return reads;
}

using ReadLoop = Result<std::uint64_t> (*)(const std::string&, Clock::time_point);

// Runs one read loop against the simulator's first address and takes CPU time as the difference of
// counters read before and after. The client's share covers this whole process, connection setup
// included.
Result<ClientLimit> Measure(const std::string& name, ReadLoop readLoop,
                            const Simulators& simulator) {
  const double clientBefore = CpuSeconds({::getpid()});
  const double simulatorBefore = CpuSeconds(simulator.Pids());
  const auto start = Clock::now();
  const auto reads = readLoop(simulator.Addresses().front(), start + kDuration);
  if (!reads) return Fail(reads.error());
  // Divides by the time really taken, not by kDuration: 100,000 reads in 5.0 s make 20,000 reads
  // per second.
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const double count = static_cast<double>(*reads);
  const ClientLimit limit{
      .readsPerSecond = count / seconds,
      .clientCpuPerRead = Share(CpuSeconds({::getpid()}) - clientBefore, count),
      .simulatorCpuPerRead = Share(CpuSeconds(simulator.Pids()) - simulatorBefore, count)};
  const std::string prefix = "limit." + name;
  Figure(prefix + ".reads_per_second", limit.readsPerSecond, "reads/s");
  // CPU times are in seconds per read, so 1e6 turns 0.00002 into 20 us.
  Figure(prefix + ".cpu_per_read", 1e6 * (limit.clientCpuPerRead + limit.simulatorCpuPerRead),
         "us (client + simulator)");
  Figure(prefix + ".client_cpu_per_read", 1e6 * limit.clientCpuPerRead, "us");
  Figure(prefix + ".simulator_cpu_per_read", 1e6 * limit.simulatorCpuPerRead, "us");
  return limit;
}

}  // namespace

// Both clients run in turn against the same simulator process, and each result is stored as soon
// as it is there, so the first survives a failure of the second.
Error RunLimit(BenchContext& context) {
  auto simulator = Simulators::Start({.devices = 1});
  if (!simulator) return simulator.error();
  auto libmodbus = Measure("libmodbus", LibmodbusReads, **simulator);
  if (!libmodbus) return libmodbus.error();
  context.libmodbus = *libmodbus;
  auto own = Measure("client", OwnClientReads, **simulator);
  if (!own) return own.error();
  context.ownClient = *own;
  return Error();
}

}  // namespace bench
