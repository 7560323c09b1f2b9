/*
 * Converts stored integer codes into the structure enums. Each code is checked against the enum's
 * count, and a failure returns an error listing every valid code. The four 64-bit entry points
 * share one template; the 32-bit ones widen their argument and reuse them, so both give the same
 * messages.
 */
#include "structure/enums.hpp"

#include <string_view>

#include "core/format.hpp"

namespace qv::structure {

namespace {

// Codes 0 .. count-1 are valid; the "valid" text lists them in order.
template <class E>
Result<E> from_code(std::string_view type_name, std::int32_t count, std::int64_t code) {
    // The range check comes first, so the narrowing cast to 32 bits cannot lose bits. For example,
    // for BlockKind (count 2), code 2 gives 'BlockKind: invalid discriminant 2 (valid: 0, 1).'
    if (code >= 0 && code < count) return static_cast<E>(static_cast<std::int32_t>(code));
    std::string valid;
    for (std::int32_t c = 0; c < count; ++c) {
        if (c > 0) valid += ", ";
        valid += std::to_string(c);
    }
    return Error(format("{}: invalid discriminant {} (valid: {}).", type_name, code, valid));
}

}  // namespace

Result<LayerType> layer_type_from_i64(std::int64_t code) { return from_code<LayerType>("LayerType", 3, code); }
Result<RoughnessType> roughness_type_from_i64(std::int64_t code) {
    return from_code<RoughnessType>("RoughnessType", 6, code);
}
Result<ErrorType> error_type_from_i64(std::int64_t code) { return from_code<ErrorType>("ErrorType", 3, code); }
Result<BlockKind> block_kind_from_i64(std::int64_t code) { return from_code<BlockKind>("BlockKind", 2, code); }

// The int32 argument widens to int64 unchanged, so the error reports the same code as the 64-bit
// form.
Result<LayerType> layer_type_from_i32(std::int32_t code) { return layer_type_from_i64(code); }
Result<RoughnessType> roughness_type_from_i32(std::int32_t code) { return roughness_type_from_i64(code); }
Result<ErrorType> error_type_from_i32(std::int32_t code) { return error_type_from_i64(code); }
Result<BlockKind> block_kind_from_i32(std::int32_t code) { return block_kind_from_i64(code); }

}  // namespace qv::structure
