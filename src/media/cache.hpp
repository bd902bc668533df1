// The media cache: keeps a copy of every image and video the stored desired state can show in
// <state dir>/media, so that the screen plays them without network. One worker downloads one
// file at a time in the background, round by round: a long download gives way to the others after
// its time slice (one worker keeps the room accounting and the disk changes simple). The local
// server serves the complete entries.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/fd.hpp"
#include "base/log.hpp"
#include "media/entry.hpp"
#include "media/fetch.hpp"
#include "state/records.hpp"

namespace ztv::media {

inline constexpr std::uint64_t kDefaultMaxBytes = std::uint64_t{4} << 30;
inline constexpr std::uint64_t kReserveBytes = std::uint64_t{512} << 20;
// URLs of one desired state beyond this many are not cached.
inline constexpr std::size_t kMaxURLs = 2000;

struct Options {
  std::string dir;                          // <state dir>/media
  std::uint64_t maxBytes = kDefaultMaxBytes;  // the cap on all entries together
  std::uint64_t reserveBytes = kReserveBytes;  // free space always left on the file system
  std::string selfAddr;                     // the local server's address, never fetched from
  std::string devtoolsURL;                  // the browser's DevTools endpoint, never fetched from
  Duration retryBase = std::chrono::seconds(30);  // the first wait after a failure, doubling
  Duration retryCap = std::chrono::minutes(30);
  Duration revalidateEvery = std::chrono::hours(6);
  // The wait after a refusal that the same answer repeats (larger than the cap, not passive
  // media, a peer never fetched from): downloading it again soon would only waste the network.
  Duration refusedWait = std::chrono::hours(24);
  // A download that has run this long gives way when other URLs are due; a resumable one goes
  // on later from its part, one that cannot be resumed gets twice as long at its next turn.
  Duration slice = std::chrono::minutes(5);
  FetchLimits fetch;                        // maxBytes is taken from above
  bool checkDigests = true;                 // at start, every entry's digest is checked
};

// A complete entry opened for reading, with what its origin said of it.
struct OpenEntry {
  Fd fd;
  Meta meta;
};

class Cache {
 public:
  Cache(Options options, Logger log);

  // The URLs the stored desired state can show; a download of a URL no longer among them is
  // cancelled. Cheap: the work happens on the worker.
  void Want(const state::Payload& payload);
  // The worker: checks the directory, then downloads and revalidates until stop ends. Run it on
  // one task only.
  void Run(const Context& stop);
  // Removes every entry and forgets every URL (the device was unpaired).
  void Clear();
  // The "media cache" section of the diagnostics bundle.
  std::string Report() const;
  // The URL whose copy is the entry called name, empty when there is none: a failure seen on the
  // local copy is reported under the content's own address.
  std::string OriginalURL(std::string_view name) const;

  // The entry name of url's complete copy, empty when there is none; marks the entry as shown.
  std::string LocalName(std::string_view url);
  // The complete entry of that name, opened; none when there is no such entry.
  std::optional<OpenEntry> Open(std::string_view name);
  // Grows whenever an entry becomes complete or goes: the local names of URLs may have changed.
  std::uint64_t Changes();

 private:
  struct Entry {
    Meta meta;
    std::int64_t lastShown = 0;
    SteadyTime touched{};  // when lastShown was last written to the file's time
  };
  struct Wanted {
    SteadyTime due{};      // next download or revalidation
    Duration delay{};      // the last wait after a failure; zero after a success
    std::string error;     // the last failure, for the report
    bool refusedLogged = false;
    SteadyTime lastStart{};  // the last attempt's start: the least recent goes first
    Duration slice{};        // this URL's time slice; zero: Options::slice
  };
  struct Job {
    std::string url;
    std::optional<Meta> current;
    Duration slice{};  // zero: Options::slice
  };
  bool complete(const std::string& url) const;  // under mu_

  std::optional<Job> nextJob(const Context& stop);
  void runJob(const Context& stop, const Job& job);
  Result<Fetched> download(const Context& ctx, const Job& job, const std::string& name, Duration slice, bool& unresumable);
  bool othersDue(const std::string& url);
  void paused(const Job& job, bool unresumable);
  void succeeded(const Job& job, const Fetched& got, Duration took, std::uint64_t generation);
  void failed(const Job& job, const Error& err);
  Done makeRoom(std::uint64_t size, std::uint64_t onDisk, const std::string& forName);
  void dropParts();

  const Options options_;
  const Logger log_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::map<std::string, Entry> entries_;  // complete, by name
  std::uint64_t entryChanges_ = 0;        // grows with every change of entries_
  std::map<std::string, Wanted> wanted_;  // by URL
  std::vector<std::string> order_;        // wanted URLs in the order the state lists them
  std::set<std::string> refusedURLs_;     // refusals already logged
  std::optional<Context> job_;            // the running download's context
  std::string jobURL_;
  std::uint64_t generation_ = 0;  // counts Clear calls; a download from before one is not kept
  bool ready_ = false;            // the start-up check is done
  bool changed_ = false;          // Want or Clear since the worker last looked
  // Serialises the file changes of a commit, an eviction and Clear.
  std::mutex diskMu_;
};

}  // namespace ztv::media
