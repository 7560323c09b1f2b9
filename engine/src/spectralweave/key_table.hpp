// A flat, open-addressing table from curve keys to values: the records of a
// frame. Each slot holds a tag of its key (its hash, angle and, for short
// labels, the label texts themselves) beside the value, the keys sit in a
// parallel array, so that a lookup probes slots in a row and, for keys with
// short labels, decides equality from the tags alone, without reaching the
// keys or the texts they point to. A caller that looks one key up in many tables tags it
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
    std::size_t size() const noexcept { return size_; }

    // The value under `key`, null when absent. `tag` is key_tag(key).
    V* find_tagged(const OpticalKey& key, const KeyTag& tag) {
        const std::size_t at = slot_of(key, tag);
        return slots_.empty() || slots_[at].tag.hash == 0 ? nullptr : &slots_[at].value;
    }
    const V* find_tagged(const OpticalKey& key, const KeyTag& tag) const {
        return const_cast<KeyTable*>(this)->find_tagged(key, tag);
    }
    V* find(const OpticalKey& key) { return find_tagged(key, key_tag(key)); }
    const V* find(const OpticalKey& key) const { return find_tagged(key, key_tag(key)); }

    // Asks the cache for the slot where a key tagged `tag` is looked up first
    // (a batch of lookups prefetches a few keys ahead: each lookup in a large
    // table is otherwise a cache miss). A slot may straddle two cache lines.
    void prefetch(const KeyTag& tag) const {
        if (slots_.empty()) return;
        const Slot* slot = &slots_[tag.hash & (slots_.size() - 1)];
        __builtin_prefetch(slot, 1);
        __builtin_prefetch(reinterpret_cast<const char*>(slot) + sizeof(Slot) - 1, 1);
    }

    // Inserts `value` under `key` unless the key is present: the value slot
    // and whether it was inserted (an existing value is left as it is, and
    // `value` is not moved from). The table grows only for an insertion.
    std::pair<V*, bool> try_emplace_tagged(const OpticalKey& key, const KeyTag& tag, V&& value) {
        std::size_t at = slot_of(key, tag);
        if (!slots_.empty() && slots_[at].tag.hash != 0) return {&slots_[at].value, false};
        if (size_ + 1 > slots_.size() / 2) {
            reserve(size_ + 1);
            at = slot_of(key, tag);
        }
        slots_[at] = Slot{tag, std::move(value)};
        keys_[at] = key;
        ++size_;
        return {&slots_[at].value, true};
    }

    // Removes the entry under `key`; false when there was none.
    bool erase(const OpticalKey& key) {
        if (slots_.empty()) return false;
        std::size_t hole = slot_of(key, key_tag(key));
        if (slots_[hole].tag.hash == 0) return false;
        // Backward shift: each following entry of the run moves into the hole
        // unless its home slot lies cyclically in (hole, its slot].
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t next = (hole + 1) & mask; slots_[next].tag.hash != 0; next = (next + 1) & mask) {
            const std::size_t home = slots_[next].tag.hash & mask;
            const bool stays = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
            if (stays) continue;
            slots_[hole] = std::move(slots_[next]);
            keys_[hole] = std::move(keys_[next]);
            hole = next;
        }
        slots_[hole] = Slot{};
        keys_[hole] = OpticalKey{};
        --size_;
        return true;
    }

    // Room for `n` entries at a load of at most one half.
    void reserve(std::size_t n) {
        if (n <= slots_.size() / 2) return;
        std::size_t cap = slots_.empty() ? 16 : slots_.size();
        while (cap / 2 < n) {
            if (cap > (static_cast<std::size_t>(-1) >> 8)) throw InternalError("KeyTable: size overflow");
            cap *= 2;
        }
        qv::vec<Slot> slots(cap);
        qv::vec<OpticalKey> keys(cap);
        slots.swap(slots_);
        keys.swap(keys_);
        for (std::size_t i = 0; i < slots.size(); ++i)
            if (slots[i].tag.hash != 0) {
                const std::size_t at = slot_of(keys[i], slots[i].tag);
                slots_[at] = std::move(slots[i]);
                keys_[at] = std::move(keys[i]);
            }
    }

    // Calls fn(key, value) for every entry, in slot order.
    template <class Fn>
    void for_each(Fn&& fn) const {
        for (std::size_t i = 0; i < slots_.size(); ++i)
            if (slots_[i].tag.hash != 0) fn(keys_[i], slots_[i].value);
    }

private:
    // A key's tag and value side by side (a lookup of a key with short labels
    // reads this slot alone); the key itself in a parallel array.
    struct Slot {
        KeyTag tag;
        V value;
    };

    // Whether the key in slot `at` is `key` (tagged `tag`).
    bool holds(std::size_t at, const OpticalKey& key, const KeyTag& tag) const {
        const KeyTag& t = slots_[at].tag;
        if (t.hash != tag.hash || t.angle_bits != tag.angle_bits) return false;
        if (t.inline_texts && tag.inline_texts)
            return t.type_len == tag.type_len && t.polarisation_len == tag.polarisation_len &&
                   std::memcmp(t.text, tag.text, sizeof t.text) == 0;
        return keys_[at] == key;
    }

    // The slot holding `key`, or the empty slot where it would go.
    std::size_t slot_of(const OpticalKey& key, const KeyTag& tag) const {
        if (slots_.empty()) return 0;
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t at = tag.hash & mask;; at = (at + 1) & mask)
            if (slots_[at].tag.hash == 0 || holds(at, key, tag)) return at;
    }

    qv::vec<Slot> slots_;  // tag hash 0: empty
    qv::vec<OpticalKey> keys_;
    std::size_t size_ = 0;
};

}  // namespace qv::spectralweave
