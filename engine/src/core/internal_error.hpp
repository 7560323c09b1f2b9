// A violated internal invariant (an index outside an array, a precondition a
// caller broke). It is thrown inside the core and caught at every binding entry
// point, where it becomes the extension's internal-error exception; it never
// reaches the interpreter as a C++ exception.
#pragma once

#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>

namespace qv {

class InternalError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void throw_index_error(std::size_t index, std::size_t len);

// Checked element access for reads whose bounds come from caller data.
template <class T>
inline T& at(std::span<T> s, std::size_t i) {
    if (i >= s.size()) throw_index_error(i, s.size());
    return s[i];
}
template <class C>
inline auto& at(C& c, std::size_t i) {
    if (i >= c.size()) throw_index_error(i, c.size());
    return c[i];
}

inline void check(bool cond, const char* what) {
    if (!cond) throw InternalError(what);
}
inline void check(bool cond, const std::string& what) {
    if (!cond) throw InternalError(what);
}

}  // namespace qv
