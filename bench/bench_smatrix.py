"""S-matrix solve of a 50-layer stack at 1000 wavelengths x 10 angles, in
layer-points per second (films x wavelengths x angles per second), against
(a) tmm.coh_tmm in a Python loop (a subset of points, rate-normalised),
(b) the admittance-vector transfer-matrix method in NumPy (numpy_rt_strong:
    the strongest NumPy code we have, the reference the targets use), and
(c) the plain characteristic-matrix product in NumPy (numpy_rt, kept for
    comparison with earlier figures).
Then a thin stack (5 films x 10^5 wavelengths), the time per point on both
sides of 87,000 points (where a per-point state of 192 bytes would pass
16 MiB), parallel efficiency at sizes from 10^3 to 10^6 points, and the peak
memory of a 10^6-point solve against the size of its outputs.

Timings are the best of interleaved repeats (each candidate once per round),
so that a slow moment of the shared machine hits every candidate alike.

One-thread figures against NumPy come from a child process pinned to one CPU
before the worker pool exists (the pool sizes itself from the CPU affinity),
so the solver's point loop runs on exactly one thread; NumPy runs there too.

Parallel efficiency (N threads against N x one thread) is measured in this
process, one thread and all threads alternating round by round (the pool
capped at one thread between them), beside the machine's own ceiling: a
register-bound floating-point loop spread over the same pool in the same
rounds, sized to take as long as the solve. On a shared or virtual machine
(turbo, host sharing) even that loop falls short of N x one thread; a
solve's efficiency reads against that ceiling. Likewise a solve's CPU time
on N threads reads against the machine's own: the same solve run back to
back in N one-thread processes at once, against one such process alone (no
pool is involved: what every thread of a full machine pays).
"""
import functools
import json
import math
import os
import subprocess
import sys
import time

import numpy as np

N_FILMS, N_WAVS, N_ANGLES = 50, 1000, 10
LAYER_POINTS = N_FILMS * N_WAVS * N_ANGLES
RT_MASK = 0x3F  # Rs, Rp, Ts, Tp, R_avg, T_avg
ALL_MASK = (1 << 49) - 1


def coating():
    """A 50-layer TiO2/SiO2-like edge filter on glass with weak absorption in
    the high index, mild normal dispersion."""
    rng = np.random.default_rng(1)
    wl = np.linspace(400.0, 900.0, N_WAVS)
    high = 2.30 + 0.02 * (500.0 / wl) ** 2 + 2e-4j
    low = 1.45 + 0.004 * (500.0 / wl) ** 2 + 0j
    n = np.empty((N_FILMS + 2, N_WAVS), complex)
    n[0] = 1.0
    n[-1] = 1.52
    for j in range(N_FILMS):
        n[j + 1] = high if j % 2 == 0 else low
    d = np.zeros(N_FILMS + 2)
    d[1:-1] = rng.uniform(60.0, 140.0, N_FILMS)
    angles = np.linspace(0.0, 60.0, N_ANGLES)
    return wl, angles, n, d


def numpy_rt(wl, angles, n, d):
    """Abeles characteristic-matrix method, vectorised over (pol, angle,
    wavelength): one complex exponential per film gives cos and sin of its
    phase, products accumulate in place. Returns R and T of shape
    (2, n_angles, n_wavs), s then p."""
    kx2 = (np.sin(np.radians(angles))[:, None] * n[0][None, :]) ** 2    # (A, W)
    k0 = 2.0 * np.pi / wl

    def cos_eta(nj):
        c = np.sqrt(1.0 - kx2 / (nj * nj))
        np.negative(c, out=c, where=c.imag < 0)                          # forward wave: Im cos >= 0
        return c, np.stack([nj * c, nj / c])                              # (A, W), (2, A, W)

    _, eta0 = cos_eta(n[0])
    shape = (2,) + kx2.shape
    m11 = np.ones(shape, complex)
    m12 = np.zeros(shape, complex)
    m21 = np.zeros(shape, complex)
    m22 = np.ones(shape, complex)
    for j in range(1, n.shape[0] - 1):
        c, eta = cos_eta(n[j])
        e = np.exp(1j * (k0 * d[j]) * n[j] * c)
        ei = 1.0 / e
        cd = 0.5 * (e + ei)              # cos(delta)
        isd = 0.5 * (ei - e)             # -i sin(delta): N = n + ik convention
        b12 = isd / eta
        b21 = isd * eta
        t11 = m11 * cd
        t11 += m12 * b21
        t12 = m11 * b12
        t12 += m12 * cd
        t21 = m21 * cd
        t21 += m22 * b21
        t22 = m21 * b12
        t22 += m22 * cd
        m11, m12, m21, m22 = t11, t12, t21, t22
    _, etas = cos_eta(n[-1])
    b = m11 + m12 * etas
    c = m21 + m22 * etas
    denom = eta0 * b + c
    r = (eta0 * b - c) / denom
    t = 2.0 * eta0 / denom
    R = np.abs(r) ** 2
    T = np.abs(t) ** 2 * etas.real / eta0.real
    return R, T


