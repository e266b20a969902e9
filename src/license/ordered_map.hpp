// KeyedMap, the map of the parse result: text keys in the order the chart
// writer walks them, with the key hash that order is defined by.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnolt {

// The key hash of a text: s = 31*s + c over its UTF-16 code units, then the
// 32-bit MurmurHash3 (x86, seed 0) of s; 0 when s is 0. It fixes the order of
// maps beyond eight keys (KeyedMap), so it is taken over UTF-16 code units and
// not over the UTF-8 bytes: a hash of the bytes would order names with
// characters outside ASCII differently.
std::uint32_t key_hash(std::string_view text);

// A map from text to V, built by merge: a new key is added at the end, a known
// key gets the new value and keeps its place.
//
// Up to eight keys it iterates in first-insertion order; from the ninth key on,
// in hash order: by the key hash's 5-bit groups from the least significant end,
// equal hashes in insertion order. The UsageMap's order is the order of the
// charts and a FeatureMap's that of a chart's dimensions, and netdata shows a
// chart's dimensions in the order they are defined and keeps it with the
// stored chart: this is the order the plugin has always written them in, and
// changing it would reorder every chart a site already has.
template <class V>
class KeyedMap {
 public:
  struct Entry {
    std::string key;
    V value;
  };

  void merge(std::string key, V value) {
    const std::uint32_t hash = key_hash(key);
    const std::size_t known = position_of(key, hash);
    if (known != npos) {
      entries_[known].value = std::move(value);
      return;
    }
    entries_.push_back({std::move(key), std::move(value)});
    order_.clear();
    index(entries_.size() - 1, hash);
  }

  const V* find(std::string_view key) const {
    const std::size_t i = position_of(key, key_hash(key));
    return i == npos ? nullptr : &entries_[i].value;
  }

  // Room for `n` keys in all, index included.
  void reserve(std::size_t n) {
    entries_.reserve(n);
    if (n * 2 > slots_.size()) rehash(std::bit_ceil(n * 2));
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
  // Up to this many keys a map iterates in first-insertion order.
  static constexpr std::size_t kInsertionOrdered = 8;

  // A slot of the open-addressing index over the entries: the entry's
  // position + 1 (0: an empty slot) and its key's hash.
  struct Slot {
    std::uint32_t position = 0;
    std::uint32_t hash = 0;
  };

  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // The position of `key` in entries_, or npos; `hash` is its key hash.
  std::size_t position_of(std::string_view key, std::uint32_t hash) const {
    if (slots_.empty()) return npos;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.position == 0) return npos;
      if (slot.hash == hash && entries_[slot.position - 1].key == key) return slot.position - 1;
    }
  }

  // Enters the entry at `position`, whose key is not in the index yet.
  void index(std::size_t position, std::uint32_t hash) {
    // At most half the slots in use.
    if (entries_.size() * 2 > slots_.size()) rehash(slots_.empty() ? 16 : slots_.size() * 2);
    place({static_cast<std::uint32_t>(position + 1), hash});
  }
  // The index with `size` slots (a power of two), every entry in it again.
  void rehash(std::size_t size) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(size, Slot{});
    for (const Slot& slot : old)
      if (slot.position != 0) place(slot);
  }
  void place(const Slot& slot) {
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = slot.hash & mask;
    while (slots_[i].position != 0) i = (i + 1) & mask;
    slots_[i] = slot;
  }

  void compute_order() const {
    order_.resize(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) order_[i] = i;
    if (entries_.size() <= kInsertionOrdered) return;
    std::vector<std::uint32_t> keys(entries_.size());
    for (const Slot& slot : slots_)
      if (slot.position != 0) keys[slot.position - 1] = hash_order_key(slot.hash);
    std::stable_sort(order_.begin(), order_.end(),
                     [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  }

  // The hash with its 5-bit groups g0..g6 (from the least significant end) in
  // reverse, so that comparing these numbers compares g0 first, then g1, ...
  static std::uint32_t hash_order_key(std::uint32_t h) {
    std::uint32_t k = 0;
    for (int g = 0; g < 6; ++g) k |= ((h >> (5 * g)) & 31u) << (27 - 5 * g);
    return k | (h >> 30);
  }

  std::vector<Entry> entries_;
  std::vector<Slot> slots_;
  mutable std::vector<std::size_t> order_;  // iteration order, as positions
};

}  // namespace varnolt
