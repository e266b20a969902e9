// libFuzzer target: arbitrary bytes as the output of a status command that
// exited with status 0, through the collection pass's real steps: decoding as
// UTF-8, lmstat_parsed_output, then write_chart_block for every server in the
// UsageMap's order into an OutputWriter that writes into memory.
//
// Checked on every input, beyond "no crash":
//  - the parse either returns, and the written text is a sequence of complete
//    chart blocks that says exactly what the UsageMap holds, or it raises a
//    Failure of one of the parser's four kinds and nothing is written;
//  - any other exception, and any Failure from the chart writer, aborts.
// The text is read back by the fixed parts of each line template, never by
// splitting at spaces: a name may hold quotes, spaces and percent signs.
#include <chrono>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/chart_writer.hpp"
#include "utils/text.hpp"

namespace {

using namespace varnolt;

[[noreturn]] void violated(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "pass_fuzzer: contract violated: %.*s", static_cast<int>(what.size()),
               what.data());
  if (!detail.empty()) std::fprintf(stderr, ": %s", quoted_excerpt(detail).c_str());
  std::fputc('\n', stderr);
  std::abort();
}

void check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) violated(what, detail);
}

// The line templates of a chart block, each %s one substituted value.
constexpr std::string_view kChart =
    "CHART license.%s '' 'FlexLM license metrics' 'Metrics' 'FlexLM Licenses' "
    "'license.flexlm' line 60004 60 '' '' 'flexlm'";
constexpr std::string_view kDimensionIssued = "DIMENSION '%s_issued' '%s_issued' absolute 1 1";
constexpr std::string_view kDimensionUsed = "DIMENSION '%s_used' '%s_used' absolute 1 1";
constexpr std::string_view kBegin = "BEGIN license.%s 0";
constexpr std::string_view kSetIssued = "SET '%s_issued' = %s";
constexpr std::string_view kSetUsed = "SET '%s_used' = %s";

// `tmpl` with its %s replaced by `values`, in order.
std::string filled(std::string_view tmpl, std::initializer_list<std::string_view> values) {
  std::string out;
  auto value = values.begin();
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl.substr(i, 2) == "%s") {
      if (value == values.end()) violated("template with more %s than values", tmpl);
      out += *value++;
      ++i;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}

// The one value V for which `line` is `tmpl` with every %s replaced by V.
std::optional<std::string> same_value_in(std::string_view line, std::string_view tmpl) {
  std::size_t holes = 0;
  for (std::size_t p = tmpl.find("%s"); p != std::string_view::npos; p = tmpl.find("%s", p + 2))
    ++holes;
  const std::size_t fixed = tmpl.size() - 2 * holes;
  if (line.size() < fixed || (line.size() - fixed) % holes != 0) return std::nullopt;
  const std::size_t first = tmpl.find("%s");
  std::string value(line.substr(first, (line.size() - fixed) / holes));
  std::string expected;
  if (holes == 1)
    expected = filled(tmpl, {value});
  else
    expected = filled(tmpl, {value, value});
  if (expected != line) return std::nullopt;
  return value;
}

// The value V for which `line` is `tmpl` (which ends with its second %s)
// with `name` for the first %s and V for the second.
std::optional<std::string_view> set_value_in(std::string_view line, std::string_view tmpl,
                                             std::string_view name) {
  const std::string head = filled(tmpl.substr(0, tmpl.size() - 2), {name});
  if (!line.starts_with(head)) return std::nullopt;
  return line.substr(head.size());
}

// A SET value as the writer renders it: empty for an absent value, else the
// 32-bit integer in plain decimal (minus sign, no plus, no leading zeros).
std::string rendered(std::optional<std::int32_t> value) {
  return value ? std::to_string(*value) : std::string();
}

bool is_rendered_int32(std::string_view text) {
  if (text.empty()) return true;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return false;
  if (v < INT32_MIN || v > INT32_MAX) return false;
  return std::to_string(v) == text;
}

std::string ascii(std::string_view text) {
  std::string out;
  append_ascii(out, text);
  return out;
}

bool holds_line_terminator(std::string_view text) {
  return text.find_first_of("\n\r") != std::string_view::npos ||
         text.find("\xC2\x85") != std::string_view::npos ||
         text.find("\xE2\x80\xA8") != std::string_view::npos ||
         text.find("\xE2\x80\xA9") != std::string_view::npos;
}

// The position of a key hash in hash order: its 5-bit groups from the least
// significant end, the first group most significant, then the top two bits.
std::uint32_t hash_rank(std::uint32_t h) {
  std::uint32_t rank = 0;
  for (int g = 0; g < 6; ++g) rank = (rank << 5) | ((h >> (5 * g)) & 31u);
  return (rank << 2) | (h >> 30);
}

