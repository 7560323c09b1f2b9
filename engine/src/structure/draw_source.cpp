// The generators of the error draws, over the core's random-number module.
#include "core/random.hpp"
#include "structure/error_draws.hpp"

namespace qv::structure {

namespace {

// A generator of its own, keyed from the expansion's seed.
class SeededWords final : public WordSource {
public:
    explicit SeededWords(std::uint64_t seed) : gen_(rng::ChaCha12::seed_from_u64(seed)) {}
    std::uint64_t next_u64() override { return gen_.next_u64(); }
    double standard_normal() override { return rng::standard_normal(gen_); }

private:
    rng::ChaCha12 gen_;
};

// The creating thread's generator (the expansion draws on the thread that
// asked for it, so the reference outlives every use).
class ThreadWords final : public WordSource {
public:
    ThreadWords() : gen_(rng::thread_generator()) {}
    std::uint64_t next_u64() override { return gen_.next_u64(); }
    double standard_normal() override { return rng::standard_normal(gen_); }

private:
    rng::Generator& gen_;
};

}  // namespace

std::unique_ptr<WordSource> make_word_source(std::optional<std::uint64_t> seed) {
    if (seed) return std::make_unique<SeededWords>(*seed);
    return std::make_unique<ThreadWords>();
}

}  // namespace qv::structure
