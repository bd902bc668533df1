// Tests of device.json: its exact form and mode, atomic replacement, and what makes Load fail.
#include "identity/identity.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/fs.hpp"
#include "testing/temp_dir.hpp"
#include "testing/unreadable_files.hpp"

namespace ztv::identity {
namespace {

// Exercises Save, Load and Clear on a real directory and checks file bytes, mode bits and which
// error comes back. Each test has its own fixture object, hence its own temporary root, and works
// in a state directory below it that is absent until Save, writeRaw or mkdirAll makes it. writeRaw
// goes round Save, so Load can be given text that Save never produces.
class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(root_.ok()); }
  std::string dir() const { return root_.file("state"); }
  // Returns void because the ASSERT macros expand to a plain return; a failure leaves this helper,
  // not the calling test.
  void writeRaw(const std::string& text) {
    ASSERT_TRUE(fs::mkdirAll(dir(), 0750));
    ASSERT_TRUE(fs::writeFile(fs::join(dir(), "device.json"), text, 0600));
  }
  // Keeps the permission bits and drops the file type: st_mode 0100600 of a regular file gives
  // 0600.
  static mode_t modeOf(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  testing::TempDir root_{"ztv-identity"};
};

TEST_F(IdentityTest, SaveWritesTheIndentedFormOwnerOnlyAndLoadsBack) {
  // The offset shows that encode converts to UTC: 14:30:05.25 at +02:00 is stored as 12:30:05.25Z.
  auto at = parseRFC3339("2024-03-01T14:30:05.25+02:00");
  ASSERT_TRUE(at);
  Identity id{"dev-1", "secret<&>", "https://worker.example", *at};
  ASSERT_TRUE(Save(dir(), id));  // the directory does not exist yet

  EXPECT_EQ(modeOf(dir()), 0750u);
  std::string path = fs::join(dir(), "device.json");
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  // Compared byte for byte: members in kIdentity's order, no newline at the end, and the token's
  // three markup characters as escapes that Load turns back.
  EXPECT_EQ(*fs::readFile(path),
            "{\n"
            "  \"device_id\": \"dev-1\",\n"
            "  \"token\": \"secret\\u003c\\u0026\\u003e\",\n"
            "  \"worker_url\": \"https://worker.example\",\n"
            "  \"paired_at\": \"2024-03-01T12:30:05.25Z\"\n"
            "}");

  auto back = Load(dir());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->DeviceID, "dev-1");
  EXPECT_EQ(back->Token, "secret<&>");
  EXPECT_EQ(back->WorkerURL, "https://worker.example");
  EXPECT_EQ(back->PairedAt, at->utc());
}

TEST_F(IdentityTest, SaveReplacesAnEarlierFileAndALeftoverTemporary) {
  ASSERT_TRUE(Save(dir(), Identity{"old", "t1", "", Time{}}));
  std::string path = fs::join(dir(), "device.json");
  // A leftover from an interrupted save, readable by everyone: it must not lend its mode to the token.
  ASSERT_TRUE(fs::writeFile(path + ".tmp", "junk", 0644));
  // The umask can narrow a mode given at creation, 0644 to 0600 under 077, so chmod makes sure the
  // leftover is world-readable.
  ASSERT_EQ(::chmod((path + ".tmp").c_str(), 0644), 0);
  ASSERT_TRUE(Save(dir(), Identity{"new", "t2", "", Time{}}));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
  EXPECT_EQ(Load(dir())->DeviceID, "new");
}

