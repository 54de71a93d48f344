// modbus-sim: simulated Modbus TCP devices for the demo, the end-to-end tests and the benchmarks.
// Each device is a register map served on its own port by the modbus library's server side (or,
// standing in for a serial-to-TCP gateway, a map per unit id); a few registers change every
// second so that polling shows live values, and fault switches make the devices answer late, hang
// up or answer with exceptions.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <bit>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <numbers>
#include <sstream>
#include <string_view>
#include <utility>

#include "modbus/server.h"
#include "tools/common/command_line.h"

namespace {

using base::Error;
using base::Fail;
using base::Result;

// Serves simulated Modbus devices from one io_context run by one thread. main turns the command
// line into Options, settles the faults and hands both to Simulator, whose Start builds the
// register maps, binds a port per device and spawns two coroutines. One rewrites the live
// registers every second; the other waits for signals, reloading the fault file on SIGHUP and, on
// SIGINT or SIGTERM, stopping the servers, printing the totals and cancelling the timer, so that
// io.run can return. The coroutines share the maps and servers without a lock, because they never
// run at the same time.
constexpr auto kAsTuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr double kSineAmplitude = 100;
// With this period and amplitude, second 15 gives the peak of 100, second 30 is back near 0 and
// second 45 gives -100.
constexpr double kSinePeriodSeconds = 60;

constexpr char kSummary[] =
    "modbus-sim: simulated Modbus TCP devices for the demo, tests, benchmarks and commissioning";
// main prints this as the footer of --help. modbus_sim_test looks for several phrases of it, such
// as "coil 0" and "connections: 3 accepted, 1 refused", so a rewording here can fail that test.
constexpr char kDescription[] =
    R"(Serves N devices, one per port, each with its own coils, discrete inputs, input
registers and holding registers, all zero at start. Prints one line once every device accepts
connections,
  listening on 127.0.0.1:5020-5029     (consecutive ports)
  listening on 127.0.0.1:41001,39877   (--port 0: free ports, in device order)
and stops on SIGINT or SIGTERM, printing three last lines: the connections its devices accepted
and served, and those they closed at once for passing --max-connections, summed over devices;
the requests that arrived before the answer to the one before them on their connection, from a
client that did not wait for its answers; and the most requests read and not yet answered at
once on one connection (more than 1 only with --concurrent),
  connections: 3 accepted, 1 refused
  requests sent before the previous answer: 0
  most requests unanswered at once: 1

With --framing rtu a device speaks RTU frames (unit id, function, data, CRC-16 low byte first)
over TCP, as a serial device behind a transparent serial-to-Ethernet converter: a request with a
bad CRC goes unanswered. With --concurrent a device reads every request as it comes and answers
each after its own --delay-ms, so that a client may keep several on the wire at once.

With --units a device stands in for a serial-to-TCP gateway with many devices behind one
address: it answers for each unit id of the range with that unit's own tables, live values
included, and holding register 1 of unit u holds u at start, so that a client can tell which
unit answered. Requests for any other unit get exception 11 (gateway target device failed to
respond). Such gateways serve one or two connections: --max-connections 1 shows how a client
copes with the refusals.

Live values, on every device (with --units, on every unit; with --changing-every N, on the
first device of every N only, the others keep their start values):
  holding register 0    a counter, +1 every second (wraps at 65535); with --counters K,
                        holding registers 0 to K-1 each count alike
  input registers 0-1   a sine wave (amplitude 100, period 60 s) as a float32, high word first
  coil 0                toggles every second
  discrete input 0      toggles every second, opposite to coil 0

Faults apply to every device. With --fault-file they are read from the file at start and again
on SIGHUP (printing "faults: ..."), one key=value per line, missing keys off:
  delay-ms=200
  drop-every=3
  bad-crc-every=5      (with --framing rtu: every 5th answer carries a wrong CRC)
  exception=6
  silent-unit=7        (with --units: that unit never answers; the others are served)
  response=silent
Response faults: close-mid-response, wrong-transaction, truncated (a well-framed answer missing
its last byte), garbage, silent (never answer), stall (accept connections, never read them);
switching away from silent or stall closes the connections they held.
)";

