// What the cache's tests share: a cache over a scratch directory with short retry periods, its loop
// on a task of the test, and what it holds for a URL.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/fs.hpp"
#include "base/tasks.hpp"
#include "media/cache.hpp"
#include "media/entry.hpp"
#include "media/urls.hpp"
#include "testing/log_capture.hpp"
#include "testing/temp_dir.hpp"

namespace ztv::media {

class CacheFixture : public ::testing::Test {
 protected:
  // tag names the scratch directory; selfAddr is the agent's own server as the cache must refuse
  // it; retries wait from retryBase up to retryCap, and a refused URL waits retryCap.
  CacheFixture(std::string_view tag, std::string selfAddr, Duration retryBase, Duration retryCap) : dir(tag) {
    options.dir = dir.file("media");
    options.selfAddr = std::move(selfAddr);
    options.retryBase = retryBase;
    options.retryCap = retryCap;
    options.refusedWait = retryCap;
    options.reserveBytes = 0;
  }
  void TearDown() override { stopWorker(); }

  void start() {
    cache = std::make_shared<Cache>(options, logs.logger());
    ASSERT_TRUE(worker.spawn([this] { cache->Run(stop); }));
  }
  void stopWorker() {
    stop.cancel();
    letGo();
    worker.join();
  }
  // Lets go of whatever an origin of the test holds back, so that the stopped loop can end.
  virtual void letGo() {}

  bool ready(const std::string& url) const { return !cache->LocalName(url).empty(); }
  std::string cached(const std::string& url) const {
    auto f = fs::readFile(dataPath(options.dir, EntryName(url)), 1 << 24);
    return f ? *f : "";
  }

  ztv::testing::TempDir dir;
  ztv::testing::LogCapture logs;
  Options options;
  Context stop = Context::background().withCancel();
  std::shared_ptr<Cache> cache;
  Tasks worker;  // the cache's loop
};

}  // namespace ztv::media
