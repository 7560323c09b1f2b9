#include "core/alloc.hpp"

#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "core/format.hpp"

#ifndef QV_MIMALLOC_LIBRARY
#define QV_MIMALLOC_LIBRARY "libmimalloc.so.2"
#endif

namespace qv {

namespace {

struct MiApi {
    void* (*malloc_aligned)(std::size_t, std::size_t) = nullptr;
    void (*free)(void*) = nullptr;
    const char* error = nullptr;
};

// The library's entry points, loaded without a lock: threads that load them
// at once load the same library and store the same values, and a fork never
// finds the load half done behind a lock held by a thread it has not copied.
struct LoadedApi {
    std::atomic<bool> loaded{false};
    std::atomic<void* (*)(std::size_t, std::size_t)> malloc_aligned{nullptr};
    std::atomic<void (*)(void*)> free{nullptr};
    std::atomic<const char*> error{nullptr};
};

constinit LoadedApi loaded_api;

MiApi load_api() noexcept {
    MiApi r;
    void* h = dlopen(QV_MIMALLOC_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
        r.error = "cannot load the mimalloc library " QV_MIMALLOC_LIBRARY;
        return r;
    }
    r.malloc_aligned = reinterpret_cast<void* (*)(std::size_t, std::size_t)>(dlsym(h, "mi_malloc_aligned"));
    r.free = reinterpret_cast<void (*)(void*)>(dlsym(h, "mi_free"));
    if (r.malloc_aligned == nullptr || r.free == nullptr) r.error = "mimalloc library lacks mi_malloc_aligned/mi_free";
    return r;
}

MiApi api() noexcept {
    LoadedApi& a = loaded_api;
    // Acquire, with the release below: the entry points stored before it.
    if (!a.loaded.load(std::memory_order_acquire)) {
        const MiApi r = load_api();
        a.malloc_aligned.store(r.malloc_aligned, std::memory_order_relaxed);
        a.free.store(r.free, std::memory_order_relaxed);
        a.error.store(r.error, std::memory_order_relaxed);
        a.loaded.store(true, std::memory_order_release);
    }
    return {a.malloc_aligned.load(std::memory_order_relaxed), a.free.load(std::memory_order_relaxed),
            a.error.load(std::memory_order_relaxed)};
}

// Loaded when the extension loads (at import, under the interpreter lock),
// not by the first allocation of a call that has released it.
[[maybe_unused]] const bool api_loaded_at_import = api().error == nullptr;

constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

std::size_t saturating_mul(std::size_t a, std::size_t b) noexcept {
    std::size_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? kUnbounded : r;
}

// Soft limit of a resource, or kUnbounded.
std::size_t rlimit_bytes(int resource) noexcept {
    rlimit rl{};
    if (getrlimit(resource, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return kUnbounded;
    return static_cast<std::size_t>(rl.rlim_cur);
}

// The cgroup (v2) memory limit as the process sees its own group, or
// kUnbounded when there is none ("max") or no such file.
std::size_t cgroup_bytes() noexcept {
    std::FILE* f = std::fopen("/sys/fs/cgroup/memory.max", "r");
    if (f == nullptr) return kUnbounded;
    unsigned long long v = 0;
    const bool numeric = std::fscanf(f, "%llu", &v) == 1;
    std::fclose(f);
    return numeric ? static_cast<std::size_t>(v) : kUnbounded;
}

}  // namespace

const char* allocator_load_error() noexcept { return api().error; }

std::size_t memory_ceiling_bytes() noexcept {
    std::size_t ceiling = kUnbounded;
    struct sysinfo si {};
    if (sysinfo(&si) == 0) {
        const std::size_t unit = si.mem_unit == 0 ? 1 : si.mem_unit;
        const std::size_t ram = saturating_mul(static_cast<std::size_t>(si.totalram), unit);
        const std::size_t swap = saturating_mul(static_cast<std::size_t>(si.totalswap), unit);
        ceiling = ram > kUnbounded - swap ? kUnbounded : ram + swap;
    }
    for (std::size_t limit : {rlimit_bytes(RLIMIT_AS), rlimit_bytes(RLIMIT_DATA), cgroup_bytes()})
        if (limit < ceiling) ceiling = limit;
    return ceiling;
}

namespace {

// A size in GiB to one decimal, or in MiB below one GiB.
std::string size_text(std::size_t bytes) {
    const double b = static_cast<double>(bytes);
    if (bytes < (std::size_t{1} << 30)) return fmt_fixed(b / double(1 << 20), 1) + " MiB";
    return fmt_fixed(b / double(1 << 30), 1) + " GiB";
}

}  // namespace

std::string memory_refusal_text(std::string_view call, std::size_t needed_bytes, std::string_view sizing,
                                std::size_t ceiling_bytes) {
    const std::string needs =
        needed_bytes == kUnbounded ? "needs more than 16 EiB" : "needs about " + size_text(needed_bytes);
    return format("{}{}{}{}{}; this machine has {}", call, call.empty() ? "" : ": ", needs,
                  sizing.empty() ? "" : " ", sizing, size_text(ceiling_bytes));
}

bool memory_admits(std::size_t bytes) noexcept {
    return bytes < kAdmitFromBytes || (bytes != kUnbounded && bytes <= memory_ceiling_bytes());
}

void refuse_memory(std::string_view call, std::size_t needed_bytes, std::string_view sizing) {
    throw MemoryRefused(memory_refusal_text(call, needed_bytes, sizing, memory_ceiling_bytes()));
}

namespace detail {

void* mi_alloc_aligned(std::size_t bytes, std::size_t align) {
    const MiApi a = api();
    if (a.error != nullptr) return nullptr;
    if (!memory_admits(bytes)) refuse_memory("", bytes, "in one block");
    return a.malloc_aligned(bytes, align);
}

void mi_release(void* p) noexcept {
    if (p == nullptr) return;
    api().free(p);
}

}  // namespace detail

}  // namespace qv