// CLI11 writes into these fields through references, so the object must stay in place while the
// command line is parsed, and Simulator keeps a reference to it for as long as it runs. The values
// here are also the defaults the help shows wherever an option calls capture_default_str.
struct Options {
  std::string host = "127.0.0.1";
  int port = 5020;
  int devices = 1;
  // -1 means no --unit was given. 0 is a unit id like the others and cannot be the marker, and the
  // option's range check keeps -1 from being typed.
  int unit = -1;
  std::string units;                      // as given; unitRange once parsed
  std::pair<int, int> unitRange{-1, -1};  // first and last; -1: no --units
  std::size_t maxConnections = 0;
  // 65536 is one more than 16 bits hold, so sizes and counts need the wider type, while the
  // address of a single item, 0 to 65535, still fits a std::uint16_t.
  std::uint32_t size = 0x10000;
  std::uint32_t counters = 1;
  int changingEvery = 1;
  int delayMs = 0;
  std::uint32_t dropEvery = 0;
  int exception = 0;
  std::string responseFault = "none";
  std::string faultFile;
  std::string framing = "tcp";
  bool concurrent = false;
  std::uint32_t badCrcEvery = 0;
};

// Each connection takes a descriptor: allow as many as the hard limit does.
void RaiseDescriptorLimit() {
  rlimit limit{};
  // Raising the soft limit up to the hard one needs no privilege. A failure to set it only prints
  // a warning, and the sim goes on with the limit it had.
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      std::fprintf(stderr, "modbus-sim: cannot raise the descriptor limit\n");
    }
  }
}

// "FIRST-LAST" or one id, within 0-255.
Result<std::pair<int, int>> ParseUnits(const std::string& text) {
  const auto parseId = [](std::string_view id, int& into) {
    // from_chars stops at the first character that is no digit, so the text is a number as a whole
    // only when ptr reaches its end: "3x" parses as 3 and is refused. A minus sign does parse for
    // an int, which the lower bound catches: "1--2" leaves "-2" as the last id.
    const auto parsed = std::from_chars(id.data(), id.data() + id.size(), into);
    return !id.empty() && parsed.ec == std::errc() && parsed.ptr == id.data() + id.size() &&
           into >= 0 && into <= 255;
  };
  const std::size_t dash = text.find('-');
  const std::string_view all(text);
  int first = 0;
  int last = 0;
  // One id is a range of itself: "5" gives {5, 5}, while "1-3" is split at its first dash into 1
  // and 3. "1-" fails on its empty second half; "3-1" parses and is refused below for its order.
  const bool valid = dash == std::string::npos ? parseId(all, first) && parseId(all, last)
                                               : parseId(all.substr(0, dash), first) &&
                                                     parseId(all.substr(dash + 1), last);
  if (!valid || first > last) {
    return Fail(Error::Format(
        "'{}' is neither FIRST-LAST nor one unit id (ids 0-255, FIRST not above LAST)", text));
  }
  return std::pair{first, last};
}

// Starts from the defaults of modbus::Faults on each call, so a key that has gone from the file
// returns to its default instead of keeping what an earlier read set. The first bad line fails the
// whole file. main and HandleSignals both use this, so the same rules hold at start and on SIGHUP.
Result<modbus::Faults> ReadFaultFile(const std::string& path) {
  std::ifstream file(path);
  if (!file) return Fail(Error::Format("cannot read fault file '{}'", path));
  modbus::Faults faults;
  std::string line;
  for (int number = 1; std::getline(file, line); ++number) {
    // On a line of blanks find_first_not_of gives npos, which erase takes as "to the end", so the
    // line becomes empty and is skipped below.
    line.erase(0, line.find_first_not_of(" \t"));
    // On an empty line find_last_not_of gives npos, and npos + 1 wraps to 0, so nothing is erased.
    // The \r removes the rest of a CRLF line ending.
    line.erase(line.find_last_not_of(" \t\r") + 1);
    if (line.empty() || line[0] == '#') continue;
    // Blanks are cut at the ends of the line only: "delay-ms = 200" leaves the value " 200", which
    // from_chars refuses because it skips no blanks.
    const std::size_t equals = line.find('=');
    const std::string key = line.substr(0, equals);
    // The one key whose value is a name, so it must be taken before the rest of the line is parsed
    // as a number.
    if (key == "response" && equals != std::string::npos) {
      Result<modbus::ResponseFault> response = modbus::ParseResponseFault(line.substr(equals + 1));
      if (!response) return Fail(Error::Format("{}:{}: {}", path, number, response.error()));
      faults.response = *response;
      continue;
    }
    std::uint32_t value = 0;
    // Without an equals sign, equals is npos and npos + 1 wraps to 0, so the pointer still lies
    // within the line; the test of equals below then refuses the line.
    const char* first = line.data() + equals + 1;
    const char* last = line.data() + line.size();
    const auto parsed = std::from_chars(first, last, value);
    // Refuses an empty value, "5x", which stops before the end, "-1", as from_chars takes no sign
    // for an unsigned type, and 4294967296, which overflows 32 bits.
    if (equals == std::string::npos || parsed.ec != std::errc() || parsed.ptr != last) {
      return Fail(Error::Format("{}:{}: want key=number", path, number));
    }
    if (key == "delay-ms") {
      faults.delay = std::chrono::milliseconds(value);
    } else if (key == "drop-every") {
      faults.dropEvery = value;
    } else if (key == "exception" && value <= 255) {
      // The condition has bounded the value, so the cast keeps it whole: 256 goes to the last
      // branch and fails instead of wrapping to 0.
      faults.exception = static_cast<std::uint8_t>(value);
    } else if (key == "bad-crc-every") {
      faults.badCrcEvery = value;
    } else if (key == "silent-unit" && value <= 255) {
      faults.silentUnit = static_cast<std::uint8_t>(value);
    } else {
      return Fail(Error::Format("{}:{}: unknown key or value out of range", path, number));
    }
  }
  return faults;
}

