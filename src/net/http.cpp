// libcurl through its multi interface, so that the end of the caller's context wakes a waiting
// transfer at once (curl_multi_wakeup) instead of at the next progress tick.
#include "base/strings.hpp"
#include "net/http.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <memory>
#include <mutex>

namespace ztv::net {

namespace {

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isRedirect(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

// curl names a redirect's target only once the whole answer has been read, so the body of a
// redirect ("302: Found") is read to its end and dropped. A peer that makes it endless is not
// followed.
constexpr size_t kMaxRedirectBody = 1 << 20;

// What the callbacks of one transfer share with httpDo.
struct Transfer {
  const HttpRequest* req = nullptr;
  CURL* easy = nullptr;
  std::string body;
  size_t received = 0;      // body bytes kept or given to the sink
  size_t redirectBody = 0;  // body bytes of a redirect, dropped
  Error sinkError;
  HttpHeaders headers;  // of the answer being read
  bool answered = false;  // onAnswer was called
  bool cut = false;      // stopped at the limit on purpose
  bool skipped = false;  // stopped because the status needs no body
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  long status = 0;
  curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
  if (isRedirect(status)) {
    t->redirectBody += len;
    if (t->redirectBody <= kMaxRedirectBody) return len;
    t->skipped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  if (t->req->wantBody && !t->req->wantBody(status)) {
    t->skipped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  size_t room = t->req->limit - std::min(t->req->limit, t->received);
  size_t take = std::min(len, room);
  if (take > 0 && t->req->sink) {
    if (auto st = t->req->sink(std::string_view(data, take)); !st) {
      t->sinkError = st.error();
      return CURL_WRITEFUNC_ERROR;
    }
  } else if (take > 0) {
    t->body.append(data, take);
  }
  t->received += take;
  if (len > room) {
    t->cut = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return len;
}

bool isInterim(long status) { return status < 200 || isRedirect(status); }

// Headers of each answer (interim ones and redirects included) arrive line by line; a status
// line starts a new answer, and the empty line ends its headers.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    t->headers.clear();
    return len;
  }
  line = trimSpace(line);
  if (line.empty()) {
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (isInterim(status) || t->answered || !t->req->onAnswer) return len;
    t->answered = true;
    if (auto st = t->req->onAnswer(status, t->headers); !st) {
      t->sinkError = st.error();
      return 0;
    }
    return len;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos || t->headers.size() >= 100) return len;
  t->headers.emplace_back(toLower(trimSpace(line.substr(0, colon))), std::string(trimSpace(line.substr(colon + 1))));
  return len;
}

int onConnected(void* user, char* ip, char* localIp, int port, int) {
  auto* t = static_cast<Transfer*>(user);
  if (auto st = t->req->onConnect(ip ? ip : "", port, localIp ? localIp : "", t->req->url); !st) {
    t->sinkError = st.error();
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// Adds the extra CA file to the store curl has already filled with the system's CAs
// (CURLOPT_CAINFO would replace the system bundle instead).
CURLcode addCAFile(CURL*, void* sslctx, void* user) {
  const auto* path = static_cast<const std::string*>(user);
  if (SSL_CTX_load_verify_locations(static_cast<SSL_CTX*>(sslctx), path->c_str(), nullptr) != 1) {
    return CURLE_SSL_CACERT_BADFILE;
  }
  return CURLE_OK;
}

void setOptions(CURL* e, const HttpRequest& req, Duration timeout, Transfer& t, curl_slist* headers, char* errbuf) {
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
  // Redirects are followed by httpDo itself, which checks each one against its rules.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  if (req.pathAsIs) curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  if (req.direct) curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  if (req.stallTime > Duration::zero() && req.stallBytes > 0) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, req.stallBytes);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME,
                     std::max(1L, static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(req.stallTime).count())));
  }
  if (!req.acceptEncoding.empty()) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, req.acceptEncoding.c_str());
  if (req.onConnect) {
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onConnected);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  }
  if (req.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (!req.caFile.empty()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, addCAFile);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, const_cast<std::string*>(&req.caFile));
  }
}

