// Reading a 1 MiB desired state and serving the view of its content, for a flat state (many
// slideshow items and schedules) and one nested close to the depth limit. Besides time, each
// benchmark reports the bytes it allocates and the most it holds at once, as multiples of the
// message ("allocated_x", "peak_x"): both must stay small multiples whatever the nesting.
//   build/bench/json/json_bench
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <benchmark/benchmark.h>

#include "base/json_decode.hpp"
#include "base/json_write.hpp"
#include "local/view.hpp"
#include "state/records.hpp"
#include "wire/records.hpp"

namespace {

std::atomic<std::size_t> allocated{0}, live{0}, peak{0};

void track(void* p) {
  std::size_t n = malloc_usable_size(p);
  allocated += n;
  std::size_t now = live += n;
  std::size_t seen = peak.load();
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
}

}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size ? size : 1);
  if (!p) throw std::bad_alloc();
  track(p);
  return p;
}
// GCC sees the replaced operator new's malloc and takes the free here for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
  if (p) live -= malloc_usable_size(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }
#pragma GCC diagnostic pop

namespace ztv {
namespace {

constexpr std::size_t kSize = 1 << 20;

std::string slideItem(int i) {
  return R"({"type":"image","url":"https://cdn.example.com/media/)" + std::to_string(i) +
         R"(.jpg","duration_seconds":10})";
}

std::string message(const std::string& content) {
  return R"({"type":"desired_state","state":{"version":7,"content":)" + content +
         R"(,"settings":{"rotation":0,"refresh_seconds":300,"screen_on":"07:00","screen_off":"22:00",)"
         R"("timezone":"Europe/Berlin","hide_cursor":true,"kiosk_lock":false,"volume":40,)"
         R"("os_updates":{"mode":"auto","window_start":"02:00","window_end":"05:00","reboot":"auto"}},)"
         R"("name":"Lobby","updated_at":"2026-01-01T08:00:00Z"}})";
}

// A slideshow of website and image items by default, and as many schedules as fill 1 MiB.
std::string flatState() {
  std::string items;
  for (int i = 0; i < 2000; ++i) {
    if (i) items += ',';
    items += i % 10 ? slideItem(i)
                    : R"({"type":"website","url":"https://intranet.example.com/board","duration_seconds":30,)"
                      R"("auth":{"username":"screen","password":"secret"}})";
  }
  std::string content = R"({"default":{"id":"c0","name":"Slides","type":"slideshow","config":{"items":[)" + items +
                        R"(]}},"schedules":[)";
  for (int i = 0; content.size() < kSize - 512; ++i) {
    if (i) content += ',';
    content += R"({"id":"s)" + std::to_string(i) + R"(","name":"Morning )" + std::to_string(i) +
               R"(","days":[1,2,3,4,5],"start_time":"07:00","end_time":"09:00","timezone":"Europe/Berlin",)"
               R"("priority":)" + std::to_string(i % 7) +
               R"(,"content":{"id":"m1","name":"Welcome","type":"message","config":{"text":"Good morning",)"
               R"("size":"large","bg":"#000000","fg":"#ffffff"}}})";
  }
  return message(content + R"(],"source":"portal"})");
}

// A website whose config nests objects as deep as the reader allows inside the message, each level
// with some text and the innermost with credentials.
std::string deepState() {
  const int levels = json::kMaxDepth - 8;  // message, state, content, default, config: the rest
  std::size_t perLevel = kSize / static_cast<std::size_t>(levels);
  std::string filler(perLevel - 40, 'x');
  std::string config;
  for (int i = 0; i < levels; ++i) config += R"({"note":")" + filler + R"(","next":)";
  config += R"({"auth":{"username":"u","password":"p"}})";
  config.append(static_cast<std::size_t>(levels), '}');
  std::string content = R"({"default":{"id":"w1","name":"Deep","type":"website","config":{"url":"https://x.test",)"
                        R"("auth":{"username":"u","password":"p"},"nested":)" + config +
                        R"(}},"schedules":[],"source":"portal"})";
  return message(content);
}

