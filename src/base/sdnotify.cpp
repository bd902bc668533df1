// Datagrams to NOTIFY_SOCKET: a path, or an abstract name written with a leading "@".
#include "base/sdnotify.hpp"
#include "base/fd.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

namespace ztv::sdnotify {

namespace {

// Sends a state text to the socket named by NOTIFY_SOCKET and reads the watchdog interval from the
// environment. Each send() opens and closes its own socket, so nothing is kept between calls;
// without the variable it succeeds and sends nothing.
std::optional<long long> envNumber(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  long long n = 0;
  auto [end, ec] = std::from_chars(v, v + std::strlen(v), n);
  if (ec != std::errc() || *end != '\0') return std::nullopt;
  return n;
}

}  // namespace

Done send(std::string_view state) {
  const char* path = std::getenv("NOTIFY_SOCKET");
  if (!path || !*path) return {};
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::size_t len = std::strlen(path);
  if (len >= sizeof(addr.sun_path)) return fail("notify socket path too long");
  std::memcpy(addr.sun_path, path, len);
  if (path[0] == '@') addr.sun_path[0] = '\0';
  Fd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd.open()) return fail(std::string("notify socket: ") + std::strerror(errno));
  // The length ends with the name and leaves out the padding, because in an abstract name every
  // byte counts, zeros too: "@abc" gives the offset plus 4.
  auto size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
  ssize_t n = ::sendto(fd.get(), state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), size);
  if (n < 0) return fail(std::string("notify: ") + std::strerror(errno));
  return {};
}

std::optional<Duration> watchdogInterval() {
  auto usec = envNumber("WATCHDOG_USEC");
  if (!usec || *usec <= 0) return std::nullopt;
  // A WATCHDOG_PID naming another process means the interval is not for this one; without a
  // readable number it applies.
  if (auto pid = envNumber("WATCHDOG_PID"); pid && *pid != ::getpid()) return std::nullopt;
  return std::chrono::microseconds(*usec);
}

}  // namespace ztv::sdnotify