// The first four fields are printed at their defaults too, the last two only when they are not 0.
// modbus_sim_test compares the whole line, so a field added to the first group changes what it
// expects.
std::string DescribeFaults(const modbus::Faults& faults) {
  std::string text =
      fmt::format("delay-ms={} drop-every={} exception={} response={}", faults.delay.count(),
                  faults.dropEvery, faults.exception, modbus::ResponseFaultName(faults.response));
  if (faults.silentUnit != 0) text += fmt::format(" silent-unit={}", faults.silentUnit);
  if (faults.badCrcEvery != 0) text += fmt::format(" bad-crc-every={}", faults.badCrcEvery);
  return text;
}

// Derives the live values from the second alone and keeps nothing between calls, so all maps set
// for the same second agree. Start passes 0 for the start values: counters at 0, coil 0 off,
// discrete input 0 on and the sine at 0.
void SetLiveValues(modbus::RegisterMap& registers, std::uint64_t second, std::uint32_t counters) {
  const bool on = second % 2 == 1;
  // The count may be 65536, so the loop variable must be wider than 16 bits to reach it and end;
  // the highest address, 65535, still fits the cast. The value wraps by its own cast: second 65536
  // writes 0.
  for (std::uint32_t counter = 0; counter < counters; ++counter) {
    registers.Set(modbus::Table::kHoldingRegisters, static_cast<std::uint16_t>(counter),
                  static_cast<std::uint16_t>(second));
  }
  registers.Set(modbus::Table::kCoils, 0, on);
  registers.Set(modbus::Table::kDiscreteInputs, 0, !on);
  const double angle = 2 * std::numbers::pi * static_cast<double>(second) / kSinePeriodSeconds;
  // The registers carry the float's IEEE 754 bits: at second 15 the value 100.0 is 0x42C80000, so
  // input register 0 gets 0x42C8 and input register 1 gets 0.
  const auto bits =
      std::bit_cast<std::uint32_t>(static_cast<float>(kSineAmplitude * std::sin(angle)));
  registers.Set(modbus::Table::kInputRegisters, 0, static_cast<std::uint16_t>(bits >> 16));
  registers.Set(modbus::Table::kInputRegisters, 1, static_cast<std::uint16_t>(bits));
}

// Owns the servers, the timer and the signal set, but only refers to the io_context and the
// Options, which must both outlive it. Start is to be called once, before io.run; the coroutines
// it spawns use this object, so it has to live until the loop has ended.
class Simulator {
 public:
  Simulator(asio::io_context& io, const Options& options)
      : io_(io), options_(options), ticker_(io), signals_(io, SIGINT, SIGTERM, SIGHUP) {}

