// Room on the stack for up to N records that a hot loop writes before it
// reads them: the storage is left unfilled, so a loop that overwrites every
// record anyway pays for no fill of its own (a record type with default
// member values would otherwise be filled once per use).
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>

namespace qv {

template <class T, std::size_t N>
class RawSlots {
    // Records of such a type come to exist in the bytes as they are written.
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T>);

public:
    RawSlots() {}
    RawSlots(const RawSlots&) = delete;
    RawSlots& operator=(const RawSlots&) = delete;
    // The N records; each must be written (as a whole or field by field)
    // before it is read.
    T* data() { return std::launder(reinterpret_cast<T*>(bytes_)); }

private:
    alignas(T) std::byte bytes_[N * sizeof(T)];
};

}  // namespace qv
