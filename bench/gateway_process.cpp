// Spawning the lean gateway and reading its records.
#include "bench/gateway_process.h"

#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

#include "gateway/gateway.pb.h"

// POSIX leaves this declaration to the program; Spawn passes it on so that the child gets the
// driver's environment.
extern char** environ;

namespace bench {

using base::Error;
using base::Fail;
using base::Result;
using namespace std::chrono_literals;

namespace {

constexpr auto kListenTimeout = 30s;

// Starts args[0] with `input` and `output` as its standard input and output. The duplicates made
// by dup2 lose the close-on-exec flag, so they stay open in the child while the pipe descriptors
// themselves close there.
Error Spawn(const std::vector<std::string>& args, int input, int output, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  std::vector<char*> argv;
  // The pointers lead into `args`, which must stay unchanged until posix_spawn returns.
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const int failed = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number, so errno is not consulted.
  if (failed != 0) return Error::Format("cannot start {}: {}", args[0], std::strerror(failed));
  return Error();
}

}  // namespace

Result<std::unique_ptr<GatewayProcess>> GatewayProcess::Start(const GatewayProcessOptions& options,
                                                              Ledger& ledger) {
  int toGateway[2];
  int fromGateway[2];
  // Without O_CLOEXEC the child would inherit the write end of its own input and never see it end
  // when the destructor closes input_.
  if (::pipe2(toGateway, O_CLOEXEC) != 0) return Fail(Error::New("cannot make a pipe"));
  if (::pipe2(fromGateway, O_CLOEXEC) != 0) {
    ::close(toGateway[0]);
    ::close(toGateway[1]);
    return Fail(Error::New("cannot make a pipe"));
  }
  pid_t pid = -1;
  const Error spawned = Spawn(
      {BENCH_GATEWAY_BINARY, "127.0.0.1:0", std::to_string(options.updateAnswerDelay.count())},
      toGateway[0], fromGateway[1], pid);
  ::close(toGateway[0]);
  ::close(fromGateway[1]);
  // An Error is true when it holds a failure. The child's two ends are closed here on either
  // outcome: a copy of its output's write end left in this process would keep ReadOutput from ever
  // reaching the end of the file.
  if (spawned) {
    ::close(toGateway[1]);
    ::close(fromGateway[0]);
    return Fail(spawned);
  }
  // From here the object owns the process and both descriptors, so a failed start below is cleaned
  // up by its destructor.
  std::unique_ptr<GatewayProcess> gateway(
      new GatewayProcess(pid, toGateway[1], fromGateway[0], ledger));
  // Declared after `gateway`, so an early return releases the mutex first; the destructor then
  // joins a reader that needs mu_ to finish.
  std::unique_lock lock(gateway->mu_);
  // The wait also ends when the child exits early; a port still at 0 tells that case from success.
  if (!gateway->changed_.wait_for(lock, kListenTimeout,
                                  [&] { return gateway->port_ != 0 || gateway->ended_; }) ||
      gateway->port_ == 0) {
    return Fail(Error::Format("the gateway process did not listen: {}", gateway->failure_));
  }
  lock.unlock();
  return gateway;
}

GatewayProcess::GatewayProcess(pid_t pid, int input, int output, Ledger& ledger)
    : pid_(pid), input_(input), output_(output), ledger_(ledger), reader_([this] {
        ReadOutput();
      }) {}

GatewayProcess::~GatewayProcess() {
  ::close(input_);
  // Returns once the gateway's output has ended. output_ is closed only afterwards, so the reader
  // never reads from a closed or reused descriptor.
  reader_.join();
  ::close(output_);
  int status = 0;
  // Collects the exit status so that no zombie remains; a signal may interrupt the wait, which
  // then starts again.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
}

std::string GatewayProcess::Address() const {
  std::lock_guard lock(mu_);
  return "127.0.0.1:" + std::to_string(port_);
}

// The reader thread: cuts the output into lines, applies each, and hands the ledger one batch of
// reports per read.
void GatewayProcess::ReadOutput() {
  std::string pending;
  std::vector<char> chunk(1 << 16);
  for (;;) {
    const ssize_t got = ::read(output_, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // A read may end inside a line: "c 7 10" stays in `pending` until the next read brings "00 5
    // 0" and the newline.
    pending.append(chunk.data(), static_cast<std::size_t>(got));
    Ledger::Reports reports;
    std::size_t start = 0;
    for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      auto record = ParseRecord(std::string_view(pending).substr(start, end - start));
      if (record) {
        Apply(std::move(*record), reports);
      } else {
        // A malformed line does not stop the reading; its text is kept for the message of a failed
        // Start.
        std::lock_guard lock(mu_);
        failure_ = record.error().Text();
      }
    }
    pending.erase(0, start);
    ledger_.Record(reports);
  }
  std::lock_guard lock(mu_);
  // Wakes the waiters for good: each of their conditions includes ended_, so none sits out its
  // timeout.
  ended_ = true;
  changed_.notify_all();
}

// Cycles, item values and states only go into the batch and need no lock. The other records change
// what callers wait for, under mu_, and wake them.
void GatewayProcess::Apply(Record record, Ledger::Reports& reports) {
  if (const auto* cycle = std::get_if<CycleRecord>(&record)) {
    reports.cycles.push_back({.thing = cycle->thing,
                              .timestampMs = cycle->timestampMs,
                              .actualRateMs = cycle->actualRateMs,
                              .failed = cycle->failed});
    return;
  }
  if (const auto* items = std::get_if<ItemValuesRecord>(&record)) {
    reports.itemValues += items->count;
    return;
  }
  if (auto* state = std::get_if<StateRecord>(&record)) {
    reports.states.push_back({.thing = state->thing,
                              .status = std::move(state->status),
                              .arrival = std::chrono::system_clock::time_point(
                                  std::chrono::milliseconds(state->arrivalMs))});
    return;
  }
  // What came before a marker is in the ledger before the marker is seen.
  if (std::holds_alternative<SyncedRecord>(record)) {
    ledger_.Record(reports);
    // Emptied so that ReadOutput does not record the same reports again at the end of its batch.
    reports = {};
  }
  std::lock_guard lock(mu_);
  if (const auto* listening = std::get_if<ListeningRecord>(&record)) {
    port_ = listening->port;
  } else if (const auto* opened = std::get_if<StreamOpenedRecord>(&record)) {
    stream_ = opened->stream;
    // Commands are numbered from 1 on each stream, so acks are kept by stream and command
    // together.
    commandsSent_ = 0;
  } else if (const auto* closed = std::get_if<StreamClosedRecord>(&record)) {
    closed_.insert(closed->stream);
    // Only the current stream is cleared: if 4 has opened before the close of 3 is read, 4 stays
    // current.
    if (stream_ == closed->stream) stream_ = 0;
  } else if (auto* ack = std::get_if<AckRecord>(&record)) {
    acks_[{ack->stream, ack->command}] = std::move(*ack);
  } else if (const auto* synced = std::get_if<SyncedRecord>(&record)) {
    synced_ = std::max(synced_, synced->marker);
  }
  changed_.notify_all();
}

// Hex doubles a command's size, so with Linux's PIPE_BUF of 4096 a command can have about 2000
// bytes.
Error GatewayProcess::Write(const Request& request) {
  std::string line;
  AppendRequest(line, request);
  // Lines up to PIPE_BUF go into the pipe whole even when two threads write at once.
  if (line.size() > PIPE_BUF)
    return Error::Format("a request of {} bytes is too long", line.size());
  for (;;) {
    const ssize_t written = ::write(input_, line.data(), line.size());
    if (written == static_cast<ssize_t>(line.size())) return Error();
    if (written < 0 && errno == EINTR) continue;
    return Error::Format("cannot write to the gateway process: {}", std::strerror(errno));
  }
}

// With `afterStream` 0 any open stream will do; with the number of an earlier stream the call
// waits for a reconnect.
Result<std::uint64_t> GatewayProcess::WaitForStream(std::chrono::milliseconds timeout,
                                                    std::uint64_t afterStream) {
  std::unique_lock lock(mu_);
  if (!changed_.wait_for(lock, timeout, [&] { return stream_ > afterStream || ended_; })) {
    return Fail(gatewaysim::ErrWaitTimedOut);
  }
  if (stream_ <= afterStream) return Fail(Error::New("the gateway process ended"));
  return stream_;
}

Result<gatewaysim::SentCommand> GatewayProcess::Send(const gateway::AgentCommand& command) {
  gatewaysim::SentCommand sent;
  {
    std::lock_guard lock(mu_);
    if (stream_ == 0) return Fail(gatewaysim::ErrNoStream);
    // The request carries no command number: the one counted here must equal the number in the
    // gateway's ack, since WaitForAck looks it up.
    sent = {.stream = stream_, .command = ++commandsSent_};
  }
  // Written without mu_, so that a full pipe cannot hold up the reader, which needs the mutex.
  if (Error err =
          Write(SendRequest{.stream = sent.stream, .command = command.SerializeAsString()})) {
    return Fail(err);
  }
  return sent;
}

Result<gatewaysim::AckReceived> GatewayProcess::WaitForAck(const gatewaysim::SentCommand& sent,
                                                           std::chrono::milliseconds timeout) {
  const std::pair key{sent.stream, sent.command};
  std::unique_lock lock(mu_);
  const bool answered = changed_.wait_for(lock, timeout, [&] {
    return acks_.contains(key) || closed_.contains(sent.stream) || ended_;
  });
  const auto ack = acks_.find(key);
  // The ack is looked up before the reason for waking counts, so one that arrived before its
  // stream closed is still returned.
  if (ack == acks_.end()) {
    if (!answered) return Fail(gatewaysim::ErrWaitTimedOut);
    return Fail(Error::Format("stream #{} closed before ack #{}", sent.stream, sent.command));
  }
  gatewaysim::AckReceived received{.stream = sent.stream,
                                   .command = sent.command,
                                   .status = std::move(ack->second.status),
                                   .message = std::move(ack->second.message)};
  // An ack can be claimed once; a second wait for the same command does not find it.
  acks_.erase(ack);
  return received;
}

// Sends a marker and waits for its answer in the gateway's output. The reader records everything
// ahead of that answer before it raises synced_.
Error GatewayProcess::CatchUp(std::chrono::milliseconds timeout) {
  std::uint64_t marker = 0;
  {
    std::lock_guard lock(mu_);
    marker = ++syncs_;
  }
  if (Error err = Write(SyncRequest{.marker = marker})) return err;
  std::unique_lock lock(mu_);
  // A later answer serves earlier callers too: synced_ at 5 releases those waiting for 4 and 5.
  if (!changed_.wait_for(lock, timeout, [&] { return synced_ >= marker || ended_; }) ||
      synced_ < marker) {
    return Error::New("the ledger fell behind the gateway process");
  }
  return Error();
}

}  // namespace bench
