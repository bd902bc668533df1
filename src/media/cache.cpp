// The media cache's worker, its room keeping and its answers to the local server.
#include "media/cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <memory>

#include "base/fs.hpp"
#include "base/strings.hpp"
#include "media/space.hpp"
#include "media/urls.hpp"

namespace ztv::media {

namespace {

// The file's time stands for "last shown" across restarts; it is written at most this often.
constexpr auto kTouchEvery = std::chrono::hours(1);
// Bounds the memory spent on remembering refusals. Want checks it before adding, so one state's
// refusals can take the set past it until the next call.
constexpr std::size_t kMaxRefusalsRemembered = 10000;
// On Linux the nice value belongs to a thread. Run sets it for its own thread id, so the threads
// that call Want, Open or LocalName keep their priority.
constexpr int kWorkerNice = 10;

// Refusals of one desired state beyond this many are logged as one line with a few examples.
constexpr std::size_t kRefusalsShown = 3;
constexpr auto kYieldLook = std::chrono::seconds(1);

int portOf(std::string_view addr) {
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos) return 0;
  std::string_view digits = addr.substr(colon + 1);
  auto port = unsignedNumber(digits.substr(0, digits.find('/')));
  return port && *port <= 65535 ? static_cast<int>(*port) : 0;
}

// Settles the options once, before they become const. A retry base of zero would make failed() set
// the next try to the present moment and loop without pause; a cap below the base would make the
// second wait shorter than the first.
Options normalized(Options o) {
  o.fetch.maxBytes = o.maxBytes;
  if (int port = portOf(o.selfAddr)) o.fetch.ownPorts.push_back(port);
  if (int port = portOf(o.devtoolsURL)) o.fetch.ownPorts.push_back(port);
  if (o.retryBase <= Duration::zero()) o.retryBase = std::chrono::seconds(30);
  if (o.retryCap < o.retryBase) o.retryCap = o.retryBase;
  return o;
}

SteadyTime now() { return std::chrono::steady_clock::now(); }

}  // namespace

// options_ and log_ are const from here on, which is why the methods read them without holding
// mu_.
Cache::Cache(Options options, Logger log) : options_(normalized(std::move(options))), log_(std::move(log)) {}

void Cache::Want(const state::Payload& payload) {
  auto urls = MediaURLs(payload);
  std::vector<std::string> keep;
  std::vector<std::pair<std::string, std::string>> refusals;
  std::size_t inlined = 0;
  for (const auto& url : urls) {
    // Only accepted URLs count towards the limit; inlined and refused ones do not use it up.
    if (keep.size() == kMaxURLs) break;
    // Already in the state itself: nothing to fetch, nothing to say.
    if (toLower(std::string_view(url).substr(0, 5)) == "data:") {
      ++inlined;
      continue;
    }
    if (auto why = Refusal(url, options_.selfAddr); !why.empty()) {
      refusals.emplace_back(url, why);
      continue;
    }
    keep.push_back(url);
  }
  {
    std::lock_guard lock(mu_);
    // The new map is built beside the old one, so a URL that stays keeps its due time, back-off,
    // error and slice. A repeated state therefore does not restart the wait after a failure.
    std::map<std::string, Wanted> next;
    for (const auto& url : keep) {
      if (auto it = wanted_.find(url); it != wanted_.end()) {
        next[url] = it->second;
      } else {
        // A URL that already has an entry waits a full revalidation interval; another is due at
        // once. Before the start-up scan entries_ is empty, so Run corrects the due times
        // afterwards.
        next[url] = Wanted{entries_.count(EntryName(url)) ? now() + options_.revalidateEvery : now(), {}, {}, false};
      }
    }
    // The running download is cancelled only when its own URL was dropped. runJob then ends in
    // failed(), which finds the URL gone and removes its part.
    if (job_ && !next.count(jobURL_)) job_->cancel();
    wanted_ = std::move(next);
    order_ = keep;
    changed_ = true;
    // Forgetting the whole set is simple and costs at most some repeated log lines.
    if (refusedURLs_.size() > kMaxRefusalsRemembered) refusedURLs_.clear();
    // insert reports false for a URL refused before; those are taken off the list, so a refusal is
    // logged once although the same state arrives again.
    std::erase_if(refusals, [&](const auto& r) { return !refusedURLs_.insert(r.first).second; });
  }
  wake_.notify_all();
  if (refusals.size() <= kRefusalsShown) {
    for (const auto& [url, why] : refusals) log_.warn("media url not cached", {{"url", ShownURL(url)}, {"reason", why}});
  } else {
    std::string examples;
    for (std::size_t i = 0; i < kRefusalsShown; ++i) {
      examples += (i ? "; " : "") + ShownURL(refusals[i].first) + " (" + refusals[i].second + ")";
    }
    log_.warn("media urls not cached", {{"count", refusals.size()}, {"examples", examples}});
  }
  if (urls.size() > kMaxURLs + refusals.size() + inlined) {
    log_.warn("media urls beyond the limit not cached", {{"urls", urls.size()}, {"limit", kMaxURLs}});
  }
}

