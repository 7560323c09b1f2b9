// A flat, open-addressing table from curve keys to values: the records of a
// frame. Keys and values sit in one array and a tag of each key (its hash,
// angle and, for short labels, the label texts themselves) in a dense array
// beside it, so that a lookup probes tags in a row and, for keys with short
// labels, decides equality from the tags alone, without reaching the texts
// the keys point to. A caller that looks one key up in many tables tags it
// once (the *_tagged forms). Linear probing at a load of at most one half;
// removal shifts the following entries back, so no tombstones build up. Not
// thread-safe: the frame's lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "core/alloc.hpp"
#include "core/internal_error.hpp"
#include "spectralweave/optical_key.hpp"

namespace qv::spectralweave {

// What a key table keeps of a key beside it. `hash` is OpticalKeyHash with
// the top bit set (zero marks an empty slot). When both labels fit in
// `text` together (`inline_texts`), the tag holds the whole key and two such
// tags are equal exactly when their keys are.
struct KeyTag {
    std::uint64_t hash = 0;
    std::uint64_t angle_bits = 0;
    std::uint8_t type_len = 0;
    std::uint8_t polarisation_len = 0;
    bool inline_texts = false;
    char text[21] = {};
};

inline KeyTag key_tag(const OpticalKey& key) {
    KeyTag t;
    t.hash = static_cast<std::uint64_t>(OpticalKeyHash{}(key)) | (std::uint64_t{1} << 63);
    t.angle_bits = key.angle_bits();
    const std::string_view a = key.type_text(), b = key.polarisation_text();
    if (a.size() + b.size() <= sizeof t.text) {
        t.inline_texts = true;
        t.type_len = static_cast<std::uint8_t>(a.size());
        t.polarisation_len = static_cast<std::uint8_t>(b.size());
        if (!a.empty()) std::memcpy(t.text, a.data(), a.size());
        if (!b.empty()) std::memcpy(t.text + a.size(), b.data(), b.size());
    }
    return t;
}

template <class V>
class KeyTable {
public:
    struct Entry {
        OpticalKey key;
        V value;
    };

    std::size_t size() const noexcept { return size_; }

    // The value under `key`, null when absent. `tag` is key_tag(key).
    V* find_tagged(const OpticalKey& key, const KeyTag& tag) {
        const std::size_t at = slot_of(key, tag);
        return tags_.empty() || tags_[at].hash == 0 ? nullptr : &entries_[at].value;
    }
    const V* find_tagged(const OpticalKey& key, const KeyTag& tag) const {
        return const_cast<KeyTable*>(this)->find_tagged(key, tag);
    }
    V* find(const OpticalKey& key) { return find_tagged(key, key_tag(key)); }
    const V* find(const OpticalKey& key) const { return find_tagged(key, key_tag(key)); }

    // Asks the cache for the slots where a key tagged `tag` is looked up
    // first (a batch of lookups prefetches a few keys ahead: each lookup in
    // a large table is otherwise two cache misses in a row).
    void prefetch(const KeyTag& tag) const {
        if (tags_.empty()) return;
        const std::size_t at = tag.hash & (tags_.size() - 1);
        __builtin_prefetch(&tags_[at]);
        // An entry may straddle two cache lines: its key in one, its value in
        // the next.
        __builtin_prefetch(&entries_[at].key);
        __builtin_prefetch(&entries_[at].value, 1);
    }

    // Inserts `value` under `key` unless the key is present: the value slot
    // and whether it was inserted (an existing value is left as it is).
    std::pair<V*, bool> try_emplace_tagged(const OpticalKey& key, const KeyTag& tag, V&& value) {
        reserve(size_ + 1);
        const std::size_t at = slot_of(key, tag);
        if (tags_[at].hash != 0) return {&entries_[at].value, false};
        tags_[at] = tag;
        entries_[at] = Entry{key, std::move(value)};
        ++size_;
        return {&entries_[at].value, true};
    }

    // Removes the entry under `key`; false when there was none.
    bool erase(const OpticalKey& key) {
        if (tags_.empty()) return false;
        std::size_t hole = slot_of(key, key_tag(key));
        if (tags_[hole].hash == 0) return false;
        // Backward shift: each following entry of the run moves into the hole
        // unless its home slot lies cyclically in (hole, its slot].
        const std::size_t mask = tags_.size() - 1;
        for (std::size_t next = (hole + 1) & mask; tags_[next].hash != 0; next = (next + 1) & mask) {
            const std::size_t home = tags_[next].hash & mask;
            const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
            if (stays) continue;
            tags_[hole] = tags_[next];
            entries_[hole] = std::move(entries_[next]);
            hole = next;
        }
        tags_[hole] = KeyTag{};
        entries_[hole] = Entry{};
        --size_;
        return true;
    }

    // Room for `n` entries at a load of at most one half.
    void reserve(std::size_t n) {
        if (n <= tags_.size() / 2) return;
        std::size_t cap = tags_.empty() ? 16 : tags_.size();
        while (cap / 2 < n) {
            if (cap > (static_cast<std::size_t>(-1) >> 8)) throw InternalError("KeyTable: size overflow");
            cap *= 2;
        }
        qv::vec<KeyTag> tags(cap);
        qv::vec<Entry> entries(cap);
        tags.swap(tags_);
        entries.swap(entries_);
        for (std::size_t i = 0; i < tags.size(); ++i)
            if (tags[i].hash != 0) {
                const std::size_t at = slot_of(entries[i].key, tags[i]);
                tags_[at] = tags[i];
                entries_[at] = std::move(entries[i]);
            }
    }

    // Calls fn(key, value) for every entry, in slot order.
    template <class Fn>
    void for_each(Fn&& fn) const {
        for (std::size_t i = 0; i < tags_.size(); ++i)
            if (tags_[i].hash != 0) fn(entries_[i].key, entries_[i].value);
    }

private:
    // Whether the key in slot `at` is `key` (tagged `tag`).
    bool holds(std::size_t at, const OpticalKey& key, const KeyTag& tag) const {
        const KeyTag& t = tags_[at];
        if (t.hash != tag.hash || t.angle_bits != tag.angle_bits) return false;
        if (t.inline_texts && tag.inline_texts)
            return t.type_len == tag.type_len && t.polarisation_len == tag.polarisation_len &&
                   std::memcmp(t.text, tag.text, sizeof t.text) == 0;
        return entries_[at].key == key;
    }

    // The slot holding `key`, or the empty slot where it would go.
    std::size_t slot_of(const OpticalKey& key, const KeyTag& tag) const {
        if (tags_.empty()) return 0;
        const std::size_t mask = tags_.size() - 1;
        for (std::size_t at = tag.hash & mask;; at = (at + 1) & mask)
            if (tags_[at].hash == 0 || holds(at, key, tag)) return at;
    }

    qv::vec<KeyTag> tags_;  // hash 0: empty
    qv::vec<Entry> entries_;
    std::size_t size_ = 0;
};

}  // namespace qv::spectralweave
