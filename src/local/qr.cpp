// QR encoding with libqrencode and PNG writing with libpng's simplified (setjmp-free) API.
#include "local/qr.hpp"

#include <png.h>
#include <qrencode.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace ztv::local {

namespace {

constexpr int kQuietModules = 4;

struct QRDeleter {
  void operator()(QRcode* c) const { QRcode_free(c); }
};

// Gray pixels, one byte each: every module becomes a scale × scale block, centred on white.
std::vector<unsigned char> render(const QRcode& code, int size) {
  std::vector<unsigned char> px(static_cast<size_t>(size) * size, 0xFF);
  int scale = size / (code.width + 2 * kQuietModules);
  int offset = (size - code.width * scale) / 2;
  for (int y = 0; y < code.width; ++y) {
    for (int x = 0; x < code.width; ++x) {
      if (!(code.data[y * code.width + x] & 1)) continue;
      for (int dy = 0; dy < scale; ++dy) {
        unsigned char* row = px.data() + static_cast<size_t>(offset + y * scale + dy) * size;
        std::fill(row + offset + x * scale, row + offset + (x + 1) * scale, 0x00);
      }
    }
  }
  return px;
}

Result<std::string> writePNG(const std::vector<unsigned char>& px, int size) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  img.width = static_cast<png_uint_32>(size);
  img.height = static_cast<png_uint_32>(size);
  img.format = PNG_FORMAT_GRAY;
  png_alloc_size_t len = 0;
  if (!png_image_write_to_memory(&img, nullptr, &len, 0, px.data(), size, nullptr)) {
    return fail(std::string("png: ") + img.message);
  }
  std::string out(len, '\0');
  if (!png_image_write_to_memory(&img, out.data(), &len, 0, px.data(), size, nullptr)) {
    return fail(std::string("png: ") + img.message);
  }
  out.resize(len);
  return out;
}

}  // namespace

Result<std::string> qrPNG(std::string_view text, int size) {
  // libqrencode reads a C string: a NUL inside would silently shorten what is encoded.
  if (text.find('\0') != std::string_view::npos) return fail("qr: text holds a nul byte");
  std::string s(text);
  std::unique_ptr<QRcode, QRDeleter> code(QRcode_encodeString(s.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1));
  if (!code) return fail("qr: text does not fit a qr code");
  if (size < code->width + 2 * kQuietModules) return fail("qr: image too small for the code");
  return writePNG(render(*code, size), size);
}

}  // namespace ztv::local
