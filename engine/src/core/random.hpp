// Random numbers: the ChaCha12 stream generator, its keying from a 64-bit
// seed, a per-thread generator keyed from the operating system for unseeded
// use, and uniform and normal variates.
//
// Generator (`ChaCha12`): the ChaCha stream cipher with 12 rounds (Bernstein,
// "ChaCha, a variant of Salsa20", 2008) run as a keystream: state words
// 0..3 the constant "expand 32-byte k", 4..11 the 256-bit key, 12..13 a 64-bit
// block counter (low word first) starting at 0, 14..15 a 64-bit stream number
// (0). Each block gives 16 little-endian 32-bit outputs in order; a 64-bit
// output is two consecutive 32-bit outputs, the first as the low half.
//
// Seeding (`ChaCha12::seed_from_u64`): the standard 64-bit seed expansion of
// rand_core's `SeedableRng::seed_from_u64`: a PCG32 step (multiplier
// 6364136223846793005, increment 11634580027462260723) with the XSH-RR output
// fills the 32-byte key four bytes at a time, little-endian. A seed therefore
// reproduces the whole stream, on every platform and thread.
//
// Variates (each documents how many outputs it consumes, so that callers can
// promise a fixed draw order):
//   unit_f64          [0, 1) from the top 52 bits of one 64-bit output
//   open01_f64        (0, 1) from the top 52 bits of one 64-bit output
//   Uniform           [low, high) from one 64-bit output
//   standard_normal   Ziggurat method (Marsaglia & Tsang, J. Stat. Softw. 5(8),
//                     2000, with 256 layers; Doornik's independent uniform
//                     for the strip test): one 64-bit output per attempt,
//                     plus one for a wedge test, plus two per tail attempt.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/result.hpp"

namespace qv::rng {

class ChaCha12 {
public:
    static constexpr int ROUNDS = 12;
    using Key = std::array<std::uint8_t, 32>;

    explicit ChaCha12(const Key& key) noexcept;
    static ChaCha12 seed_from_u64(std::uint64_t seed) noexcept;

    std::uint32_t next_u32() noexcept;
    std::uint64_t next_u64() noexcept;

    // The ChaCha block function: `rounds` rounds (an even number) over the
    // 16-word input state, plus the input (the keystream block of that state).
    static std::array<std::uint32_t, 16> block(const std::array<std::uint32_t, 16>& state, int rounds) noexcept;

private:
    void refill() noexcept;

    std::array<std::uint32_t, 16> state_{};  // key, counter and stream of the next block
    std::array<std::uint32_t, 16> buf_{};    // the current block's outputs
    std::size_t index_ = 16;                 // next unread output of buf_
};

using Generator = ChaCha12;

// The 32-byte key that seed_from_u64 derives from `seed`.
ChaCha12::Key expand_seed(std::uint64_t seed) noexcept;

// This thread's generator, keyed from the operating system's random bytes on
// first use (and again in a child process after fork, so parent and child
// never share a stream). Throws InternalError when the operating system
// gives no random bytes.
Generator& thread_generator();

double unit_f64(Generator& g) noexcept;
double open01_f64(Generator& g) noexcept;

// Uniform variates on [low, high), one 64-bit output each: u * (high - low)
// + low with u = unit_f64, a value that rounds up to `high` taken as the
// float just below it.
class Uniform {
public:
    // An error text unless low < high and high - low is finite.
    static Result<Uniform> create(double low, double high);
    double sample(Generator& g) const noexcept;

private:
    Uniform(double low, double scale, double last) noexcept : low_(low), scale_(scale), last_(last) {}
    double low_;
    double scale_;
    double last_;  // the largest value below high
};

// A standard normal variate by the Ziggurat method.
double standard_normal(Generator& g) noexcept;

}  // namespace qv::rng
