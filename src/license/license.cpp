#include "license/license.hpp"

#include <algorithm>

#include "utils/scanners.hpp"
#include "utils/text.hpp"

namespace varnolt {

namespace {

// The last piece of `text` split at `separator` (trailing empty pieces
// dropped); nullopt when the text consists of separators only.
std::optional<std::string_view> last_piece(std::string_view text, std::string_view separator) {
  if (text.find(separator) == std::string_view::npos) return text;
  while (text.ends_with(separator)) text.remove_suffix(separator.size());
  if (text.empty()) return std::nullopt;
  const std::size_t m = text.rfind(separator);
  return m == std::string_view::npos ? text : text.substr(m + separator.size());
}

// True when `text` is one or more `separator`s and nothing else, so that a
// split of it gives no pieces.
bool only_separators(std::string_view text, std::string_view separator) {
  if (text.empty()) return false;
  while (text.starts_with(separator)) text.remove_prefix(separator.size());
  return text.empty();
}

void append_without_quotes(std::string& out, std::string_view text) {
  out.clear();
  for (std::size_t pos = 0;;) {
    const std::size_t q = text.find('"', pos);
    out.append(text.substr(pos, q == std::string_view::npos ? std::string_view::npos : q - pos));
    if (q == std::string_view::npos) return;
    pos = q + 1;
  }
}

}  // namespace

std::span<const std::string_view> FeatureUsage::keys() const {
  static constexpr std::string_view kIdle[] = {"issued", "used", "user-info"};
  static constexpr std::string_view kInUse[] = {"issued", "used", "expiry", "user-info"};
  static constexpr std::string_view kUnavailable[] = {"unavailable"};
  switch (shape) {
    case Shape::idle: return kIdle;
    case Shape::in_use: return kInUse;
    case Shape::unsupported:
    case Shape::node_locked: return kUnavailable;
  }
  return {};
}

std::vector<UserInfo> UserQueue::take(std::int32_t count) {
  std::vector<UserInfo> taken;
  if (count <= 0) return taken;
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(count),
                                               records_.size() - front_);
  taken.reserve(n);
  for (std::size_t i = 0; i < n; ++i) taken.push_back(std::move(records_[front_ + i]));
  front_ += n;
  return taken;
}

std::optional<CalendarDate> BlockExpiry::lookup(std::string_view feature) {
  if (!table_) table_ = used_license_info(block_);
  const std::optional<CalendarDate>* expiry = table_->find(feature);
  return expiry ? *expiry : std::nullopt;
}

ServerBlock::ServerBlock(ServerBlock&& other) noexcept {
  const bool owned = !other.storage.empty() && other.text.data() == other.storage.data();
  storage = std::move(other.storage);
  text = owned ? std::string_view(storage) : other.text;
}

namespace {

// Cuts the report, headers removed, into its server blocks one at a time, so
// that each block is parsed while it is still in cache: the pieces of a split
// at "\n\n\n", dash lines then removed from each.
class BlockCutter {
 public:
  BlockCutter(std::string_view report, std::string& storage)
      : pieces_(without_report_headers(report, storage), "\n\n\n") {}

  // The next block, or false after the last one.
  bool next(ServerBlock& block) {
    std::string_view piece;
    if (!pieces_.next(piece)) return false;
    block.storage.clear();
    block.text = without_dash_lines(piece, block.storage);
    return true;
  }

 private:
  Splitter pieces_;
};

}  // namespace

std::vector<ServerBlock> license_server_info(std::string_view report, std::string& storage) {
  BlockCutter cutter(report, storage);
  std::vector<ServerBlock> blocks;
  for (ServerBlock block; cutter.next(block);) blocks.push_back(std::move(block));
  return blocks;
}

std::span<const UserInfo> license_user_info(std::string_view block, UserQueue& queue) {
  const std::vector<std::string_view> lines = user_line_parts(block);
  std::vector<UserInfo> records;
  records.reserve(lines.size());
  for (const std::string_view line : lines) {
    // The line begins with a non-space and ends with a digit, so its pieces at
    // single spaces have no trailing empty ones: piece 0 up to the first
    // space, piece 1 up to the next, the piece before the last between the
    // last two spaces.
    const std::size_t first_space = line.find(' ');
    std::optional<std::string_view> start;
    std::string_view host;
    if (first_space != std::string_view::npos) {
      const std::size_t second = line.find(' ', first_space + 1);
      host = line.substr(first_space + 1,
                         second == std::string_view::npos ? std::string_view::npos
                                                          : second - first_space - 1);
      const std::size_t last_space = line.rfind(' ');
      const std::size_t before = last_space == 0 ? std::string_view::npos
                                                 : line.rfind(' ', last_space - 1);
      const std::size_t from = before == std::string_view::npos ? 0 : before + 1;
      start = line.substr(from, last_space - from);
    }
    UserInfo record{std::string(line.substr(0, first_space)), std::string(host),
                    change_start_to_date(start)};
    records.push_back(std::move(record));
  }
  queue.replace(std::move(records));
  return queue.remaining();
}

