"""The core random-number module: the ChaCha block function against published
test vectors, the seeded stream against an independent Python ChaCha12 with
the rand_core 64-bit seed expansion, and the variates against scipy.stats."""
import os
import threading

import numpy as np
import pytest
from scipy import stats

from quorvel import _testhooks as hooks

MASK32 = 0xFFFFFFFF
SIGMA = [0x61707865, 0x3320646E, 0x79622D32, 0x6B206574]

# Deterministic draws from fixed seeds: a goodness-of-fit test either passes
# or fails for good, so the threshold guards against a broken sampler, not
# against bad luck (a correct sampler fails one such test with odds 1e-4).
P_MIN = 1e-4


def words_le(data):
    return [int.from_bytes(data[i:i + 4], "little") for i in range(0, len(data), 4)]


def state(key, counter, nonce_words):
    return SIGMA + words_le(key) + [counter & MASK32] + list(nonce_words)


def block_bytes(words):
    return b"".join(w.to_bytes(4, "little") for w in words)


# ---- the block function ---------------------------------------------------

# Published keystream blocks: RFC 7539 section 2.3.2 (ChaCha20, key 00..1f,
# counter 1, nonce 000000090000004a00000000) and test vector A.1 #1 (ChaCha20,
# zero key and nonce); the zero-key blocks of 8 and 12 rounds from the ChaCha
# test-vector draft (Strombergson, draft-strombergson-chacha-test-vectors, TC1).
BLOCK_VECTORS = [
    (bytes(range(32)), 1, [0x09000000, 0x4A000000, 0], 20,
     "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
     "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e"),
    (bytes(32), 0, [0, 0, 0], 20,
     "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
     "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586"),
    (bytes(32), 0, [0, 0, 0], 12,
     "9bf49a6a0755f953811fce125f2683d50429c3bb49e074147e0089a52eae155f"
     "0564f879d27ae3c02ce82834acfa8c793a629f2ca0de6919610be82f411326be"),
    (bytes(32), 0, [0, 0, 0], 8,
     "3e00ef2f895f40d67f5bb8e81f09a5a12c840ec3ce9a7f3b181be188ef711a1e"
     "984ce172b9216f419f445367456d5619314a42a3da86b001387bfdb80e0cfe42"),
]


@pytest.mark.parametrize("key, counter, nonce, rounds, expected", BLOCK_VECTORS,
                         ids=["rfc7539-2.3.2", "rfc7539-A.1", "zero-key-12", "zero-key-8"])
def test_block_function_matches_published_vectors(key, counter, nonce, rounds, expected):
    out = hooks.chacha_block(state(key, counter, nonce), rounds)
    assert block_bytes(out).hex() == expected


# ---- the seeded stream ----------------------------------------------------

def pcg32_key(seed):
    """rand_core's SeedableRng::seed_from_u64: PCG32 (XSH-RR) fills the key."""
    mul, inc, m64 = 6364136223846793005, 11634580027462260723, (1 << 64) - 1
    out = b""
    st = seed
    for _ in range(8):
        st = (st * mul + inc) & m64
        xorshifted = (((st >> 18) ^ st) >> 27) & MASK32
        rot = st >> 59
        x = ((xorshifted >> rot) | (xorshifted << ((32 - rot) & 31))) & MASK32
        out += x.to_bytes(4, "little")
    return out


def rotl(v, c):
    return ((v << c) & MASK32) | (v >> (32 - c))


