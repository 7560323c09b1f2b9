#include "core/random.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "core/internal_error.hpp"

namespace qv::rng {

namespace {

// "expand 32-byte k" as four little-endian words.
constexpr std::array<std::uint32_t, 4> SIGMA = {0x61707865u, 0x3320646eu, 0x79622d32u, 0x6b206574u};

inline void quarter_round(std::array<std::uint32_t, 16>& x, int a, int b, int c, int d) noexcept {
    x[a] += x[b]; x[d] = std::rotl(x[d] ^ x[a], 16);
    x[c] += x[d]; x[b] = std::rotl(x[b] ^ x[c], 12);
    x[a] += x[b]; x[d] = std::rotl(x[d] ^ x[a], 8);
    x[c] += x[d]; x[b] = std::rotl(x[b] ^ x[c], 7);
}

inline std::uint32_t load_le32(const std::uint8_t* p) noexcept {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// ---- per-thread generator -------------------------------------------------

// Bumped in every child after fork: a thread-local generator keyed before the
// fork is re-keyed on its next use in the child.
std::atomic<std::uint64_t> g_fork_epoch{0};

void after_fork_in_child() noexcept { g_fork_epoch.fetch_add(1, std::memory_order_relaxed); }

// Registered when the library loads.
[[maybe_unused]] const int fork_handler_registered = pthread_atfork(nullptr, nullptr, after_fork_in_child);

ChaCha12::Key os_key() {
    ChaCha12::Key key{};
    std::size_t got = 0;
    while (got < key.size()) {
        const ssize_t n = getrandom(key.data() + got, key.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw InternalError(std::string("random: the operating system gave no random bytes: ") +
                                std::strerror(errno));
        }
        got += static_cast<std::size_t>(n);
    }
    return key;
}

}  // namespace

// ---- Ziggurat tables --------------------------------------------------------

// 256 layers of equal area V under f(x) = exp(-x^2/2) (Marsaglia & Tsang):
// x[1] = R is the start of the tail, x[0] = V / f(R) the width of the base
// layer that holds the tail, x[i+1] = f^-1(V / x[i] + f(x[i])), x[256] = 0;
// f[i] = f(x[i]). V follows from R as R f(R) + the tail's area.
detail::ZigguratTables::ZigguratTables() {
    const double f_r = std::exp(-0.5 * R * R);
    const double v = R * f_r + std::sqrt(M_PI / 2.0) * std::erfc(R / M_SQRT2);
    x[0] = v / f_r;
    x[1] = R;
    for (int i = 1; i < 255; ++i) x[i + 1] = std::sqrt(-2.0 * std::log(v / x[i] + std::exp(-0.5 * x[i] * x[i])));
    x[256] = 0.0;
    for (int i = 0; i < 257; ++i) f[i] = std::exp(-0.5 * x[i] * x[i]);
    for (int i = 1; i < 257; ++i) check(x[i] < x[i - 1] && std::isfinite(x[i]), "Ziggurat: tables not decreasing");
}

namespace {
// Made when the library loads, not on first use behind a guard that a fork
// could catch held.
const detail::ZigguratTables ziggurat_tables;
}  // namespace

const detail::ZigguratTables& detail::ziggurat() noexcept { return ziggurat_tables; }

// ---- ChaCha12 -----------------------------------------------------------------

std::array<std::uint32_t, 16> ChaCha12::block(const std::array<std::uint32_t, 16>& state, int rounds) noexcept {
    std::array<std::uint32_t, 16> x = state;
    for (int r = 0; r < rounds; r += 2) {
        quarter_round(x, 0, 4, 8, 12);
        quarter_round(x, 1, 5, 9, 13);
        quarter_round(x, 2, 6, 10, 14);
        quarter_round(x, 3, 7, 11, 15);
        quarter_round(x, 0, 5, 10, 15);
        quarter_round(x, 1, 6, 11, 12);
        quarter_round(x, 2, 7, 8, 13);
        quarter_round(x, 3, 4, 9, 14);
    }
    for (std::size_t i = 0; i < 16; ++i) x[i] += state[i];
    return x;
}

ChaCha12::ChaCha12(const Key& key) noexcept {
    for (std::size_t i = 0; i < 4; ++i) state_[i] = SIGMA[i];
    for (std::size_t i = 0; i < 8; ++i) state_[4 + i] = load_le32(key.data() + 4 * i);
    // Words 12..15 (counter and stream) start at zero.
}

ChaCha12::Key expand_seed(std::uint64_t seed) noexcept {
    constexpr std::uint64_t MUL = 6364136223846793005ull;
    constexpr std::uint64_t INC = 11634580027462260723ull;
    ChaCha12::Key key{};
    std::uint64_t state = seed;
    for (std::size_t chunk = 0; chunk < key.size(); chunk += 4) {
        state = state * MUL + INC;
        const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
        const auto rot = static_cast<int>(state >> 59);
        const std::uint32_t out = std::rotr(xorshifted, rot);
        for (std::size_t b = 0; b < 4; ++b) key[chunk + b] = static_cast<std::uint8_t>(out >> (8 * b));
    }
    return key;
}

ChaCha12 ChaCha12::seed_from_u64(std::uint64_t seed) noexcept { return ChaCha12(expand_seed(seed)); }

void ChaCha12::refill() noexcept {
    buf_ = block(state_, ROUNDS);
    // The 64-bit block counter, low word first.
    if (++state_[12] == 0) ++state_[13];
    index_ = 0;
}

std::uint32_t ChaCha12::next_u32() noexcept {
    if (index_ >= buf_.size()) refill();
    return buf_[index_++];
}

std::uint64_t ChaCha12::next_u64() noexcept {
    const std::uint64_t lo = next_u32();
    const std::uint64_t hi = next_u32();
    return hi << 32 | lo;
}

// ---- thread generator -------------------------------------------------------

Generator& thread_generator() {
    thread_local std::optional<Generator> gen;
    thread_local std::uint64_t epoch = 0;
    const std::uint64_t now = g_fork_epoch.load(std::memory_order_relaxed);
    if (!gen || epoch != now) {
        gen.emplace(os_key());
        epoch = now;
    }
    return *gen;
}

// ---- variates -----------------------------------------------------------------

Result<Uniform> Uniform::create(double low, double high) {
    if (!(low < high)) return Error("Uniform: low must be below high");
    const double scale = high - low;
    if (!std::isfinite(scale)) return Error("Uniform: range high - low is not finite");
    return Uniform(low, scale, std::nextafter(high, low));
}

}  // namespace qv::rng