void Cache::Run(const Context& stop) {
  // Downloads and digests yield the processor to the session, the server and the browser.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kWorkerNice);
  // Read before the scan, which runs without the lock and may take long when digests are checked.
  // A different value afterwards means that Clear ran meanwhile.
  std::uint64_t generation;
  {
    std::lock_guard lock(mu_);
    generation = generation_;
  }
  Found found = scanDir(stop, options_.dir, log_, options_.checkDigests);
  std::uint64_t bytes = 0;
  bool cleared;
  {
    std::lock_guard lock(mu_);
    // After a Clear the scan's findings describe files that were to go, so they are not entered.
    cleared = generation != generation_;
    if (!cleared) {
      for (auto& [name, meta] : found.entries) {
        bytes += static_cast<std::uint64_t>(meta.Size);
        entries_[name] = Entry{meta, found.shown[name], {}};
      }
      ++entryChanges_;
      // Want may have run before the scan finished and marked these URLs due now; without this,
      // files already on disk would be requested again at start.
      for (auto& [url, w] : wanted_) {
        if (entries_.count(EntryName(url))) w.due = now() + options_.revalidateEvery;
      }
    }
    ready_ = true;
  }
  // The directory is emptied once more, so that what the scan found does not stay on disk without
  // a record in entries_.
  if (cleared) {
    std::lock_guard disk(diskMu_);
    emptyDir(options_.dir);
  }
  log_.info("media cache ready", {{"entries", found.entries.size()}, {"bytes", bytes}});
  dropParts();
  // Over the cap (a lowered MEDIA_CACHE_MAX): what no state references goes. What cannot go is
  // said by the download that finds no room.
  (void)makeRoom(0, 0, {});
  // The lock is taken before notifying so that the signal cannot fall between the worker's look at
  // its wait condition and its going to sleep.
  auto wakeOnStop = stop.onDone([this] {
    std::lock_guard lock(mu_);
    wake_.notify_all();
  });
  // nextJob returns nothing after a wait, and the loop then chooses afresh: the wanted URLs may
  // have changed while it slept.
  while (!stop.done()) {
    if (auto job = nextJob(stop)) runJob(stop, *job);
  }
}

