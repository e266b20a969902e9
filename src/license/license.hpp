// The lmstat -a report parser: the report's text becomes the UsageMap, license
// server -> feature -> usage record. It does no I/O. Texts are valid UTF-8 (see
// utils/text.hpp); every failure is a varnolt::Failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "license/ordered_map.hpp"
#include "utils/dates.hpp"
#include "utils/failure.hpp"

namespace varnolt {

// One user line: who holds a license, on which host, since which day.
struct UserInfo {
  std::string name;
  std::string host;
  CalendarDate start;
  friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

inline constexpr std::string_view unsupported_reason = "Unsupported by licensed server";
inline constexpr std::string_view node_locked_reason = "Node locked";

// Why a feature has no counts. `count` is the count of the unsupported form and
// absent for a node-locked feature.
struct UnavailableInfo {
  std::optional<std::int32_t> count;
  std::string_view reason;
  friend bool operator==(const UnavailableInfo&, const UnavailableInfo&) = default;
};

// One feature's usage record, in one of four shapes:
//   idle:        issued, used (0), user-info (present, absent value)
//   in_use:      issued, used, expiry (date or absent), user-info (the users)
//   unsupported: unavailable (count, "Unsupported by licensed server")
//   node_locked: unavailable (absent count, "Node locked")
// A field the shape lacks reads as absent.
struct FeatureUsage {
  enum class Shape { idle, in_use, unsupported, node_locked };

  Shape shape = Shape::node_locked;
  std::optional<std::int32_t> issued;
  std::optional<std::int32_t> used;
  std::optional<CalendarDate> expiry;
  std::vector<UserInfo> user_info;
  std::optional<UnavailableInfo> unavailable;

  // The record's keys in their order ("issued", "used", "expiry", "user-info",
  // "unavailable"): a key with an absent value is listed, a missing key is not.
  std::span<const std::string_view> keys() const;

  friend bool operator==(const FeatureUsage&, const FeatureUsage&) = default;
};

using FeatureMap = KeyedMap<FeatureUsage>;
using UsageMap = KeyedMap<FeatureMap>;

// The users of one server block, taken from the front by the features in use.
class UserQueue {
 public:
  void replace(std::vector<UserInfo> records) {
    records_ = std::move(records);
    front_ = 0;
  }
  // The first min(count, remaining) records; none for a negative count.
  std::vector<UserInfo> take(std::int32_t count);
  std::span<const UserInfo> remaining() const {
    return std::span<const UserInfo>(records_).subspan(front_);
  }

 private:
  std::vector<UserInfo> records_;
  std::size_t front_ = 0;
};

// A block's feature name -> expiry (absent for a permanent license).
using ExpiryTable = KeyedMap<std::optional<CalendarDate>>;

// The ExpiryTable of one block, built when the block's first feature in use
// asks for it and reused for the block's later ones. Building it converts the
// expiry of every feature line, and a bad one may end the pass only once a
// feature in use needs the table: a block without one reads whatever its
// feature lines say.
class BlockExpiry {
 public:
  explicit BlockExpiry(std::string_view block) : block_(block) {}
  std::optional<CalendarDate> lookup(std::string_view feature);

 private:
  std::string_view block_;
  std::optional<ExpiryTable> table_;
};

// A server block: a view of the report, or its own text when dash lines were
// taken out of it.
struct ServerBlock {
  std::string_view text;
  std::string storage;
  ServerBlock() = default;
  ServerBlock(const ServerBlock&) = delete;
  ServerBlock(ServerBlock&&) noexcept;
  ServerBlock& operator=(ServerBlock&&) = delete;
};

// The parse of a whole report.
UsageMap lmstat_parsed_output(std::string_view report);

// The steps of the parse, in the order it takes them.
// The report's server blocks, headers and dash lines removed. `storage` holds
// the report's text when headers had to be cut out of its middle.
std::vector<ServerBlock> license_server_info(std::string_view report, std::string& storage);
// The block's server name; the queue then holds the block's users.
std::string license_server(std::string_view block, UserQueue& queue);
// The block's users replace the queue's content; returns them, as queued.
std::span<const UserInfo> license_user_info(std::string_view block, UserQueue& queue);
// The block's Users lines.
std::vector<std::string_view> licenses_list(std::string_view block);
// One Users line as its feature's name and record.
FeatureMap::Entry license_info(std::string_view users_line, BlockExpiry& expiry, UserQueue& queue);
// The block's ExpiryTable.
ExpiryTable used_license_info(std::string_view block);

}  // namespace varnolt
