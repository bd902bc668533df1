// The store's version rules, the exact state.json it writes, loading at start, lenient
// decoding of content and settings, and the choice of live content.
#include "state/store.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/fs.hpp"
#include "base/json_tree.hpp"
#include "base/json_write.hpp"
#include "testing/temp_dir.hpp"
#include "testing/times.hpp"
#include "testing/unreadable_files.hpp"

namespace ztv::state {
namespace {

namespace sfs = std::filesystem;

using testing::TempDir;

using testing::at;

// Runs the store in temporary directories and checks both sides of it: what the getters answer
// from memory and what state.json holds. ds builds a state from raw texts, so malformed content
// goes in as easily as good content; Set, or Accept followed by Save, takes it through the version
// rule and on to the disk. readAll and statOf look at the file, and a second Store::Open on the
// same directory plays the restarted agent. Such a reopened store sees only what Set, Save or
// Clear has written, because Accept alone leaves the file as it was.
wire::DesiredState ds(std::int64_t version, std::string content = "{}", std::string settings = "{}",
                       std::string name = "") {
  wire::DesiredState d;
  d.Version = version;
  d.Content = std::move(content);
  d.Settings = std::move(settings);
  d.Name = std::move(name);
  // A fixed time with a fraction, so whole files can be compared byte by byte; .25 must come back
  // without padding zeros.
  d.UpdatedAt = *parseRFC3339("2026-01-05T10:00:00.25Z");
  return d;
}

// A file that cannot be read gives "<missing>", which keeps it apart from an empty file.
std::string readAll(const std::string& path) {
  auto r = fs::readFile(path);
  return r ? *r : std::string("<missing>");
}

// A failed stat is reported here, and the zeroed struct still goes back to the caller.
struct stat statOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(Store, SetWritesTheReceivedRecordCompactlyOwnerOnly) {
  TempDir tmp;
  std::string dir = tmp.path() + "/var/lib/zentrova";  // missing parents are created
  auto store = Store::Open(dir);
  // The texts carry needless blanks and an unknown settings key. The file has to lose the blanks
  // but keep "extra", because it is written from the raw members and not from the decoded records.
  auto d = ds(3,
              R"( { "default" : {"id":"c1", "name":"A<b>", "type":"image", "config":{"url":"http://x/a.png"}},
                  "schedules" : [ ], "source":"portal" } )",
              R"({ "hide_cursor" : true, "extra": [1, 2] })", "Lobby");
  ASSERT_TRUE(store->Set(d));
  std::string file = dir + "/state.json";
  EXPECT_EQ(readAll(file),
            R"({"version":3,"content":{"default":{"id":"c1","name":"A\u003cb\u003e","type":"image",)"
            R"("config":{"url":"http://x/a.png"}},"schedules":[],"source":"portal"},)"
            R"("settings":{"hide_cursor":true,"extra":[1,2]},"name":"Lobby","updated_at":"2026-01-05T10:00:00.25Z"})");
  // The mask drops the file type from st_mode and keeps only the permission and special bits.
  EXPECT_EQ(statOf(file).st_mode & 07777, 0600u);
  EXPECT_EQ(statOf(dir).st_mode & 07777, 0750u);
  EXPECT_FALSE(sfs::exists(file + ".tmp"));
  EXPECT_EQ(store->Version(), 3);
  EXPECT_EQ(store->Name(), "Lobby");
  EXPECT_TRUE(store->Settings().HideCursor);
}

