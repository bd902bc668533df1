// The view holder: Set stamps the view and keeps the QR image in step with the pairing code.
#include "local/server.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "base/json_tree.hpp"
#include "local/fake_media_test.hpp"

namespace ztv::local {
namespace {

HttpResponse get(Server& s, const std::string& target) { return s.Handler()({"GET", target, {}}); }

// Width and height from the PNG's IHDR chunk, which always comes first.
std::pair<int, int> pngSize(const std::string& png) {
  auto be32 = [&](size_t at) {
    return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
           (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
  };
  if (png.size() < 24 || png.compare(1, 3, "PNG") != 0 || png.compare(12, 4, "IHDR") != 0) return {0, 0};
  return {be32(16), be32(20)};
}

TEST(Server, StartsIdleAndEmpty) {
  Server s{Logger([](std::string_view) {})};
  View v = s.View();
  EXPECT_EQ(v.Mode, "idle");
  EXPECT_EQ(v.Name, "");
  EXPECT_FALSE(v.Content);
  EXPECT_TRUE(v.At.isZero());
  EXPECT_EQ(get(s, "/qr.png").status, 404);
}

TEST(Server, LowerCaseCodeAndPortalWithTrailingSlash) {
  Server s{Logger([](std::string_view) {})};
  s.Set([](View& v) {
    v.PortalURL = "https://app.example.com//";
    v.Mode = "pairing";
    v.Code = "ab3x9k";
  });
  EXPECT_EQ(s.View().QRURL, "https://app.example.com/displays/pair?code=AB3X9K");
  auto qr = get(s, "/qr.png");
  ASSERT_EQ(qr.status, 200);
  EXPECT_EQ(header(qr, "Content-Type"), "image/png");
  EXPECT_EQ(header(qr, "Cache-Control"), "no-store");
  EXPECT_EQ(pngSize(qr.body), std::make_pair(320, 320));
}

TEST(Server, ChangeWithoutNewCodeKeepsImageAndURLButStampsTime) {
  Server s{Logger([](std::string_view) {})};
  s.Set([](View& v) {
    v.PortalURL = "https://portal.example";
    v.Code = "AAAA11";
  });
  std::string png = get(s, "/qr.png").body;
  // Even a new portal URL does not re-encode while the code stays: the image is made per code.
  s.Set([](View& v) {
    v.Online = true;
    v.PortalURL = "https://other.example";
    v.At = Time{};
  });
  View v = s.View();
  EXPECT_TRUE(v.Online);
  EXPECT_EQ(v.QRURL, "https://portal.example/displays/pair?code=AAAA11");
  EXPECT_FALSE(v.At.isZero());
  EXPECT_EQ(get(s, "/qr.png").body, png);
}

TEST(Server, NewCodeMakesNewImage) {
  Server s{Logger([](std::string_view) {})};
  s.Set([](View& v) { v.Code = "AAAA11"; });
  std::string first = get(s, "/qr.png").body;
  s.Set([](View& v) { v.Code = "BBBB22"; });
  EXPECT_EQ(s.View().QRURL, "/displays/pair?code=BBBB22");
  auto second = get(s, "/qr.png");
  EXPECT_EQ(second.status, 200);
  EXPECT_NE(second.body, first);
}

TEST(Server, ClearingTheCodeDropsImageButKeepsURL) {
  Server s{Logger([](std::string_view) {})};
  s.Set([](View& v) {
    v.PortalURL = "https://p.example";
    v.Mode = "pairing";
    v.Code = "XYZ123";
  });
  s.Set([](View& v) {
    v.Mode = "idle";
    v.Code.clear();
  });
  auto qr = get(s, "/qr.png");
  EXPECT_EQ(qr.status, 404);
  EXPECT_EQ(qr.body, "404 page not found\n");
  auto view = json::parse(bodyBytes(get(s, "/api/view")));
  ASSERT_TRUE(view);
  ASSERT_TRUE(view->find("qr_url"));
  EXPECT_EQ(view->find("qr_url")->text, "https://p.example/displays/pair?code=XYZ123");
  EXPECT_FALSE(view->find("code"));
}

TEST(Server, ServedViewStripsCredentialsButStoredViewKeepsThem) {
  Server s{Logger([](std::string_view) {})};
  const std::string cfg = R"({"url":"https://x.test","auth":{"username":"u","password":"secret"}})";
  s.Set([&](View& v) {
    v.Mode = "content";
    v.Content = state::Content{"c", "Site", "website", json::Raw{cfg}};
  });
  auto r = get(s, "/api/view");
  EXPECT_EQ(bodyBytes(r).find("secret"), std::string::npos);
  EXPECT_NE(bodyBytes(r).find(R"("config":{"url":"https://x.test"})"), std::string::npos);
  EXPECT_EQ(bodyBytes(r).back(), '\n');
  EXPECT_EQ(s.View().Content->Config.text(), cfg);
}

// The shell page polls the view every two seconds: an unchanged view is one prepared answer and a
// 304 for the page that has it; a change of the view or of the cache's entries makes a new one.
TEST(Server, TheViewCarriesAnEntityTagAndAnUnchangedOneIsA304) {
  Server s{Logger([](std::string_view) {})};
  auto media = std::make_shared<FakeMedia>();
  s.SetMedia(media);
  s.Set([](View& v) {
    v.Mode = "content";
    v.Content = state::Content{"c", "Picture", "image", json::Raw{R"({"url":"https://o.test/a.png"})"}};
  });
  auto view = [&](const std::string& tag) {
    return s.Handler()({"GET", "/api/view", tag.empty() ? std::vector<std::pair<std::string, std::string>>{}
                                                         : std::vector<std::pair<std::string, std::string>>{{"If-None-Match", tag}}});
  };
  auto first = view("");
  ASSERT_EQ(first.status, 200);
  std::string tag(header(first, "ETag"));
  ASSERT_GE(tag.size(), 3u);
  EXPECT_EQ(tag.front(), '"');
  EXPECT_NE(bodyBytes(first).find("https://o.test/a.png"), std::string::npos);

  auto same = view(tag);
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(bodyBytes(same), "");
  EXPECT_EQ(header(same, "ETag"), tag);
  EXPECT_EQ(view("\"other\"").status, 200);

  // The file became local: a new answer that points at it.
  media->local["https://o.test/a.png"] = "/media/abc";
  ++media->changes;
  auto local = view(tag);
  ASSERT_EQ(local.status, 200);
  EXPECT_NE(bodyBytes(local).find("/media/abc"), std::string::npos);
  std::string localTag(header(local, "ETag"));
  EXPECT_NE(localTag, tag);

  s.Set([](View& v) { v.Name = "Lobby"; });
  auto renamed = view(localTag);
  ASSERT_EQ(renamed.status, 200);
  EXPECT_NE(bodyBytes(renamed).find("Lobby"), std::string::npos);
  EXPECT_EQ(view(std::string(header(renamed, "ETag"))).status, 304);
}

// The view serves a media config as stored but for the addresses the page loads: a URL with a
// complete local copy becomes its local address, and no URL carries user information, which the
// page cannot use and any local process could read. Every other byte is kept, so that the text
// (which the page re-renders on) changes only with an address.
TEST(Server, TheViewChangesOnlyTheAddressesOfAMediaConfig) {
  struct Case {
    const char* name;
    const char* type;
    std::string config;
    bool cache;
    std::string want;  // the config as served
  } cases[] = {
      {"nothing cached", "image", R"({"zeta":1.50,"alpha":12345678901234567890,"url":"https://o.test/n.png","fit":"cover"})",
       true, R"({"zeta":1.50,"alpha":12345678901234567890,"url":"https://o.test/n.png","fit":"cover"})"},
      {"cached", "video", R"({"zeta":1.50,"url":"https://o.test/v.mp4","alpha":12345678901234567890,"loop":false})", true,
       R"({"zeta":1.50,"url":"/media/v","alpha":12345678901234567890,"loop":false})"},
      {"white space compacted only", "image", R"({ "b" : 1.0 ,
 "url" : "https://o.test/a.png", "a":[ 1e2 ] })", true,
       R"({"b":1.0,"url":"/media/a","a":[1e2]})"},
      {"slideshow items", "slideshow",
       R"({"z":0.10,"items":[{"url":"https://o.test/v.mp4","type":"video","duration_seconds":5.0},)"
       R"({"type":"image","url":"https://o.test/b.png"},"x",{"type":"message","text":"https://o.test/a.png"}],"a":1})",
       true,
       R"({"z":0.10,"items":[{"url":"/media/v","type":"video","duration_seconds":5.0},)"
       R"({"type":"image","url":"https://o.test/b.png"},"x",{"type":"message","text":"https://o.test/a.png"}],"a":1})"},
      {"user information without a cache", "image", R"({"url":"https://u:pw@o.test/b.png?X-Sig=abc&e=1","n":1.50})", false,
       R"({"url":"https://o.test/b.png?X-Sig=abc\u0026e=1","n":1.50})"},
      {"user information spelled with escapes", "video", R"({"loop":true,"url":"https:\/\/u:pw\u0040o.test\/c.mp4"})", true,
       R"({"loop":true,"url":"https://o.test/c.mp4"})"},
      {"user information of every item", "slideshow",
       R"({"items":[{"type":"website","url":"http://u:pw@site.test/"},{"type":"image","url":"//u:pw@o.test/b.png"}]})", true,
       R"({"items":[{"type":"website","url":"http://site.test/"},{"type":"image","url":"//o.test/b.png"}]})"},
      {"user information of a website", "website", R"({"url":"https://u:pw@site.test/x","b":2.50})", true,
       R"({"url":"https://site.test/x","b":2.50})"},
      {"a message is not touched", "message", R"({"url":"https://u:pw@o.test/","z":1.50})", true,
       R"({"url":"https://u:pw@o.test/","z":1.50})"},
  };
  for (const auto& c : cases) {
    Server s{Logger([](std::string_view) {})};
    if (c.cache) {
      auto media = std::make_shared<FakeMedia>();
      media->local["https://o.test/a.png"] = "/media/a";
      media->local["https://o.test/v.mp4"] = "/media/v";
      s.SetMedia(media);
    }
    s.Set([&](View& v) {
      v.Mode = "content";
      v.Content = state::Content{"c", "Item", c.type, json::Raw{c.config}};
    });
    std::string body = bodyBytes(get(s, "/api/view"));
    auto view = json::parse(body);
    ASSERT_TRUE(view) << c.name << ": " << body;
    EXPECT_EQ(view->find("content")->find("config")->raw, c.want) << c.name;
    if (std::string_view(c.type) != "message") {
      EXPECT_EQ(body.find("pw"), std::string::npos) << c.name;
    }
    EXPECT_EQ(s.View().Content->Config.text(), c.config) << c.name;
  }
}

}  // namespace
}  // namespace ztv::local
