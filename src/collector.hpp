// The collection pass: run the status command, parse its report, write one
// netdata chart block per license server.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "license/license.hpp"

namespace varnolt {

// The one buffered writer of standard output. It encodes US-ASCII (one '?' per
// code point outside it) and holds the bytes until flush(). A write the output
// refuses (the reader went away) is dropped without a word.
class OutputWriter {
 public:
  // Writes to a file descriptor (standard output: 1).
  explicit OutputWriter(int fd);
  // Writes into memory: every flush that has bytes pending appends them as one chunk.
  explicit OutputWriter(std::vector<std::string>* flushed);
  OutputWriter(const OutputWriter&) = delete;
  OutputWriter& operator=(const OutputWriter&) = delete;
  ~OutputWriter();  // flushes

  void write(std::string_view text);
  void flush();

 private:
  int fd_ = -1;
  std::vector<std::string>* flushed_ = nullptr;
  std::string pending_;
};

// One text per feature of `server`, in its FeatureMap's order: the feature's two
// DIMENSION lines when `kind` is exactly "dimension", its two SET lines for any
// other kind (absent included). Empty for an unknown server.
std::vector<std::string> dimension_or_set(std::string_view server, const UsageMap& usage,
                                          std::optional<std::string_view> kind);

// Writes the chart block of `server`: CHART, DIMENSIONs, BEGIN, SETs, END.
void write_chart_block(const UsageMap& usage, std::string_view server, OutputWriter& out);

// What one run of the status command yields.
struct CommandResult {
  std::int32_t exit = 0;  // exit code, 128 + signal, 0 if already reaped, -1 on wait failure
  std::string out;        // standard output, decoded as UTF-8
  std::string err;        // standard error, each byte above 0x7F as U+FFFD
};

// The status command line, run as: sh -c <status_command_line>.
inline constexpr std::string_view status_command_line =
    "source /etc/profile.d/modules.sh >/dev/null 2>&1 && module load license >/dev/null 2>&1 "
    "&& lmstat -a";

// Runs the status command once and reads both its output streams to the end.
CommandResult run_status_command();

// The collection pass. Returns the process exit status: 0 after a complete
// pass, 1 when the status command failed (its error text is then written).
int create_charts_dimension(OutputWriter& out);

}  // namespace varnolt
