// The texts of the probe's "flood" mode, shared by the probe and the tests:
// a report of one server whose 64 MiB of filler lines no pattern of the
// report format reads, ending in one Users line, and 64 MiB of error text.
#pragma once

#include <string>

namespace flood {

inline constexpr int chunks = 64;
inline constexpr std::size_t chunk_size = std::size_t{1} << 20;

inline std::string report_head() { return "License server status: 27000@flood\n"; }

// 1 MiB of lines of 63 'x'.
inline std::string report_chunk() {
  std::string line(63, 'x');
  line += '\n';
  std::string chunk;
  chunk.reserve(chunk_size);
  while (chunk.size() < chunk_size) chunk += line;
  return chunk;
}

inline std::string report_tail() {
  return "Users of tail:  (Total of 5 licenses issued;  Total of 0 licenses in use)\n";
}

// 1 MiB of error text; the chunk's number is in every line, so a lost or
// repeated chunk shows.
inline std::string error_chunk(int i) {
  std::string line = "stderr chunk " + std::to_string(100 + i) + " ";
  line.resize(63, 'e');
  line += '\n';
  std::string chunk;
  chunk.reserve(chunk_size);
  while (chunk.size() < chunk_size) chunk += line;
  return chunk;
}

}  // namespace flood