TEST(Store, AbsentContentAndSettingsAreWrittenAsNull) {
  TempDir tmp;
  auto store = Store::Open(tmp.path());
  wire::DesiredState d;
  d.Version = 1;
  ASSERT_TRUE(store->Set(d));
  // Empty raw members become null, the empty name is left out, and a default Time prints as the
  // first day of year 1.
  EXPECT_EQ(readAll(tmp.path() + "/state.json"),
            R"({"version":1,"content":null,"settings":null,"updated_at":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(store->Active(at("2026-01-05T12:00:00Z")).source, "none");
}

TEST(Store, StaleAndRepeatedVersionsAreRefusedWithoutTouchingTheFile) {
  TempDir tmp;
  auto store = Store::Open(tmp.path());
  ASSERT_TRUE(store->Set(ds(5, R"({"source":"five"})", "{}", "five")));
  std::string file = tmp.path() + "/state.json";
  std::string before = readAll(file);
  // An atomic write puts a new file in the old one's place, so an unchanged inode shows that no
  // write happened, which equal bytes alone would not.
  ino_t inode = statOf(file).st_ino;
  // 5 repeats the stored version and the others lie below it. apply refuses them before it decodes
  // anything, so none of the differing content, settings or names may show up afterwards.
  for (std::int64_t v : {5, 4, 0, -1}) {
    EXPECT_FALSE(store->Set(ds(v, R"({"source":"other"})", R"({"volume":9})", "other"))) << v;
  }
  EXPECT_EQ(readAll(file), before);
  EXPECT_EQ(statOf(file).st_ino, inode);  // not even rewritten with the same bytes
  EXPECT_EQ(store->Version(), 5);
  EXPECT_EQ(store->Name(), "five");
  EXPECT_EQ(store->Settings().Volume, 0);
  EXPECT_TRUE(store->Set(ds(6)));
}

// The screen may act on an accepted state before the disk has it: Accept leaves the file alone,
// Save writes only the newest accepted state, and a clear is never overwritten by an older save.
TEST(Store, AcceptedStatesReachTheDiskAtTheNextSaveNewestOnly) {
  TempDir tmp;
  std::string file = tmp.path() + "/state.json";
  auto store = Store::Open(tmp.path());
  ASSERT_TRUE(store->Accept(ds(1, R"({"source":"one"})")));
  EXPECT_EQ(readAll(file), "<missing>");
  EXPECT_EQ(store->Version(), 1);
  // This replaces the unsaved version 1, which therefore never reaches the disk.
  ASSERT_TRUE(store->Accept(ds(2, R"({"source":"two"})")));
  store->Save();
  EXPECT_EQ(Store::Open(tmp.path())->Version(), 2);
  ino_t inode = statOf(file).st_ino;
  // The first Save moved the pending state out of the store, so this one finds none.
  store->Save();  // nothing new: not rewritten
  EXPECT_EQ(statOf(file).st_ino, inode);

  ASSERT_TRUE(store->Accept(ds(3, R"({"source":"three"})")));
  // Clear drops the pending version 3 and writes its own empty state. Were version 3 still
  // pending, the Save below would put it back on the disk.
  store->Clear(Time::now());
  store->Save();
  EXPECT_EQ(Store::Open(tmp.path())->Version(), 0);
  EXPECT_EQ(Store::Open(tmp.path())->Active(at("2026-01-05T12:00:00Z")).source, "none");
}

// A stored 0 also marks the store as empty, so 0 can be offered twice and -3 is taken after it.
// With -3 stored the normal rule holds: -4 is refused, -2 and then 0 are higher and taken, and
// that 0 opens the store to any version again.
TEST(Store, VersionRules) {
  // Each step offers a version to the same store; while its version is 0 any offer is taken.
  struct Step {
    std::int64_t offer;
    bool accepted;
    std::int64_t after;
  } steps[] = {
      {0, true, 0}, {0, true, 0}, {-3, true, -3}, {-4, false, -3}, {-2, true, -2},
      {0, true, 0}, {2, true, 2}, {0, false, 2},  {2, false, 2},   {9, true, 9},
  };
  TempDir tmp;
  auto store = Store::Open(tmp.path());
  for (const auto& s : steps) {
    EXPECT_EQ(store->Set(ds(s.offer)), s.accepted) << "offer " << s.offer;
    EXPECT_EQ(store->Version(), s.after) << "offer " << s.offer;
  }
}

TEST(Store, EmptyNameKeepsTheStoredNameAndLeavesItOutOfTheFile) {
  TempDir tmp;
  auto store = Store::Open(tmp.path());
  ASSERT_TRUE(store->Set(ds(1, "{}", "{}", "Lobby")));
  // apply replaces the name only when the new one is not empty. The file gets the newest state as
  // it was received, so there the name is gone.
  ASSERT_TRUE(store->Set(ds(2, "{}", "{}", "")));
  EXPECT_EQ(store->Name(), "Lobby");
  EXPECT_EQ(readAll(tmp.path() + "/state.json"),
            R"({"version":2,"content":{},"settings":{},"updated_at":"2026-01-05T10:00:00.25Z"})");
  // After a restart the name comes from the file alone, which no longer has it.
  EXPECT_EQ(Store::Open(tmp.path())->Name(), "");
}

TEST(Store, OpenLoadsWhatSetSaved) {
  TempDir tmp;
  auto first = Store::Open(tmp.path());
  ASSERT_TRUE(first->Set(ds(7, R"({"default":{"id":"d","type":"message","config":{"text":"hi"}},"source":"portal"})",
                            R"({"rotation":90,"screen_on":"08:00","screen_off":"18:00","timezone":"UTC"})", "Hall")));
  auto again = Store::Open(tmp.path());
  EXPECT_EQ(again->Version(), 7);
  EXPECT_EQ(again->Name(), "Hall");
  EXPECT_EQ(again->Settings(), first->Settings());
  auto live = again->Active(at("2026-01-05T12:00:00Z"));
  ASSERT_TRUE(live.content);
  EXPECT_EQ(live.content->ID, "d");
  EXPECT_EQ(live.content->Config.text(), R"({"text":"hi"})");
  EXPECT_EQ(live.source, "portal");
  // 19:00 is minute 1140, past the off time at 1080, so the loaded screen hours are in force.
  EXPECT_FALSE(again->ScreenShouldBeOn(at("2026-01-05T19:00:00Z")));
  // The loaded version takes part in the rule, so a repeat of 7 is refused after a restart as
  // well.
  EXPECT_FALSE(again->Set(ds(7)));
}

// Open applies a state only when both parsing and decoding succeed. Unlike the content and
// settings inside it, the outer record is not taken in part: a version of "4" or 4.5, or an
// updated_at that is no time, discards the good members too.
TEST(Store, OpenOnAnUnusableFileLeavesTheStoreEmpty) {
  const char* files[] = {
      "",
      R"({"version":4,"content":{"default":{"id":"x"}},"settings":{},"na)",  // truncated
      "not json at all",
      R"([{"version":4}])",
      R"({"version":"4","content":{},"settings":{},"name":"x"})",
      R"({"version":4.5,"content":{},"settings":{},"name":"x"})",
      R"({"version":4,"content":{},"settings":{},"name":"x","updated_at":"yesterday"})",
      R"({"version":4,"name":"x"} trailing)",
  };
  for (const char* text : files) {
    TempDir tmp;
    ASSERT_TRUE(fs::writeFile(tmp.path() + "/state.json", text, 0600));
    auto store = Store::Open(tmp.path());
    EXPECT_EQ(store->Version(), 0) << text;
    EXPECT_EQ(store->Name(), "") << text;
    EXPECT_EQ(store->Settings(), Settings{}) << text;
    EXPECT_FALSE(store->Active(at("2026-01-05T12:00:00Z")).content) << text;
    EXPECT_EQ(readAll(tmp.path() + "/state.json"), text);  // nothing written
  }
}