def numpy_rt_strong(wl, angles, n, d):
    """The admittance-vector form of the same method: the characteristic
    matrices applied one by one to the substrate's vector (B, C) = (1, eta_sub)
    from the back (four complex products a film instead of eight for a
    matrix product), the direction cosine's square root from real operations
    on the forward branch directly, both polarisations in one (2, A, W) array,
    every buffer allocated once and written in place. Returns R and T of shape
    (2, n_angles, n_wavs), s then p."""
    n_angles, n_wavs = len(angles), len(wl)
    shape, shape2 = (n_angles, n_wavs), (2, n_angles, n_wavs)
    kx2 = (np.sin(np.radians(angles))[:, None] * n[0][None, :]) ** 2
    k0 = 2.0 * np.pi / wl
    z = np.empty(shape, complex)
    h, u, w, a = (np.empty(shape) for _ in range(4))
    neg = np.empty(shape, bool)
    c = np.empty(shape, complex)
    eta = np.empty(shape2, complex)

    def cosine_eta(nj):
        # cos = sqrt(1 - kx^2/n^2) on the forward branch (Im cos >= 0) from
        # real operations: u = sqrt((|z| + |Re z|)/2) is the larger part,
        # w = Im z / (2u) the other (no cancellation for nearly real z).
        np.multiply(kx2, 1.0 / (nj * nj), out=z)
        np.subtract(1.0, z, out=z)
        np.hypot(z.real, z.imag, out=h)
        np.abs(z.real, out=u)
        np.add(h, u, out=u)
        np.multiply(u, 0.5, out=u)
        np.sqrt(u, out=u)
        np.divide(z.imag, u, out=w)
        np.multiply(w, 0.5, out=w)
        np.less(z.real, 0.0, out=neg)
        # Re z >= 0: (u, w), turned to (-u, -w) where w < 0; Re z < 0: (w, u).
        np.negative(u, out=a, where=w < 0.0)
        np.copyto(a, u, where=w >= 0.0)
        np.copyto(a, w, where=neg)
        np.abs(w, out=w)
        np.copyto(w, u, where=neg)
        c.real[...] = a
        c.imag[...] = w
        np.multiply(nj, c, out=eta[0])
        np.divide(nj, c, out=eta[1])

    cosine_eta(n[0])
    eta0 = eta.copy()
    cosine_eta(n[-1])
    eta_sub = eta.copy()
    B = np.ones(shape2, complex)
    C = eta_sub.copy()
    e, ei, cd, isd = (np.empty(shape, complex) for _ in range(4))
    t1, t2, t3 = (np.empty(shape2, complex) for _ in range(3))
    for j in range(n.shape[0] - 2, 0, -1):
        cosine_eta(n[j])
        np.multiply(c, 1j * k0 * d[j] * n[j], out=e)
        np.exp(e, out=e)
        np.divide(1.0, e, out=ei)
        np.add(e, ei, out=cd)
        np.multiply(cd, 0.5, out=cd)       # cos(delta)
        np.subtract(ei, e, out=isd)
        np.multiply(isd, 0.5, out=isd)     # -i sin(delta) (N = n + ik)
        # B' = cd B + isd/eta C;  C' = isd eta B + cd C
        np.divide(C, eta, out=t1)
        np.multiply(t1, isd, out=t1)
        np.multiply(B, eta, out=t2)
        np.multiply(t2, isd, out=t2)
        np.multiply(B, cd, out=t3)
        np.add(t3, t1, out=B)
        np.multiply(C, cd, out=t3)
        np.add(t3, t2, out=C)
    np.multiply(eta0, B, out=t1)
    np.add(t1, C, out=t2)                  # eta0 B + C
    np.subtract(t1, C, out=t1)
    np.divide(t1, t2, out=t1)              # r
    np.divide(2.0 * eta0, t2, out=t2)      # t
    R = t1.real ** 2 + t1.imag ** 2
    T = (t2.real ** 2 + t2.imag ** 2) * eta_sub.real / eta0.real
    return R, T


