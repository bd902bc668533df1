/*
 * Runs config texts through websitesOf and compares the whole returned vector, so the number of
 * sites, their order and a missing auth count as much as the addresses.
 */
#include "state/website.hpp"

#include <gtest/gtest.h>

#include "base/json_tree.hpp"

namespace ztv::state {
namespace {

TEST(Website, OneReadingOfAConfig) {
  const SiteAuth user{"u", "p"};
  struct Case {
    const char* type;
    const char* config;
    // An empty list means no site at all, as for text that is no JSON; one blank Website means the
    // text parsed but held no usable member, as for [1]. Type stays empty in the "website" rows
    // because their configs carry no "type".
    std::vector<Website> want;
  } cases[] = {
      {"website", R"({"url":"https://a.example","auth":{"username":"u","password":"p"}})",
       {{"", "https://a.example", user}}},
      // Every spelling of a key is the same member and the last one wins, for the address and the
      // credentials alike.
      {"website", R"({"url":"https://a.example","URL":"https://b.example","Auth":{"username":"x"},"auth":{"username":"u","password":"p"}})",
       {{"", "https://b.example", user}}},
      {"website", R"({"url":7,"auth":"u:p"})", {{"", "", std::nullopt}}},
      {"website", R"({"url":"https://a.example","auth":{"username":5,"password":"p"}})",
       {{"", "https://a.example", SiteAuth{"", "p"}}}},
      {"website", R"([1])", {{"", "", std::nullopt}}},
      {"website", "not json", {}},
      {"website", "", {}},
      {"image", R"({"url":"https://a.example"})", {}},
      {"slideshow",
       R"({"items":[{"type":"image","url":"https://b.example"},"junk",null,)"
       R"({"type":"website","url":"https://a.example","auth":{"username":"u","password":"p"}},)"
       R"({"type":"website","url":"https://c.example"}]})",
       {{"website", "https://a.example", user}, {"website", "https://c.example", std::nullopt}}},
      {"slideshow", R"({"items":{"type":"website"}})", {}},
      {"slideshow", R"({"items":[{"type":"website","url":"https://a.example"}],"ITEMS":[]})", {}},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the streamed config tells which
  // row failed.
  for (const auto& c : cases) EXPECT_EQ(websitesOf(c.type, json::Raw{c.config}), c.want) << c.config;
}

}  // namespace
}  // namespace ztv::state
