#include "base/fs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/temp_dir.hpp"

namespace ztv::fs {
namespace {

TEST(Fs, AtomicWriteLeavesNoTwinAndNarrowsALeftoverTwinsMode) {
  testing::TempDir root("ztv-fs");
  ASSERT_TRUE(root.ok());
  std::string dir = root.file("a/b");
  ASSERT_TRUE(mkdirAll(dir, 0750));
  struct stat sb{};
  ASSERT_EQ(::stat(dir.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0750u);
  std::string path = join(dir, "device.json");
  ASSERT_TRUE(writeFile(path + ".tmp", "old", 0644));  // a leftover from a crash, too wide
  ASSERT_TRUE(writeAtomic(path, "secret", 0600));
  EXPECT_EQ(readFile(path).value_or(""), "secret");
  EXPECT_NE(::access((path + ".tmp").c_str(), F_OK), 0);
  ASSERT_EQ(::stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  EXPECT_FALSE(readFile(join(dir, "missing")).has_value());
}

}  // namespace
}  // namespace ztv::fs