  // Returns an empty Error once all devices listen, or the error of the first port that fails,
  // upon which main exits without running the loop. The ready line is printed only after the last
  // Listen, so whoever waits for it may connect to each port it names.
  Error Start(const modbus::Faults& faults) {
    const modbus::RegisterMapSizes sizes{.coils = options_.size,
                                         .discreteInputs = options_.size,
                                         .inputRegisters = options_.size,
                                         .holdingRegisters = options_.size};
    std::vector<std::uint16_t> ports;
    for (int device = 0; device < options_.devices; ++device) {
      // Makes a map with the start values, and also keeps it for Tick when the device's index is a
      // multiple of changingEvery: with 2 and three devices, devices 0 and 2 change and device 1
      // stays as it began. The map is shared between the server's config and registers_. With
      // --units this runs once per unit, which gives each unit its own tables.
      const auto newRegisters = [&] {
        auto registers = std::make_shared<modbus::RegisterMap>(sizes);
        SetLiveValues(*registers, 0, Counters());
        if (device % options_.changingEvery == 0) registers_.push_back(registers);
        return registers;
      };
      modbus::ServerConfig config;
      config.maxConnections = options_.maxConnections;
      // The option's check admits tcp and rtu alone, so what is not rtu here is tcp.
      config.framing = options_.framing == "rtu" ? modbus::Framing::kRtu : modbus::Framing::kTcp;
      config.concurrent = options_.concurrent;
      // At most one of --units and --unit is set, since CLI11 refuses them together; without
      // either, one map answers for all unit ids.
      if (const auto [first, last] = options_.unitRange; first >= 0) {
        // The counter is an int because a std::uint8_t would wrap from 255 to 0 and never get past
        // a last id of 255.
        for (int unit = first; unit <= last; ++unit) {
          auto registers = newRegisters();
          // Must come after newRegisters, whose start values put 0 in register 1 when --counters
          // is 2 or more.
          registers->Set(modbus::Table::kHoldingRegisters, 1, static_cast<std::uint16_t>(unit));
          config.units.emplace(static_cast<std::uint8_t>(unit), std::move(registers));
        }
      } else if (options_.unit >= 0) {
        config.units = {{static_cast<std::uint8_t>(options_.unit), newRegisters()}};
      } else {
        config.anyUnit = newRegisters();
      }
      auto server = std::make_unique<modbus::Server>(io_, std::move(config));
      // Set before Listen, so the first connection already meets the faults.
      server->SetFaults(faults);
      // main has checked that the last port is within 65535, so the cast below loses nothing. With
      // 0 each device asks the system for a free port, and bound tells which one it got.
      const int port = options_.port == 0 ? 0 : options_.port + device;
      Result<std::uint16_t> bound = server->Listen(options_.host, static_cast<std::uint16_t>(port));
      if (!bound) return Error::Format("port {}: {}", port, bound.error());
      ports.push_back(*bound);
      servers_.push_back(std::move(server));
    }
    asio::co_spawn(io_, Tick(), asio::detached);
    asio::co_spawn(io_, HandleSignals(), asio::detached);
    // Ten devices from 5020 print as 5020-5029; free ports need not be consecutive, so they are
    // listed in device order. A single port prints alone in both cases.
    const std::string listed = options_.port != 0 && ports.size() > 1
                                   ? fmt::format("{}-{}", ports.front(), ports.back())
                                   : fmt::format("{}", fmt::join(ports, ","));
    std::printf("listening on %s:%s\n", options_.host.c_str(), listed.c_str());
    // Standard output is fully buffered when it is a pipe, so without the flush a parent process
    // waiting for this line would not see it.
    std::fflush(stdout);
    return Error();
  }

 private:
  // Each deadline is counted from the one fixed start, so a late wake-up delays its own update
  // only and the delays do not add up.
  asio::awaitable<void> Tick() {
    const auto start = std::chrono::steady_clock::now();
    for (std::uint64_t second = 1;; ++second) {
      ticker_.expires_at(start + std::chrono::seconds(second));
      // With kAsTuple the error comes back as a value, so a cancelled wait ends the coroutine
      // through ec instead of an exception.
      auto [ec] = co_await ticker_.async_wait(kAsTuple);
      if (ec) co_return;
      for (const auto& registers : registers_) SetLiveValues(*registers, second, Counters());
    }
  }

