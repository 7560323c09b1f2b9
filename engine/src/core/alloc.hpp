// Memory for core values: every container in the engine draws from mimalloc
// through this allocator, while the host process keeps its own malloc.
//
// The rule for strings and containers in engine/src:
// - Data the engine holds (arrays, tables, lookup maps, caches, and any text
//   kept inside them: keys, column labels) lives in qv::vec, qv::Buffer,
//   qv::str, qv::ordered_map, qv::hash_map, qv::ordered_set or
//   qv::hash_set; a standard
//   container other than these takes MiAllocator explicitly, and shared
//   objects come from std::allocate_shared with it. No std::vector, std::map,
//   std::unordered_map, std::set, std::deque or std::list with the default
//   allocator, and no std::string member of a class (the members named with a
//   trailing underscore).
// - The single text fields of plain records (a material, group or host name,
//   a label, a message: structure::Layer::material_name, Error::message) are
//   std::string, the type their callers build them from and read them as.
// - Text made to be handed out (error messages and Result texts, formatted
//   numbers, JSON text, a lower-cased name compared once) is std::string,
//   built when it leaves the engine; arguments are std::string_view.
// - Objects of a library the engine calls (Eigen's FFT plans) come from that
//   library's own allocation, as do the worker pool's records
//   (core/workers.cpp, a library of its own).
// tests/core/test_layout.py checks the container and class-member parts.
//
// mimalloc's shared library exports malloc and operator new; linked as a
// dependency of the extension it would capture the C++ runtime's allocation
// for the whole process. It is therefore loaded privately (RTLD_LOCAL) and
// reached only through these two entry points.
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <new>
#include <span>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>


namespace qv {

namespace detail {
// Null on failure; a block beyond the machine's memory is refused (MemoryRefused).
void* mi_alloc_aligned(std::size_t bytes, std::size_t align);
void mi_release(void* p) noexcept;
}  // namespace detail

// Loads the allocator if it is not yet loaded; returns an error text when the
// library cannot be loaded (the extension refuses to import then).
const char* allocator_load_error() noexcept;

// Admission of large requests. mimalloc reserves address space without
// committing it, so with the kernel's overcommit on, a request far beyond the
// machine's memory "succeeds" and the process then fills memory page by page
// until the kernel kills something. A request of `bytes` is therefore refused
// up front when it exceeds the memory the process can ever hold: physical
// memory plus swap (the kernel's own bound for one allocation under its
// default heuristic), the address-space and data-segment limits (RLIMIT_AS,
// RLIMIT_DATA) and the cgroup's memory.max. Every mimalloc request of
// kAdmitFromBytes or more passes this check; a call whose result is made of
// several large pieces checks their sum before it starts (qv::admit).
inline constexpr std::size_t kAdmitFromBytes = std::size_t{64} << 20;

// The number of bytes the process can hold at most (see above).
std::size_t memory_ceiling_bytes() noexcept;

// A refused request: std::bad_alloc (MemoryError at the boundary) whose text
// says what was asked and what the machine has (memory_refusal_text).
class MemoryRefused : public std::bad_alloc {
public:
    explicit MemoryRefused(const std::string& text) : text_(text) {}
    const char* what() const noexcept override { return text_.what(); }

private:
    std::runtime_error text_;  // a text whose copies cannot throw
};

// "{call}: needs about {needed} {sizing}; this machine has {ceiling}", the
// sizes in GiB (MiB below one GiB) to one decimal; a need that no size_t
// counts (SIZE_MAX) reads "needs more than 16 EiB". Without a call the text
// starts at "needs".
std::string memory_refusal_text(std::string_view call, std::size_t needed_bytes, std::string_view sizing,
                                std::size_t ceiling_bytes);

// Whether a request of `bytes` fits (anything below kAdmitFromBytes does;
// SIZE_MAX, an overflowed count, never does).
bool memory_admits(std::size_t bytes) noexcept;

// Throws MemoryRefused for a request of `needed_bytes`.
[[noreturn]] void refuse_memory(std::string_view call, std::size_t needed_bytes, std::string_view sizing);

// Admits the request of `bytes()` bytes or throws MemoryRefused naming `call`
// (the operation as its callers know it: "run_design") and what its size
// follows from, `sizing()` ("for 40 points and 200000 residuals at
// max_film_layers 8000"), made only for a refusal. An estimate whose size
// arithmetic overflows (std::bad_alloc from size_mul) is refused as needing
// more than any size_t counts.
template <class Bytes, class Sizing>
void admit(std::string_view call, Bytes&& bytes, Sizing&& sizing) {
    std::size_t needed = static_cast<std::size_t>(-1);
    try {
        needed = bytes();
    } catch (const std::bad_alloc&) {
    }
    if (!memory_admits(needed)) refuse_memory(call, needed, sizing());
}

template <class T>
struct MiAllocator {
    using value_type = T;