// Whatever sits in state.json's place, Open returns at once with bounded memory: a FIFO, a
// device or a directory, or a file beyond the size cap, counts as unreadable.
TEST(Store, OpenTreatsAFifoADeviceOrAnOversizedFileAsUnreadable) {
  // This text would load as version 4 from an ordinary file, so version 0 below comes from what
  // stands in the file's place.
  const std::string valid = R"({"version":4,"content":{},"settings":{},"name":"x"})";
  for (const auto& c : testing::unreadableFiles(valid)) {
    TempDir tmp;
    ASSERT_TRUE(c.place(tmp.path() + "/state.json")) << c.name;
    auto store = Store::Open(tmp.path());
    EXPECT_EQ(store->Version(), 0) << c.name;
    EXPECT_EQ(store->Name(), "") << c.name;
  }
}

// The cap must hold the largest state.json the store writes itself: a desired state of the
// largest inbound message whose name grows six-fold by escapes ("<" is written as \u003c).
TEST(Store, OpenLoadsTheLargestStateItCanWrite) {
  TempDir tmp;
  // 1 << 20 is 1,048,576 characters. At six bytes each the escaped name alone fills 6,291,456
  // bytes, which is 6 << 20, and the other members push the file above that.
  const std::string name(1 << 20, '<');
  {
    // The inner block ends the first store, so the reopened one can have the name only from the
    // file.
    auto store = Store::Open(tmp.path());
    ASSERT_TRUE(store->Set(ds(7, "{}", "{}", name)));
  }
  EXPECT_GT(statOf(tmp.path() + "/state.json").st_size, 6 << 20);
  auto reopened = Store::Open(tmp.path());
  EXPECT_EQ(reopened->Version(), 7);
  EXPECT_EQ(reopened->Name(), name);
}

