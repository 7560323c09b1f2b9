// The generators of the error draws, over the core's random-number module.
#include "structure/error_draws.hpp"

#include "core/internal_error.hpp"

namespace qv::structure {

std::unique_ptr<WordSource> make_word_source(std::optional<std::uint64_t>) {
    throw InternalError("error draws: the random-number module is not built in");
}

}  // namespace qv::structure
