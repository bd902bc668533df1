// A raw HTTP/1.1 client on a blocking socket with time-outs, so tests see exactly what a server writes.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace ztv::testing {

struct Reply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string header(const std::string& name) const;  // first of that name (any case), or ""
  bool has(const std::string& name) const;
};

class Conn {
 public:
  static Result<Conn> dial(const std::string& addr, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  Conn(Conn&& o) noexcept;
  Conn& operator=(Conn&&) = delete;
  ~Conn();

  Done send(const std::string& bytes);
  // Reads one response; a response to HEAD (or a 304) carries no body whatever its headers say.
  Result<Reply> read(bool noBody = false);
  // Whether the peer closes the connection within the time-out (end of stream or reset).
  bool closedWithin(std::chrono::milliseconds timeout);

 private:
  Conn(Fd fd, std::chrono::milliseconds timeout) : fd_(std::move(fd)), timeout_(timeout) {}
  Result<std::string> more();
  Fd fd_;
  std::chrono::milliseconds timeout_;
  std::string buf_;
};

// One request on a fresh connection: "METHOD target" with Host and Connection: close plus extra headers.
Result<Reply> fetch(const std::string& addr, const std::string& method, const std::string& target,
                    const std::vector<std::pair<std::string, std::string>>& headers = {});

}  // namespace ztv::testing