// A state as the session hands it over: its members lie in the message read, and the big ones are
// written to the file from there. The file holds the same bytes as one encoded whole, and loads.
TEST(Store, StateFromAMessageIsWrittenAsOneEncodedWhole) {
  // The joined objects come to about 40 KB, which makes the config a big member of the state.
  std::string lines;
  for (int i = 0; i < 2000; ++i) lines += (i ? "," : "") + std::string(R"({"text":"line )") + std::to_string(i) + "\"}";
  const std::string cases[] = {
      R"({"default":{"id":"d","type":"message","config":{"lines":[)" + lines + R"(]}},"source":"portal"})",
      // White space and characters the wire rules escape: rewritten, not referred to.
      R"({ "default" : {"id":"d","type":"message","config":{"text":"<b>", "lines":[)" + lines + R"(]}},"source":"portal"})",
  };
  for (const auto& content : cases) {
    TempDir tmp;
    std::string message = R"({"type":"desired_state","state":{"version":4,"content":)" + content +
                          R"(,"settings":{"rotation":90},"name":"Hall","updated_at":"2026-01-05T10:00:00Z"}})";
    wire::Inbound in;
    {
      // The parsed document ends with this block while the state lives on, so the state itself has
      // to keep the message text alive for the write below.
      auto doc = json::parseOwned(std::move(message));
      ASSERT_TRUE(doc && wire::decode(*doc, in) && in.State);
    }
    // Makes sure the case under test is the real one: content already read as part of a message,
    // not a raw text set by hand.
    ASSERT_TRUE(in.State->Content.wasRead());
    auto store = Store::Open(tmp.path());
    ASSERT_TRUE(store->Set(*in.State));
    // The reference is the same state encoded into one text, so a gap or overlap between the
    // written pieces would show as a difference.
    EXPECT_EQ(readAll(tmp.path() + "/state.json"), *wire::toJSON(*in.State)) << content.substr(0, 40);
    auto again = Store::Open(tmp.path());
    EXPECT_EQ(again->Version(), 4);
    ASSERT_TRUE(again->Contents()->Default);
    // The first store holds the config as it was received, while the file holds it rewritten. The
    // first has to go through json::compact before the two can match.
    EXPECT_EQ(again->Contents()->Default->Config.text(), json::compact(store->Contents()->Default->Config.text()));
  }
}

TEST(Store, OpenOnAMissingDirectoryWritesNothing) {
  TempDir tmp;
  std::string dir = tmp.path() + "/absent";
  auto store = Store::Open(dir);
  EXPECT_EQ(store->Version(), 0);
  EXPECT_EQ(store->Name(), "");
  auto live = store->Active(at("2026-01-05T12:00:00Z"));
  EXPECT_FALSE(live.content);
  EXPECT_EQ(live.source, "none");
  // An empty store has neither an on nor an off time, so the screen stays on even at night.
  EXPECT_TRUE(store->ScreenShouldBeOn(at("2026-01-05T03:00:00Z")));
  // Directories are made when a state is saved, not when the store is opened.
  EXPECT_FALSE(sfs::exists(dir));
}