  // SIGHUP keeps the loop going; SIGINT and SIGTERM, the other two signals in the set, leave it
  // for the shutdown below. A SIGHUP without a fault file does nothing, where by default it would
  // end the process.
  asio::awaitable<void> HandleSignals() {
    for (;;) {
      auto [ec, signal] = co_await signals_.async_wait(kAsTuple);
      if (ec) co_return;
      if (signal != SIGHUP) break;
      if (options_.faultFile.empty()) continue;
      Result<modbus::Faults> faults = ReadFaultFile(options_.faultFile);
      // A bad file leaves the running faults in force and the sim up, so the file can be corrected
      // and the signal sent again.
      if (!faults) {
        std::fprintf(stderr, "modbus-sim: %s; faults unchanged\n", faults.error().Text().c_str());
        continue;
      }
      // All servers are switched before the "faults: ..." line goes out, because the tests take
      // that line as the sign that their next request meets the new faults.
      for (const auto& server : servers_) server->SetFaults(*faults);
      std::printf("faults: %s\n", DescribeFaults(*faults).c_str());
      std::fflush(stdout);
    }
    // Stopped servers count no more, so the sums are final.
    std::uint64_t accepted = 0;
    std::uint64_t refused = 0;
    std::uint64_t overlaps = 0;
    std::uint64_t mostUnanswered = 0;
    for (const auto& server : servers_) {
      server->Stop();
      accepted += server->AcceptedCount();
      refused += server->RefusedCount();
      overlaps += server->OverlapCount();
      // The other figures add up over devices, but this one is a peak on a single connection, so
      // the largest is kept: devices with 3 and 1 give 3, not 4.
      mostUnanswered = std::max(mostUnanswered, server->MostUnanswered());
    }
    std::printf("%s\n",
                fmt::format("connections: {} accepted, {} refused", accepted, refused).c_str());
    // Requests that came before the answer to the one before them on their connection.
    std::printf("%s\n",
                fmt::format("requests sent before the previous answer: {}", overlaps).c_str());
    std::printf("%s\n",
                fmt::format("most requests unanswered at once: {}", mostUnanswered).c_str());
    std::fflush(stdout);
    // Tick would otherwise renew its wait every second and io.run would never return.
    ticker_.cancel();
  }

  asio::io_context& io_;
  const Options& options_;
  asio::steady_timer ticker_;
  // Registered when the object is built, so a signal that comes while Start is still binding ports
  // is held for the first async_wait rather than ending the process.
  asio::signal_set signals_;
  // Capped at the table size: --counters 10 with --size 4 sets holding registers 0 to 3 and
  // nothing past the table's end.
  std::uint32_t Counters() const { return std::min(options_.counters, options_.size); }

  // The tables whose live values change.
  std::vector<std::shared_ptr<modbus::RegisterMap>> registers_;
  std::vector<std::unique_ptr<modbus::Server>> servers_;
};

}  // namespace

