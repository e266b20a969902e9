#include "license/ordered_map.hpp"

namespace varnolt {

namespace {

constexpr std::uint32_t rotl(std::uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

}  // namespace

std::uint32_t key_hash(std::string_view text) {
  std::uint32_t s = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    char32_t cp;
    std::size_t len;
    if (b0 < 0x80) {
      cp = b0, len = 1;
    } else if (b0 < 0xE0) {
      cp = b0 & 0x1F, len = 2;
    } else if (b0 < 0xF0) {
      cp = b0 & 0x0F, len = 3;
    } else {
      cp = b0 & 0x07, len = 4;
    }
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += len;
    if (cp < 0x10000) {
      s = 31 * s + cp;
    } else {
      s = 31 * s + (0xD800 + ((cp - 0x10000) >> 10));
      s = 31 * s + (0xDC00 + ((cp - 0x10000) & 0x3FF));
    }
  }
  if (s == 0) return 0;
  std::uint32_t k = s * 0xcc9e2d51u;
  k = rotl(k, 15);
  k *= 0x1b873593u;
  std::uint32_t h = rotl(k, 13);
  h = h * 5 + 0xe6546b64u;
  h ^= 4;
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

}  // namespace varnolt
