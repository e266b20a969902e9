#include "license/license.hpp"

#include <algorithm>

#include "utils/scanners.hpp"
#include "utils/text.hpp"

namespace varnolt {

namespace {

// Appends `text` without its double quotes.
void append_without_quotes(std::string& out, std::string_view text) {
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

std::vector<ServerBlock> license_server_info(std::string_view report, std::string& storage) {
  std::vector<ServerBlock> blocks;
  for_each_piece(without_report_headers(report, storage), "\n\n\n", [&](std::string_view piece) {
    ServerBlock& block = blocks.emplace_back();
    block.text = without_dash_lines(piece, block.storage);
  });
  return blocks;
}

std::span<const UserInfo> license_user_info(std::string_view block, UserQueue& queue) {
  const std::vector<std::string_view> lines = user_line_parts(block);
  std::vector<UserInfo> records;
  records.reserve(lines.size());
  for (const std::string_view line : lines) {
    // Piece 0 is the user's name, piece 1 the host and the piece before the
    // last the start date. The line begins with a non-space and ends with a
    // digit, so no piece of it is a trailing empty one.
    const Pieces<2, 2> pieces = split<2, 2>(line, " ");
    records.push_back(UserInfo{std::string(*pieces[0]), std::string(pieces[1].value_or("")),
                               change_start_to_date(pieces.back(1))});
  }
  queue.replace(std::move(records));
  return queue.remaining();
}

std::string license_server(std::string_view block, UserQueue& queue) {
  const std::optional<std::string_view> match = license_line(block);
  if (!match) {
    // A report with CR LF line ends (Windows) always lands here: its header and
    // block separators are not found, so the whole report is one block.
    const bool crlf = block.find("\r\n") != std::string_view::npos;
    throw Failure(FailureKind::absent_value,
                  std::string("server block without a License line; ") +
                      (crlf ? "its lines end in CR LF, not in a line feed alone; " : "") +
                      "it begins " + quoted_excerpt(block.substr(0, line_end(block, 0))));
  }
  // The name is the line's last piece at single spaces; the line begins with
  // "License", so it has one.
  const std::string_view line = without_trailing_line_breaks(match, "License line");
  std::string name(*split<0, 1>(line, " ").back(0));
  license_user_info(block, queue);
  return name;
}

std::vector<std::string_view> licenses_list(std::string_view block) {
  return users_line_parts(block);
}

FeatureMap::Entry license_info(std::string_view users_line, BlockExpiry& expiry,
                               UserQueue& queue) {
  // The piece count tells the forms apart: 16 pieces a counted feature, 11 an
  // unsupported one, any other count a node-locked one; 17 kept tell them all.
  const Pieces<17> pieces = split<17>(users_line, " ");
  const std::size_t count = pieces.first().size();
  if (count < 3) {
    throw Failure(FailureKind::piece_index_past_the_end,
                  "Users line " + quoted_excerpt(users_line) + " has no feature name (piece 2)");
  }
  std::string name(without_last_code_point(*pieces[2]));
  const auto count_of = [&](std::size_t index, std::string_view what) {
    try {
      return decimal_integer(pieces[index], what);
    } catch (const Failure& failure) {
      throw Failure(failure.kind(), failure.message() + " (feature " + quoted_excerpt(name) + ")");
    }
  };
  FeatureUsage usage;
  if (count == 16) {
    usage.issued = count_of(6, "issued count");
    usage.used = count_of(12, "in-use count");
    if (*usage.used == 0) {
      usage.shape = FeatureUsage::Shape::idle;
    } else {
      usage.shape = FeatureUsage::Shape::in_use;
      usage.user_info = queue.take(*usage.used);
      usage.expiry = expiry.lookup(name);
    }
  } else if (count == 11) {
    usage.shape = FeatureUsage::Shape::unsupported;
    usage.unavailable = UnavailableInfo{count_of(5, "count"), unsupported_reason};
  } else {
    usage.shape = FeatureUsage::Shape::node_locked;
    usage.unavailable = UnavailableInfo{std::nullopt, node_locked_reason};
  }
  return {std::move(name), std::move(usage)};
}

ExpiryTable used_license_info(std::string_view block) {
  // A feature line's text, double quotes removed, split at ", " gives its
  // segments: the name is the first segment's first piece at single spaces,
  // the expiry text the last segment's last piece at ": ". Every line must
  // yield a segment before any expiry is converted (a line whose text is ", "
  // repeated yields none), so all lines are read first.
  struct Place {  // a piece of `texts`, or none
    std::size_t begin = 0;
    std::size_t size = 0;
    bool present = false;
  };
  std::string texts;  // the lines' texts one after another
  std::vector<std::pair<Place, Place>> lines;  // each line's name and expiry text
  const auto place = [&](std::optional<std::string_view> piece) {
    if (!piece) return Place{};
    return Place{static_cast<std::size_t>(piece->data() - texts.data()), piece->size(), true};
  };
  for_each_quoted_line_part(block, [&](std::string_view part) {
    const std::size_t begin = texts.size();
    append_without_quotes(texts, part);
    const Pieces<1, 1> segments = split<1, 1>(std::string_view(texts).substr(begin), ", ");
    if (segments.empty()) {
      throw Failure(FailureKind::absent_value,
                    "feature line " + quoted_excerpt(part) + " names no feature");
    }
    lines.emplace_back(place(split<1>(*segments[0], " ")[0]),
                       place(split<0, 1>(*segments.back(0), ": ").back(0)));
  });
  const auto text_of = [&](const Place& p) -> std::optional<std::string_view> {
    if (!p.present) return std::nullopt;
    return std::string_view(texts).substr(p.begin, p.size);
  };
  ExpiryTable table;
  table.reserve(lines.size());
  for (const auto& [name, expiry_text] : lines) {
    const std::optional<CalendarDate> value = expiry_string_to_date(text_of(expiry_text));
    if (name.present) table.merge(std::string(*text_of(name)), value);
  }
  return table;
}

UsageMap lmstat_parsed_output(std::string_view report) {
  std::string storage;
  UsageMap usage;
  UserQueue queue;
  for (const ServerBlock& block : license_server_info(report, storage)) {
    std::string server = license_server(block.text, queue);
    const std::vector<std::string_view> lines = licenses_list(block.text);
    FeatureMap features;
    features.reserve(lines.size());  // one key a line at the most
    BlockExpiry expiry(block.text);
    for (const std::string_view line : lines) {
      FeatureMap::Entry entry = license_info(line, expiry, queue);
      features.merge(std::move(entry.key), std::move(entry.value));
    }
    usage.merge(std::move(server), std::move(features));
  }
  return usage;
}

}  // namespace varnolt