TEST(Store, MalformedContentAndSettingsAreTakenAsFarAsTheyDecode) {
  TempDir tmp;
  auto store = Store::Open(tmp.path());
  // The version alone decides whether Set takes a state, so it returns true here. The content is
  // no JSON and leaves an empty payload; of the settings only rotation is lost.
  ASSERT_TRUE(store->Set(ds(1, "this is not json", R"({"rotation":"90","volume":40,"wifi_country":"NZ"})")));
  auto live = store->Active(at("2026-01-05T12:00:00Z"));
  EXPECT_FALSE(live.content);
  EXPECT_EQ(live.source, "none");
  Settings got = store->Settings();
  EXPECT_EQ(got.Rotation, 0);
  EXPECT_EQ(got.Volume, 40);
  EXPECT_EQ(got.WifiCountry, "NZ");

  // Now the wrong types sit inside the content. The default survives, and since it is live its
  // source is the payload's empty text and not "none".
  ASSERT_TRUE(store->Set(ds(2, R"({"default":{"id":"d"},"source":["x"],"schedules":"none"})", "")));
  live = store->Active(at("2026-01-05T12:00:00Z"));
  ASSERT_TRUE(live.content);
  EXPECT_EQ(live.content->ID, "d");
  EXPECT_EQ(live.source, "");
  EXPECT_EQ(store->Settings(), Settings{});  // empty text: every setting at its zero value
}

TEST(Store, SettingsAreReplacedWholeNotMerged) {
  TempDir tmp;
  auto store = Store::Open(tmp.path());
  ASSERT_TRUE(store->Set(ds(1, "{}", R"({"volume":40,"hide_cursor":true,"os_updates":{"mode":"auto"}})")));
  ASSERT_TRUE(store->Settings().OSUpdates);
  ASSERT_TRUE(store->Set(ds(2, "{}", R"({"rotation":180})")));
  // Starting from zero demands that volume, hide_cursor and the policy of version 1 are all gone:
  // apply assigns a freshly decoded record instead of filling the old one.
  Settings want;
  want.Rotation = 180;
  EXPECT_EQ(store->Settings(), want);
}

TEST(Store, ForcedEmptyStateClearsTheDisplay) {
  TempDir tmp;
  auto store = Store::Open(tmp.path());
  ASSERT_TRUE(store->Set(ds(12, R"({"default":{"id":"d"},"source":"portal"})", R"({"volume":30})", "Lobby")));
  // One above the stored version gets an empty state through the ordinary rule. Unlike Clear, this
  // moves the version on to 13 instead of back to 0.
  ASSERT_TRUE(store->Set(ds(store->Version() + 1, R"({"default":null,"schedules":[],"source":"none"})", "{}")));
  auto live = store->Active(at("2026-01-05T12:00:00Z"));
  EXPECT_FALSE(live.content);
  EXPECT_EQ(live.source, "none");
  EXPECT_EQ(store->Version(), 13);
  EXPECT_EQ(store->Settings(), Settings{});
}

