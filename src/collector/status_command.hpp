// The status command: sh -c <status command line>, its exit status and both
// its output streams.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace varnolt {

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

// Runs the status command once: `sh` is the first one that can be started from
// the directories of PATH, in order, empty entries skipped (never the working
// directory); without PATH, from the system's default path. Both output streams
// are read while sh runs; once it has ended, what is already in the pipes is
// read and the run ends, without waiting for processes it left running.
CommandResult run_status_command();

}  // namespace varnolt
