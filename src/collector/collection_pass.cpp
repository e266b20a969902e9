#include "collector/collection_pass.hpp"

#include <string>

#include "collector/chart_writer.hpp"
#include "collector/status_command.hpp"
#include "license/license.hpp"

namespace varnolt {

int create_charts_dimension(OutputWriter& out) {
  CommandResult result = run_status_command();
  if (result.exit != 0) {
    out.write(result.err);
    out.write("\n");
    out.flush();
    return 1;
  }
  std::string().swap(result.err);  // not used on this road

  // The whole report is parsed before the first byte is written.
  const UsageMap usage = lmstat_parsed_output(result.out);
  std::string().swap(result.out);  // the map holds its own texts

  for (const UsageMap::Entry* server : usage.ordered()) write_chart_block(usage, server->key, out);
  return 0;
}

}  // namespace varnolt