TEST_F(IdentityTest, LoadOfFilesThatAreNotAUsableIdentity) {
  struct Case {
    const char* name;
    const char* text;
    bool incomplete;  // fails with ErrIncomplete rather than a decoding error
  };
  // The first four parse and decode but leave DeviceID or Token empty for Load's last check; the
  // other six are refused earlier, by json::parse or json::decodeRecord.
  const Case cases[] = {
      {"token empty", R"({"device_id":"d","token":""})", true},
      {"device id missing", R"({"token":"t"})", true},
      {"literal null", "null", true},
      {"empty object", "{}", true},
      {"not json", "device_id=d", false},
      {"truncated", R"({"device_id":"d","token":"t")", false},
      {"array", R"(["d","t"])", false},
      {"token a number", R"({"device_id":"d","token":5})", false},
      {"bad time", R"({"device_id":"d","token":"t","paired_at":"yesterday"})", false},
      {"trailing data", R"({"device_id":"d","token":"t"} x)", false},
  };
  for (const auto& c : cases) {
    writeRaw(c.text);
    auto r = Load(dir());
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(is(r.error(), ErrIncomplete), c.incomplete) << c.name << ": " << r.error().text();
    if (c.incomplete) {
      EXPECT_EQ(r.error().text(), "identity file incomplete");
    }
  }
}

// A FIFO, a device, a directory or an oversized file in device.json's place makes Load fail
// at once, as an unreadable file does: no wait for a writer, no read without end.
TEST_F(IdentityTest, LoadOfAFifoADeviceOrAnOversizedFileFailsAtOnce) {
  const std::string valid = R"({"device_id":"d","token":"t"})";
  for (const auto& c : testing::unreadableFiles(valid)) {
    // The case before may have left a FIFO or a directory at this path, so each one starts from a
    // new state directory.
    std::filesystem::remove_all(dir());
    ASSERT_TRUE(fs::mkdirAll(dir(), 0750));
    ASSERT_TRUE(c.place(fs::join(dir(), "device.json"))) << c.name;
    auto r = Load(dir());
    ASSERT_FALSE(r) << c.name;
    EXPECT_FALSE(is(r.error(), ErrIncomplete)) << c.name;
    EXPECT_NE(r.error().text().find("device.json"), std::string::npos) << c.name << ": " << r.error().text();
  }
}

TEST_F(IdentityTest, LoadAcceptsExtraMembersAndAnEmptyWorkerURL) {
  // Only device_id and token must be non-empty; a null paired_at leaves the zero time, and the
  // unknown member is skipped.
  writeRaw(R"({"device_id":"d","token":"t","worker_url":"","paired_at":null,"extra":{"x":[1]}})");
  auto r = Load(dir());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->DeviceID, "d");
  EXPECT_EQ(r->Token, "t");
  EXPECT_TRUE(r->PairedAt.isZero());
}

TEST_F(IdentityTest, LoadOfAMissingFileFails) {
  auto r = Load(dir());
  ASSERT_FALSE(r);
  EXPECT_FALSE(is(r.error(), ErrIncomplete));
  EXPECT_NE(r.error().text().find("device.json"), std::string::npos);
}

TEST_F(IdentityTest, ClearTwiceSucceedsAndLeavesNoFile) {
  ASSERT_TRUE(Save(dir(), Identity{"d", "t", "", Time::now()}));
  EXPECT_TRUE(Clear(dir()));
  EXPECT_FALSE(std::filesystem::exists(fs::join(dir(), "device.json")));
  // The second unlink reports ENOENT, which removeIfPresent counts as success.
  EXPECT_TRUE(Clear(dir()));
  EXPECT_FALSE(Load(dir()));
}

TEST_F(IdentityTest, ClearReportsOtherFailures) {
  // A directory in place of the file cannot be unlinked.
  ASSERT_TRUE(fs::mkdirAll(fs::join(dir(), "device.json"), 0750));
  EXPECT_FALSE(Clear(dir()));
}

TEST_F(IdentityTest, SaveFailsWhenTheStateDirectoryCannotBeMade) {
  // A regular file as the parent makes mkdirAll fail, and Save returns before it writes anything.
  ASSERT_TRUE(fs::writeFile(root_.file("file"), "x", 0600));
  EXPECT_FALSE(Save(root_.file("file/state"), Identity{"d", "t", "", Time{}}));
}

}  // namespace
}  // namespace ztv::identity
