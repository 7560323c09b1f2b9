"""Spectral weaving: measured reflectance pieces from three instruments, on
different wavelength grids, woven into one curve; a simulated curve unwoven
back onto the instruments' grids; and a merit against a target band."""

import numpy as np

from quorvel._quorvel import _spectralweave as sw


def quarter_wave_reflectance(wavelength_nm, n_high=2.35, n_low=1.46, n_substrate=1.52, pairs=4, centre_nm=550.0):
    """Normal-incidence reflectance of a (HL)^pairs quarter-wave stack on glass (characteristic matrices)."""
    r = np.empty_like(wavelength_nm)
    for i, lam in enumerate(wavelength_nm):
        m = np.eye(2, dtype=complex)
        for n in [n_high, n_low] * pairs:
            delta = 2 * np.pi * n * (centre_nm / (4 * n)) / lam
            m = m @ np.array([[np.cos(delta), 1j * np.sin(delta) / n], [1j * n * np.sin(delta), np.cos(delta)]])
        b, c = m @ np.array([1.0, n_substrate])
        r[i] = abs((b - c) / (b + c)) ** 2
    return r


def main() -> None:
    key = (0.0, "s", "R")
    store = sw.OpticalWeaver()
    # Three instruments: UV-VIS at 2 nm, VIS at 1 nm, NIR at 5 nm, not overlapping.
    grids = [np.arange(380.0, 450.0, 2.0), np.arange(450.0, 700.0, 1.0), np.arange(700.0, 901.0, 5.0)]
    rng = np.random.default_rng(0)
    for g in grids:
        store.set_data(key, quarter_wave_reflectance(g) + rng.normal(0.0, 0.003, g.size), g)
    wl, measured = store.get_weaved(key)
    print(f"woven {store.frame_count} frames into one curve of {wl.size} points, {wl[0]:.0f}-{wl[-1]:.0f} nm")
    print(f"peak measured R = {measured.max():.3f} at {wl[measured.argmax()]:.0f} nm")

    # A design's simulated curve on the woven grid, distributed back onto each instrument's grid.
    design = sw.OpticalWeaver()
    for g in grids:
        design.set_data(key, np.zeros(g.size), g)
    written = design.unweave(key, wl, quarter_wave_reflectance(wl, pairs=5))
    print(f"unweave wrote the simulated curve onto {written} frames")

    # Target: high reflector, R >= 0.95 between 500 and 600 nm (kind 'a': stay above).
    targets = sw.TargetWeaver()
    band = np.linspace(500.0, 600.0, 21)
    targets.add_spectral_target(band, np.full(band.size, 0.95), np.full(band.size, 0.01), *key, "a", "linear",
                                normalize_count=True)
    for name, weaver in [("measured 4-pair", store), ("designed 5-pair", design)]:
        print(f"merit of {name} stack vs R >= 0.95 on 500-600 nm: {sw.calculate_merit(weaver, targets):.3f}")


if __name__ == "__main__":
    main()