std::optional<Cache::Job> Cache::nextJob(const Context& stop) {
  std::unique_lock lock(mu_);
  // Reset under the same lock as the look at order_. A Want or Clear that comes later sets it
  // again, and the wait below ends at once instead of missing it.
  changed_ = false;
  SteadyTime at = now();
  SteadyTime earliest = SteadyTime::max();
  // Missing files come before revalidations of complete ones; among them, the one whose last
  // attempt is the oldest (so a download that gave way comes after the others), then state order.
  for (bool revalidation : {false, true}) {
    const std::string* pick = nullptr;
    SteadyTime pickStart = SteadyTime::max();
    for (const auto& url : order_) {
      const Wanted& w = wanted_[url];
      if (complete(url) != revalidation) continue;
      if (w.due > at) {
        // Gathered over both passes, so the wait ends at the first due time of a missing file or a
        // revalidation.
        earliest = std::min(earliest, w.due);
      } else if (w.lastStart < pickStart) {
        // The comparison is strict: among equal starts the URL listed first in the state wins. A
        // URL never tried has the zero start and so comes before those already tried.
        pick = &url;
        pickStart = w.lastStart;
      }
    }
    if (pick) {
      Wanted& w = wanted_[*pick];
      // Recorded at the start and not at the end, so an attempt that fails or gives way falls
      // behind the other due URLs.
      w.lastStart = at;
      // Set before the lock is released: from here on Want and Clear can cancel this job.
      job_ = stop.withCancel();
      jobURL_ = *pick;
      auto it = entries_.find(EntryName(*pick));
      // In the revalidation pass complete() has just found the entry under this lock, so the
      // iterator is valid. The job carries a copy of the record, which an eviction or Clear cannot
      // pull away.
      return Job{*pick, revalidation ? std::optional<Meta>(it->second.meta) : std::nullopt, w.slice};
    }
  }
  auto woken = [&] { return changed_ || stop.done(); };
  if (earliest == SteadyTime::max()) wake_.wait(lock, woken);
  else wake_.wait_until(lock, earliest, woken);
  return std::nullopt;
}

// Takes one job from download to commit and hands the outcome to paused, succeeded or failed.
// Locks are nested as diskMu_ first, then mu_; the opposite order anywhere could deadlock with
// this method.
void Cache::runJob(const Context& stop, const Job& job) {
  Context ctx = stop;
  std::uint64_t generation;
  {
    std::lock_guard lock(mu_);
    ctx = *job_;
    generation = generation_;
  }
  std::string name = EntryName(job.url);
  SteadyTime started = now();
  bool unresumable = false;
  Result<Fetched> got = download(ctx, job, name, job.slice > Duration::zero() ? job.slice : options_.slice, unresumable);
  // Giving way is not a failure: no back-off and no error are recorded.
  if (!got && is(got.error(), ErrPaused) && !stop.done()) {
    {
      std::lock_guard lock(mu_);
      job_.reset();
      jobURL_.clear();
    }
    return paused(job, unresumable);
  }
  if (got && !got->notModified) {
    std::lock_guard disk(diskMu_);
    bool keep;
    {
      std::lock_guard lock(mu_);
      // The download ran without locks, so the URL may have been dropped or the cache cleared
      // since; such bytes must not become an entry.
      keep = generation == generation_ && wanted_.count(job.url);
    }
    if (!keep) {
      removeEntry(options_.dir, name);
      got = fail(ErrCanceled);
    } else if (auto st = commitPart(options_.dir, name, got->meta); !st) {
      got = fail(st.error());
    } else {
      // Still under the disk lock: the new bytes and their record are served together.
      std::lock_guard lock(mu_);
      // Clear raises the generation before it waits for the disk lock held here. Without this
      // second check its emptied map would gain an entry whose file it is about to delete.
      if (generation == generation_) {
        entries_[name] = Entry{got->meta, Time::now().sec, now()};
        ++entryChanges_;
      }
    }
  }
  {
    std::lock_guard lock(mu_);
    job_.reset();
    jobURL_.clear();
  }
  // An attempt cut off by shutdown says nothing about the URL, so it is not counted or logged as a
  // failure.
  if (stop.done()) return;
  if (got) succeeded(job, *got, now() - started, generation);
  else failed(job, got.error());
}

