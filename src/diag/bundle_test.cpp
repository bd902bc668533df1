// The bundle's size caps cut on character boundaries: a section keeps whole characters at its
// start, the bundle whole characters at its end.
#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "base/utf8.hpp"
#include "diag/diag.hpp"
#include "testing/fake_programs.hpp"
#include "testing/temp_dir.hpp"

namespace ztv::diag {
namespace {

const std::string kEuro = "\xE2\x82\xAC";
const std::string kTruncated = "\xE2\x80\xA6 (truncated)\n";

// 32,768 euro signs and a "z": 98,305 bytes, so the last 98,304 begin one byte into a character.
std::string euros() {
  std::string s;
  for (int i = 0; i < 32768; ++i) s += kEuro;
  return s + "z";
}

TEST(Bundle, ASectionCutInsideACharacterStartsAtTheNextOne) {
  testing::TempDir dir;
  std::string output = euros();
  ASSERT_TRUE(fs::writeFile(fs::join(dir.path(), "output"), output, 0644));
  testing::TempDir tools;
  ASSERT_TRUE(fs::writeFile(fs::join(tools.path(), "uname"),
                            "#!/bin/sh\nexec /bin/cat '" + fs::join(dir.path(), "output") + "'\n", 0755));
  testing::ScopedPath path(tools.path());  // nothing else on the search path: the other tools are missing

  Options opts;
  opts.Agent = "0.2.12";
  std::string bundle = Collect(Context::background(), opts);
  std::string head = "\n== kernel ==\n" + kTruncated;
  size_t start = bundle.find(head);
  ASSERT_NE(start, std::string::npos);
  start += head.size();
  std::string body = bundle.substr(start, bundle.find("\n\n== ", start) - start);
  EXPECT_EQ(body, output.substr(3)) << body.substr(0, 12);
  EXPECT_TRUE(isValidUTF8(bundle));
}

TEST(Bundle, TheBundleCutKeepsWholeCharacters) {
  const std::string tail = "\n\xE2\x80\xA6 (bundle truncated)\n";
  for (size_t before : {kBundleLimit - 1, kBundleLimit - 2, kBundleLimit - 3, kBundleLimit}) {
    std::string text(before, 'a');
    while (text.size() < kBundleLimit + 10) text += kEuro;
    std::string cut = limitBundle(text);
    ASSERT_TRUE(cut.ends_with(tail)) << before;
    std::string kept = cut.substr(0, cut.size() - tail.size());
    EXPECT_LE(kept.size(), kBundleLimit) << before;
    EXPECT_GT(kept.size(), kBundleLimit - 3) << before;
    EXPECT_TRUE(isValidUTF8(kept)) << before;
    EXPECT_EQ(kept, text.substr(0, kept.size())) << before;
  }
  // Exactly at the limit nothing is cut.
  EXPECT_EQ(limitBundle(std::string(kBundleLimit, 'a')), std::string(kBundleLimit, 'a'));
}

}  // namespace
}  // namespace ztv::diag
