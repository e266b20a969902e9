// The chart writer: one netdata chart block per license server, in netdata's
// external-plugin text protocol.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "collector/output_writer.hpp"
#include "license/license.hpp"

namespace varnolt {

// One text per feature of `server`, in its FeatureMap's order: the feature's two
// DIMENSION lines when `kind` is exactly "dimension", its two SET lines for any
// other kind (absent included). Empty for an unknown server.
std::vector<std::string> dimension_or_set(std::string_view server, const UsageMap& usage,
                                          std::optional<std::string_view> kind);

// Writes the chart block of `server`: CHART, DIMENSIONs, BEGIN, SETs, END.
void write_chart_block(const UsageMap& usage, std::string_view server, OutputWriter& out);

}  // namespace varnolt