TEST(Store, ActivePicksTheLiveScheduleOfHighestPriority) {
  // Schedules without times are live all day; "off" is a window that is never live at noon UTC.
  auto sched = [](const char* name, int priority, const char* start = "", const char* end = "",
                  const char* content = R"(,"content":{"id":"c-%s"})") {
    // The marker is replaced by the schedule's name, so "a" carries content "c-a". An empty
    // content argument has no marker and yields a schedule without a content member.
    std::string c(content);
    if (auto p = c.find("%s"); p != std::string::npos) c.replace(p, 2, name);
    return std::string(R"({"name":")") + name + R"(","priority":)" + std::to_string(priority) +
           R"(,"start_time":")" + start + R"(","end_time":")" + end + '"' + c + "}";
  };
  auto off = [&](const char* name, int priority) { return sched(name, priority, "01:00", "02:00"); };
  const std::string withDefault = R"("default":{"id":"dflt"},"source":"portal")";
  // Enough equal priorities that an unstable sort would reorder them.
  std::string many = "{\"schedules\":[" + sched("low", 0);
  // Forty schedules share priority 2 behind one of priority 0, so the winner is s0, the second in
  // the array.
  for (int i = 0; i < 40; ++i) many += "," + sched(("s" + std::to_string(i)).c_str(), 2);
  many += "]}";
  struct Case {
    const char* note;
    std::string content;
    std::string wantID;  // empty with wantNone: no content
    std::string wantSource;
    // Tells no content at all from a live schedule whose content is empty, since wantID is empty
    // in both cases.
    bool wantNone = false;
  } cases[] = {
      {"equal priorities: first listed wins", "{\"schedules\":[" + sched("a", 3) + "," + sched("b", 3) + "]}", "c-a",
       "schedule:a"},
      {"many equal priorities: first listed wins", many, "c-s0", "schedule:s0"},
      {"higher priority wins wherever it stands",
       "{\"schedules\":[" + sched("low", 1) + "," + sched("high", 5) + "]}", "c-high", "schedule:high"},
      {"schedule that is not live is skipped", "{\"schedules\":[" + off("night", 9) + "," + sched("day", 0) + "]}",
       "c-day", "schedule:day"},
      {"negative priority still beats the default",
       "{" + withDefault + ",\"schedules\":[" + sched("neg", -7) + "]}", "c-neg", "schedule:neg"},
      {"live schedule without content wins with an empty content",
       "{" + withDefault + ",\"schedules\":[" + sched("bare", 0, "", "", "") + "]}", "", "schedule:bare"},
      {"nothing live: the default with its source", "{" + withDefault + ",\"schedules\":[" + off("n", 1) + "]}",
       "dflt", "portal"},
      {"default with an empty source", R"({"default":{"id":"dflt"}})", "dflt", ""},
      {"nothing live and no default", "{\"schedules\":[" + off("n", 1) + "],\"source\":\"portal\"}", "", "none", true},
  };
  TempDir tmp;
  auto store = Store::Open(tmp.path());
  std::int64_t v = 0;
  for (const auto& c : cases) {
    // One store serves all rows, so each needs a higher version than the last; a stale one would
    // be refused and leave the previous row's content in place.
    ASSERT_TRUE(store->Set(ds(++v, c.content))) << c.note;
    // The schedules name no zone and are read in UTC, so this is minute 720 for them, outside the
    // 60 to 120 of the "off" window.
    auto live = store->Active(at("2026-01-05T12:00:00Z"));
    EXPECT_EQ(live.source, c.wantSource) << c.note;
    if (c.wantNone) {
      EXPECT_FALSE(live.content) << c.note;
      continue;
    }
    ASSERT_TRUE(live.content) << c.note;
    EXPECT_EQ(live.content->ID, c.wantID) << c.note;
    if (c.wantID.empty()) {
      EXPECT_EQ(*live.content, Content{}) << c.note;
    }
  }
}

TEST(Store, SaveErrorsKeepTheNewStateInMemory) {
  TempDir tmp;
  std::string blocker = tmp.path() + "/file";
  ASSERT_TRUE(fs::writeFile(blocker, "x", 0600));
  // Open finds nothing to read here. Later no directory can be made below a regular file, so save
  // gives up before it writes.
  auto store = Store::Open(blocker + "/state");  // a regular file stands where a directory must be
  // The result says that the version was accepted, not that the state reached the disk.
  EXPECT_TRUE(store->Set(ds(3, R"({"default":{"id":"d"}})", "{}", "Lobby")));
  EXPECT_EQ(store->Version(), 3);
  EXPECT_EQ(store->Name(), "Lobby");
  EXPECT_TRUE(store->Active(at("2026-01-05T12:00:00Z")).content);
}

TEST(Store, RawTextThatIsNotJsonNeverReplacesAGoodFile) {
  TempDir tmp;
  auto store = Store::Open(tmp.path());
  ASSERT_TRUE(store->Set(ds(1, R"({"default":{"id":"d"}})")));
  std::string file = tmp.path() + "/state.json";
  std::string before = readAll(file);
  // Memory moves on to version 2, but save finds that the content does not read as JSON and
  // returns before it writes.
  EXPECT_TRUE(store->Set(ds(2, "this is not json")));
  EXPECT_EQ(store->Version(), 2);
  EXPECT_EQ(readAll(file), before);
  // A restart goes back to version 1, the last state that could be saved.
  EXPECT_EQ(Store::Open(tmp.path())->Version(), 1);
}