def best_times(fns, repeat=5):
    """Best time of each function over `repeat` interleaved rounds."""
    best = [math.inf] * len(fns)
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            t0 = time.perf_counter()
            fn()
            best[i] = min(best[i], time.perf_counter() - t0)
    return best


def thin_stack(n_wavs, n_films=5, n_angles=1):
    """A quarter-wave-ish stack of `n_films` films on a long wavelength grid."""
    wl = np.linspace(350.0, 1100.0, n_wavs)
    n = np.empty((n_films + 2, n_wavs), complex)
    n[0], n[-1] = 1.0, 1.52
    for j in range(n_films):
        n[j + 1] = (2.1 + 1e-4j if j % 2 == 0 else 1.46) + 0.01 * (500.0 / wl) ** 2
    d = np.zeros(n_films + 2)
    d[1:-1] = np.linspace(70.0, 120.0, n_films)
    return wl, np.linspace(0.0, 45.0, n_angles), n, d


def solver_of(wl, angles, n, d):
    from quorvel._quorvel import _smatrix

    return _smatrix.Solver(wl, angles, n.ravel(), n.shape[0], thicknesses=d)


def numpy_rates():
    """Rates in layer-points/s of the solver and the NumPy references."""
    wl, angles, n, d = coating()
    solver = solver_of(wl, angles, n, d)
    # Both NumPy references answer the same question.
    res = solver.solve(RT_MASK)
    for R, T in (numpy_rt_strong(wl, angles, n, d), numpy_rt(wl, angles, n, d)):
        assert np.allclose(R[0], res["Rs"], atol=1e-9) and np.allclose(T[1], res["Tp"], atol=1e-9)
    times = best_times([lambda: solver.solve(RT_MASK), lambda: solver.solve(ALL_MASK),
                        lambda: numpy_rt_strong(wl, angles, n, d), lambda: numpy_rt(wl, angles, n, d)])
    out = {name: LAYER_POINTS / t for name, t in zip(("rt", "all", "numpy_strong", "numpy"), times)}

    # Thin stack: per-point set-up dominates.
    wl5, a5, n5, d5 = thin_stack(100_000)
    thin = solver_of(wl5, a5, n5, d5)
    times = best_times([lambda: thin.solve(RT_MASK), lambda: numpy_rt_strong(wl5, a5, n5, d5)])
    out["thin"], out["thin_numpy"] = (5 * 100_000 / t for t in times)
    return out


def step_rates():
    """Points/s on both sides of 87,000 points (5 films, one angle)."""
    below, above = (solver_of(*thin_stack(k)) for k in (87_000, 88_000))
    t_below, t_above = best_times([lambda: below.solve(RT_MASK), lambda: above.solve(RT_MASK)], repeat=7)
    return {"below": 87_000 / t_below, "above": 88_000 / t_above}


