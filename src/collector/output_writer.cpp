#include "collector/output_writer.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "utils/text.hpp"

namespace varnolt {

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A non-blocking descriptor (shared with the parent) whose reader is
      // slower: wait until it takes bytes again. A reader that went away shows
      // as POLLERR here and as EPIPE on the next write.
      pollfd writable{fd, POLLOUT, 0};
      if (::poll(&writable, 1, -1) < 0 && errno != EINTR) return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

OutputWriter::OutputWriter(int fd) : fd_(fd) {}

OutputWriter::OutputWriter(std::vector<std::string>* flushed) : flushed_(flushed) {}

OutputWriter::~OutputWriter() { flush(); }

void OutputWriter::write(std::string_view text) { append_ascii(pending_, text); }

void OutputWriter::flush() {
  if (pending_.empty()) return;
  if (flushed_ != nullptr) {
    flushed_->push_back(std::move(pending_));
  } else if (fd_ >= 0) {
    // Bytes that standard output refuses (the reader went away) are dropped.
    (void)write_all(fd_, pending_);
  }
  pending_.clear();
}

}  // namespace varnolt