Result<Fetched> Cache::download(const Context& ctx, const Job& job, const std::string& name, Duration slice,
                               bool& unresumable) {
  if (auto dir = ensureDir(options_.dir, log_); !dir) return fail(dir.error());
  {
    std::lock_guard disk(diskMu_);
    clearWay(options_.dir, name, log_);
  }
  // The download gives way once it has had its slice and another URL is due; whether one is
  // due is looked at about once a second, not at every piece of the body.
  SteadyTime look = now() + slice;
  // Called back during the fetch. It returns true to stop the download, and notes whether the next
  // turn has to start from zero, which paused() needs to know.
  Yield yield = [&](bool resumable) {
    SteadyTime at = now();
    if (at < look) return false;
    // With a slice of 5 minutes the first look comes after 5 minutes and later ones a second
    // apart; a slice shorter than a second is itself the interval.
    look = at + std::min<Duration>(slice, kYieldLook);
    if (!othersDue(job.url)) return false;
    unresumable = !resumable;
    return true;
  };
  return fetch(ctx, options_.dir, job.url, job.current, options_.fetch,
               [this, &name](std::uint64_t size, std::uint64_t onDisk) { return makeRoom(size, onDisk, name); }, yield);
}

// The name alone is not enough: the recorded URL must match as well, or the copy of another
// address could be taken for this one's.
bool Cache::complete(const std::string& url) const {
  auto it = entries_.find(EntryName(url));
  return it != entries_.end() && it->second.meta.URL == url;
}

// The running URL is left out because its own due time passed before it was picked; counting it
// would make a lone download give way to itself.
bool Cache::othersDue(const std::string& url) {
  std::lock_guard lock(mu_);
  SteadyTime at = now();
  return std::any_of(order_.begin(), order_.end(), [&](const std::string& other) {
    auto it = wanted_.find(other);
    return other != url && it != wanted_.end() && it->second.due <= at;
  });
}

// The URL stays due, and the start time set by nextJob puts it behind the others. Its back-off and
// error are left as they were. A download that cannot resume has its slice doubled: 5 minutes,
// then 10, then 20.
void Cache::paused(const Job& job, bool unresumable) {
  std::lock_guard lock(mu_);
  auto it = wanted_.find(job.url);
  if (it == wanted_.end()) return;
  it->second.due = now();
  // A download that cannot be resumed starts over at its next turn: it gets a longer one, so
  // that it finishes some day even beside others.
  if (unresumable) it->second.slice = (job.slice > Duration::zero() ? job.slice : options_.slice) * 2;
}

void Cache::succeeded(const Job& job, const Fetched& got, Duration took, std::uint64_t generation) {
  {
    std::lock_guard lock(mu_);
    auto it = wanted_.find(job.url);
    // After a Clear a URL may have been listed again; that fresh record must not be given the
    // result of a download from before.
    if (it == wanted_.end() || generation != generation_) return;
    // Clears back-off, error, the refusal mark and the enlarged slice, but keeps the last start,
    // which orders the URLs.
    it->second = Wanted{now() + options_.revalidateEvery, {}, {}, false, it->second.lastStart, {}};
  }
  if (got.notModified) return;
  log_.info("media cached", {{"url", ShownURL(job.url)}, {"bytes", got.meta.Size}, {"duration", took}});
}

