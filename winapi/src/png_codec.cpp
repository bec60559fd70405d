// PNG images decoded into pixels and encoded from them, with libpng.
#include <png.h>

#include <algorithm>
#include <cstring>

#include "gdi_objects.h"

namespace qorv::winapi::gdi {

namespace {
// Larger images (64 MiB of pixels and more) are refused before any memory is taken for them.
constexpr png_uint_32 kMaxSide = 4096;
}  // namespace

// The length test comes first so that the comparison never reads past a short input.
bool is_png(std::string_view bytes) {
  static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  return bytes.size() >= 8 && std::memcmp(bytes.data(), kSignature, 8) == 0;
}

std::optional<Pixels> decode_png(std::string_view bytes, std::string* error, unsigned max_side) {
  png_image image;
  std::memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  // Prefers libpng's own message and falls back to the given text when the library left none, as
  // with a wrong signature. It also frees the reader's state, so each failure after this point
  // must go through it.
  auto fail = [&](const char* why) -> std::optional<Pixels> {
    if (error != nullptr) *error = image.message[0] != '\0' ? image.message : why;
    png_image_free(&image);
    return std::nullopt;
  };
  if (!is_png(bytes)) return fail("not a PNG file");
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size())) return fail("unreadable PNG");
  // Only the header has been read here, so an oversized image costs no pixel memory. The lower of
  // the two limits applies: a max_side of 8000 still means 4096.
  if (image.width == 0 || image.height == 0 || image.width > std::min<png_uint_32>(kMaxSide, max_side) ||
      image.height > std::min<png_uint_32>(kMaxSide, max_side))
    return fail("PNG size out of range");
  image.format = PNG_FORMAT_BGRA;
  Pixels pixels;
  pixels.width = static_cast<int>(image.width);
  pixels.height = static_cast<int>(image.height);
  // The size macro depends on the format set above. At 4 bytes a pixel, a 3 by 2 image takes 24
  // bytes.
  pixels.bgra.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.bgra.data(), 0, nullptr)) return fail("unreadable PNG");
  png_image_free(&image);
  return pixels;
}

std::optional<std::string> encode_png(const Pixels& pixels, bool alpha) {
  // The buffer must hold the full picture, since the writer is given only a pointer and takes the
  // dimensions on trust.
  if (pixels.width <= 0 || pixels.height <= 0 ||
      pixels.bgra.size() < static_cast<std::size_t>(pixels.width) * pixels.height * 4)
    return std::nullopt;
  png_image image;
  std::memset(&image, 0, sizeof(image));
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(pixels.width);
  image.height = static_cast<png_uint_32>(pixels.height);
  image.format = PNG_FORMAT_BGRA;
  std::vector<std::uint8_t> source;
  const void* data = pixels.bgra.data();
  if (!alpha) {
    // The simplified writer takes the colour channels only; drop the fourth byte.
    image.format = PNG_FORMAT_BGR;
    source.reserve(static_cast<std::size_t>(pixels.width) * pixels.height * 3);
    for (std::size_t i = 0; i + 3 < pixels.bgra.size(); i += 4)
      source.insert(source.end(), pixels.bgra.begin() + i, pixels.bgra.begin() + i + 3);
    // Source is declared outside the branch because data points into it until the second write.
    // Two pixels of 8 bytes become 6 here.
    data = source.data();
  }
  png_alloc_size_t size = 0;
  // With no output buffer libpng only computes the size needed; the second call writes into a
  // string of that size.
  if (!png_image_write_to_memory(&image, nullptr, &size, 0, data, 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&image, out.data(), &size, 0, data, 0, nullptr)) {
    png_image_free(&image);
    return std::nullopt;
  }
  // The second call stores the bytes actually written in size, so the string is cut to that.
  out.resize(size);
  return out;
}

}  // namespace qorv::winapi::gdi