namespace {

// Where the devices listen, how many, and what they serve.
void AddDeviceOptions(CLI::App& app, Options& options) {
  app.add_option("--host", options.host, "IP address to listen on")
      ->option_text("address")
      ->capture_default_str();
  app.add_option("--port", options.port, "First port; 0 picks free ports and prints them")
      ->option_text("port")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  app.add_option("--devices", options.devices,
                 "Devices, 1-65535, one per port on consecutive ports")
      ->option_text("count")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();
  // Kept so that --units can name it in excludes below.
  CLI::Option* unit =
      app.add_option("--unit", options.unit, "Unit id served, 0-255 (default: answer any unit)")
          ->option_text("id")
          ->check(CLI::Range(0, 255));
  app.add_option("--units", options.units,
                 "Unit ids served, each with its own tables, as FIRST-LAST or one id, 0-255; "
                 "holding register 1 of unit u holds u at start; other units get exception 11 "
                 "(default: none)")
      ->option_text("FIRST-LAST")
      ->excludes(unit)
      ->check([](const std::string& text) {
        // A CLI11 check accepts with an empty string and refuses with a message. Because a bad
        // range is stopped here, main may call value() on the same parse without testing it.
        const auto units = ParseUnits(text);
        return units ? std::string() : units.error().Text();
      });
  app.add_option("--max-connections", options.maxConnections,
                 "Connections each device serves at once, 0 no limit; one past the limit is "
                 "accepted and closed at once")
      ->option_text("N")
      ->check([](const std::string& text) {
        // CLI11 would wrap a negative count around to a huge limit.
        return text.starts_with('-') ? fmt::format("want 0 or more, got '{}'", text) : "";
      })
      ->capture_default_str();
  app.add_option("--size", options.size, "Items in each table of each device, 1-65536")
      ->option_text("count")
      ->check(CLI::Range(1, 0x10000))
      ->capture_default_str();
  app.add_option("--counters", options.counters,
                 "Holding registers from 0 that count up every second, 0-65536")
      ->option_text("count")
      ->check(CLI::Range(0, 0x10000))
      ->capture_default_str();
  app.add_option("--changing-every", options.changingEvery,
                 "Live values change on the first device of every N only, 1-65535")
      ->option_text("N")
      ->check(CLI::Range(1, 65535))
      ->capture_default_str();
  app.add_option("--framing", options.framing,
                 "tcp (MBAP headers) or rtu (RTU frames with CRC-16 over TCP, as behind a "
                 "transparent serial converter)")
      ->option_text("name")
      ->check(CLI::IsMember({"tcp", "rtu"}))
      ->capture_default_str();
  app.add_flag("--concurrent", options.concurrent,
               "Read every request as it comes and answer each after its own delay, so that "
               "several are unanswered at once (default: one at a time)");
}

// What goes wrong with every answer, from the command line or a fault file.
void AddFaultOptions(CLI::App& app, Options& options) {
  app.add_option("--delay-ms", options.delayMs, "Answer every request this many ms late")
      ->option_text("ms")
      ->check(CLI::NonNegativeNumber)
      ->capture_default_str();
  app.add_option("--drop-every", options.dropEvery,
                 "Close the connection instead of answering every Nth request; 0 never")
      ->option_text("N")
      ->capture_default_str();
  app.add_option("--bad-crc-every", options.badCrcEvery,
                 "With --framing rtu, spoil the CRC of every Nth answer; 0 never")
      ->option_text("N")
      ->capture_default_str();
  // 0 is outside the range because it stands for no exception in Options; up to 255 the number
  // fits the std::uint8_t that main casts it to.
  app.add_option("--exception", options.exception,
                 "Answer every request with this exception code, 1-255 (default: none)")
      ->option_text("code")
      ->check(CLI::Range(1, 255));
  app.add_option("--response-fault", options.responseFault,
                 "Spoil every answer: close-mid-response, wrong-transaction, truncated, garbage, "
                 "silent or stall")
      ->option_text("name")
      ->capture_default_str()
      ->check([](const std::string& name) {
        // main parses the name again and calls value() on the result, relying on this check; the
        // default name has to parse as well.
        const auto fault = modbus::ParseResponseFault(name);
        return fault ? std::string() : fault.error().Text();
      });
  app.add_option("--fault-file", options.faultFile,
                 "Read the faults from this file at start and on SIGHUP, overriding the options "
                 "(default: none)")
      ->option_text("file");
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  CLI::App app(kSummary, "modbus-sim");
  toolcommon::UseToolConventions(app);
  AddDeviceOptions(app, options);
  AddFaultOptions(app, options);
  app.footer(kDescription);
  // A status means the run ends here, 0 after --help and 2 for an option that is refused; without
  // one main goes on.
  if (const auto status = toolcommon::Parse(app, argc, argv, std::cout, std::cerr)) {
    return *status;
  }
  // Two options are involved, so the range check of neither can see this. The last port is port +
  // devices - 1: from 65535 one device fits and two do not. The sum cannot overflow, as both are
  // at most 65535.
  if (options.port != 0 && options.port + options.devices - 1 > 65535) {
    std::fprintf(stderr, "modbus-sim: %d devices from port %d pass port 65535\n", options.devices,
                 options.port);
    return 2;
  }

  if (!options.units.empty()) {
    options.unitRange = ParseUnits(options.units).value();
    if (options.size < 2) {
      std::fprintf(stderr,
                   "modbus-sim: --units needs --size 2 or more: holding register 1 holds the unit "
                   "id\n");
      return 2;
    }
  }

  modbus::Faults faults{.delay = std::chrono::milliseconds(options.delayMs),
                        .dropEvery = options.dropEvery,
                        .exception = static_cast<std::uint8_t>(options.exception),
                        .badCrcEvery = options.badCrcEvery,
                        .response = modbus::ParseResponseFault(options.responseFault).value()};
  if (!options.faultFile.empty()) {
    Result<modbus::Faults> fromFile = ReadFaultFile(options.faultFile);
    if (!fromFile) {
      std::fprintf(stderr, "modbus-sim: %s\n", fromFile.error().Text().c_str());
      // Status 1 stands for a file or port that fails, 2 for a command line that cannot work;
      // modbus_sim_test checks both.
      return 1;
    }
    // Replaces the faults from the options as a whole: with --delay-ms 200 and a file holding just
    // drop-every=3, there is no delay.
    faults = *fromFile;
  }

  // Comes before the servers open their sockets, since the listeners of many devices could alone
  // pass a soft limit such as 1024.
  RaiseDescriptorLimit();
  // The hint tells asio to expect one thread. Simulator relies on that too: a second thread
  // calling io.run would let Tick and HandleSignals overlap.
  asio::io_context io(1);
  Simulator simulator(io, options);
  if (Error err = simulator.Start(faults)) {
    std::fprintf(stderr, "modbus-sim: %s\n", err.Text().c_str());
    return 1;
  }
  io.run();
  return 0;
}
