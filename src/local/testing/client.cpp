// Raw-socket HTTP client and process runner for the local server's tests.
#include "local/testing/client.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <strings.h>

// Gives tests a plain blocking HTTP/1.1 client and a way to run a program and collect its output.
// A connection is dialled, sent raw bytes and then read reply by reply; bytes received beyond one
// reply stay in its buffer for the next read. The runner spawns a child with both outputs piped
// and polls them until the child exits or its time runs out. Socket failures come back as error
// results, and the runner reports through the exit code and captured text.
extern char** environ;

namespace ztv::local::testing {

namespace {

bool sameName(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

Result<Reply> parseHead(const std::string& head) {
  Reply r;
  size_t lineEnd = head.find("\r\n");
  std::string status = head.substr(0, lineEnd);
  // Twelve characters reach the end of the code in "HTTP/1.1 200", which the fixed offset 9 below
  // relies on.
  if (status.rfind("HTTP/1.", 0) != 0 || status.size() < 12) return fail("bad status line: " + status);
  r.status = std::stoi(status.substr(9, 3));
  size_t pos = lineEnd + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
    // The caller cuts the head before the blank line, so the last header has no line end of its
    // own.
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(pos, end - pos);
    pos = end + 2;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
  }
  return r;
}

}  // namespace

// The first match wins. A missing header and an empty one both give "", so use has() to tell them
// apart.
std::string Reply::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (sameName(k, name)) return v;
  }
  return {};
}

bool Reply::has(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (sameName(k, name)) return true;
  }
  return false;
}

// Takes a numeric IPv4 address and port, without name lookup. The timeout governs later reads, not
// the connect.
Result<Conn> Conn::dial(const std::string& addr, std::chrono::milliseconds timeout) {
  auto colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  if (inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr) != 1) return fail("bad address " + addr);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("socket: ") + std::strerror(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return fail(std::string("connect: ") + std::strerror(e));
  }
  return Conn(fd, timeout);
}

// The source gives up its descriptor, so its destructor does not close the one now owned here.
Conn::Conn(Conn&& o) noexcept : fd_(o.fd_), timeout_(o.timeout_), buf_(std::move(o.buf_)) { o.fd_ = -1; }

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

Done Conn::send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
    // into an error instead of a signal that would end the test process.
    ssize_t n = ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0) return fail(std::string("send: ") + std::strerror(errno));
    off += static_cast<size_t>(n);
  }
  return {};
}

// Waits for one chunk. The timeout covers each wait, not a whole reply, and an orderly close is
// reported as an error.
Result<std::string> Conn::more() {
  pollfd p{fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(timeout_.count()));
  if (ready == 0) return fail("read timed out");
  if (ready < 0) return fail(std::string("poll: ") + std::strerror(errno));
  char chunk[16384];
  ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n < 0) return fail(std::string("recv: ") + std::strerror(errno));
  if (n == 0) return fail("connection closed");
  return std::string(chunk, static_cast<size_t>(n));
}

Result<Reply> Conn::read(bool noBody) {
  size_t headEnd;
  while ((headEnd = buf_.find("\r\n\r\n")) == std::string::npos) {
    auto chunk = more();
    if (!chunk) return fail(chunk.error());
    buf_ += *chunk;
  }
  auto reply = parseHead(buf_.substr(0, headEnd));
  if (!reply) return reply;
  buf_.erase(0, headEnd + 4);
  // Such replies may carry a Content-Length for a body that is not sent; waiting for it would time
  // out.
  if (noBody || reply->status == 304 || reply->status == 204) return reply;
  std::string cl = reply->header("Content-Length");
  size_t want = cl.empty() ? 0 : std::stoul(cl);
  while (buf_.size() < want) {
    auto chunk = more();
    if (!chunk) return fail(chunk.error());
    buf_ += *chunk;
  }
  // Takes exactly the announced length, leaving the start of a following reply in the buffer.
  reply->body = buf_.substr(0, want);
  buf_.erase(0, want);
  return reply;
}

// Incoming bytes are discarded, and each chunk starts a new wait. Any error but a time-out counts
// as closed.
bool Conn::closedWithin(std::chrono::milliseconds timeout) {
  auto saved = timeout_;
  timeout_ = timeout;
  for (;;) {
    auto chunk = more();
    if (!chunk) {
      timeout_ = saved;
      // Depends on the exact message more() gives, so the two texts must change together.
      return chunk.error().text() != "read timed out";
    }
  }
}

Result<Reply> fetch(const std::string& addr, const std::string& method, const std::string& target,
                    const std::vector<std::pair<std::string, std::string>>& headers) {
  auto c = Conn::dial(addr);
  if (!c) return fail(c.error());
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: " + addr + "\r\nConnection: close\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "\r\n";
  if (auto st = c->send(req); !st) return fail(st.error());
  return c->read(method == "HEAD");
}

namespace {

// Reads what is there without waiting; the writer may be a grandchild that still holds the pipe.
void drain(int fd, std::string& out) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
}

}  // namespace

// The exit code is -1 when the child was killed on time-out or ended by a signal. The parent
// closes its write ends after spawning, since holding them would keep the pipes from reaching end
// of file.
Ran run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  Ran ran;
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return ran;
  if (::pipe2(errPipe, O_CLOEXEC) != 0) {
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return ran;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The duplicate does not inherit close-on-exec, so the child keeps just descriptors 1 and 2 of
  // the pipes.
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // own group: a time-out kills its helpers too
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // posix_spawn returns its error code directly, so rc is used and not errno.
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    ran.err = std::strerror(rc);
    return ran;
  }
  // Both pipes are read as they fill so that a chatty child never blocks on a full pipe.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool killed = false;
  int status = 0;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  for (;;) {
    // The child's exit ends the loop, not end of file, because a surviving grandchild could hold
    // the pipes open. After a kill the loop goes on until the child is reaped here.
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    if (!killed && std::chrono::steady_clock::now() >= deadline) {
      ::kill(-pid, SIGKILL);
      killed = true;
    }
    // The 50 ms cap brings a silent child back to the exit and deadline checks.
    if (::poll(fds, 2, 50) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) (i == 0 ? ran.out : ran.err).append(buf, static_cast<size_t>(n));
      else fds[i].fd = -1;
    }
  }
  // Output written between the last read and the exit is still in the pipes.
  drain(outPipe[0], ran.out);
  drain(errPipe[0], ran.err);
  ::close(outPipe[0]);
  ::close(errPipe[0]);
  ran.exitCode = !killed && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

}  // namespace ztv::local::testing
