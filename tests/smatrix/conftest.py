import numpy as np
import pytest


@pytest.fixture(scope="module")
def sm():
    from quorvel._quorvel import _smatrix

    return _smatrix


@pytest.fixture(scope="session")
def random_stack():
    return _random_stack


def _random_stack(rng, n_films, lossy_substrate=False):
    """Ambient 1.0, films of random index/thickness, a glass-like substrate."""
    n = np.empty(n_films + 2, complex)
    n[0] = 1.0
    n[1:-1] = rng.uniform(1.3, 2.5, n_films) + 1j * rng.uniform(0.0, 0.05, n_films)
    n[-1] = 1.52 + (0.02j if lossy_substrate else 0.0)
    d = np.zeros(n_films + 2)
    d[1:-1] = rng.uniform(10.0, 300.0, n_films)
    return n, d
