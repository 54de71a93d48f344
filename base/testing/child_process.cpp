// Child processes for end-to-end tests, on fork and exec with pipes for the output. A child is
// killed when the thread that started it ends, so that a test killed by its timeout or a crash
// never leaves an agent dialling.
#include "base/testing/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

namespace base::testing {
namespace {

// Builds the argument and environment arrays before the fork, so that the child has only system
// calls to make until exec. The parent keeps the read ends of two pipes; one reader thread drains
// both into out_ and err_ under mu_ and notifies changed_, on which the WaitFor methods test the
// text as it grows. Wait reaps the child and then joins the reader, so the output is complete once
// it has an exit status. pid_, exited_ and the status have no lock and belong to the owning
// thread.
std::array<int, 2> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
  return {fds[0], fds[1]};
}

// In the forked child: only async-signal-safe calls until exec.
[[noreturn]] void ExecChild(pid_t parent, int outFd, int errFd, const char* directory,
                            const char* inputFile, const char* program, char* const* argv,
                            char* const* envp) {
  // The parent may end between the fork and prctl, and then no death signal would come; the
  // parent's pid, taken before the fork, reveals that.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
  const int input = ::open(inputFile, O_RDONLY | O_CLOEXEC);
  // Copies made by dup2 lose close-on-exec: descriptors 0, 1 and 2 survive exec while the pipe
  // ends close.
  if (input < 0 || ::dup2(input, STDIN_FILENO) < 0 || ::dup2(outFd, STDOUT_FILENO) < 0 ||
      ::dup2(errFd, STDERR_FILENO) < 0) {
    ::_exit(127);
  }
  // A relative input path is already open by now, so it is resolved against the test's directory
  // and not this one.
  if (directory != nullptr && ::chdir(directory) != 0) ::_exit(127);
  // The child starts with no signal blocked, whatever the test's threads block.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(program, argv, envp);
  ::_exit(127);
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const ProcessOptions& options) {
  const auto out = MakePipe();
  const auto err = MakePipe();
  std::vector<std::string> argStrings{program};
  argStrings.insert(argStrings.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // argv points into argStrings, which must not grow or change from here on; envp depends on
  // envStrings in the same way.
  for (auto& arg : argStrings) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (const auto& [name, value] : options.env) envStrings.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& entry : envStrings) envp.push_back(entry.data());
  envp.push_back(nullptr);

  // Checked before the fork so that the caller gets an exception with the reason; a failed exec
  // shows only as exit status 127.
  if (::access(program.c_str(), X_OK) != 0) {
    const int missing = errno;
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    throw std::system_error(missing, std::generic_category(), program);
  }
  const char* directory =
      options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();
  const char* input = options.input.empty() ? "/dev/null" : options.input.c_str();
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ == 0) {
    ExecChild(parent, out[1], err[1], directory, input, program.c_str(), argv.data(), envp.data());
  }
  // Saved before the closes can change errno. The parent has to give up its write ends, because a
  // pipe reports end of file only when no write end is left open.
  const int forkError = errno;
  ::close(out[1]);
  ::close(err[1]);
  if (pid_ < 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw std::system_error(forkError, std::generic_category(), program);
  }
  reader_ = std::thread([this, outFd = out[0], errFd = err[0]] { ReadOutput(outFd, errFd); });
}

ChildProcess::~ChildProcess() {
  if (!exited_) {
    ::kill(pid_, SIGKILL);
    (void)Wait(5s);
  }
  if (reader_.joinable()) reader_.join();
}

void ChildProcess::ReadOutput(int outFd, int errFd) {
  std::array<pollfd, 2> fds = {{{outFd, POLLIN, 0}, {errFd, POLLIN, 0}}};
  int open = 2;
  while (open > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // poll skips negative descriptors, so a closed stream keeps its slot and index 0 goes on
      // meaning standard output.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[4096];
      // A hang-up leads here too: read hands out what is left in the pipe, at most 4096 bytes a
      // round, before it returns 0.
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        std::lock_guard lock(mu_);
        (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  outputClosed_ = true;
  changed_.notify_all();
}

bool ChildProcess::WaitForMatching(const std::string& stream,
                                   const std::function<bool(const std::string&)>& done,
                                   std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // The end of the output also ends the wait, so a child that exits after 1 s without a match
  // gives false then, not after 30 s. `done` runs with mu_ held and must not call Out, Err or
  // OutputClosed, which lock it again.
  return changed_.wait_for(lock, timeout, [&] { return done(stream) || outputClosed_; }) &&
         done(stream);
}

bool ChildProcess::WaitForOutputMatching(const std::function<bool(const std::string&)>& done,
                                         std::chrono::milliseconds timeout) {
  return WaitForMatching(out_, done, timeout);
}

bool ChildProcess::WaitForErrorMatching(const std::function<bool(const std::string&)>& done,
                                        std::chrono::milliseconds timeout) {
  return WaitForMatching(err_, done, timeout);
}

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitForOutputMatching(
      [&](const std::string& out) { return out.find(text) != std::string::npos; }, timeout);
}

void ChildProcess::Signal(int signal) {
  // Once the child is reaped the system may give its pid to another process.
  if (!exited_) ::kill(pid_, signal);
}

int ChildProcess::Wait(std::chrono::milliseconds timeout) {
  if (exited_) return exitStatus_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (done < 0 && errno != EINTR) return -1;
    // Tested after waitpid, so a child that has already ended keeps its own status even with a
    // timeout of 0.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      exited_ = true;
      timedOut_ = true;
      if (reader_.joinable()) reader_.join();
      return exitStatus_ = -1;
    }
    std::this_thread::sleep_for(5ms);
  }
  exited_ = true;
  // The reader finishes at end of file on both pipes, so this also waits for any process that
  // inherited them from the child.
  if (reader_.joinable()) reader_.join();
  exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return exitStatus_;
}

bool ChildProcess::OutputClosed() const {
  std::lock_guard lock(mu_);
  return outputClosed_;
}

std::string ChildProcess::Out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string ChildProcess::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

ProcessResult RunProcess(const std::string& program, const ProcessOptions& options,
                         std::chrono::milliseconds timeout) {
  ChildProcess child(program, options);
  const int status = child.Wait(timeout);
  return {status, child.TimedOut(), child.Out(), child.Err()};
}

}  // namespace base::testing
