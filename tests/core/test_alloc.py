"""The core allocator is mimalloc, loaded privately: the host keeps its own malloc."""

import ctypes

from quorvel import _testhooks


def address(lib, symbol):
    return ctypes.cast(getattr(lib, symbol), ctypes.c_void_p).value


def test_mimalloc_serves_core_buffers_without_replacing_host_malloc():
    _testhooks.pool_map(10, 0)  # core buffers come from mimalloc
    with open("/proc/self/maps") as f:
        paths = [line.split()[-1] for line in f if "libmimalloc" in line]
    assert paths, "mimalloc is not loaded"
    mimalloc = ctypes.CDLL(paths[0])
    process = ctypes.CDLL(None)
    for symbol in ("malloc", "free"):
        assert address(process, symbol) != address(mimalloc, symbol)
