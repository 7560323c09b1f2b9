#include "core/alloc.hpp"

#include <dlfcn.h>

#include <cstdlib>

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

const MiApi& api() {
    static const MiApi a = [] {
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
    }();
    return a;
}

}  // namespace

const char* allocator_load_error() noexcept { return api().error; }

namespace detail {

void* mi_alloc_aligned(std::size_t bytes, std::size_t align) {
    const MiApi& a = api();
    if (a.error != nullptr) return nullptr;
    return a.malloc_aligned(bytes, align);
}

void mi_release(void* p) noexcept {
    if (p == nullptr) return;
    api().free(p);
}

}  // namespace detail

}  // namespace qv
