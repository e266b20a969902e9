#include "collector/chart_writer.hpp"

#include <cstdint>

namespace varnolt {

namespace {

// Templates of the chart block.

constexpr std::string_view chart_head = "CHART license.";
constexpr std::string_view chart_tail =
    " '' 'FlexLM license metrics' 'Metrics' 'FlexLM Licenses' 'license.flexlm' line 60004 60 '' "
    "'' 'flexlm'";
constexpr std::string_view begin_head = "\nBEGIN license.";
constexpr std::string_view begin_tail = " 0";
constexpr std::string_view end_text = "END\n\n";

// "DIMENSION '<f><suffix>' '<f><suffix>' absolute 1 1"
void append_dimension_line(std::string& text, std::string_view feature, std::string_view suffix) {
  text += "DIMENSION '";
  text += feature;
  text += suffix;
  text += "' '";
  text += feature;
  text += suffix;
  text += "' absolute 1 1";
}

// "SET '<f><suffix>' = <value>"; an absent value is the empty text, which
// netdata reads as "not collected" rather than as 0.
void append_set_line(std::string& text, std::string_view feature, std::string_view suffix,
                     std::optional<std::int32_t> value) {
  text += "SET '";
  text += feature;
  text += suffix;
  text += "' = ";
  if (value) text += std::to_string(*value);
}

std::string dimension_text(std::string_view feature) {
  std::string text;
  text.reserve(4 * feature.size() + 96);
  append_dimension_line(text, feature, "_issued");
  text += '\n';
  append_dimension_line(text, feature, "_used");
  return text;
}

std::string set_text(std::string_view feature, const FeatureUsage& usage) {
  std::string text;
  text.reserve(2 * feature.size() + 56);
  append_set_line(text, feature, "_issued", usage.issued);
  text += '\n';
  append_set_line(text, feature, "_used", usage.used);
  return text;
}

}  // namespace

std::vector<std::string> dimension_or_set(std::string_view server, const UsageMap& usage,
                                          std::optional<std::string_view> kind) {
  std::vector<std::string> texts;
  const FeatureMap* features = usage.find(server);
  if (features == nullptr) return texts;
  const bool dimension = kind.has_value() && *kind == "dimension";
  const auto entries = features->ordered();
  texts.reserve(entries.size());
  for (const FeatureMap::Entry* entry : entries)
    texts.push_back(dimension ? dimension_text(entry->key) : set_text(entry->key, entry->value));
  return texts;
}

void write_chart_block(const UsageMap& usage, std::string_view server, OutputWriter& out) {
  out.write(chart_head);
  out.write(server);
  out.write(chart_tail);
  out.write("\n");
  out.flush();

  for (const std::string& text : dimension_or_set(server, usage, "dimension")) {
    out.write(text);
    out.write("\n");
    out.flush();
  }

  out.write(begin_head);
  out.write(server);
  out.write(begin_tail);
  out.write("\n");
  out.flush();

  for (const std::string& text : dimension_or_set(server, usage, "set")) {
    out.write(text);
    out.write("\n");
    out.flush();
  }

  // Left pending: it goes out with the next block's CHART line or at the end.
  out.write(end_text);
}

}  // namespace varnolt
