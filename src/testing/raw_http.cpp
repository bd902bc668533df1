#include "testing/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.hpp"

namespace ztv::testing {

namespace {

bool sameName(const std::string& a, const std::string& b) { return equalIgnoringCase(a, b); }

Result<Reply> parseHead(const std::string& head) {
  Reply r;
  size_t lineEnd = head.find("\r\n");
  std::string status = head.substr(0, lineEnd);
  if (status.rfind("HTTP/1.", 0) != 0 || status.size() < 12) return fail("bad status line: " + status);
  r.status = std::stoi(status.substr(9, 3));
  size_t pos = lineEnd + 2;
  while (pos < head.size()) {
    size_t end = head.find("\r\n", pos);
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

Result<Conn> Conn::dial(const std::string& addr, std::chrono::milliseconds timeout) {
  auto colon = addr.rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  if (inet_pton(AF_INET, addr.substr(0, colon).c_str(), &sa.sin_addr) != 1) return fail("bad address " + addr);
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.open()) return fail(std::string("socket: ") + std::strerror(errno));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return fail(std::string("connect: ") + std::strerror(errno));
  }
  return Conn(std::move(fd), timeout);
}

Conn::Conn(Conn&& o) noexcept = default;

Conn::~Conn() = default;

Done Conn::send(const std::string& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::send(fd_.get(), bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0) return fail(std::string("send: ") + std::strerror(errno));
    off += static_cast<size_t>(n);
  }
  return {};
}

Result<std::string> Conn::more() {
  pollfd p{fd_.get(), POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(timeout_.count()));
  if (ready == 0) return fail("read timed out");
  if (ready < 0) return fail(std::string("poll: ") + std::strerror(errno));
  char chunk[16384];
  ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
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
  if (noBody || reply->status == 304 || reply->status == 204) return reply;
  std::string cl = reply->header("Content-Length");
  size_t want = cl.empty() ? 0 : std::stoul(cl);
  while (buf_.size() < want) {
    auto chunk = more();
    if (!chunk) return fail(chunk.error());
    buf_ += *chunk;
  }
  reply->body = buf_.substr(0, want);
  buf_.erase(0, want);
  return reply;
}

bool Conn::closedWithin(std::chrono::milliseconds timeout) {
  auto saved = timeout_;
  timeout_ = timeout;
  for (;;) {
    auto chunk = more();
    if (!chunk) {
      timeout_ = saved;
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

}  // namespace ztv::testing