template <class V>
void check_order(const KeyedMap<V>& map) {
  const auto entries = map.ordered();
  check(entries.size() == map.size(), "ordered() lists every key once");
  if (entries.size() <= 8) return;
  for (std::size_t i = 1; i < entries.size(); ++i) {
    check(hash_rank(key_hash(entries[i - 1]->key)) <= hash_rank(key_hash(entries[i]->key)),
          "a map of nine or more keys iterates in hash order", entries[i]->key);
  }
}

void check_record(const FeatureUsage& usage, std::string_view feature) {
  using Shape = FeatureUsage::Shape;
  switch (usage.shape) {
    case Shape::idle:
      check(usage.issued.has_value() && usage.used == 0 && usage.user_info.empty() &&
                !usage.expiry && !usage.unavailable,
            "idle record: issued, used 0, no users", feature);
      break;
    case Shape::in_use:
      check(usage.issued.has_value() && usage.used.has_value() && *usage.used != 0 &&
                !usage.unavailable,
            "in-use record: issued and a non-zero used", feature);
      check(usage.user_info.size() <= static_cast<std::size_t>(std::max(0, *usage.used)),
            "in-use record holds at most its in-use count of users", feature);
      for (const UserInfo& user : usage.user_info) {
        check(!user.name.empty() && !holds_line_terminator(user.name) &&
                  !holds_line_terminator(user.host),
              "user name non-empty, user fields on one line", user.name);
        check(user.start.year == 2024, "a start date lies in the current year", user.name);
      }
      break;
    case Shape::unsupported:
      check(!usage.issued && !usage.used && usage.unavailable &&
                usage.unavailable->count.has_value() &&
                usage.unavailable->reason == unsupported_reason,
            "unsupported record", feature);
      break;
    case Shape::node_locked:
      check(!usage.issued && !usage.used && usage.unavailable && !usage.unavailable->count &&
                usage.unavailable->reason == node_locked_reason,
            "node-locked record", feature);
      break;
  }
}

void check_usage_map(const UsageMap& usage) {
  check_order(usage);
  for (const UsageMap::Entry* server : usage.ordered()) {
    check(!server->key.empty(), "server name non-empty");
    check(server->key.find(' ') == std::string::npos && !holds_line_terminator(server->key),
          "server name without space or line terminator", server->key);
    check_order(server->value);
    for (const FeatureMap::Entry* feature : server->value.ordered()) {
      check(!holds_line_terminator(feature->key), "feature name on one line", feature->key);
      check_record(feature->value, feature->key);
    }
  }
}

// One chart block as read back from the text.
struct Block {
  std::string server;
  std::vector<std::string> features;
  std::vector<std::string> issued, used;  // SET values, in feature order
};

// Reads `text` as a sequence of complete chart blocks, failing on anything
// else. `flush_points` gets the offsets after which the writer must have
// flushed: after the CHART line, every DIMENSION pair, the BEGIN line and
// every SET pair.
std::vector<Block> read_blocks(std::string_view text, std::vector<std::size_t>& flush_points) {
  for (const char c : text) {
    check(static_cast<unsigned char>(c) < 0x80, "only ASCII bytes are written", text);
    check(c != '\r', "no carriage return is written", text);
  }
  check(text.empty() || text.back() == '\n', "the text ends with a line feed",
        text.substr(text.size() > 60 ? text.size() - 60 : 0));

  std::size_t pos = 0;
  const auto next_line = [&](std::string_view expected_kind) -> std::string_view {
    if (pos >= text.size()) violated("the text ends inside a chart block before", expected_kind);
    const std::size_t lf = text.find('\n', pos);
    const std::string_view line = text.substr(pos, lf - pos);
    pos = lf + 1;
    return line;
  };
  const auto peek_line = [&]() {
    return text.substr(pos, text.find('\n', pos) - pos);
  };

  std::vector<Block> blocks;
  while (pos < text.size()) {
    Block& b = blocks.emplace_back();
    const std::string_view chart = next_line("CHART");
    const auto server = same_value_in(chart, kChart);
    if (!server) violated("a chart block begins with its CHART line", chart);
    b.server = *server;
    check(!b.server.empty() && b.server.find(' ') == std::string::npos,
          "the CHART line's server name is one non-empty word", chart);
    flush_points.push_back(pos);

    while (pos < text.size() && peek_line().starts_with("DIMENSION '")) {
      const std::string_view first = next_line("DIMENSION issued");
      const auto feature = same_value_in(first, kDimensionIssued);
      if (!feature) violated("the first DIMENSION line of a feature", first);
      const std::string_view second = next_line("DIMENSION used");
      if (second != filled(kDimensionUsed, {*feature, *feature}))
        violated("the second DIMENSION line names the feature of the first", second);
      b.features.push_back(*feature);
      flush_points.push_back(pos);
    }

    const std::string_view empty = next_line("the empty line before BEGIN");
    if (!empty.empty()) violated("the DIMENSION lines are followed by an empty line", empty);
    const std::string_view begin = next_line("BEGIN");
    if (begin != filled(kBegin, {b.server})) violated("BEGIN names the chart's server", begin);
    flush_points.push_back(pos);

    for (const std::string& feature : b.features) {
      const std::string_view first = next_line("SET issued");
      const auto issued = set_value_in(first, kSetIssued, feature);
      if (!issued) violated("SET lines follow the DIMENSION lines' feature order", first);
      const std::string_view second = next_line("SET used");
      const auto used = set_value_in(second, kSetUsed, feature);
      if (!used) violated("the second SET line names the feature of the first", second);
      check(is_rendered_int32(*issued) && is_rendered_int32(*used),
            "a SET value is empty or a 32-bit integer in plain decimal", first);
      b.issued.emplace_back(*issued);
      b.used.emplace_back(*used);
      flush_points.push_back(pos);
    }

    const std::string_view end = next_line("END");
    if (end != "END") violated("the SET lines are followed by END", end);
    const std::string_view last = next_line("the empty line after END");
    if (!last.empty()) violated("END is followed by an empty line", last);
  }
  return blocks;
}

