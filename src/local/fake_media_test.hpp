// For tests: a cache of media whose entries the test names, with files held in memory.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "local/media.hpp"

namespace ztv::local {

class FakeMedia : public MediaSource {
 public:
  std::map<std::string, std::string, std::less<>> local;  // url -> local address
  std::uint64_t changes = 0;

  // A complete entry of that name: its bytes and the type its origin gave.
  void add(const std::string& name, const std::string& type, std::string_view body) {
    Fd fd(::memfd_create(name.c_str(), MFD_CLOEXEC));
    if (!fd.open() || ::write(fd.get(), body.data(), body.size()) != static_cast<ssize_t>(body.size())) return;
    std::lock_guard lock(mu_);
    files_[name] = {std::move(fd), type, body.size()};
  }
  // How often an entry of that name was asked for.
  int opened(std::string_view name) const {
    std::lock_guard lock(mu_);
    auto it = opened_.find(name);
    return it == opened_.end() ? 0 : it->second;
  }

  std::string LocalURL(std::string_view url) override {
    auto it = local.find(url);
    return it == local.end() ? "" : it->second;
  }
  std::optional<MediaFile> Open(std::string_view name) override {
    std::lock_guard lock(mu_);
    ++opened_[std::string(name)];
    auto it = files_.find(name);
    if (it == files_.end()) return std::nullopt;
    Fd fd(::dup(it->second.fd.get()));
    if (!fd.open()) return std::nullopt;
    return MediaFile{std::make_shared<const FileBody>(std::move(fd), 0, it->second.size), {it->second.size, it->second.type, {}, {}}};
  }
  std::uint64_t Changes() override { return changes; }

 private:
  struct File {
    Fd fd;
    std::string type;
    std::uint64_t size;
  };
  mutable std::mutex mu_;
  std::map<std::string, File, std::less<>> files_;
  std::map<std::string, int, std::less<>> opened_;
};

}  // namespace ztv::local