def construction():
    """Seconds to build a solver of 50 films x 1000 wavelengths at one angle
    from scratch, to rebuild it with new thicknesses (index tables shared),
    and to solve it for R/T, all threads."""
    from quorvel import _testhooks as th

    wl, _, n, d = coating()
    sines = np.zeros(1)
    rows = np.column_stack([np.ascontiguousarray(n.T).ravel().real, np.ascontiguousarray(n.T).ravel().imag]).ravel()
    L = n.shape[0]
    zi, zd = np.zeros(L, np.int32), np.zeros(L)
    d_new = d * 1.01
    solver = solver_of(wl, np.zeros(1), n, d)
    count = 1000

    def rebuilt(k):
        return lambda: th.smatrix_solve_rethickened(wl, sines, rows, L, d, zi, zi, zd, 2, 1, d_new, k)

    t_one, t_many, t_build, t_solve = best_times(
        [rebuilt(1), rebuilt(1 + count), lambda: solver_of(wl, np.zeros(1), n, d), lambda: solver.solve(RT_MASK)],
        repeat=7)
    return {"rebuild": (t_many - t_one) / count, "build": t_build, "solve": t_solve}


def peak_memory():
    """Peak resident growth (bytes) of a 10^6-point solve, R/T and Rs alone,
    with the bytes of the outputs; each in a fresh child process."""
    out = {}
    for name, mask, n_outputs in (("rt", RT_MASK, 6), ("rs", 1, 1)):
        proc = subprocess.run([sys.executable, __file__, "--peak", str(mask)], capture_output=True, text=True,
                              check=True, env=dict(os.environ))
        out[name] = (int(proc.stdout.strip().splitlines()[-1]), n_outputs * 8 * 1_000_000)
    return out


def rss_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field)


def peak_child(mask):
    solver_of(*thin_stack(100)).solve(1)  # the pool and the allocator warmed up
    solver = solver_of(*thin_stack(100_000, n_angles=10))
    base = rss_kib("VmRSS")
    # Reset the high-water mark to the current resident size.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")
    res = solver.solve(mask)
    peak = rss_kib("VmHWM")
    del res
    return (peak - base) * 1024


def tmm_rate():
    import tmm

    wl, angles, n, d = coating()
    dl = np.r_[np.inf, d[1:-1], np.inf]
    pts = [(a, j) for a in (0, 5, 9) for j in range(0, N_WAVS, 100)]
    t0 = time.perf_counter()
    for a, j in pts:
        th = math.radians(angles[a])
        tmm.coh_tmm("s", n[:, j], dl, th, wl[j])
        tmm.coh_tmm("p", n[:, j], dl, th, wl[j])
    return N_FILMS * len(pts) / (time.perf_counter() - t0)


def one_thread():
    cpu = sorted(os.sched_getaffinity(0))[-1]
    proc = subprocess.run([sys.executable, __file__, "--one-thread", str(cpu)], capture_output=True, text=True,
                          check=True, env=dict(os.environ))
    return json.loads(proc.stdout.strip().splitlines()[-1])


# The workloads of the efficiency rows: name, solver arguments, mask,
# layer-points of one solve.
def efficiency_workloads():
    return [("rt", coating(), RT_MASK, LAYER_POINTS), ("all", coating(), ALL_MASK, LAYER_POINTS),
            ("thin", thin_stack(100_000), RT_MASK, 5 * 100_000),
            ("big", thin_stack(10_000, n_films=50, n_angles=10), RT_MASK, 50 * 100_000),
            ("small", thin_stack(1000, n_films=50), RT_MASK, 50 * 1000),
            ("mega", thin_stack(100_000, n_angles=10), RT_MASK, 5 * 1_000_000)]


def capped_time(limit, fn):
    """Seconds of one call of fn with the pool capped at `limit` threads (0:
    all), after a first call in which the pool settles to the cap."""
    from quorvel import _testhooks as th

    th.pool_thread_limit(limit)
    fn()
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def ceiling_loop(seconds):
    """The machine's ceiling: a register-bound floating-point loop spread over
    the pool in tasks about as fine as a solve's chunks, sized to take about
    `seconds` on one thread. Timed on one thread and on all in the same rounds
    as a workload, its speed-up is the most the pool can give there."""
    from quorvel import _testhooks as th

    items = 64 * th.pool_concurrency()
    probe_rounds = 2000
    probe = capped_time(1, lambda: th.pool_spin(items, probe_rounds))
    rounds = max(1, round(probe_rounds * seconds / probe))
    return lambda: th.pool_spin(items, rounds)


