// The URLs a desired state makes the cache keep, refusals and names on disk.
#include "media/urls.hpp"

#include <gtest/gtest.h>

namespace ztv::media {
namespace {

// Id and name are the same for every content, so only the type and the JSON text of the
// configuration tell entries apart.
state::Content content(std::string type, std::string config) {
  return state::Content{"id", "name", std::move(type), json::Raw{std::move(config)}};
}

TEST(MediaURLs, DefaultAndSchedulesEachOnce) {
  state::Payload p;
  p.Default = content("image", R"({"url":"https://a.example/1.png?sig=x"})");
  state::Schedule s;
  // The slideshow adds only v.webm: its 1.png repeats the default's URL, query included, the
  // website and message items are not media, and the last image has no url.
  s.Content = content("slideshow", R"({"items":[{"type":"video","url":"https://a.example/v.webm"},
      {"type":"image","url":"https://a.example/1.png?sig=x"},{"type":"website","url":"https://a.example/site"},
      {"type":"message","text":"hi"},{"type":"image"}]})");
  state::Schedule web;
  web.Content = content("website", R"({"url":"https://a.example/page"})");
  state::Schedule video;
  video.Content = content("video", R"({"url":"http://b.example/clip.mp4","loop":true})");
  // The order matters to the expected list: the default's image first, then the slideshow's video,
  // nothing for the website, then clip.mp4.
  p.Schedules = {s, web, video};
  EXPECT_EQ(MediaURLs(p), (std::vector<std::string>{"https://a.example/1.png?sig=x", "https://a.example/v.webm",
                                                    "http://b.example/clip.mp4"}));
}

TEST(Refusal, Table) {
  struct Case {
    const char* url;
    bool refused;
  } cases[] = {
      {"https://cdn.example/a.png", false},
      {"http://cdn.example:8080/a.png", false},
      {"http://127.0.0.1:9000/a.png", false},
      {"http://127.0.0.1:8091/media/x", true},
      {"http://localhost:8091/static/shell.html", true},
      {"http://127.0.0.5:8091/x", true},
      {"file:///etc/passwd", true},
      {"javascript:alert(1)", true},
      {"ftp://host/a.png", true},
      {"/relative.png", true},
      {"https:///nohost", true},
      {"https://a.example/a\r\nX: y", true},
  };
  // Only whether a reason is given is compared, not its text.
  for (const auto& c : cases) EXPECT_EQ(!Refusal(c.url, "127.0.0.1:8091").empty(), c.refused) << c.url;
}

TEST(EntryName, HashOfTheURLOnly) {
  std::string name = EntryName("https://a.example/../../etc/passwd");
  EXPECT_TRUE(IsEntryName(name));
  EXPECT_EQ(name.find('/'), std::string::npos);
  EXPECT_NE(name, EntryName("https://a.example/other"));
  // Three characters are swapped for three, so the length stays right and the name must fail on
  // its characters.
  EXPECT_FALSE(IsEntryName("../" + name.substr(3)));
  // The port and path stay.
  EXPECT_EQ(ShownURL("https://user:pw@a.example:8443/p/a.png?sig=secret#f"), "https://a.example:8443/p/a.png");
}

}  // namespace
}  // namespace ztv::media
