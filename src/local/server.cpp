// The view holder and the route table of the local display server.
#include "local/server.hpp"

#include <mutex>
#include <string_view>

#include "base/json_write.hpp"
#include "base/sha256.hpp"
#include "base/strings.hpp"
#include "local/assets.hpp"
#include "local/qr.hpp"
#include "local/static_files.hpp"

namespace ztv::local {

namespace {

constexpr std::string_view kStaticPrefix = "/static/";
constexpr std::string_view kRoutes[] = {"/", "/show", "/blank", "/health", "/api/view", "/qr.png"};

bool listed(std::string_view path) {
  if (path.starts_with(kStaticPrefix) || path.starts_with(kMediaPrefix)) return true;
  for (auto r : kRoutes) {
    if (path == r) return true;
  }
  return false;
}

// Every answer of this origin but the shell page is a document that may not run script, frame
// anything or be framed: website frames inside the shell page keep their own storage (they are
// not sandboxed away from their origin), so a frame that navigates itself here must not become a
// document of the shell page's origin that could reach the page.
constexpr std::string_view kInertPolicy =
    "sandbox; default-src 'none'; img-src 'self'; media-src 'self'; style-src 'unsafe-inline'; frame-ancestors 'none'";
// The shell page runs at the top of the kiosk only.
constexpr std::string_view kShellPolicy = "frame-ancestors 'none'";

bool isShell(std::string_view path) { return path == "/" || path == "/show" || path == "/static/shell.html"; }

void guard(HttpResponse& r, std::string_view path) {
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("X-Frame-Options", "DENY");
  r.headers.emplace_back("Content-Security-Policy", isShell(path) ? kShellPolicy : kInertPolicy);
}

HttpResponse page(std::string_view name) {
  const Asset* a = findAsset(name);
  if (!a) return notFound();
  return {200, {{"Content-Type", "text/html; charset=utf-8"}, {"Cache-Control", "no-store"}}, std::string(a->data)};
}

}  // namespace

Server::Server(Logger log) : log_(std::move(log)) {}

void Server::Set(const std::function<void(local::View&)>& update) {
  std::unique_lock lock(mu_);
  std::string previous = view_.Code;
  update(view_);
  view_.At = Time::localNow();
  ++viewChanges_;
  if (view_.Code == previous) return;
  // Encoded once per code here rather than per request: the shell page fetches the image at
  // every view change.
  qr_.reset();
  if (view_.Code.empty()) return;
  view_.QRURL = trimRight(view_.PortalURL, '/') + "/displays/pair?code=" + toUpper(view_.Code);
  if (auto png = qrPNG(view_.QRURL, kQRSize)) qr_ = std::make_shared<const std::string>(std::move(*png));
}

local::View Server::View() const {
  std::shared_lock lock(mu_);
  return view_;
}

void Server::SetMedia(std::shared_ptr<MediaSource> media) {
  std::unique_lock lock(mu_);
  media_ = std::move(media);
}

std::shared_ptr<MediaSource> Server::media() const {
  std::shared_lock lock(mu_);
  return media_;
}

HttpHandler Server::Handler() {
  return [this](const HttpRequest& req) { return handle(req); };
}

HttpResponse Server::handle(const HttpRequest& req) const {
  std::string_view path = req.target;
  path = path.substr(0, path.find_first_of("?#"));
  HttpResponse r = route(req, path);
  guard(r, path);
  return r;
}

HttpResponse Server::route(const HttpRequest& req, std::string_view path) const {
  if (!listed(path)) return notFound();
  if (req.method != "GET" && req.method != "HEAD") {
    return {405, {{"Allow", "GET, HEAD"}, {"Content-Type", "text/plain; charset=utf-8"}}, "Method Not Allowed\n"};
  }
  if (path == "/" || path == "/show") return page("shell.html");
  if (path == "/blank") return page("blank.html");
  if (path == "/health") return {200, {{"Content-Type", "text/plain; charset=utf-8"}}, "ok"};
  if (path == "/api/view") return serveView(req);
  if (path == "/qr.png") return serveQR();
  if (path.starts_with(kMediaPrefix)) {
    auto media = this->media();
    return media ? serveMedia(req, path.substr(kMediaPrefix.size()), *media) : notFound();
  }
  return serveStatic(req, path.substr(kStaticPrefix.size()));
}

struct Server::PreparedView {
  std::uint64_t viewChanges = 0, mediaChanges = 0;
  std::chrono::steady_clock::time_point made;
  // The body: the encoded view in pieces, the big raw values of the view referred to where
  // they lie rather than copied. The writer and the view keep the pieces' bytes.
  local::View view;
  json::Writer text;
  std::vector<std::string_view> body;
  std::string etag;
};

std::shared_ptr<const Server::PreparedView> Server::preparedView() const {
  auto media = this->media();
  // Read before the view: a change that comes while the view is encoded makes the next request
  // encode again rather than keep an answer that misses it.
  std::uint64_t mediaChanges = media ? media->Changes() : 0;
  local::View v;
  std::uint64_t viewChanges;
  {
    std::shared_lock lock(mu_);
    viewChanges = viewChanges_;
    auto now = std::chrono::steady_clock::now();
    std::lock_guard prepared(preparedMu_);
    // Made again once a minute all the same: the cache learns from the view which entries are
    // on the screen, to evict the longest unseen first.
    if (prepared_ && prepared_->viewChanges == viewChanges && prepared_->mediaChanges == mediaChanges &&
        now - prepared_->made < std::chrono::minutes(1)) {
      return prepared_;
    }
    v = view_;
  }
  if (v.Content) v.Content->Config = servedURLs(*v.Content, media.get());
  if (v.Content) v.Content->Config = stripAuth(v.Content->Config);
  auto made = std::make_shared<PreparedView>();
  made->viewChanges = viewChanges;
  made->mediaChanges = mediaChanges;
  made->made = std::chrono::steady_clock::now();
  made->view = std::move(v);
  made->text = json::Writer::referring();
  encode(made->text, made->view);
  made->body = made->text.pieces();
  made->body.emplace_back("\n");
  Sha256 hash;
  for (auto piece : made->body) hash.add(piece);
  made->etag = "\"" + hash.hex().substr(0, 32) + "\"";
  std::lock_guard prepared(preparedMu_);
  prepared_ = made;
  return made;
}

// The shell page polls this every two seconds for as long as the screen is on: the answer is
// prepared bytes, and a page that already has them gets a bodiless 304.
HttpResponse Server::serveView(const HttpRequest& req) const {
  auto view = preparedView();
  if (noneMatchNames(req, view->etag)) return {304, {{"Cache-Control", "no-store"}, {"ETag", view->etag}}, ""};
  return {.status = 200,
          .headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}, {"ETag", view->etag}},
          .shared = std::shared_ptr<const std::vector<std::string_view>>(view, &view->body)};
}

HttpResponse Server::serveQR() const {
  std::shared_ptr<const std::string> png;
  {
    std::shared_lock lock(mu_);
    png = qr_;
  }
  if (!png) return notFound();
  return {200, {{"Content-Type", "image/png"}, {"Cache-Control", "no-store"}}, *png};
}

}  // namespace ztv::local
