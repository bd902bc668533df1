// device.json: an indented JSON object of four members, replaced atomically with owner-only access.
#include "identity/identity.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/fs.hpp"
#include "base/json_table.hpp"

namespace ztv::identity {

const Error ErrIncomplete("identity file incomplete");

namespace {

constexpr const char* kFileName = "device.json";
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0750;

std::string filePath(const std::string& stateDir) { return fs::join(stateDir, kFileName); }

// One table in wire order drives both directions.
constexpr auto kIdentity =
    json::table(json::field("device_id", &Identity::DeviceID), json::field("token", &Identity::Token),
                json::field("worker_url", &Identity::WorkerURL), json::field("paired_at", &Identity::PairedAt));

std::string encode(Identity id) {
  id.PairedAt = id.PairedAt.utc();  // stored in UTC whatever zone it was taken in
  json::Writer w(2);
  json::encodeRecord(w, id, kIdentity);
  return w.take();
}

Done removeIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
  return fail(Error("remove " + path + ": " + std::strerror(errno)));
}

}  // namespace

Result<Identity> Load(const std::string& stateDir) {
  auto bytes = fs::readFile(filePath(stateDir));
  if (!bytes) return fail(bytes.error());
  auto node = json::parse(*bytes);
  if (!node) return fail(node.error());
  Identity id;
  auto st = json::decodeRecord(*node, id, kIdentity);
  if (!st) return fail(st.error());
  if (id.DeviceID.empty() || id.Token.empty()) return fail(ErrIncomplete);
  return id;
}

Done Save(const std::string& stateDir, const Identity& id) {
  if (auto st = fs::mkdirAll(stateDir, kDirMode); !st) return st;
  std::string path = filePath(stateDir);
  // writeAtomic narrows a leftover temporary file to 0600 as it truncates it.
  return fs::writeAtomic(path, encode(id), kFileMode);
}

Done Clear(const std::string& stateDir) { return removeIfPresent(filePath(stateDir)); }

}  // namespace ztv::identity
