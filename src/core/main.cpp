// varnolt.plugin: netdata starts it, it runs one collection pass of FlexLM
// license usage and ends. Command-line arguments are accepted and ignored.
#include <csignal>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "collector/collection_pass.hpp"
#include "collector/output_writer.hpp"
#include "utils/failure.hpp"
#include "utils/text.hpp"

namespace {

// The one diagnostic line on standard error: "varnolt.plugin: <kind>: <message>".
// The message is kept on one line and in US-ASCII like everything else written.
void report_failure(std::string_view kind, std::string_view message) {
  std::string line = "varnolt.plugin: ";
  line += kind;
  line += ": ";
  std::string text;
  varnolt::append_ascii(text, message);
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  line += text;
  line += '\n';
  (void)varnolt::write_all(2, line);
}

}  // namespace

int main() {
  // A reader of standard output that goes away must not end the pass.
  std::signal(SIGPIPE, SIG_IGN);
  // A SIGCHLD ignored by the parent survives exec and makes the system reap sh
  // itself; its exit status would be lost and a failed command read as success.
  std::signal(SIGCHLD, SIG_DFL);

  try {
    varnolt::OutputWriter out(1);
    return varnolt::create_charts_dimension(out);
  } catch (const varnolt::Failure& failure) {
    report_failure(varnolt::failure_kind_name(failure.kind()), failure.message());
  } catch (const std::bad_alloc& e) {
    report_failure("out-of-memory", e.what());
  } catch (const std::exception& e) {
    report_failure("internal-error", e.what());
  }
  return 1;
}
