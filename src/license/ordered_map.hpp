// The ordered map of the parse result: a map from text to value that keeps
// the iteration order the UsageMap and FeatureMap need, with the key hash that
// order is defined by.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace varnolt