// The written text says what the UsageMap holds, in its order.
void check_against_map(const std::vector<Block>& blocks, const UsageMap& usage) {
  const auto servers = usage.ordered();
  check(blocks.size() == servers.size(), "one chart block per server");
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Block& b = blocks[i];
    check(b.server == ascii(servers[i]->key), "chart blocks follow the UsageMap's order",
          b.server);
    const auto features = servers[i]->value.ordered();
    check(b.features.size() == features.size(), "one DIMENSION pair per feature", b.server);
    for (std::size_t f = 0; f < features.size(); ++f) {
      check(b.features[f] == ascii(features[f]->key), "features follow the FeatureMap's order",
            b.features[f]);
      check(b.issued[f] == rendered(features[f]->value.issued), "SET issued value",
            b.features[f]);
      check(b.used[f] == rendered(features[f]->value.used), "SET used value", b.features[f]);
    }
  }
}

bool is_parser_failure(FailureKind kind) {
  switch (kind) {
    case FailureKind::number_format:
    case FailureKind::impossible_date:
    case FailureKind::absent_value:
    case FailureKind::piece_index_past_the_end:
      return true;
    default:
      return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A fixed day in a leap year, so that every run reads the same dates.
  using namespace std::chrono;
  const auto noon = sys_days(year(2024) / June / 15) + hours(12);
  set_clock([noon] { return system_clock::time_point(noon); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  // Decoding as the collector does it: copied only when it needs repair.
  const bool valid = is_valid_utf8(bytes);
  const std::string report = valid ? std::string(bytes) : utf8_decoded(bytes);
  if (valid) {
    check(utf8_decoded(bytes) == bytes, "decoding valid UTF-8 changes nothing");
  } else {
    check(is_valid_utf8(report), "decoding yields valid UTF-8");
    check(utf8_decoded(report) == report, "decoded text decodes to itself");
  }

  std::vector<std::string> flushed;
  bool failed = false;
  std::optional<UsageMap> usage;
  {
    OutputWriter out(&flushed);
    try {
      usage.emplace(lmstat_parsed_output(report));
    } catch (const Failure& failure) {
      if (!is_parser_failure(failure.kind()))
        violated("the parser raised a failure of a kind it does not own", failure.message());
      failed = true;
    } catch (const std::exception& e) {
      violated("the parser raised an exception that is not a Failure", e.what());
    } catch (...) {
      violated("the parser raised something that is not an exception");
    }
    if (usage) {
      check_usage_map(*usage);
      try {
        for (const UsageMap::Entry* server : usage->ordered())
          write_chart_block(*usage, server->key, out);
      } catch (const std::exception& e) {
        violated("the chart writer raised an exception", e.what());
      }
    }
  }  // the writer delivers what is pending

  if (failed) {
    check(flushed.empty(), "a failed parse writes nothing");
    return 0;
  }

  std::string text;
  std::vector<std::size_t> chunk_ends;
  for (const std::string& chunk : flushed) {
    check(!chunk.empty(), "no empty flush is delivered");
    text += chunk;
    chunk_ends.push_back(text.size());
  }
  std::vector<std::size_t> flush_points;
  const std::vector<Block> blocks = read_blocks(text, flush_points);
  check_against_map(blocks, *usage);

  // Each flush point is the end of a delivered chunk (a writer may deliver
  // more often, never less), and the END text of the last block is delivered.
  std::size_t c = 0;
  for (const std::size_t point : flush_points) {
    while (c < chunk_ends.size() && chunk_ends[c] < point) ++c;
    check(c < chunk_ends.size() && chunk_ends[c] == point,
          "the writer flushes after CHART, each DIMENSION pair, BEGIN and each SET pair");
  }
  check(text.empty() || chunk_ends.back() == text.size(), "everything written is delivered");
  return 0;
}
