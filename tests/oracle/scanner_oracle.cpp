// Prints what the report scanners find in generated texts, for comparison with
// the same searches done by a regular-expression engine (PatternOracle.java).
//   scanner_oracle generate SEED COUNT   -> one hex-encoded text per line
//   scanner_oracle scan FILE             -> the scanners' results per text
#include <cstdint>
#include <fstream>
#include <iostream>
#include <random>
#include <string>

#include "license/license.hpp"
#include "utils/scanners.hpp"

using namespace varnolt;

namespace {

std::string hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : s) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string unhex(const std::string& line) {
  std::string out;
  for (std::size_t i = 0; i + 1 < line.size(); i += 2)
    out += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
  return out;
}

// Texts built from the tokens the scanners treat specially.
int generate(std::uint32_t seed, int count) {
  static const char* const kTokens[] = {
      "\n", "\n", "\n", "\n", "\r", " ", " ", "\t", "-", "--", "lmstat", "lmstat x",
      "License", "License s", "Users", "Users of f:", ")", "(", ":", "1", "2", "12:30",
      "3/4", "\"", ", ", ": ", "x", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9", "\x0B", "\f",
      "/", "\r\n", "\n\n\n", "\xC3\xA9"};
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> length(0, 40);
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kTokens) - 1);
  for (int i = 0; i < count; ++i) {
    std::string text;
    for (int n = length(rng); n > 0; --n) text += kTokens[pick(rng)];
    std::cout << hex(text) << '\n';
  }
  return 0;
}

int scan(const char* path) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    const std::string text = unhex(line);
    std::string storage;
    const std::string_view body = without_report_headers(text, storage);
    std::string out = "H " + hex(body);
    // The blocks as the parser cuts them: header removal, split, dash lines.
    std::string report_storage;
    for (const ServerBlock& server_block : license_server_info(text, report_storage)) {
      const std::string_view block = server_block.text;
      out += " | B " + hex(block);
      const auto license = license_line(block);
      out += " L " + (license ? hex(*license) : std::string("-"));
      out += " U";
      for (const auto part : users_line_parts(block)) out += " " + hex(part);
      out += " W";
      for (const auto part : user_line_parts(block)) out += " " + hex(part);
      out += " Q";
      for_each_quoted_line_part(block, [&](std::string_view part) { out += " " + hex(part); });
    }
    std::cout << out << '\n';
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "generate" && argc == 4) return generate(std::stoul(argv[2]), std::stoi(argv[3]));
  if (mode == "scan" && argc == 3) return scan(argv[2]);
  std::cerr << "usage: scanner_oracle generate SEED COUNT | scan FILE\n";
  return 2;
}
