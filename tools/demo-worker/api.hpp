// What the demo worker answers, independent of the transport: the pairing API, the admission of
// session handshakes, the admin interface and the small portal page, over plain request records.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/log.hpp"
#include "registry.hpp"

namespace ztv::demo {

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query as received
  std::string body;
  bool loopback = false;  // the peer is on the loopback interface
};

struct HttpResponse {
  int status = 200;
  std::string contentType = "application/json";
  std::string body;
  std::function<void()> after;  // run once the answer has been written, when set
};

// The live connections, as the API sees them; the transport implements it.
class Sessions {
 public:
  virtual ~Sessions() = default;
  // Queues a text message on every live session of the device; returns how many there were.
  virtual std::size_t send(const std::string& deviceID, const std::string& text) = 0;
  // Closes the device's sessions with status 1001; returns how many there were.
  virtual std::size_t disconnect(const std::string& deviceID) = 0;
  virtual std::size_t connected(const std::string& deviceID) const = 0;
  // Closes the listener and drops every connection, then listens again after d.
  virtual void outage(Duration d) = 0;
};

// Statuses forced on purpose by tests; 0 means normal behaviour.
struct Modes {
  std::atomic<int> pairStatus{0};
  std::atomic<int> pollStatus{0};
  std::atomic<int> connectStatus{0};
};

struct Admission {
  int status = 101;  // 101: accept the upgrade; anything else: answer with this status
  std::string deviceID;
};

class Api {
 public:
  Api(Registry& reg, Logger log);
  void attach(Sessions* sessions) { sessions_ = sessions; }

  HttpResponse handle(const HttpRequest& req);

  // Decides a session handshake from its Authorization header.
  Admission admit(std::string_view authorization);
  // Messages to push on a new session of the device (its kept desired state).
  std::vector<std::string> greet(const std::string& deviceID);
  void received(const std::string& deviceID, std::string text);
  void closed(const std::string& deviceID, std::string_view why);

 private:
  HttpResponse startPairing(const HttpRequest& req);
  HttpResponse pollPairing(std::string_view pollToken);
  HttpResponse admin(const HttpRequest& req, std::string_view path);
  HttpResponse portal(const HttpRequest& req);

  HttpResponse adminClaim(const HttpRequest& req);
  HttpResponse adminExpire(const HttpRequest& req);
  HttpResponse adminCodes(const HttpRequest& req);
  HttpResponse adminDevices(const HttpRequest& req);
  HttpResponse adminMessages(const HttpRequest& req);
  HttpResponse adminDesiredState(const HttpRequest& req);
  HttpResponse adminCommand(const HttpRequest& req);
  HttpResponse adminSend(const HttpRequest& req);
  HttpResponse adminUnpair(const HttpRequest& req);
  HttpResponse adminRevoke(const HttpRequest& req);
  HttpResponse adminDisconnect(const HttpRequest& req);
  HttpResponse adminMode(const HttpRequest& req);
  HttpResponse adminOutage(const HttpRequest& req);

  Result<std::string> claimCode(std::string_view code);

  Registry& reg_;
  Logger log_;
  Sessions* sessions_ = nullptr;
  Modes modes_;
};

// Helpers shared by the API's files.
HttpResponse jsonAnswer(int status, std::string body);
HttpResponse errorAnswer(int status, std::string_view text);
// The path of a request target, percent-decoded; empty when the target is malformed.
std::string targetPath(std::string_view target);
// A query parameter of a request target, percent-decoded; empty when absent.
std::string queryParam(std::string_view target, std::string_view name);

}  // namespace ztv::demo
