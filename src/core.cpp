// varnolt.plugin: netdata starts it, it runs one collection pass of FlexLM
// license usage and ends. Command-line arguments are accepted and ignored.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "collector.hpp"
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
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(2, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int main() {
  // A reader of standard output that goes away must not end the pass.
  std::signal(SIGPIPE, SIG_IGN);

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
