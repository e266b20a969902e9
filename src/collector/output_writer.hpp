// The one writer of standard output, and the write loop that every write of the
// plugin goes through.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varnolt {

// Writes all of `data` to `fd`: interrupted and partial writes are retried, and
// a write that would block waits until the descriptor is writable. Returns false
// when the descriptor refuses the bytes (the reader went away).
bool write_all(int fd, std::string_view data);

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

}  // namespace varnolt