def _cpu():
    import resource

    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def capped_cpu(limit, fn, seconds=0.1):
    """CPU seconds per call of fn with the pool capped at `limit` threads (0:
    all), over calls back to back for about `seconds`, then a pause in which
    the threads go to sleep (their last spins count)."""
    from quorvel import _testhooks as th

    th.pool_thread_limit(limit)
    fn()
    t0 = time.perf_counter()
    fn()
    calls = max(1, round(seconds / max(time.perf_counter() - t0, 1e-6)))
    time.sleep(0.02)
    c0 = _cpu()
    for _ in range(calls):
        fn()
    time.sleep(0.02)
    return (_cpu() - c0) / calls


def concurrent_child(name, start, seconds):
    """CPU seconds per solve of workload `name` on one thread, solved back to
    back for `seconds` from the wall-clock time `start`."""
    from quorvel import _testhooks as th

    _, args, mask, _ = next(w for w in efficiency_workloads() if w[0] == name)
    solve = functools.partial(solver_of(*args).solve, mask)
    th.pool_thread_limit(1)
    solve()
    time.sleep(max(0.0, start - time.time()))
    c0, t0, calls = time.process_time(), time.perf_counter(), 0
    while time.perf_counter() - t0 < seconds:
        solve()
        calls += 1
    return (time.process_time() - c0) / calls


def concurrent_cpu(name, processes, seconds=1.0):
    """The mean CPU seconds a solve of workload `name` takes in each of
    `processes` one-thread processes solving at once."""
    start = time.time() + 2.0  # after every child has imported and built its solver
    children = [subprocess.Popen([sys.executable, __file__, "--concurrent", name, repr(start), repr(seconds)],
                                 stdout=subprocess.PIPE, text=True, env=dict(os.environ)) for _ in range(processes)]
    outputs = [c.communicate()[0] for c in children]
    if any(c.returncode for c in children):
        raise RuntimeError("a concurrent solve process failed")
    cpus = [float(out.strip().splitlines()[-1]) for out in outputs]
    return sum(cpus) / len(cpus)


def machine_cpu(names, repeat=2):
    """Per workload, the least over the rounds of the CPU time a solve takes
    in one one-thread process alone and, mean over them, in as many as the
    pool has threads at once: (alone, all at once) in seconds."""
    threads = len(os.sched_getaffinity(0))
    best = {name: [math.inf, math.inf] for name in names}
    for _ in range(repeat):
        for name in names:
            best[name][0] = min(best[name][0], concurrent_cpu(name, 1))
            best[name][1] = min(best[name][1], concurrent_cpu(name, threads))
    return {name: tuple(b) for name, b in best.items()}


def efficiency(repeat=7):
    """Per workload, the best times of a solve on one thread and on all, and
    of the register-bound loop on one thread and on all, every round taking
    all four in turn for every workload (so that each workload's rounds spread
    over the whole measurement); the loop sized to about the solve's
    one-thread time; then the least CPU time a solve takes on one thread and
    on all over the rounds. {name: (solve_1, solve_n, loop_1, loop_n, cpu_1,
    cpu_n)} in seconds."""
    from quorvel import _testhooks as th

    try:
        runs = {}
        for name, args, mask, _ in efficiency_workloads():
            solver = solver_of(*args)
            solve = functools.partial(solver.solve, mask)
            runs[name] = (solve, ceiling_loop(capped_time(1, solve)))
        best = {name: [math.inf] * 6 for name in runs}
        for _ in range(repeat):
            for name, (solve, loop) in runs.items():
                for i, (limit, fn) in enumerate(((1, solve), (0, solve), (1, loop), (0, loop))):
                    best[name][i] = min(best[name][i], capped_time(limit, fn))
                for i, limit in ((4, 1), (5, 0)):
                    best[name][i] = min(best[name][i], capped_cpu(limit, solve))
    finally:
        th.pool_thread_limit(0)
    return {name: tuple(b) for name, b in best.items()}


