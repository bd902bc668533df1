/*
 * Drives the registry directly, without a server or any waiting: times are passed in as arguments,
 * so expiry is tested by naming a later second. Most cases start pairing attempts, claim or expire
 * some of them, and then check what polls, lookups and listings answer. The gtest fixture gives
 * every test a fresh registry, so no devices or codes carry over.
 */
#include "registry.hpp"

#include <gtest/gtest.h>

#include <set>

#include "random.hpp"

namespace ztv::demo {
namespace {

using std::chrono::seconds;

// Builds a time from whole Unix seconds, with the remaining fields zero.
Time at(std::int64_t unix) { return Time{unix, 0, 0}; }

class RegistryTest : public ::testing::Test {
 protected:
  // Codes live 60 s, so an attempt started at t0 expires at t0 + 60, the boundary that several
  // tests probe.
  Registry reg{RegistryOptions{seconds(60), 2}};
  const Time t0 = at(1'700'000'000);
};

TEST_F(RegistryTest, CodesAreSixUnambiguousCharactersAndDistinct) {
  std::set<std::string> seen;
  // All 200 attempts stay in one registry, so every new code has to differ from all the earlier
  // ones.
  for (int i = 0; i < 200; ++i) {
    auto ps = reg.startPairing("{}", t0);
    ASSERT_EQ(ps.Code.size(), 6u);
    for (char c : ps.Code) EXPECT_NE(kCodeAlphabet.find(c), std::string_view::npos) << ps.Code;
    EXPECT_TRUE(seen.insert(ps.Code).second) << "repeated code " << ps.Code;
    EXPECT_EQ(ps.PollInterval, 2);
    EXPECT_EQ(ps.ExpiresAt.sec, t0.sec + 60);
    EXPECT_GE(ps.PollToken.size(), 32u);
  }
  // Checks the alphabet itself as well: a code made of its characters could still be ambiguous if
  // the alphabet were.
  for (char bad : std::string("0O1IL")) EXPECT_EQ(kCodeAlphabet.find(bad), std::string_view::npos) << bad;
}

TEST_F(RegistryTest, PollAnswersFollowTheAttemptsLife) {
  auto ps = reg.startPairing(R"({"agent_version":"x"})", t0);
  EXPECT_EQ(reg.poll(ps.PollToken, t0).outcome, PollOutcome::Pending);
  EXPECT_EQ(reg.poll("no-such-token", t0).outcome, PollOutcome::Unknown);

  auto id = reg.claim(ps.Code, at(t0.sec + 1));
  ASSERT_TRUE(id) << id.error().text();
  auto first = reg.poll(ps.PollToken, at(t0.sec + 2));
  ASSERT_EQ(first.outcome, PollOutcome::Claimed);
  EXPECT_EQ(first.claim.DeviceID, *id);
  EXPECT_EQ(first.claim.DeviceToken.size(), 64u);
  // The agent may lose an answer: asking again hands out the same credentials, even past the expiry.
  auto again = reg.poll(ps.PollToken, at(t0.sec + 3600));
  EXPECT_EQ(again.outcome, PollOutcome::Claimed);
  EXPECT_EQ(again.claim.DeviceToken, first.claim.DeviceToken);
}

// Walks one token through its states: created by the claim but not valid, valid after the first
// poll, refused after the revocation.
TEST_F(RegistryTest, TokenOpensSessionsOnlyOnceHandedOutAndUntilRevoked) {
  auto ps = reg.startPairing("{}", t0);
  auto id = reg.claim(ps.Code, t0);
  ASSERT_TRUE(id);
  EXPECT_TRUE(reg.devices().at(0).deviceID == *id);
  EXPECT_FALSE(reg.devices().at(0).tokenValid);
  // This poll is not just a read: it marks the token as issued, which the lookup below depends on.
  const std::string token = reg.poll(ps.PollToken, t0).claim.DeviceToken;
  EXPECT_EQ(reg.deviceForToken(token), *id);
  EXPECT_EQ(reg.deviceForToken(""), std::nullopt);
  EXPECT_EQ(reg.deviceForToken(token + "x"), std::nullopt);

  ASSERT_TRUE(reg.revoke(*id));
  EXPECT_EQ(reg.deviceForToken(token), std::nullopt);
  // A revoked token still identifies its device, so the refusal is counted there.
  reg.recordRejected(token);
  EXPECT_EQ(reg.devices().at(0).rejected, 1);
  EXPECT_TRUE(is(reg.revoke("dev_unknown").error(), ErrUnknownDevice));
}

// The three attempts end in different ways: a is claimed, b is expired by hand, and c runs out by
// the clock.
TEST_F(RegistryTest, ClaimAndExpireErrors) {
  auto a = reg.startPairing("{}", t0);
  auto b = reg.startPairing("{}", t0);
  auto c = reg.startPairing("{}", t0);
  ASSERT_TRUE(reg.expire(b.Code));
  std::string lower = a.Code;
  for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  ASSERT_TRUE(reg.claim(" " + lower + " ", t0)) << "codes are typed by people: case and blanks do not matter";

  struct Case {
    std::string code;
    Time now;
    // A pointer, so that the result is compared with the very error object the registry returns.
    const Error* want;
  };
  const Case cases[] = {
      {a.Code, t0, &ErrCodeClaimed},
      {b.Code, t0, &ErrCodeExpired},
      {c.Code, at(t0.sec + 60), &ErrCodeExpired},  // the expiry instant itself is too late
      {"ZZZZZZ", t0, &ErrUnknownCode},
      {"", t0, &ErrUnknownCode},
  };
  for (const auto& tc : cases) {
    auto r = reg.claim(tc.code, tc.now);
    ASSERT_FALSE(r) << tc.code;
    EXPECT_TRUE(is(r.error(), *tc.want)) << tc.code << ": " << r.error().text();
  }
  // Already expired at t0, because expire set the flag; c below changes only when the clock
  // reaches 60 s.
  EXPECT_EQ(reg.poll(b.PollToken, t0).outcome, PollOutcome::Expired);
  EXPECT_EQ(reg.poll(c.PollToken, at(t0.sec + 59)).outcome, PollOutcome::Pending);
  EXPECT_EQ(reg.poll(c.PollToken, at(t0.sec + 60)).outcome, PollOutcome::Expired);
  EXPECT_TRUE(is(reg.expire(a.Code).error(), ErrCodeClaimed));
  EXPECT_TRUE(is(reg.expire("ZZZZZZ").error(), ErrUnknownCode));
}

// Of three attempts only a is left, since b is claimed and c expired; one second past the lifetime
// a is gone too.
TEST_F(RegistryTest, PendingCodesListsOnlyLiveUnclaimedAttempts) {
  auto a = reg.startPairing(R"({"display_name":"lobby"})", t0);
  auto b = reg.startPairing("{}", t0);
  auto c = reg.startPairing("{}", t0);
  ASSERT_TRUE(reg.claim(b.Code, t0));
  ASSERT_TRUE(reg.expire(c.Code));
  auto codes = reg.pendingCodes(t0);
  ASSERT_EQ(codes.size(), 1u);
  EXPECT_EQ(codes[0].code, a.Code);
  EXPECT_EQ(codes[0].request, R"({"display_name":"lobby"})");
  EXPECT_TRUE(reg.pendingCodes(at(t0.sec + 61)).empty());
}

TEST_F(RegistryTest, DesiredStateVersionsAndMessages) {
  auto ps = reg.startPairing("{}", t0);
  auto id = *reg.claim(ps.Code, t0);
  wire::DesiredState ds;
  ds.Content = R"({"default":null})";
  EXPECT_EQ(reg.setDesired(id, ds, true)->Version, 1);
  EXPECT_EQ(reg.setDesired(id, ds, true)->Version, 2);
  ds.Version = 10;
  EXPECT_EQ(reg.setDesired(id, ds, false)->Version, 10);
  // The state passed in still says 10, but the result would be 11 for any number there: it comes
  // from the version kept before.
  EXPECT_EQ(reg.setDesired(id, ds, true)->Version, 11);
  EXPECT_EQ(reg.desired(id)->Content.text(), R"({"default":null})");
  EXPECT_FALSE(reg.setDesired("dev_unknown", ds, true));

  reg.recordMessage(id, Message{t0, R"({"type":"hello"})"});
  reg.recordMessage(id, Message{t0, "not json"});
  // An unknown device is ignored without an error, so the list below holds two messages and not
  // three.
  reg.recordMessage("dev_unknown", Message{t0, "dropped"});
  auto msgs = reg.messages(id);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].text, "not json");
  EXPECT_TRUE(reg.messages("dev_unknown").empty());
}

}  // namespace
}  // namespace ztv::demo
