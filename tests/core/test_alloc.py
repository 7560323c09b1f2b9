"""The core allocator is mimalloc, loaded privately: the host keeps its own malloc."""

import ctypes
import ctypes.util

from quorvel import _testhooks


def mapped_libraries():
    with open("/proc/self/maps") as f:
        return {line.split()[-1] for line in f if "/" in line}


def test_mimalloc_serves_core_buffers_without_replacing_host_malloc():
    _testhooks.pool_map(10, 0)  # core buffers come from mimalloc
    assert any("libmimalloc" in path for path in mapped_libraries())
    process = ctypes.CDLL(None)
    libc = ctypes.CDLL(ctypes.util.find_library("c"))
    for symbol in ("malloc", "free"):
        assert ctypes.cast(getattr(process, symbol), ctypes.c_void_p).value == ctypes.cast(
            getattr(libc, symbol), ctypes.c_void_p
        ).value
