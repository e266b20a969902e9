// The one exception type of the program: every failure the parser or the
// collection pass raises is a Failure with its kind and a message, caught once,
// in main, and written as one diagnostic line.
#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace varnolt {

enum class FailureKind {
  number_format,
  impossible_date,
  absent_value,
  piece_index_past_the_end,
  command_start,  // the status command could not be started
  command_io,     // a pipe to the status command could not be made or read
};

// "number-format", "impossible-date", ...: the kind as the diagnostic names it.
std::string_view failure_kind_name(FailureKind kind);

class Failure : public std::exception {
 public:
  Failure(FailureKind kind, std::string message);
  FailureKind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  FailureKind kind_;
  std::string message_;
};

}  // namespace varnolt
