/*
 * Hashes a key in two stages, a wrapping polynomial sum and then a bit mixer; KeyedMap uses the
 * result both to find slots and to sort larger maps.
 */
#include "license/ordered_map.hpp"

#include "utils/text.hpp"

namespace varnolt {

namespace {

// r must stay within 1 to 31; 0 would shift by 32, which is undefined.
constexpr std::uint32_t rotl(std::uint32_t x, int r) { return (x << r) | (x >> (32 - r)); }

}  // namespace

std::uint32_t key_hash(std::string_view text) {
  std::uint32_t s = 0;
  walk_utf8(text, [&](char32_t code_point, std::size_t, std::size_t) {
    if (code_point == ill_formed) code_point = 0xFFFD;  // as utf8_decoded() reads it
    if (code_point < 0x10000) {
      s = 31 * s + code_point;
    } else {  // two surrogate code units
      // U+1F600 adds 0xD83D, then 0xDE00.
      s = 31 * s + (0xD800 + ((code_point - 0x10000) >> 10));
      s = 31 * s + (0xDC00 + ((code_point - 0x10000) & 0x3FF));
    }
  });
  // Without this return the mixer would turn 0, the empty text's sum, into a nonzero hash.
  if (s == 0) return 0;
  std::uint32_t k = s * 0xcc9e2d51u;
  k = rotl(k, 15);
  k *= 0x1b873593u;
  std::uint32_t h = rotl(k, 13);
  h = h * 5 + 0xe6546b64u;
  // The input length in bytes: s counts as one four-byte block.
  h ^= 4;
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

}  // namespace varnolt