TEST(Store, LeftoverTemporaryFileDoesNotWidenTheMode) {
  TempDir tmp;
  std::string file = tmp.path() + "/state.json";
  ASSERT_TRUE(fs::writeFile(file + ".tmp", "partial", 0644));
  // A mode given at creation is cut by the umask; chmod makes it 0644 whatever the umask is.
  ASSERT_EQ(::chmod((file + ".tmp").c_str(), 0644), 0);
  auto store = Store::Open(tmp.path());
  ASSERT_TRUE(store->Set(ds(1)));
  // Had the leftover file been reused with its own mode, the saved state would be readable by
  // every user.
  EXPECT_EQ(statOf(file).st_mode & 07777, 0600u);
  EXPECT_FALSE(sfs::exists(file + ".tmp"));
}

// Readers run while states are set; the sanitizer builds catch torn reads.
TEST(Store, ReadersAndAWriterRunTogether) {
  TempDir tmp;
  auto store = Store::Open(tmp.path());
  // A jthread joins when it is destroyed. Declared after the store and the directory, it ends
  // before either of them goes, even if the test stops early.
  std::jthread writer([&] {
    for (int v = 1; v <= 50; ++v) {
      store->Set(ds(v, R"({"default":{"id":"d)" + std::to_string(v) + R"("},"source":"s"})",
                    R"({"volume":)" + std::to_string(v) + "}", "n" + std::to_string(v)));
    }
  });
  std::int64_t last = 0;
  // The writer offers 1 to 50 in rising order, so none is refused and the loop ends once 50 is
  // seen.
  while (last < 50) {
    std::int64_t v = store->Version();
    EXPECT_GE(v, last);
    last = v;
    auto live = store->Active(at("2026-01-05T12:00:00Z"));
    // A version and its payload are assigned under one lock, so a reader that has seen a version
    // above 0 must find a default content. It may already belong to a later version than v.
    if (v > 0) {
      EXPECT_TRUE(live.content);
    }
    (void)store->Settings();
    (void)store->Name();
    (void)store->ScreenShouldBeOn(at("2026-01-05T12:00:00Z"));
  }
  // Version 50 is visible before its Set has written the file, so the loop can end while the
  // writer is still saving.
  writer.join();
  EXPECT_EQ(store->Settings().Volume, 50);
  EXPECT_EQ(store->Name(), "n50");
}

}  // namespace
}  // namespace ztv::state

namespace ztv::state {
namespace {

// Clearing leaves a store that a new pairing can fill from version 1 again, whatever version the
// old pairing reached (the top of the range included), and a state.json that says the same.
TEST(StoreClear, ForgetsTheStateAndItsVersion) {
  // With INT64_MAX stored no higher version exists, so only a reset to 0 lets the store take
  // another state.
  for (std::int64_t last : {std::int64_t{7}, INT64_MAX}) {
    TempDir dir;
    auto store = Store::Open(dir.path());
    ASSERT_TRUE(store->Set(ds(last, R"({"default":{"id":"a","type":"message"},"schedules":[]})",
                              R"({"hide_cursor":true})", "Lobby")));
    // Clear sets the version to 0 before it applies the empty state; with 7 still stored, that
    // state's version 0 would be refused.
    store->Clear(*parseRFC3339("2026-01-06T00:00:00Z"));
    EXPECT_EQ(store->Version(), 0);
    EXPECT_EQ(store->Name(), "");
    EXPECT_FALSE(store->Settings().HideCursor);
    EXPECT_FALSE(store->Active(at("2026-01-06T12:00:00Z")).content);
    EXPECT_EQ(readAll(fs::join(dir.path(), "state.json")),
              R"({"version":0,"content":{"default":null,"schedules":[],"source":"none"},"settings":{},)"
              R"("updated_at":"2026-01-06T00:00:00Z"})");
    EXPECT_EQ(Store::Open(dir.path())->Version(), 0);
    // Version 1 lies below both versions tried, so its acceptance shows that the reset took effect
    // in memory too.
    EXPECT_TRUE(store->Set(ds(1, "{}", "{}", "Hall")));
    EXPECT_EQ(store->Name(), "Hall");
  }
}

}  // namespace
}  // namespace ztv::state