void Cache::failed(const Job& job, const Error& err) {
  Duration delay;
  bool dropped = false, quiet = false;
  {
    std::lock_guard lock(mu_);
    auto it = wanted_.find(job.url);
    if (it == wanted_.end()) {
      dropped = true;
    } else {
      Wanted& w = it->second;
      // With the defaults the waits are 30 s, 60 s, 120 s and so on up to 960 s, then 30 minutes,
      // since 1920 s is above the cap.
      w.delay = w.delay == Duration::zero() ? options_.retryBase : std::min(w.delay * 2, options_.retryCap);
      // The same answer would be refused again: it is not downloaded again soon (a new state
      // that drops and lists the URL again starts afresh).
      if (is(err, ErrUnfit)) w.delay = std::max(w.delay, options_.refusedWait);
      w.due = now() + w.delay;
      // Cut to 300 bytes because the text stays in memory and goes into the report.
      w.error = err.text().substr(0, 300);
      delay = w.delay;
      // A refusal (too large, no room) repeats itself at every try: it is said once.
      if (is(err, ErrRefused)) {
        quiet = w.refusedLogged;
        w.refusedLogged = true;
      }
    }
  }
  if (dropped) {
    // The URL was dropped while it downloaded: its part is no use any more.
    std::lock_guard disk(diskMu_);
    std::lock_guard lock(mu_);
    // Looked at again under both locks: Want may have listed the URL once more, and then its part
    // is worth keeping for a resume.
    if (!wanted_.count(job.url)) {
      ::unlink(partPath(options_.dir, EntryName(job.url)).c_str());
      ::unlink(partMetaPath(options_.dir, EntryName(job.url)).c_str());
    }
    log_.info("media download cancelled", {{"url", ShownURL(job.url)}});
    return;
  }
  if (!quiet) log_.warn("media download failed", {{"url", ShownURL(job.url)}, {"err", err}, {"retry_in", delay}});
}

// Makes room for a file of size bytes by evicting entries, or fails with ErrRefused before
// removing one. forName is the entry being replaced and counts as referenced; Run passes zeros and
// an empty name to trim the cache to its cap.
Done Cache::makeRoom(std::uint64_t size, std::uint64_t onDisk, const std::string& forName) {
  std::vector<Stored> stored;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, e] : entries_) {
      bool referenced = name == forName || wanted_.count(e.meta.URL) > 0;
      stored.push_back(Stored{name, static_cast<std::uint64_t>(e.meta.Size), e.lastShown, referenced});
    }
  }
  // The bytes already written took their free space already.
  Room room{options_.maxBytes, options_.reserveBytes, freeSpace(options_.dir) + onDisk};
  auto plan = planEviction(std::move(stored), size, room);
  if (!plan) {
    return fail(Error::wrap("no room for a file of " + std::to_string(size) + " bytes (cap " +
                                std::to_string(options_.maxBytes) + ", free " + std::to_string(room.freeBytes) + ")",
                            ErrRefused));
  }
  for (const auto& name : *plan) {
    std::string url;
    {
      std::lock_guard disk(diskMu_);
      {
        std::lock_guard lock(mu_);
        auto it = entries_.find(name);
        // The plan was made from a copy, without locks held since; Clear may have removed the
        // entry already.
        if (it == entries_.end()) continue;
        url = it->second.meta.URL;
        // The record goes before the file, so a later Open finds no entry instead of a record
        // without its data.
        entries_.erase(it);
        ++entryChanges_;
      }
      removeEntry(options_.dir, name);
    }
    log_.info("media evicted", {{"url", ShownURL(url)}});
  }
  return {};
}

void Cache::dropParts() {
  std::set<std::string> wantedNames;
  {
    std::lock_guard lock(mu_);
    for (const auto& url : order_) wantedNames.insert(EntryName(url));
  }
  std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(options_.dir.c_str()), ::closedir);
  if (!d) return;
  // Names are collected first and deleted after the listing, so the directory does not change
  // while it is read.
  std::vector<std::string> drop;
  while (dirent* e = ::readdir(d.get())) {
    std::string_view file = e->d_name;
    if (!file.ends_with(".part")) continue;
    std::string name(file.substr(0, file.size() - 5));
    if (IsEntryName(name) && !wantedNames.count(name)) drop.push_back(name);
  }
  std::lock_guard disk(diskMu_);
  for (const auto& name : drop) {
    ::unlink(partPath(options_.dir, name).c_str());
    ::unlink(partMetaPath(options_.dir, name).c_str());
  }
}

