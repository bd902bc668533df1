// The process runner: posix_spawn into a fresh process group, one poll loop over the pipes, a
// wake-up descriptor for the context's end and a pidfd for the child's exit.
#include "base/process.hpp"
#include "base/fd.hpp"
#include "base/strings.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

extern char** environ;

namespace ztv {

namespace {

// After the child has exited, a grandchild may still hold its pipes open (a helper that left a
// daemon behind). What is already in the pipes is read at once; we wait this long for the rest.
constexpr auto kAfterExitGrace = std::chrono::milliseconds(200);
// Without pidfd support the child's exit is noticed by polling at this period.
constexpr int kExitPollMillis = 20;
// When the context ends the group first gets SIGTERM: sudo relays it to the root helper it runs
// (which the agent may not signal itself), and the helper ends its own children. Whatever still
// runs after this grace gets SIGKILL.
constexpr auto kTerminateGrace = std::chrono::seconds(2);

std::string errnoText(int e) {
  std::string s = strerror(e);
  if (!s.empty()) s[0] = toLower(s[0]);
  return s;
}

bool makePipe(Fd& readEnd, Fd& writeEnd) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return false;
  readEnd = Fd(p[0]);
  writeEnd = Fd(p[1]);
  return true;
}

// Keeps a stream up to the cap: the first bytes, or with keepLast the newest ones.
struct Capture {
  std::string data;
  bool keepLast = false;
  bool truncated = false;

  void add(const char* p, std::size_t n) {
    if (!keepLast) {
      std::size_t room = kProcessOutputCap - data.size();
      if (n > room) {
        truncated = true;
        n = room;
      }
      data.append(p, n);
      return;
    }
    data.append(p, n);
    // Trimming only past twice the cap keeps the copying amortised.
    if (data.size() > 2 * kProcessOutputCap) trim();
  }
  void trim() {
    if (data.size() <= kProcessOutputCap) return;
    data.erase(0, data.size() - kProcessOutputCap);
    truncated = true;
  }
};

// A write to a pipe whose reader is gone raises SIGPIPE; the agent must survive it whatever its
// signal setup, so the signal is blocked around the write and a pending one is consumed.
ssize_t writeWithoutSigpipe(int fd, const char* p, std::size_t n) {
  sigset_t pipeSet, old, pending;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t w = ::write(fd, p, n);
  int e = errno;
  if (w < 0 && e == EPIPE && !wasPending) {
    timespec zero{};
    while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return w;
}

std::vector<std::string> childEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, "ZTV_", 4) != 0) env.emplace_back(*e);
  }
  return env;
}

std::vector<char*> pointers(std::vector<std::string>& words) {
  std::vector<char*> out;
  out.reserve(words.size() + 1);
  for (auto& w : words) out.push_back(w.data());
  out.push_back(nullptr);
  return out;
}

// Spawns the child; on failure returns the errno.
int spawn(pid_t& pid, const std::string& path, std::vector<std::string> argv, int stdinFd, int stdoutFd,
          int stderrFd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdinFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  posix_spawn_file_actions_adddup2(&actions, stderrFd, 2);
  // Our own descriptors are close-on-exec; this also catches any that another library left open.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The agent blocks SIGINT/SIGTERM in its threads and may ignore SIGPIPE; a child inheriting that
  // would ignore systemd's stop signal or misbehave on a closed pipe.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Its own process group, so that ending the context kills whatever it started as well.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  auto env = childEnvironment();
  auto argp = pointers(argv);
  auto envp = pointers(env);
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argp.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc;
}

int openPidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
#else
  (void)pid;
  return -1;
#endif
}

// One running child and the loop that serves its pipes until it is reaped.
class Child {
 public:
  Child(pid_t pid, Fd input, std::string inputText, Fd out, Fd err, Fd wake, Capture& outCapture,
        Capture& errCapture)
      : pid_(pid),
        pidfd_(openPidfd(pid)),
        input_(std::move(input)),
        inputText_(std::move(inputText)),
        out_(std::move(out)),
        err_(std::move(err)),
        wake_(std::move(wake)),
        outCapture_(outCapture),
        errCapture_(errCapture) {
    if (input_.open()) fcntl(input_.get(), F_SETFL, fcntl(input_.get(), F_GETFL) | O_NONBLOCK);
  }

