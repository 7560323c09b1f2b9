#include "core/text_case.hpp"

#include <climits>
#include <memory>
#include <new>

#include <unicode/ucasemap.h>

#include "core/internal_error.hpp"

namespace qv {

namespace {

struct CaseMapCloser {
    void operator()(UCaseMap* m) const noexcept { ucasemap_close(m); }
};

}  // namespace

std::string to_lower(std::string_view utf8) {
    // Plain ASCII needs no tables: only A-Z change, each to one byte.
    bool ascii = true;
    for (unsigned char c : utf8) ascii = ascii && c < 0x80;
    if (ascii) {
        std::string out(utf8);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    if (utf8.size() > static_cast<std::size_t>(INT32_MAX) / 3) throw std::bad_alloc();
    // The root locale (""): the untailored Unicode mapping, whatever the
    // process's default locale is.
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, CaseMapCloser> map(ucasemap_open("", 0, &status));
    if (U_FAILURE(status) || !map) throw InternalError(std::string("case map: ") + u_errorName(status));
    const auto src_len = static_cast<int32_t>(utf8.size());
    // A lower-case mapping grows a code point to at most three times its UTF-8
    // length; retry with the exact size ICU asks for if it ever needs more.
    std::string out(utf8.size() * 3 + 1, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        status = U_ZERO_ERROR;
        int32_t n = ucasemap_utf8ToLower(map.get(), out.data(), static_cast<int32_t>(out.size()), utf8.data(),
                                         src_len, &status);
        if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            out.assign(static_cast<std::size_t>(n) + 1, '\0');
            continue;
        }
        if (U_FAILURE(status)) throw InternalError(std::string("case map: ") + u_errorName(status));
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    throw InternalError("case map: output size unstable");
}

}  // namespace qv
