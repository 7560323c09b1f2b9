// The coded enumerations of the coating model. Each is stored and written as
// its 32-bit code; a code enters only through `*_from_i32`, which refuses
// anything outside the valid range with
//   "{Type}: invalid discriminant {code} (valid: 0, 1, ...)."
#pragma once

#include <cstdint>

#include "core/result.hpp"

namespace qv::structure {

// Role of a row in the stack.
enum class LayerType : std::int32_t { Ambient = 0, Film = 1, Substrate = 2 };
// Form of the interface-roughness factor the solver applies to a row
// (codes 1 to 4 carry a factor; 0 and 5 leave the interface sharp).
enum class RoughnessType : std::int32_t { None = 0, T1 = 1, T2 = 2, T3 = 3, T4 = 4, T5 = 5 };
// Law of a random manufacturing error: Gaussian, uniform, or both summed.
enum class ErrorType : std::int32_t { Gaussian = 0, Uniform = 1, Both = 2 };
// Kind of an architect block: a whole ambient-to-substrate stack, or films only.
enum class BlockKind : std::int32_t { Stack = 0, Films = 1 };

Result<LayerType> layer_type_from_i32(std::int32_t code);
Result<RoughnessType> roughness_type_from_i32(std::int32_t code);
Result<ErrorType> error_type_from_i32(std::int32_t code);
Result<BlockKind> block_kind_from_i32(std::int32_t code);

// The same conversions for a code read as a 64-bit integer (JSON, Python):
// a value outside the 32-bit range is refused with the same text, never
// truncated into range.
Result<LayerType> layer_type_from_i64(std::int64_t code);
Result<RoughnessType> roughness_type_from_i64(std::int64_t code);
Result<ErrorType> error_type_from_i64(std::int64_t code);
Result<BlockKind> block_kind_from_i64(std::int64_t code);

constexpr std::int32_t code_of(LayerType v) { return static_cast<std::int32_t>(v); }
constexpr std::int32_t code_of(RoughnessType v) { return static_cast<std::int32_t>(v); }
constexpr std::int32_t code_of(ErrorType v) { return static_cast<std::int32_t>(v); }
constexpr std::int32_t code_of(BlockKind v) { return static_cast<std::int32_t>(v); }

}  // namespace qv::structure