std::string license_server(std::string_view block, UserQueue& queue) {
  const std::optional<std::string_view> match = license_line(block);
  if (!match) {
    throw Failure(FailureKind::absent_value,
                  "server block without a License line; it begins " +
                      quoted_excerpt(block.substr(0, line_end(block, 0))));
  }
  std::string_view line = without_trailing_line_breaks(match, "License line");
  while (line.ends_with(' ')) line.remove_suffix(1);
  std::string name(line.substr(line.rfind(' ') + 1));
  license_user_info(block, queue);
  return name;
}

std::vector<std::string_view> licenses_list(std::string_view block) {
  return users_line_parts(block);
}

FeatureMap::Entry license_info(std::string_view users_line, BlockExpiry& expiry,
                               UserQueue& queue) {
  const SpacePieces pieces = space_pieces(users_line);
  if (pieces.count < 3) {
    throw Failure(FailureKind::piece_index_past_the_end,
                  "Users line " + quoted_excerpt(users_line) + " has no feature name (piece 2)");
  }
  std::string name(without_last_code_point(*pieces.piece(2)));
  const auto count_of = [&](std::size_t index, std::string_view what) {
    try {
      return decimal_integer(pieces.piece(index), what);
    } catch (const Failure& failure) {
      throw Failure(failure.kind(), failure.message() + " (feature " + quoted_excerpt(name) + ")");
    }
  };
  FeatureUsage usage;
  if (pieces.count == 16) {
    usage.issued = count_of(6, "issued count");
    usage.used = count_of(12, "in-use count");
    if (*usage.used == 0) {
      usage.shape = FeatureUsage::Shape::idle;
    } else {
      usage.shape = FeatureUsage::Shape::in_use;
      usage.user_info = queue.take(*usage.used);
      usage.expiry = expiry.lookup(name);
    }
  } else if (pieces.count == 11) {
    usage.shape = FeatureUsage::Shape::unsupported;
    usage.unavailable = UnavailableInfo{count_of(5, "count"), unsupported_reason};
  } else {
    usage.shape = FeatureUsage::Shape::node_locked;
    usage.unavailable = UnavailableInfo{std::nullopt, node_locked_reason};
  }
  return {std::move(name), std::move(usage)};
}

ExpiryTable used_license_info(std::string_view block) {
  // Every line must yield a segment before any expiry is converted: a line
  // whose text, double quotes aside, is ", " repeated yields none.
  for_each_quoted_line_part(block, [&](std::string_view part) {
    std::size_t kept = 0;
    bool only_separators = true;
    for (const char c : part) {
      if (c == '"') continue;
      if (c != (kept % 2 == 0 ? ',' : ' ')) {
        only_separators = false;
        break;
      }
      ++kept;
    }
    if (only_separators && kept > 0 && kept % 2 == 0) {
      throw Failure(FailureKind::absent_value,
                    "feature line " + quoted_excerpt(part) + " names no feature");
    }
  });
  ExpiryTable table;
  std::string text;  // the current line's part with its double quotes removed
  for_each_quoted_line_part(block, [&](std::string_view part) {
    append_without_quotes(text, part);
    const std::string_view first_segment = std::string_view(text).substr(0, text.find(", "));
    std::optional<std::string_view> name;
    if (first_segment.empty() || !only_separators(first_segment, " "))
      name = first_segment.substr(0, first_segment.find(' '));
    const std::optional<std::string_view> last_segment = last_piece(text, ", ");
    const std::optional<std::string_view> expiry_text =
        last_segment ? last_piece(*last_segment, ": ") : std::nullopt;
    const std::optional<CalendarDate> value = expiry_string_to_date(expiry_text);
    if (name) table.insert_or_assign(*name, value);
  });
  return table;
}

UsageMap lmstat_parsed_output(std::string_view report) {
  std::string storage;
  BlockCutter cutter(report, storage);
  UsageMap usage;
  UserQueue queue;
  for (ServerBlock block; cutter.next(block);) {
    std::string server = license_server(block.text, queue);
    FeatureMap features;
    BlockExpiry expiry(block.text);
    for (const std::string_view line : licenses_list(block.text)) {
      FeatureMap::Entry entry = license_info(line, expiry, queue);
      features.merge(std::move(entry.key), std::move(entry.value));
    }
    usage.merge(std::move(server), std::move(features));
  }
  return usage;
}

}  // namespace varnolt
