/*
 * Runs a headless Chromium as a child process for tests, each instance with a temporary profile
 * directory, and finds out where its DevTools endpoint listens. start() makes the directory and
 * launches with port 0, letting the browser choose; launch() returns once the port is known, the
 * process has died or the time limit has passed. restart() kills the browser and launches it again
 * on the same profile and port, so it needs an earlier successful launch and leaves cdpURL()
 * unchanged. The methods share pid_, which is -1 once there is no child to signal or reap.
 */
#include "testing/chromium.hpp"

#include <errno.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

extern char** environ;

namespace ztv::testing {

namespace {

using namespace std::chrono_literals;

constexpr auto kStartLimit = 60s;

// The port written by a browser started with --remote-debugging-port=0; 0 while there is none.
int activePort(const std::string& profile) {
  std::ifstream in(profile + "/DevToolsActivePort");
  int port = 0;
  // The file may exist before its content does; 0 makes the caller look again.
  if (!(in >> port)) return 0;
  return port;
}

bool accepts(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

std::string Chromium::path() {
  const char* env = std::getenv("ZTV_CHROMIUM");
  // A variable that is set but empty counts as not set.
  return env && *env ? env : "/usr/bin/chromium";
}

bool Chromium::available() { return access(path().c_str(), X_OK) == 0; }

Result<std::unique_ptr<Chromium>> Chromium::start(std::vector<std::string> extraFlags) {
  std::error_code ec;
  // mkdtemp replaces the six X characters in place, so the string must be writable, and afterwards
  // it holds the real name.
  std::string dir = (std::filesystem::temp_directory_path(ec) / "ztv-chromium-XXXXXX").string();
  if (!mkdtemp(dir.data())) return fail("chromium: cannot make a profile directory");
  // The object owns the directory before the launch is tried, so a failed launch removes it
  // through the destructor.
  std::unique_ptr<Chromium> c(new Chromium(dir, std::move(extraFlags)));
  if (auto st = c->launch(0); !st) return fail(st.error());
  return c;
}

Chromium::~Chromium() {
  // The browser has to be gone first, or it could go on writing into the directory being removed.
  kill();
  std::error_code ec;
  std::filesystem::remove_all(profile_, ec);
}

std::string Chromium::cdpURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

Done Chromium::launch(int port) {
  std::error_code ec;
  // A file left from an earlier run would be taken for the port of the new one.
  std::filesystem::remove(profile_ + "/DevToolsActivePort", ec);
  std::vector<std::string> args = {path(),
                                   "--headless",
                                   "--no-sandbox",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile_,
                                   "--remote-debugging-address=127.0.0.1",
                                   "--remote-debugging-port=" + std::to_string(port),
                                   "--window-size=1280,720",
                                   "--hide-scrollbars"};
  args.insert(args.end(), flags_.begin(), flags_.end());
  args.push_back("about:blank");
  std::vector<char*> argv;
  // These pointers lead into the strings of args, so args must not change between here and the
  // spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  std::string log = profile_ + "/chromium.log";
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  // The actions run in order: standard output is already the log when standard error is made a
  // copy of it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that kill() reaches the renderers and helpers too.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  int rc = posix_spawn(&pid_, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    // After a failed spawn the value of pid_ is unspecified, and kill() must not act on it.
    pid_ = -1;
    return fail("chromium: cannot start " + path());
  }
  auto end = std::chrono::steady_clock::now() + kStartLimit;
  while (std::chrono::steady_clock::now() < end) {
    // The browser writes DevToolsActivePort only for a port it chose itself.
    if (int p = port == 0 ? activePort(profile_) : (accepts(port) ? port : 0); p > 0) {
      port_ = p;
      return {};
    }
    int status = 0;
    // This call has already reaped the child, so its number may be given to another process;
    // clearing pid_ keeps kill() from signalling that one.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return fail("chromium: exited before opening DevTools; see " + log);
    }
    std::this_thread::sleep_for(50ms);
  }
  // The browser is still running at this point and would otherwise outlive the failed launch.
  kill();
  return fail("chromium: no DevTools port within 60 s");
}

void Chromium::kill() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  int status = 0;
  // Waiting reaps the child, so no zombie stays behind, and a wait interrupted by a signal is
  // taken up again.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

Done Chromium::restart() {
  // With a fixed port launch() only tests whether something accepts connections, so the old
  // browser must be gone or it could be taken for the new one.
  kill();
  return launch(port_);
}

}  // namespace ztv::testing