const std::string& state(int which) {
  static const std::string flat = flatState(), deep = deepState();
  return which == 0 ? flat : deep;
}

// The session's reading of a message: a string of its own, read once, its records sharing it.
bool receive(const std::string& text, wire::Inbound& in) {
  auto doc = json::parseOwned(std::string(text));
  return doc && wire::decode(*doc, in) && in.State;
}

void reportMemory(benchmark::State& s, std::size_t input, std::size_t allocatedBefore, std::size_t liveBefore) {
  auto iterations = static_cast<double>(s.iterations());
  s.counters["input_bytes"] = static_cast<double>(input);
  s.counters["allocated_x"] = static_cast<double>(allocated - allocatedBefore) / iterations / static_cast<double>(input);
  s.counters["peak_x"] = static_cast<double>(peak - liveBefore) / static_cast<double>(input);
  s.SetBytesProcessed(static_cast<std::int64_t>(input) * s.iterations());
}

// Reading the session message into a tree.
void Parse(benchmark::State& s) {
  const std::string& text = state(static_cast<int>(s.range(0)));
  std::size_t before = allocated, liveBefore = live;
  peak = live.load();
  for (auto _ : s) {
    auto node = json::parse(text);
    if (!node) s.SkipWithError(node.error().text().c_str());
    benchmark::DoNotOptimize(node);
  }
  reportMemory(s, text.size(), before, liveBefore);
}

// What applying a state reads and writes, without the disk: the message as the socket hands it
// over (a string of its own, counted), the envelope, the payload and settings decoded from their
// raw members, the state.json text, and the view of the default content (credentials removed)
// as "/api/view" answers it.
void Apply(benchmark::State& s) {
  const std::string& text = state(static_cast<int>(s.range(0)));
  std::size_t before = allocated, liveBefore = live;
  peak = live.load();
  for (auto _ : s) {
    wire::Inbound in;
    if (!receive(text, in)) s.SkipWithError("inbound did not decode");
    state::Payload payload;
    state::Settings settings;
    (void)json::decodeRaw(in.State->Content, payload);
    (void)json::decodeRaw(in.State->Settings, settings);
    auto file = json::Writer::referring();  // state.json as the store writes it
    wire::encode(file, *in.State);
    local::View view;
    view.Mode = "content";
    view.Content = payload.Default;
    if (view.Content) view.Content->Config = local::stripAuth(view.Content->Config);
    auto w = json::Writer::referring();  // the view's answer as the local server prepares it
    local::encode(w, view);
    benchmark::DoNotOptimize(payload);
    benchmark::DoNotOptimize(file.pieces());
    benchmark::DoNotOptimize(w.pieces());
  }
  reportMemory(s, text.size(), before, liveBefore);
}

// One "/api/view" answer: the live content's credentials removed and the view encoded.
void View(benchmark::State& s) {
  const std::string& text = state(static_cast<int>(s.range(0)));
  wire::Inbound in;
  state::Payload payload;
  if (!receive(text, in) || !json::decodeRaw(in.State->Content, payload) ||
      !payload.Default) {
    s.SkipWithError("state did not decode");
    return;
  }
  local::View view;
  view.Mode = "content";
  view.Content = payload.Default;
  std::size_t before = allocated, liveBefore = live;
  peak = live.load();
  for (auto _ : s) {
    local::View copy = view;
    copy.Content->Config = local::stripAuth(copy.Content->Config);
    auto w = json::Writer::referring();
    local::encode(w, copy);
    benchmark::DoNotOptimize(w.pieces());
  }
  reportMemory(s, view.Content->Config.text().size(), before, liveBefore);
}

BENCHMARK(Parse)->ArgName("deep")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(Apply)->ArgName("deep")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(View)->ArgName("deep")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace ztv

BENCHMARK_MAIN();