def chacha_block_py(words, rounds):
    x = list(words)

    def qr(a, b, c, d):
        x[a] = (x[a] + x[b]) & MASK32; x[d] = rotl(x[d] ^ x[a], 16)
        x[c] = (x[c] + x[d]) & MASK32; x[b] = rotl(x[b] ^ x[c], 12)
        x[a] = (x[a] + x[b]) & MASK32; x[d] = rotl(x[d] ^ x[a], 8)
        x[c] = (x[c] + x[d]) & MASK32; x[b] = rotl(x[b] ^ x[c], 7)

    for _ in range(rounds // 2):
        qr(0, 4, 8, 12); qr(1, 5, 9, 13); qr(2, 6, 10, 14); qr(3, 7, 11, 15)
        qr(0, 5, 10, 15); qr(1, 6, 11, 12); qr(2, 7, 8, 13); qr(3, 4, 9, 14)
    return [(a + b) & MASK32 for a, b in zip(x, words)]


def stream_py(seed, n_words):
    """ChaCha12 keystream words, 64-bit block counter in words 12-13, stream 0."""
    key = pcg32_key(seed)
    out, counter = [], 0
    while len(out) < n_words:
        out += chacha_block_py(SIGMA + words_le(key) + [counter & MASK32, counter >> 32, 0, 0], 12)
        counter += 1
    return out[:n_words]


def test_python_reference_block_agrees_with_published_vector():
    key, counter, nonce, rounds, expected = BLOCK_VECTORS[0]
    assert block_bytes(chacha_block_py(state(key, counter, nonce), rounds)).hex() == expected


@pytest.mark.parametrize("seed", [0, 1, 42, 2**63, 2**64 - 1])
def test_seed_expansion_is_the_rand_core_pcg32_fill(seed):
    assert hooks.random_key(seed) == pcg32_key(seed)


@pytest.mark.parametrize("seed", [0, 7, 2**64 - 1])
def test_seeded_stream_is_the_chacha12_keystream(seed):
    # 40 words cross two block boundaries.
    assert hooks.random_words(40, seed) == stream_py(seed, 40)


def test_u64_outputs_pair_consecutive_words_low_first():
    words = stream_py(3, 40)
    expected = [words[2 * i] | (words[2 * i + 1] << 32) for i in range(20)]
    assert hooks.random_words(20, 3, 64) == expected


# ---- reproducibility --------------------------------------------------------

@pytest.mark.parametrize("kind", ["unit", "open01", "normal", "uniform"])
def test_a_seed_reproduces_its_draws_and_another_seed_does_not(kind):
    a = hooks.random_draws(kind, 1000, 11, -2.0, 5.0)
    b = hooks.random_draws(kind, 1000, 11, -2.0, 5.0)
    c = hooks.random_draws(kind, 1000, 12, -2.0, 5.0)
    np.testing.assert_array_equal(a, b)
    assert not np.array_equal(a, c)


def test_unseeded_draws_differ_between_calls_and_threads():
    a = hooks.random_draws("unit", 64)
    b = hooks.random_draws("unit", 64)
    assert not np.array_equal(a, b)
    other = []
    t = threading.Thread(target=lambda: other.append(hooks.random_draws("unit", 64)))
    t.start()
    t.join()
    assert not np.array_equal(a, other[0]) and not np.array_equal(b, other[0])


@pytest.mark.skipif(not hasattr(os, "fork"), reason="needs fork")
# The child only draws and leaves at once; the pool's threads play no part.
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded:DeprecationWarning")
def test_a_forked_child_does_not_repeat_the_parents_unseeded_draws():
    hooks.random_draws("unit", 1)  # the parent's generator exists before the fork
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:  # child: report its next draws and leave at once
        os.close(r)
        os.write(w, hooks.random_draws("unit", 8).tobytes())
        os._exit(0)
    os.close(w)
    data = b""
    while chunk := os.read(r, 4096):
        data += chunk
    os.close(r)
    os.waitpid(pid, 0)
    child = np.frombuffer(data, dtype=np.float64)
    parent = hooks.random_draws("unit", 8)
    assert child.size == 8 and not np.array_equal(child, parent)


# ---- distributions ----------------------------------------------------------

N_DRAWS = 400_000


@pytest.mark.parametrize("seed", [1, 2024, None])
def test_normals_follow_the_standard_normal(seed):
    z = hooks.random_draws("normal", N_DRAWS, seed)
    assert np.all(np.isfinite(z))
    # Mean and variance within five standard errors.
    assert abs(z.mean()) < 5 / np.sqrt(N_DRAWS)
    assert abs(z.var() - 1.0) < 5 * np.sqrt(2 / N_DRAWS)
    assert stats.kstest(z, stats.norm.cdf).pvalue > P_MIN
    # 200 equiprobable bins: a wrong layer or wedge test shows as a local excess.
    edges = stats.norm.ppf(np.linspace(0, 1, 201))
    counts, _ = np.histogram(z, bins=edges)
    assert stats.chisquare(counts).pvalue > P_MIN


@pytest.mark.parametrize("threshold", [3.0, 3.654152885361008796, 4.0])
def test_normal_tails_carry_their_probability(threshold):
    # The tail beyond the base layer (3.654...) comes from a separate sampler.
    z = hooks.random_draws("normal", 2_000_000, 99)
    beyond = int(np.count_nonzero(np.abs(z) > threshold))
    p = 2 * stats.norm.sf(threshold)
    assert stats.binomtest(beyond, z.size, p).pvalue > P_MIN
    assert np.count_nonzero(z > threshold) and np.count_nonzero(z < -threshold)


@pytest.mark.parametrize("low, high", [(0.0, 1.0), (-2.5, 0.5), (1e6, 1e6 + 3.0)])
def test_uniforms_fill_their_interval(low, high):
    u = hooks.random_draws("uniform", N_DRAWS, 5, low, high)
    assert u.min() >= low and u.max() < high
    assert stats.kstest(u, stats.uniform(low, high - low).cdf).pvalue > P_MIN


def test_unit_and_open_unit_draws():
    u = hooks.random_draws("unit", N_DRAWS, 8)
    o = hooks.random_draws("open01", N_DRAWS, 8)
    assert u.min() >= 0.0 and u.max() < 1.0
    assert o.min() > 0.0 and o.max() < 1.0
    assert stats.kstest(u, "uniform").pvalue > P_MIN
    assert stats.kstest(o, "uniform").pvalue > P_MIN


def test_uniform_never_returns_its_upper_bound():
    # One ulp above low: every draw must be low itself.
    low = 1.0
    high = np.nextafter(low, 2.0)
    u = hooks.random_draws("uniform", 10_000, 3, low, high)
    assert np.all(u == low)


@pytest.mark.parametrize("low, high", [(1.0, 1.0), (2.0, 1.0), (float("nan"), 1.0), (-1e308, 1e308),
                                       (0.0, float("inf"))])
def test_uniform_refuses_empty_or_unbounded_ranges(low, high):
    with pytest.raises(ValueError, match="Uniform"):
        hooks.random_draws("uniform", 1, 1, low, high)
