// The QR image read back by a real decoder (zbarimg).
#include "local/qr.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/fs.hpp"
#include "local/server.hpp"
#include "testing/raw_http.hpp"
#include "testing/run.hpp"
#include "testing/temp_dir.hpp"

namespace ztv::local {
namespace {

using namespace std::chrono_literals;

// What zbarimg reads from the PNG, or an error text.
std::string decode(const std::string& png) {
  testing::TempDir dir("ztv-qr");
  std::string path = dir.write("qr.png", png);
  if (path.empty()) return "write failed";
  auto ran = testing::run({ZTV_ZBARIMG, "--raw", "-q", path}, 30s);
  if (ran.exitCode != 0) return "zbarimg failed: " + ran.err;
  return ran.out;
}

TEST(QR, DecodesToExactlyTheText) {
  if (access(ZTV_ZBARIMG, X_OK) != 0) GTEST_SKIP() << "zbarimg is not installed (Debian zbar-tools)";
  for (std::string text : {std::string("https://app.example.com/displays/pair?code=AB3X9K"),
                           std::string("/displays/pair?code=Q"), std::string(600, 'z')}) {
    auto png = qrPNG(text, 320);
    ASSERT_TRUE(png) << png.error().text();
    EXPECT_EQ(decode(*png), text + "\n");
  }
}

TEST(QR, ServedImageDecodesToTheViewsQRURL) {
  if (access(ZTV_ZBARIMG, X_OK) != 0) GTEST_SKIP() << "zbarimg is not installed (Debian zbar-tools)";
  Server s{Logger([](std::string_view) {})};
  s.Set([](View& v) {
    v.PortalURL = "https://app.zentrova.test/";
    v.Code = "h4kq7w";
  });
  auto r = s.Handler()({"GET", "/qr.png", {}});
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(decode(r.body), "https://app.zentrova.test/displays/pair?code=H4KQ7W\n");
}

TEST(QR, Errors) {
  EXPECT_FALSE(qrPNG(std::string(5000, 'x'), 320));  // beyond the largest code at level M
  EXPECT_FALSE(qrPNG("hello", 20));                   // no room for the modules and quiet zone
  EXPECT_FALSE(qrPNG(std::string("a\0b", 3), 320));
  EXPECT_FALSE(qrPNG("", 320));
}

}  // namespace
}  // namespace ztv::local
