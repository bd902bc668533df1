// Reading a document costs memory linear in its size whatever its nesting: every allocation of
// this test program is counted, and the bytes taken while reading are held to a small multiple
// of the text (copying each level's own text again made a 1 MiB document nested 200 deep cost
// hundreds of megabytes).
#include <atomic>
#include <cstdlib>
#include <new>

#include <gtest/gtest.h>

#include "base/json_tree.hpp"

namespace {
std::atomic<std::size_t> allocatedBytes{0};
}  // namespace

void* operator new(std::size_t size) {
  allocatedBytes += size;
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// GCC sees the replaced operator new's malloc and takes the free here for a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace ztv::json {
namespace {

// depth objects, one inside the other, each with a short member beside the next level; the
// innermost holds a long string.
std::string nestedDocument(int depth, std::size_t payload) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += R"({"level":"some words at this level","next":)";
  text += '"' + std::string(payload, 'x') + '"';
  text.append(static_cast<std::size_t>(depth), '}');
  return text;
}

TEST(JsonMemory, ReadingCostsASmallMultipleOfTheTextWhateverItsDepth) {
  for (int depth : {1, 50, 200}) {
    std::string text = nestedDocument(depth, 256 * 1024);
    std::size_t before = allocatedBytes.load();
    auto node = parse(text);
    std::size_t used = allocatedBytes.load() - before;
    ASSERT_TRUE(node) << node.error().text();
    // The tree's own copy of the text, the decoded long string and a few hundred small nodes.
    EXPECT_LT(used, 3 * text.size() + 64 * 1024) << "depth " << depth << ": " << used << " bytes for "
                                                  << text.size();
  }
}

}  // namespace
}  // namespace ztv::json
