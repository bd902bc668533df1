// The key=value file reader: line splitting, quote stripping and files that are not plain files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/fs.hpp"
#include "config/config.hpp"
#include "testing/temp_dir.hpp"

namespace ztv::config {
namespace {

using Table = std::map<std::string, std::string>;

class ReadKV : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir_.ok()); }
  Table read(const std::string& text) {
    auto p = dir_.file("agent.conf");
    EXPECT_TRUE(fs::writeFile(p, text, 0600));
    Table t;
    readKV(p, t);
    return t;
  }
  testing::TempDir dir_{"ztv-readkv"};
};

TEST_F(ReadKV, ValuesAndKeys) {
  struct {
    const char* line;
    const char* key;
    const char* value;
  } cases[] = {
      {"A=1", "A", "1"},
      {"  A  =  1  ", "A", "1"},
      {"\tZTV_A=1", "A", "1"},
      {"ZTV_=1", "", "1"},            // the prefix alone leaves an empty key, which no field has
      {"ZTV=1", "ZTV", "1"},
      {"A=\"x\"", "A", "x"},
      {"A='x'", "A", "x"},
      {"A=\"'x'\"", "A", "x"},          // nested quotes all go
      {"A=x\"", "A", "x"},              // a lone closing quote goes too
      {"A=\"  x y  \"", "A", "  x y  "},  // blanks inside quotes stay
      {"A=\"\"", "A", ""},
      {"A=", "A", ""},
      {"A=b=c", "A", "b=c"},            // split at the first "="
      {"A=x # not a comment", "A", "x # not a comment"},
      {"A=it's", "A", "it's"},          // quotes inside the value stay
      {"=v", "", "v"},
  };
  for (const auto& c : cases) {
    Table t = read(std::string(c.line) + "\n");
    ASSERT_EQ(t.size(), 1u) << c.line;
    EXPECT_EQ(t.begin()->first, c.key) << c.line;
    EXPECT_EQ(t.begin()->second, c.value) << c.line;
  }
}

TEST_F(ReadKV, SkippedLines) {
  for (const char* text : {"", "\n\n", "# A=1\n", "   # A=1\n", "A 1\n", "   \t\n", "\r\n"}) {
    EXPECT_TRUE(read(text).empty()) << '"' << text << '"';
  }
}

TEST_F(ReadKV, LaterLineReplacesEarlierAndKeepsOtherEntries) {
  Table t = read("A=1\nB=2\nA=3\n");
  EXPECT_EQ(t, (Table{{"A", "3"}, {"B", "2"}}));
  // readKV adds to a table that already holds the values of earlier files.
  Table acc{{"A", "0"}, {"C", "9"}};
  auto p = dir_.file("second.conf");
  ASSERT_TRUE(fs::writeFile(p, "A=4\n", 0600));
  readKV(p, acc);
  EXPECT_EQ(acc, (Table{{"A", "4"}, {"C", "9"}}));
}

// Lines longer than the read buffer and crossing its edges must arrive whole.
TEST_F(ReadKV, LongLinesAcrossReadChunks) {
  std::string text;
  Table want;
  for (int i = 0; i < 8; ++i) {
    std::string key = "K" + std::to_string(i);
    std::string value(5000 + 3001 * i, static_cast<char>('a' + i));
    text += key + "=" + value + (i % 2 ? "\r\n" : "\n");
    want[key] = value;
  }
  EXPECT_EQ(read(text), want);
}

TEST_F(ReadKV, OverLongLineStopsTheFile) {
  const std::string limitLine = "A=" + std::string(65536 - 2, 'v');
  struct {
    const char* name;
    std::string text;
    Table want;
  } cases[] = {
      {"exact limit taken", limitLine + "\nB=1\n", {{"A", limitLine.substr(2)}, {"B", "1"}}},
      {"exact limit as last line", "B=1\n" + limitLine, {{"A", limitLine.substr(2)}, {"B", "1"}}},
      {"one byte over", "B=1\n" + limitLine + "w\nC=2\n", {{"B", "1"}}},
      {"one byte over as last line", "B=1\n" + limitLine + "w", {{"B", "1"}}},
      {"a huge line without line feed", "B=1\n" + std::string(1 << 22, 'x'), {{"B", "1"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.text), c.want) << c.name;
}

TEST_F(ReadKV, FilesThatCannotBeReadAddNothing) {
  Table t{{"A", "1"}};
  readKV(dir_.file("missing.conf"), t);
  readKV(dir_.path(), t);  // a directory
  readKV("", t);
  auto noPerm = dir_.file("secret.conf");
  ASSERT_TRUE(fs::writeFile(noPerm, "B=2\n", 0000));
  if (::geteuid() != 0) readKV(noPerm, t);  // root could read it anyway
  EXPECT_EQ(t, (Table{{"A", "1"}}));
}

// A FIFO in place of a configuration file would block an ordinary open until a writer appears,
// and so hold up startup; it must be skipped at once.
TEST_F(ReadKV, FifoIsSkippedWithoutBlocking) {
  auto fifo = dir_.file("agent.fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  Table t;
  readKV(fifo, t);
  EXPECT_TRUE(t.empty());
}

}  // namespace
}  // namespace ztv::config
