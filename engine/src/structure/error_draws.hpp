// Random manufacturing-error draws of the error laws (group.hpp).
//
// The generator is a source of 64-bit words; the draws consume words in a
// fixed order, so one seeded generator reproduces a whole expansion:
//   gauss_draw(mean, sd)   mean + sd z, z a standard normal (Ziggurat, one or
//                          more words); sd not finite and > 0: the mean, no word
//   uniform_draw(h)        one word: rng::Uniform on [-h, h) (u 2h - h, u in
//                          [0, 1) from the word's top 52 bits; a result that
//                          rounds up to h is the float just below it); h not
//                          > 0 or 2h not finite: 0, no word
//   apply_error            a_g first (always), then r_g (Gaussian, Both), then
//                          a_u, r_u (Uniform, Both)
//   channel_draws          the (absolute, relative) pair of an index channel:
//                          Gaussian a_g, r_g; Uniform a_u, r_u (no normal
//                          draw); Both a_g, a_u, r_g, r_u with the sums
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "structure/enums.hpp"
#include "structure/group.hpp"

namespace qv::structure {

class WordSource {
public:
    virtual ~WordSource() = default;
    virtual std::uint64_t next_u64() = 0;
    // A standard normal sample (Ziggurat) from the source's words.
    virtual double standard_normal() = 0;
};

// The generator of one expansion or draw call: a fresh ChaCha12 generator
// keyed from `seed` when given, else the calling thread's generator.
std::unique_ptr<WordSource> make_word_source(std::optional<std::uint64_t> seed);

double gauss_draw(WordSource& gen, double mean, double sd);
double uniform_draw(WordSource& gen, double half_width);
// One error draw on `x`; not floored.
double apply_error(ErrorType type, const ErrorParams& p, WordSource& gen, double x);
// (alpha, rho) of the n or k channel: n' = n rho + (alpha + n).
std::pair<double, double> channel_draws(ErrorType type, const ErrorParams& p, WordSource& gen);

}  // namespace qv::structure