    MiAllocator() noexcept = default;
    template <class U>
    MiAllocator(const MiAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        void* p = detail::mi_alloc_aligned(n * sizeof(T), alignof(T));
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) noexcept { detail::mi_release(p); }

    template <class U>
    bool operator==(const MiAllocator<U>&) const noexcept { return true; }
};

template <class T>
using vec = std::vector<T, MiAllocator<T>>;

using str = std::basic_string<char, std::char_traits<char>, MiAllocator<char>>;

// The characters of a qv::str, for code that reads text as std::string_view
// (and builds a std::string from it where a record keeps one).
inline std::string_view view(const str& s) noexcept { return {s.data(), s.size()}; }

template <class K, class V, class Less = std::less<K>>
using ordered_map = std::map<K, V, Less, MiAllocator<std::pair<const K, V>>>;

template <class K, class V, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
using hash_map = std::unordered_map<K, V, Hash, Eq, MiAllocator<std::pair<const K, V>>>;

template <class K, class Less = std::less<K>>
using ordered_set = std::set<K, Less, MiAllocator<K>>;

template <class K, class Hash = std::hash<K>, class Eq = std::equal_to<K>>
using hash_set = std::unordered_set<K, Hash, Eq, MiAllocator<K>>;

// Raw buffers handed across the binding boundary (a NumPy array may take
// ownership of one and release it through mi_free).
inline void* raw_alloc(std::size_t bytes, std::size_t align = 64) {
    void* p = detail::mi_alloc_aligned(bytes == 0 ? 1 : bytes, align);
    if (p == nullptr) throw std::bad_alloc();
    return p;
}
inline void raw_free(void* p) noexcept { detail::mi_release(p); }

// An owned, uninitialised-on-request array of trivially copyable values, from
// mimalloc. The binding layer can hand its memory to a NumPy array without a
// copy (release() and raw_free as the array's destructor).
template <class T>
class Buffer {
    static_assert(std::is_trivially_copyable_v<T>);

public:
    Buffer() = default;
    explicit Buffer(std::size_t n) : n_(n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        p_ = static_cast<T*>(raw_alloc(n * sizeof(T), alignof(T) < 64 ? 64 : alignof(T)));
    }
    Buffer(std::size_t n, const T& fill) : Buffer(n) {
        for (std::size_t i = 0; i < n; ++i) p_[i] = fill;
    }
    Buffer(Buffer&& o) noexcept : p_(o.p_), n_(o.n_) { o.p_ = nullptr; o.n_ = 0; }
    Buffer& operator=(Buffer&& o) noexcept {
        if (this != &o) { reset(); p_ = o.p_; n_ = o.n_; o.p_ = nullptr; o.n_ = 0; }
        return *this;
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { reset(); }

    T* data() noexcept { return p_; }
    const T* data() const noexcept { return p_; }
    std::size_t size() const noexcept { return n_; }
    T& operator[](std::size_t i) noexcept { return p_[i]; }
    const T& operator[](std::size_t i) const noexcept { return p_[i]; }
    T* begin() noexcept { return p_; }
    T* end() noexcept { return p_ + n_; }
    const T* begin() const noexcept { return p_; }
    const T* end() const noexcept { return p_ + n_; }
    std::span<T> span() noexcept { return {p_, n_}; }
    std::span<const T> span() const noexcept { return {p_, n_}; }

    // Gives up ownership; the caller frees the memory with raw_free.
    T* release() noexcept { T* p = p_; p_ = nullptr; n_ = 0; return p; }

private:
    void reset() noexcept { if (p_) raw_free(p_); p_ = nullptr; n_ = 0; }
    T* p_ = nullptr;
    std::size_t n_ = 0;
};

}  // namespace qv

namespace std {
template <>
struct hash<qv::str> {
    size_t operator()(const qv::str& s) const noexcept {
        return hash<string_view>{}(string_view(s.data(), s.size()));
    }
};
}  // namespace std
