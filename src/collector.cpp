// The collection pass: the status command run through sh, and the chart
// writer with its one buffered writer of standard output.
#include "collector.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

extern char** environ;

namespace varnolt {

namespace {

// Writes all of `data` to `fd`, retrying interrupted and partial writes.
// Returns false when the descriptor refuses the bytes.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::string os_error(int error) { return std::strerror(error); }

// ---------------------------------------------------------------------------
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
  text.reserve(2 * feature.size() * 2 + 96);
  append_dimension_line(text, feature, "_issued");
  text += '\n';
  append_dimension_line(text, feature, "_used");
  return text;
}

std::string set_text(std::string_view feature, const FeatureUsage& usage) {
  std::string text;
  text.reserve(2 * feature.size() + 48);
  append_set_line(text, feature, "_issued", usage.issued);
  text += '\n';
  append_set_line(text, feature, "_used", usage.used);
  return text;
}

// ---------------------------------------------------------------------------
// Running the status command.

// An owned file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// A pipe whose two ends are close-on-exec and above the standard descriptors,
// so that placing the child's ends on 0, 1 and 2 never overwrites another end.
struct Pipe {
  Fd read;
  Fd write;
};

int above_standard_descriptors(int fd) {
  if (fd > 2) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  int error = errno;
  ::close(fd);
  if (moved < 0)
    throw Failure(FailureKind::command_io, "cannot make a pipe for sh: " + os_error(error));
  return moved;
}

void open_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    throw Failure(FailureKind::command_io, "cannot make a pipe for sh: " + os_error(errno));
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  p.read.reset(above_standard_descriptors(p.read.get()));
  p.write.reset(above_standard_descriptors(p.write.release_hint()));
}

}  // namespace
}  // namespace varnolt