// Memory is emptied first, then the disk. A commit under way either sees the new generation or
// finishes before the directory is emptied, because both take diskMu_.
void Cache::Clear() {
  {
    std::lock_guard lock(mu_);
    ++generation_;
    wanted_.clear();
    order_.clear();
    entries_.clear();
    ++entryChanges_;
    if (job_) job_->cancel();
    changed_ = true;
  }
  wake_.notify_all();
  {
    std::lock_guard disk(diskMu_);
    emptyDir(options_.dir);
  }
  log_.info("media cache emptied");
}

// Moves with entries_ only: a new state or a revalidation answered with "not modified" leaves it
// as it was.
std::uint64_t Cache::Changes() {
  std::lock_guard lock(mu_);
  return entryChanges_;
}

std::string Cache::LocalName(std::string_view url) {
  std::string name = EntryName(url);
  bool touch = false;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(name);
    if (it == entries_.end() || it->second.meta.URL != url) return {};
    it->second.lastShown = Time::now().sec;
    // The time in memory is renewed at every call, the file's at most once an hour, which spares
    // the disk when the same picture is shown over and over.
    if (now() - it->second.touched >= kTouchEvery) {
      it->second.touched = now();
      touch = true;
    }
  }
  // Done after mu_ is released, so a slow disk does not hold up the others. The null times mean
  // the present, and a symbolic link would be touched itself, not its target.
  if (touch) ::utimensat(AT_FDCWD, dataPath(options_.dir, name).c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
  return name;
}

std::string Cache::OriginalURL(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find(std::string(name));
  return it == entries_.end() ? std::string() : it->second.meta.URL;
}

std::optional<OpenEntry> Cache::Open(std::string_view name) {
  // The name becomes part of a path, so its form is checked before anything else.
  if (!IsEntryName(name)) return std::nullopt;
  Meta meta;
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(std::string(name));
    if (it == entries_.end()) return std::nullopt;
    meta = it->second.meta;
  }
  auto fd = fs::openRegular(dataPath(options_.dir, std::string(name)), fs::Links::Refuse);
  if (!fd) return std::nullopt;
  struct stat st{};
  // The record was copied before the file was opened, and a commit may have replaced the file in
  // between. A 5000 byte file under a record of 100000 gives no entry. The size is taken from the
  // open descriptor, not from the path again.
  if (::fstat(fd->get(), &st) != 0 || st.st_size != meta.Size) return std::nullopt;
  return OpenEntry{std::move(*fd), std::move(meta)};
}

std::string Cache::Report() const {
  std::string out;
  std::uint64_t bytes = 0;
  std::size_t count = 0;
  std::string failing;
  {
    std::lock_guard lock(mu_);
    count = entries_.size();
    for (const auto& [name, e] : entries_) bytes += static_cast<std::uint64_t>(e.meta.Size);
    for (const auto& url : order_) {
      // at() cannot throw here: Want and Clear change order_ and wanted_ together under mu_, so
      // each listed URL has its record.
      const auto& w = wanted_.at(url);
      if (w.error.empty()) continue;
      // An overdue URL would give a negative wait; it is shown as 0 s.
      auto wait = std::chrono::duration_cast<std::chrono::seconds>(std::max(w.due - now(), Duration::zero()));
      failing += "  " + ShownURL(url) + ": " + w.error + " (next try in " + std::to_string(wait.count()) + " s)\n";
    }
    out = "urls: " + std::to_string(order_.size()) + "\n";
  }
  out = "directory: " + options_.dir + "\n" + out + "entries: " + std::to_string(count) + "\nbytes: " +
        std::to_string(bytes) + "\ncap: " + std::to_string(options_.maxBytes) +
        "\nfree: " + std::to_string(freeSpace(options_.dir)) + "\nfailing:" + (failing.empty() ? " none\n" : "\n" + failing);
  return out;
}

}  // namespace ztv::media
