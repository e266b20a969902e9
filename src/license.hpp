// The lmstat -a report parser: the report's text becomes the UsageMap, license
// server -> feature -> usage record. It does no I/O. Texts are valid UTF-8 (see
// utils.hpp); every failure is a varnolt::Failure.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "utils.hpp"

namespace varnolt {

// The key hash of a text: s = 31*s + c over its UTF-16 code units, then the
// 32-bit MurmurHash3 (x86, seed 0) of s; 0 when s is 0.
std::uint32_t key_hash(std::string_view text);

// An open-addressing index from keys held elsewhere to their positions there.
// A slot is 8 bytes, a position and 32 bits of the key's hash; the key itself
// is read through `key_at(position)` when the hash bits match.
class TextIndex {
 public:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  static std::size_t hash(std::string_view key) { return std::hash<std::string_view>{}(key); }

  // The position of `key`, or npos; `h` is hash(key).
  template <class KeyAt>
  std::size_t find(std::string_view key, std::size_t h, const KeyAt& key_at) const {
    if (slots_.empty()) return npos;
    const std::uint32_t tag = static_cast<std::uint32_t>(h);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = tag & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.position == 0) return npos;
      if (slot.tag == tag && key_at(slot.position - 1) == key) return slot.position - 1;
    }
  }
  // Enters the position of a key that is not in the index yet; `h` is its hash.
  void insert(std::size_t h, std::size_t position) {
    if ((count_ + 1) * 2 > slots_.size()) grow();
    place({static_cast<std::uint32_t>(position + 1), static_cast<std::uint32_t>(h)});
    ++count_;
  }
  void clear() {
    slots_.clear();
    count_ = 0;
  }

 private:
  struct Slot {
    std::uint32_t position = 0;  // position + 1; 0 marks an empty slot
    std::uint32_t tag = 0;       // the low 32 bits of the key's hash
  };
  void place(const Slot& entry) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = entry.tag & mask;
    while (slots_[i].position != 0) i = (i + 1) & mask;
    slots_[i] = entry;
  }
  void grow() {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
    for (const Slot& slot : old)
      if (slot.position != 0) place(slot);
  }
  std::vector<Slot> slots_;
  std::size_t count_ = 0;
};

// A map from text to V, built by merge: a new key is added at the end, a known
// key gets the new value and keeps its place. Up to eight keys it iterates in
// first-insertion order; from the ninth key on, in hash order: by the key hash's
// 5-bit groups from the least significant end, equal hashes in insertion order.
template <class V>
class KeyedMap {
 public:
  struct Entry {
    std::string key;
    V value;
  };

  KeyedMap() = default;
  KeyedMap(const KeyedMap& other) : entries_(other.entries_), order_(other.order_) {
    rebuild_index();
  }
  KeyedMap& operator=(const KeyedMap& other) {
    if (this != &other) {
      entries_ = other.entries_;
      order_ = other.order_;
      rebuild_index();
    }
    return *this;
  }
  // A moved deque keeps its elements in place, so the index stays valid.
  KeyedMap(KeyedMap&&) noexcept = default;
  KeyedMap& operator=(KeyedMap&&) noexcept = default;

  void merge(std::string key, V value) {
    if (entries_.size() > kSmall) {
      const std::size_t h = TextIndex::hash(key);
      const std::size_t known = index_.find(key, h, key_at());
      if (known != TextIndex::npos) {
        entries_[known].value = std::move(value);
        return;
      }
      entries_.push_back({std::move(key), std::move(value)});
      order_.clear();
      index_.insert(h, entries_.size() - 1);
      return;
    }
    if (Entry* known = find_entry(key)) {
      known->value = std::move(value);
      return;
    }
    entries_.push_back({std::move(key), std::move(value)});
    order_.clear();
    if (entries_.size() == kSmall + 1) rebuild_index();
  }

  const V* find(std::string_view key) const {
    const Entry* e = const_cast<KeyedMap*>(this)->find_entry(key);
    return e ? &e->value : nullptr;
  }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // The entries in iteration order.
  std::vector<const Entry*> ordered() const {
    if (order_.size() != entries_.size()) compute_order();
    std::vector<const Entry*> out;
    out.reserve(order_.size());
    for (std::size_t i : order_) out.push_back(&entries_[i]);
    return out;
  }

 private:
  void compute_order() const {
    order_.resize(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) order_[i] = i;
    if (entries_.size() > kSmall) {
      std::vector<std::uint32_t> keys(entries_.size());
      for (std::size_t i = 0; i < entries_.size(); ++i)
        keys[i] = hash_order_key(key_hash(entries_[i].key));
      std::stable_sort(order_.begin(), order_.end(),
                       [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    }
  }

  // The hash with its 5-bit groups g0..g6 (from the least significant end) in
  // reverse, so that comparing these numbers compares g0 first, then g1, ...
  static std::uint32_t hash_order_key(std::uint32_t h) {
    std::uint32_t k = 0;
    for (int g = 0; g < 6; ++g) k |= ((h >> (5 * g)) & 31u) << (27 - 5 * g);
    return k | (h >> 30);
  }

  static constexpr std::size_t kSmall = 8;

  void rebuild_index() {
    index_.clear();
    if (entries_.size() <= kSmall) return;
    for (std::size_t i = 0; i < entries_.size(); ++i)
      index_.insert(TextIndex::hash(entries_[i].key), i);
  }

  Entry* find_entry(std::string_view key) {
    if (entries_.size() <= kSmall) {
      for (Entry& e : entries_)
        if (e.key == key) return &e;
      return nullptr;
    }
    const std::size_t i = index_.find(key, TextIndex::hash(key), key_at());
    return i == TextIndex::npos ? nullptr : &entries_[i];
  }

  std::deque<Entry> entries_;  // a deque keeps the keys in place for index_
  auto key_at() const {
    return [this](std::size_t i) -> std::string_view { return entries_[i].key; };
  }

  TextIndex index_;  // only beyond kSmall keys
  mutable std::vector<std::size_t> order_;  // iteration order, as indices
};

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
class ExpiryTable {
  struct KeyAt {
    const ExpiryTable* table;
    std::string_view operator()(std::size_t i) const { return table->entries_[i].first; }
  };
  KeyAt key_at() const { return {this}; }

 public:
  using Entry = std::pair<std::string, std::optional<CalendarDate>>;

  void insert_or_assign(std::string_view name, std::optional<CalendarDate> expiry) {
    const std::size_t h = TextIndex::hash(name);
    const std::size_t i = index_.find(name, h, key_at());
    if (i != TextIndex::npos) {
      entries_[i].second = expiry;
      return;
    }
    entries_.emplace_back(std::string(name), expiry);
    index_.insert(h, entries_.size() - 1);
  }
  // The entry's value, or nullptr when no feature line bears the name.
  const std::optional<CalendarDate>* find(std::string_view name) const {
    const std::size_t i = index_.find(name, TextIndex::hash(name), key_at());
    return i == TextIndex::npos ? nullptr : &entries_[i].second;
  }
  std::size_t size() const { return entries_.size(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  ExpiryTable() = default;
  ExpiryTable(const ExpiryTable&) = delete;
  ExpiryTable& operator=(const ExpiryTable&) = delete;
  ExpiryTable(ExpiryTable&&) noexcept = default;  // a moved deque keeps its elements
  ExpiryTable& operator=(ExpiryTable&&) noexcept = default;

 private:
  std::deque<Entry> entries_;
  TextIndex index_;
};

// The ExpiryTable of one block, built when the block's first feature in use
// asks for it and reused for the block's later ones.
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
