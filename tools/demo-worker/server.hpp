// The demo worker's network side: one HTTP listener for the pairing API, the admin interface and
// the WebSocket sessions of devices, run on one thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "api.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"

namespace ztv::demo {

class Server {
 public:
  // Binds addr ("127.0.0.1:0" picks a free port). The api must outlive the server.
  static Result<std::unique_ptr<Server>> listen(std::string_view addr, Api& api, Logger log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address, "host:port".
  std::string address() const;
  // Serves on the calling thread until ctx ends, then closes every connection and returns.
  void run(const Context& ctx);

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ztv::demo
