// A small HTTP/1.1 server on TCP for the local display server: keep-alive, a header-read
// time-out, a cap on request size, HEAD answered from the GET answer, graceful shutdown.
#pragma once

#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "local/http.hpp"

namespace ztv::local {

class HttpServer {
 public:
  // Binds and listens on "host:port" (port 0 picks a free port); an error when that fails.
  static Result<std::unique_ptr<HttpServer>> Listen(const std::string& addr);
  ~HttpServer();  // shuts down at once when still serving
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::string Addr() const;  // the bound address, "127.0.0.1:PORT"
  // Returns at once; serves on its own threads. A client that has not sent a whole request
  // within headerTimeout (also while idle between keep-alive requests) is disconnected.
  void Serve(HttpHandler handler, Duration headerTimeout);
  // Stops accepting, closes idle connections, lets open requests finish within grace, then
  // closes every connection and stops the threads.
  void Shutdown(Duration grace);

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ztv::local
