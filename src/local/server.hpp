// The local display server: holds the view of the screen, makes the pairing QR image and
// answers the routes of the shell page.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/log.hpp"
#include "local/http.hpp"
#include "local/media.hpp"
#include "local/view.hpp"

namespace ztv::local {

class Server {
 public:
  // A server whose view is in mode "idle" with every other field empty.
  explicit Server(Logger log);

  // Runs update on the view under the write lock, stamps At, and renews the QR image when the
  // pairing code changed. update must not call Set or View of this server.
  void Set(const std::function<void(local::View&)>& update);
  // A copy of the current view.
  local::View View() const;
  // The cache whose complete files the view points to and "/media/" serves; none serves no media.
  void SetMedia(std::shared_ptr<MediaSource> media);
  // The route table; the handler refers to this server, which must outlive it.
  HttpHandler Handler();

  static constexpr int kQRSize = 320;

 private:
  HttpResponse handle(const HttpRequest& req) const;
  HttpResponse route(const HttpRequest& req, std::string_view path) const;
  // The encoded view and its entity tag, made once per change of the view or of the media cache.
  struct PreparedView;
  std::shared_ptr<const PreparedView> preparedView() const;
  HttpResponse serveView(const HttpRequest& req) const;
  HttpResponse serveQR() const;
  std::shared_ptr<MediaSource> media() const;

  mutable std::shared_mutex mu_;
  local::View view_;
  std::uint64_t viewChanges_ = 0;  // grows with every Set
  Logger log_;
  std::shared_ptr<const std::string> qr_;  // PNG of the current code; null when none
  std::shared_ptr<MediaSource> media_;
  mutable std::mutex preparedMu_;
  mutable std::shared_ptr<const PreparedView> prepared_;
};

}  // namespace ztv::local