// Runs the transfer until it ends or the context does; the result code of the transfer, or
// CURLE_ABORTED_BY_CALLBACK when the context ended first.
CURLcode run(const Context& ctx, CURLM* m, CURL* e) {
  curl_multi_add_handle(m, e);
  CURLcode result = CURLE_ABORTED_BY_CALLBACK;
  {
    auto wake = ctx.onDone([m] { curl_multi_wakeup(m); });
    for (;;) {
      if (ctx.done()) break;
      int running = 0;
      if (curl_multi_perform(m, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        CURLMsg* msg = curl_multi_info_read(m, &left);
        result = (msg && msg->msg == CURLMSG_DONE) ? msg->data.result : CURLE_FAILED_INIT;
        break;
      }
      curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
  }
  curl_multi_remove_handle(m, e);
  return result;
}

// Error texts end up in logs: user information and the query (signed download links carry
// their signature there) stay out of them.
std::string shownURL(const HttpRequest& req) {
  if (!req.shownURL.empty()) return req.shownURL;
  auto u = boost::urls::parse_uri(req.url);
  if (!u) return "(invalid url)";
  return std::string(u->scheme()) + "://" + std::string(u->encoded_host_and_port()) + std::string(u->encoded_path());
}

std::string prefix(const HttpRequest& req) { return req.method + " " + shownURL(req); }

Error transportError(const HttpRequest& req, CURLcode code, const char* errbuf) {
  std::string text = prefix(req) + ": ";
  text += errbuf[0] ? errbuf : curl_easy_strerror(code);
  return Error(text);
}

constexpr int kMaxRedirects = 10;

// scheme://host:port with the scheme's default port filled in; empty when url does not parse.
std::string originOf(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return {};
  std::string scheme = toLower(u->scheme());
  std::string port = u->has_port() && !u->port().empty() ? std::string(u->port()) : (scheme == "https" ? "443" : "80");
  return scheme + "://" + toLower(u->encoded_host()) + ":" + port;
}

bool isHTTPS(const std::string& url) { return toLower(url.substr(0, 8)) == "https://"; }

// One request without following redirects; location is where a redirect points (absolute).
struct Hop {
  HttpResult result;
  std::string location;
  Error err;  // transport failure, cancellation or a broken body
};

Hop transfer(const Context& ctx, const HttpRequest& req, const HttpRequest& shown, Duration timeout) {
  Hop hop;
  HttpResult& out = hop.result;
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!easy || !multi) {
    hop.err = Error(prefix(shown) + ": cannot create an HTTP client");
    return hop;
  }
  curl_slist* list = nullptr;
  for (const auto* group : {&req.headers, &req.conditions}) {
    for (const auto& h : *group) {
      if (curl_slist* l = curl_slist_append(list, h.c_str())) list = l;
    }
  }
  std::unique_ptr<curl_slist, ListDeleter> headers(list);
  Transfer t;
  t.req = &req;
  t.easy = easy.get();
  char errbuf[CURL_ERROR_SIZE] = {0};
  setOptions(easy.get(), req, timeout, t, headers.get(), errbuf);

  CURLcode code = run(ctx, multi.get(), easy.get());
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &out.status);
  char* location = nullptr;
  if (curl_easy_getinfo(easy.get(), CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) hop.location = location;
  out.body = std::move(t.body);
  out.headers = std::move(t.headers);
  bool stoppedOnPurpose = code == CURLE_WRITE_ERROR && (t.cut || t.skipped);
  if (t.sinkError) {
    hop.err = t.sinkError;
  } else if (code == CURLE_ABORTED_BY_CALLBACK && ctx.done()) {
    hop.err = Error::wrap(prefix(shown), ctx.err());
  } else if (code != CURLE_OK && !stoppedOnPurpose) {
    hop.err = transportError(shown, code, errbuf);
  }
  return hop;
}

bool carriesOwnData(const HttpRequest& req) { return !req.body.empty() || req.method == "POST" || !req.headers.empty(); }

}  // namespace

bool hasControlCharacters(std::string_view s) {
  for (char c : s) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

Result<HttpResult> httpDo(const Context& ctx, const HttpRequest& req) {
  globalInit();
  bool unsafe = hasControlCharacters(req.url);
  for (const auto& h : req.headers) unsafe = unsafe || hasControlCharacters(h);
  for (const auto& h : req.conditions) unsafe = unsafe || hasControlCharacters(h);
  if (unsafe) return fail(Error(req.method + " request refused: control characters in its url or a header"));
  SteadyTime end = std::chrono::steady_clock::now() + req.timeout;
  HttpRequest hop = req;
  for (int redirects = 0;; ++redirects) {
    Duration left = req.timeout > Duration::zero()
                        ? std::max<Duration>(end - std::chrono::steady_clock::now(), std::chrono::milliseconds(1))
                        : Duration::zero();
    auto [result, location, err] = transfer(ctx, hop, req, left);
    if (err) return fail(std::move(err));
    if (!isRedirect(result.status) || location.empty()) return std::move(result);
    if (redirects == kMaxRedirects) {
      return fail(Error(prefix(req) + ": more than " + std::to_string(kMaxRedirects) + " redirects"));
    }
    if (isHTTPS(hop.url) && !isHTTPS(location)) {
      return fail(Error(prefix(req) + ": redirect from https to another scheme refused"));
    }
    if (carriesOwnData(req) && originOf(location) != originOf(hop.url)) return result;
    if (result.status != 307 && result.status != 308 && hop.method == "POST") {
      hop.method = "GET";
      hop.body.clear();
    }
    hop.url = std::move(location);
  }
}

}  // namespace ztv::net
