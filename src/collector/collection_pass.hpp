// The collection pass: run the status command, parse its report, write one
// netdata chart block per license server.
#pragma once

#include "collector/output_writer.hpp"

namespace varnolt {

// The collection pass. Returns the process exit status: 0 after a complete
// pass, 1 when the status command failed (its error text is then written).
int create_charts_dimension(OutputWriter& out);

}  // namespace varnolt