  // Serves the child until it is reaped and its pipes are closed (or the grace has passed).
  // Returns the wait status.
  int serve(const Context& ctx) {
    for (;;) {
      if (!reaped_ && !terminated_ && ctx.done()) terminateGroup();
      if (!reaped_ && terminated_ && !killed_ && std::chrono::steady_clock::now() >= killAt_) killGroup();
      if (!reaped_) reapIfExited();
      bool pipesOpen = out_.open() || err_.open();
      if (reaped_ && !pipesOpen) break;
      if (reaped_ && std::chrono::steady_clock::now() >= graceEnd_) break;
      pollOnce();
    }
    return status_;
  }

  bool ended() const { return terminated_; }

 private:
  void terminateGroup() {
    ::kill(-pid_, SIGTERM);
    terminated_ = true;
    killAt_ = std::chrono::steady_clock::now() + kTerminateGrace;
  }

  void killGroup() {
    ::kill(-pid_, SIGKILL);
    killed_ = true;
  }

  void reapIfExited() {
    // A child that went after SIGTERM may leave members of its group behind. While it is a zombie
    // its pid cannot name another group, so they are killed before it is reaped.
    siginfo_t info{};
    if (terminated_ && !killed_ && ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == pid_) {
      killGroup();
    }
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == pid_) {
      reaped_ = true;
      status_ = status;
      pidfd_.reset();
      input_.reset();
      graceEnd_ = std::chrono::steady_clock::now() + kAfterExitGrace;
    } else if (r < 0) {
      // Someone else reaped it (a SIGCHLD handler set to SIG_IGN); nothing is left to wait for.
      reaped_ = true;
      status_ = 0;
      graceEnd_ = std::chrono::steady_clock::now() + kAfterExitGrace;
    }
  }

  void pollOnce() {
    pollfd fds[5];
    int n = 0;
    int outIndex = -1, errIndex = -1, inIndex = -1, wakeIndex = -1;
    if (out_.open()) fds[outIndex = n++] = {out_.get(), POLLIN, 0};
    if (err_.open()) fds[errIndex = n++] = {err_.get(), POLLIN, 0};
    if (input_.open()) fds[inIndex = n++] = {input_.get(), POLLOUT, 0};
    if (!reaped_ && !terminated_) fds[wakeIndex = n++] = {wake_.get(), POLLIN, 0};
    if (!reaped_ && pidfd_.open()) fds[n++] = {pidfd_.get(), POLLIN, 0};

    int timeout = -1;
    if (reaped_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(graceEnd_ - std::chrono::steady_clock::now());
      timeout = static_cast<int>(std::max<long long>(left.count(), 0) + 1);
    } else if (!pidfd_.open()) {
      timeout = kExitPollMillis;
    }
    if (!reaped_ && terminated_ && !killed_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(killAt_ - std::chrono::steady_clock::now());
      int untilKill = static_cast<int>(std::max<long long>(left.count(), 0) + 1);
      timeout = timeout < 0 ? untilKill : std::min(timeout, untilKill);
    }
    int r = ::poll(fds, static_cast<nfds_t>(n), timeout);
    if (r <= 0) return;  // time-out or EINTR: the loop re-checks the child
    if (outIndex >= 0 && fds[outIndex].revents) drain(out_, outCapture_);
    if (errIndex >= 0 && fds[errIndex].revents) drain(err_, errCapture_);
    if (inIndex >= 0 && fds[inIndex].revents) feed(fds[inIndex].revents);
    // A wake-up needs no reading: the loop sees ctx.done() and ends the group once.
  }

  static void drain(Fd& fd, Capture& capture) {
    char buffer[65536];
    ssize_t got = ::read(fd.get(), buffer, sizeof buffer);
    if (got > 0) {
      capture.add(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
      fd.reset();
    }
  }

  void feed(short revents) {
    if (revents & (POLLERR | POLLHUP | POLLNVAL)) {
      input_.reset();
      return;
    }
    std::size_t left = inputText_.size() - written_;
    if (left > 0) {
      ssize_t w = writeWithoutSigpipe(input_.get(), inputText_.data() + written_, left);
      if (w > 0) written_ += static_cast<std::size_t>(w);
      else if (w < 0 && errno != EAGAIN && errno != EINTR) input_.reset();
    }
    // End of input: the child sees end of file once everything is written.
    if (written_ == inputText_.size()) input_.reset();
  }

  pid_t pid_;
  Fd pidfd_;
  Fd input_;
  std::string inputText_;
  std::size_t written_ = 0;
  Fd out_, err_, wake_;
  Capture& outCapture_;
  Capture& errCapture_;
  bool reaped_ = false;
  bool terminated_ = false;
  bool killed_ = false;
  int status_ = 0;
  SteadyTime graceEnd_{};
  SteadyTime killAt_{};
};

}  // namespace

