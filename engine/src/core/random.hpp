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
#include <bit>
#include <cmath>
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

// Every variate below reads 64-bit words from any source with a
// `std::uint64_t next_u64()` (a ChaCha12, or a wrapper over one).

namespace detail {

// A float in [1, 2) from the top 52 bits of `bits`.
inline double one_two(std::uint64_t bits) noexcept {
    return std::bit_cast<double>((bits >> 12) | 0x3FF0000000000000ull);
}

inline constexpr double EPSILON = 2.220446049250313e-16;  // 2^-52

// The Ziggurat's 256 layers of equal area under exp(-x^2/2) (random.cpp).
struct ZigguratTables {
    static constexpr double R = 3.654152885361008796;  // start of the tail
    std::array<double, 257> x{};                       // layer edges, x[1] = R, x[256] = 0
    std::array<double, 257> f{};                       // exp(-x^2/2) at the edges
    ZigguratTables();
};
const ZigguratTables& ziggurat() noexcept;

}  // namespace detail

template <class Words>
double unit_f64(Words& g) noexcept {
    return detail::one_two(g.next_u64()) - 1.0;
}

template <class Words>
double open01_f64(Words& g) noexcept {
    return detail::one_two(g.next_u64()) - (1.0 - detail::EPSILON / 2.0);
}

// Uniform variates on [low, high), one 64-bit output each: u * (high - low)
// + low with u = unit_f64, a value that rounds up to `high` taken as the
// float just below it.
class Uniform {
public:
    // An error text unless low < high and high - low is finite.
    static Result<Uniform> create(double low, double high);

    template <class Words>
    double sample(Words& g) const noexcept {
        // u * scale + low can round up to high itself when u is near 1.
        const double x = unit_f64(g) * scale_ + low_;
        return x < last_ ? x : last_;
    }

private:
    Uniform(double low, double scale, double last) noexcept : low_(low), scale_(scale), last_(last) {}
    double low_;
    double scale_;
    double last_;  // the largest value below high
};

// A standard normal variate by the Ziggurat method.
template <class Words>
double standard_normal(Words& g) noexcept {
    const detail::ZigguratTables& t = detail::ziggurat();
    for (;;) {
        const std::uint64_t bits = g.next_u64();
        const std::size_t i = bits & 0xFF;                    // layer, from the low 8 bits
        const double u = 2.0 * detail::one_two(bits) - 3.0;   // [-1, 1), from the top 52 bits
        const double x = u * t.x[i];
        if (std::fabs(x) < t.x[i + 1]) return x;              // inside the layer's core rectangle
        if (i == 0) {
            // The base layer beyond R: the tail |x| > R (Marsaglia 1964), on u's side.
            constexpr double R = detail::ZigguratTables::R;
            double tx = 1.0;
            double ty = 0.0;
            while (-2.0 * ty < tx * tx) {
                tx = std::log(open01_f64(g)) / R;
                ty = std::log(open01_f64(g));
            }
            return u < 0.0 ? tx - R : R - tx;
        }
        // The wedge between the rectangle and the curve.
        if (t.f[i + 1] + (t.f[i] - t.f[i + 1]) * unit_f64(g) < std::exp(-0.5 * x * x)) return x;
    }
}

}  // namespace qv::rng
