/*
 * Builds the message for an out-of-range checked access and throws it as InternalError.
 */
#include "core/internal_error.hpp"

#include "core/format.hpp"

namespace qv {

void throw_index_error(std::size_t index, std::size_t len) {
    throw InternalError(format("index out of bounds: the len is {} but the index is {}", len, index));
}

}  // namespace qv