std::string describeExit(int waitStatus) {
  if (WIFEXITED(waitStatus)) return "exit status " + std::to_string(WEXITSTATUS(waitStatus));
  if (WIFSIGNALED(waitStatus)) {
    int sig = WTERMSIG(waitStatus);
    const char* d = sigdescr_np(sig);
    std::string name = d ? d : "signal " + std::to_string(sig);
    std::string text = "signal: " + toLower(name);
    if (WCOREDUMP(waitStatus)) text += " (core dumped)";
    return text;
  }
  return "exit status unknown";
}

Result<std::string> lookPath(std::string_view name) {
  std::string quoted = "exec: \"" + std::string(name) + "\": ";
  if (name.empty()) return fail(quoted + "executable file not found in $PATH");
  auto executable = [](const std::string& path) -> int {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return EISDIR;
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) return EACCES;
    return 0;
  };
  std::string n(name);
  if (n.find('/') != std::string::npos) {
    int e = executable(n);
    if (e != 0) return fail(quoted + errnoText(e));
    return n;
  }
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  while (true) {
    auto colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    // A relative entry would run whatever lies in the agent's working directory.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = std::string(dir) + "/" + n;
      if (executable(candidate) == 0) return candidate;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return fail(quoted + "executable file not found in $PATH");
}

ProcessResult run(const Context& ctx, const Command& command) {
  ProcessResult result;
  auto path = lookPath(command.program);
  if (!path) {
    result.status = fail(path.error());
    return result;
  }
  // A NUL byte would silently cut an argument short in the child.
  for (const auto& a : command.args) {
    if (a.find('\0') != std::string::npos) {
      result.status = fail(Error("fork/exec " + *path + ": invalid argument"));
      return result;
    }
  }
  if (ctx.done()) {
    result.contextEnded = true;
    result.status = fail(ctx.err());
    return result;
  }

  Fd inRead, inWrite, outRead, outWrite, errRead, errWrite;
  bool pipesMade = makePipe(outRead, outWrite) && (command.combined || makePipe(errRead, errWrite)) &&
                   (!command.input || makePipe(inRead, inWrite));
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!pipesMade || !wake.open()) {
    result.status = fail(Error("fork/exec " + *path + ": " + errnoText(errno)));
    return result;
  }

  std::vector<std::string> argv;
  argv.reserve(command.args.size() + 1);
  argv.push_back(command.program);
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  pid_t pid = 0;
  int rc = spawn(pid, *path, std::move(argv), command.input ? inRead.get() : -1, outWrite.get(),
                 command.combined ? outWrite.get() : errWrite.get());
  inRead.reset();
  outWrite.reset();
  errWrite.reset();
  if (rc != 0) {
    result.status = fail(Error("fork/exec " + *path + ": " + errnoText(rc)));
    return result;
  }
  result.started = true;

  Capture outCapture{.keepLast = command.keepLast};
  Capture errCapture{.keepLast = command.keepLast};
  int wakeFd = wake.get();
  int status = 0;
  bool killed = false;
  {
    Child child(pid, std::move(inWrite), command.input.value_or(""), std::move(outRead), std::move(errRead),
                std::move(wake), outCapture, errCapture);
    // Registered after the child owns the wake descriptor and dropped before the child closes it.
    auto registration = ctx.onDone([wakeFd] {
      std::uint64_t one = 1;
      [[maybe_unused]] auto w = ::write(wakeFd, &one, sizeof one);
    });
    status = child.serve(ctx);
    killed = child.ended();
  }
  outCapture.trim();
  errCapture.trim();
  result.out = std::move(outCapture.data);
  result.err = std::move(errCapture.data);
  result.truncated = outCapture.truncated || errCapture.truncated;
  result.contextEnded = killed;
  if (status != 0) result.status = fail(Error(describeExit(status)));
  return result;
}

}  // namespace ztv