def run():
    single = one_thread()
    multi = step_rates()
    eff = efficiency()
    machine = machine_cpu(("rt", "thin"))
    threads = len(os.sched_getaffinity(0))
    peaks = peak_memory()
    built = construction()

    unit, ideal = "layer-pts/s", f"{threads} x one thread (ideal)"
    labels = {"rt": "solve R/T mask", "all": "solve all outputs", "thin": "solve R/T, 5 films x 10^5 wl",
              "big": "solve R/T, 50 films x 10^4 wl x 10", "small": "solve R/T, 50 films x 1000 wl",
              "mega": "solve R/T, 5 films x 10^5 wl x 10"}
    parallel_rows = []
    for name, _, _, work in efficiency_workloads():
        solve_1, solve_n, loop_1, loop_n, cpu_1, cpu_n = eff[name]
        parallel_rows += [
            (f"{labels[name]}, {threads} threads", work / solve_n, ideal, threads * work / solve_1, unit),
            (f"  its efficiency, {threads} threads", solve_1 / (threads * solve_n),
             "the loop's in the same rounds (machine ceiling)", loop_1 / (threads * loop_n), "of ideal"),
            (f"  its CPU time a solve, {threads} threads", cpu_n, "the same, 1 thread", cpu_1, "s"),
        ]
        if name in machine:
            alone, together = machine[name]
            parallel_rows.append((f"  the same in {threads} one-thread processes at once", together,
                                  "one such process alone (the machine's own CPU cost)", alone, "s"))
    # The ceiling row: the loop of the longest workload.
    ceiling = eff["big"][2:4]
    return [
        ("solve R/T mask, 1 thread", single["rt"], "NumPy admittance-vector TMM, 1 thread", single["numpy_strong"],
         unit),
        ("solve all 49 outputs, 1 thread", single["all"], "NumPy admittance-vector TMM (R/T), 1 thread",
         single["numpy_strong"], unit),
        ("solve R/T mask, 1 thread", single["rt"], "NumPy matrix-product TMM, 1 thread", single["numpy"], unit),
        ("solve R/T mask, 1 thread", single["rt"], "tmm.coh_tmm loop (s+p)", tmm_rate(), unit),
        ("solve R/T, 5 films x 10^5 wl, 1 thread", single["thin"], "NumPy admittance-vector TMM, 1 thread",
         single["thin_numpy"], unit),
        ("solve R/T, 88,000 points (per point), 1 thread", single["above"], "the same at 87,000 points",
         single["below"], "points/s"),
        (f"solve R/T, 88,000 points (per point), {threads} threads", multi["above"], "the same at 87,000 points",
         multi["below"], "points/s"),
        (f"register-bound loop on the pool, {threads} threads", 1.0 / ceiling[1], f"{ideal}: machine ceiling",
         threads / ceiling[0], "per s"),
        *parallel_rows,
        ("solver rebuilt with new thicknesses (50 x 1000 x 1)", 1.0 / built["rebuild"],
         f"its R/T solve, {threads} threads", 1.0 / built["solve"], "per s"),
        ("solver built from scratch (50 x 1000 x 1)", 1.0 / built["build"],
         f"its R/T solve, {threads} threads", 1.0 / built["solve"], "per s"),
        ("10^6-point R/T solve: output bytes", peaks["rt"][1], "peak resident growth", peaks["rt"][0], "bytes"),
        ("10^6-point Rs solve: output bytes", peaks["rs"][1], "peak resident growth", peaks["rs"][0], "bytes"),
    ]


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--one-thread":
        os.sched_setaffinity(0, {int(sys.argv[2])})
        print(json.dumps(numpy_rates() | step_rates()))
    elif len(sys.argv) == 5 and sys.argv[1] == "--concurrent":
        print(concurrent_child(sys.argv[2], float(sys.argv[3]), float(sys.argv[4])))
    elif len(sys.argv) == 3 and sys.argv[1] == "--peak":
        print(peak_child(int(sys.argv[2])))
    else:
        for row in run():
            print(row)
