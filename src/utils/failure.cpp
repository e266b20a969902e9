/*
 * Names each failure kind for the diagnostic and builds the exception, which owns its message.
 */
#include "utils/failure.hpp"

#include <utility>

namespace varnolt {

std::string_view failure_kind_name(FailureKind kind) {
  switch (kind) {
    case FailureKind::number_format: return "number-format";
    case FailureKind::impossible_date: return "impossible-date";
    case FailureKind::absent_value: return "absent-value";
    case FailureKind::piece_index_past_the_end: return "piece-index-past-the-end";
    case FailureKind::command_start: return "command-start";
    case FailureKind::command_io: return "command-io";
  }
  // Reached only by a value that is no enumerator, since every listed kind returns above.
  return "unknown";
}

Failure::Failure(FailureKind kind, std::string message)
    : kind_(kind), message_(std::move(message)) {}

}  // namespace varnolt
