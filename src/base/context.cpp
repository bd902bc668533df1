// Contexts: a state per context, linked to its parent by a callback, and one timer thread
// that ends contexts whose deadline has passed, so that callbacks wake blocked calls on time.
#include "base/context.hpp"

#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/tasks.hpp"

namespace ztv {

const Error ErrCanceled("context canceled");
const Error ErrDeadlineExceeded("context deadline exceeded");

namespace {
class DeadlineTimer;
}

struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  Error err;
  std::optional<SteadyTime> deadline;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextId = 1;
  std::uint64_t running = 0;  // id of the callback being run by finish(), 0 when none
  std::thread::id runner;
  Registration parentLink;       // our callback in the parent; dropped when we end
  bool timed = false;            // registered with the deadline timer
  std::multimap<SteadyTime, std::weak_ptr<State>>::iterator timerPos;

  void finish(const Error& why);
};

namespace {

// One thread for all deadlines. Its state is never destroyed, so no exit-time destructor order
// can make a late context touch a dead timer; its thread is stopped and joined at exit by a
// function-local static made after the state, and deadlines passing after that go unnoticed.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static DeadlineTimer* t = new DeadlineTimer();
    static Stopper stopper{t};
    return *t;
  }
  void add(const std::shared_ptr<Context::State>& s, SteadyTime at) {
    std::lock_guard lk(mu_);
    s->timerPos = queue_.emplace(at, s);
    s->timed = true;
    cv_.notify_one();
  }
  void remove(Context::State& s) {
    std::lock_guard lk(mu_);
    if (s.timed) {
      queue_.erase(s.timerPos);
      s.timed = false;
    }
  }

 private:
  struct Stopper {
    DeadlineTimer* timer;
    ~Stopper() { timer->stop(); }
  };

  DeadlineTimer() {
    // Without its thread no deadline would ever end a context: nothing of the agent could work.
    if (auto started = thread_.spawn([this] { run(); }); !started) std::abort();
  }
  void stop() {
    // A forked child that exits normally has no copy of the thread to wait for.
    if (::getpid() != owner_) return;
    {
      std::lock_guard lk(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void run() {
    std::unique_lock lk(mu_);
    while (!stopping_) {
      if (queue_.empty()) {
        cv_.wait(lk);
        continue;
      }
      auto first = queue_.begin();
      // A copy: the entry may be erased by another thread while we wait.
      SteadyTime when = first->first;
      if (std::chrono::steady_clock::now() < when) {
        cv_.wait_until(lk, when);
        continue;
      }
      auto s = first->second.lock();
      if (s) s->timed = false;
      queue_.erase(first);
      if (!s) continue;
      lk.unlock();
      s->finish(ErrDeadlineExceeded);
      lk.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<SteadyTime, std::weak_ptr<Context::State>> queue_;
  bool stopping_ = false;
  pid_t owner_ = ::getpid();
  Tasks thread_{1};
};

}  // namespace

void Context::State::finish(const Error& why) {
  {
    std::lock_guard lk(mu);
    if (ended) return;
    ended = true;
    err = why;
    runner = std::this_thread::get_id();
  }
  cv.notify_all();
  DeadlineTimer::get().remove(*this);
  // Each callback leaves the map only as it starts, under the lock, so a registration dropped
  // meanwhile either removes its callback before it runs or waits for it to return: a waiter's
  // state may never be touched after its registration is gone.
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lk(mu);
      if (callbacks.empty()) break;
      auto next = callbacks.begin();
      running = next->first;
      fn = std::move(next->second);
      callbacks.erase(next);
    }
    fn();
    {
      std::lock_guard lk(mu);
      running = 0;
    }
    cv.notify_all();
  }
  // Unhook from the parent so that a long-lived parent does not collect dead children.
  Registration link;
  {
    std::lock_guard lk(mu);
    link = std::move(parentLink);
  }
}

Context::Registration::Registration(Registration&& o) noexcept : state_(std::move(o.state_)), id_(o.id_) { o.id_ = 0; }

Context::Registration& Context::Registration::operator=(Registration&& o) noexcept {
  if (this != &o) {
    reset();
    state_ = std::move(o.state_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() { reset(); }

void Context::Registration::reset() {
  auto s = state_.lock();
  if (s && id_ != 0) {
    std::unique_lock lk(s->mu);
    if (s->callbacks.erase(id_) == 0) {
      s->cv.wait(lk, [&] { return s->running != id_ || s->runner == std::this_thread::get_id(); });
    }
  }
  state_.reset();
  id_ = 0;
}

Context Context::background() { return Context(std::make_shared<State>()); }

Context Context::withCancel() const {
  auto child = std::make_shared<State>();
  {
    std::lock_guard lk(s_->mu);
    child->deadline = s_->deadline;
  }
  std::weak_ptr<State> weak = child;
  auto link = onDone([weak, parent = s_] {
    if (auto c = weak.lock()) {
      Error why;
      {
        std::lock_guard lk(parent->mu);
        why = parent->err;
      }
      c->finish(why);
    }
  });
  std::lock_guard lk(child->mu);
  if (!child->ended) child->parentLink = std::move(link);
  return Context(child);
}

Context Context::withDeadline(SteadyTime deadline) const {
  Context c = withCancel();
  {
    std::lock_guard lk(c.s_->mu);
    if (c.s_->ended) return c;
    if (c.s_->deadline && *c.s_->deadline <= deadline) return c;  // the parent's is earlier
    c.s_->deadline = deadline;
  }
  if (std::chrono::steady_clock::now() >= deadline) {
    c.s_->finish(ErrDeadlineExceeded);
  } else {
    DeadlineTimer::get().add(c.s_, deadline);
  }
  return c;
}

Context Context::withTimeout(Duration d) const {
  return withDeadline(saturatingAdd(std::chrono::steady_clock::now(), d));
}

Context Context::withGrace(Duration grace) const {
  auto child = std::make_shared<State>();
  std::weak_ptr<State> weak = child;
  // Runs at once, here, when this context has already ended.
  auto link = onDone([weak, grace] {
    auto c = weak.lock();
    if (!c) return;
    SteadyTime at = saturatingAdd(std::chrono::steady_clock::now(), grace);
    {
      std::lock_guard lk(c->mu);
      if (c->ended) return;
      c->deadline = at;
    }
    DeadlineTimer::get().add(c, at);
  });
  std::lock_guard lk(child->mu);
  if (!child->ended) child->parentLink = std::move(link);
  return Context(child);
}

void Context::cancel() const { s_->finish(ErrCanceled); }

bool Context::done() const {
  std::lock_guard lk(s_->mu);
  return s_->ended;
}

Error Context::err() const {
  std::lock_guard lk(s_->mu);
  return s_->err;
}

std::optional<SteadyTime> Context::deadline() const {
  std::lock_guard lk(s_->mu);
  return s_->deadline;
}

Duration Context::remaining(Duration fallback) const {
  auto d = deadline();
  if (!d) return fallback;
  // Computed on the counts so that a deadline at either end of the clock cannot overflow.
  Duration::rep left;
  Duration::rep at = std::chrono::duration_cast<Duration>(d->time_since_epoch()).count();
  Duration::rep now = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch()).count();
  if (__builtin_sub_overflow(at, now, &left)) return at < now ? Duration(0) : Duration::max();
  return left < 0 ? Duration(0) : Duration(left);
}

Context::Registration Context::onDone(std::function<void()> fn) const {
  Registration r;
  {
    std::lock_guard lk(s_->mu);
    if (!s_->ended) {
      r.id_ = s_->nextId++;
      r.state_ = s_;
      s_->callbacks.emplace(r.id_, std::move(fn));
      return r;
    }
  }
  fn();
  return r;
}

bool Context::waitUntil(SteadyTime t) const {
  std::unique_lock lk(s_->mu);
  s_->cv.wait_until(lk, t, [&] { return s_->ended; });
  return s_->ended;
}

bool sleep(const Context& ctx, Duration d) {
  if (ctx.done()) return false;
  return !ctx.waitUntil(saturatingAdd(std::chrono::steady_clock::now(), d));
}

SteadyTime saturatingAdd(SteadyTime t, Duration d) {
  using Rep = SteadyTime::duration::rep;
  Rep base = t.time_since_epoch().count();
  Rep step = std::chrono::duration_cast<SteadyTime::duration>(d).count();
  Rep sum;
  if (__builtin_add_overflow(base, step, &sum)) return step < 0 ? SteadyTime::min() : SteadyTime::max();
  return SteadyTime(SteadyTime::duration(sum));
}

}  // namespace ztv
