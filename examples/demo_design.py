"""A broadband antireflection coating designed from one layer: `run_design`
inserts needles of a high-index material (n = 2.1, TiO2-like) and a
low-index one (n = 1.46, SiO2-like) into a single 300 nm silica layer on
glass, refines every thickness and stops when the merit stagnates or the
cycles run out. The reflectance curves go to build/demo_design.png (with
matplotlib, which scripts/demo installs into the demo's environment)."""

import json
import pathlib

import numpy as np

from quorvel._quorvel import _smatrix as sm

H, L, GLASS = 2.1, 1.46, 1.52
WL = np.arange(420.0, 681.0, 5.0)
ANGLES = np.array([0.0])
TOL = 0.01
OUT = pathlib.Path(__file__).resolve().parent.parent / "build" / "demo_design.png"


def nk(n):
    return np.full(WL.size, complex(n))


def reflectance(films):
    """Unpolarised normal-incidence reflectance of (material, thickness) films."""
    index = {"L": L, "H": H}
    n = np.array([1.0] + [index[m] for m, _ in films] + [GLASS], complex)
    d = np.array([0.0] + [t for _, t in films] + [0.0])
    r = sm.Solver(WL, ANGLES, n, len(n), thicknesses=d).solve(0x3F)
    return 0.5 * (r["Rs"] + r["Rp"])[0]


def main():
    spec = sm.compile_merit_spec(json.dumps({"spectral": [dict(
        wavelengths=list(WL), values=[0.0] * WL.size, tolerances=[TOL] * WL.size, angle=0.0, polarization="u",
        spectral="R")]}))
    film = dict(name="L", nk=nk(L), d_nm=300.0, coherent=True, roughness=0.0, rough_type=0, inhomogen=False,
                inh_delta=0.0, interface=False, interface_thickness=0.0, optimize=True, needle=True)
    seeds = [("L", "H", list(nk(H))), ("H", "L", list(nk(L)))]
    config = sm.PipelineConfig(max_macro_cycles=10, needles_per_cycle=2, max_film_layers=16,
                               thin_layer_policy="clamp_up_final")

    def progress(cycle, phase):
        print(f"  cycle {cycle:2d}: merit {phase['mf_end']:10.4f}, {phase['layer_count']:2d} layers, "
              f"{phase['total_thickness_nm']:7.1f} nm")

    start = [("L", 300.0)]
    out = sm.run_design(nk(1.0), "air", nk(GLASS), "glass", [film], {}, seeds, WL, ANGLES, spec,
                        pipeline_config=config, callback=progress)
    films = [(f["material"], f["thickness"]) for f in out["stack"].films()]
    print(f"ended: {out['termination']}, merit {out['final_mf']:.4f}")
    print("  layer  material     n   thickness (nm)")
    for i, (m, t) in enumerate(films, 1):
        print(f"  {i:5d}  {m:8s}  {H if m == 'H' else L:4.2f}  {t:10.2f}")
    r_start, r_end = reflectance(start), reflectance(films)
    print(f"mean reflectance {WL[0]:.0f}-{WL[-1]:.0f} nm: {r_start.mean():.3%} (single layer) -> "
          f"{r_end.mean():.3%} ({len(films)} layers); bare glass {((GLASS - 1) / (GLASS + 1)) ** 2:.3%}")
    try:
        import matplotlib
    except ImportError:
        matplotlib = None
    # colour-science (the colour section) leaves a stand-in object under the
    # name when matplotlib is missing: only the real package has a version.
    if not isinstance(getattr(matplotlib, "__version__", None), str):
        print("matplotlib not installed: no plot")
        return
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, ax = plt.subplots(figsize=(7, 4))
    ax.plot(WL, 100 * r_start, label="start: one 300 nm layer")
    ax.plot(WL, 100 * r_end, label=f"designed: {len(films)} layers")
    ax.set_xlabel("wavelength (nm)")
    ax.set_ylabel("reflectance (%)")
    ax.set_title("Broadband antireflection coating on glass (run_design)")
    ax.legend()
    fig.tight_layout()
    OUT.parent.mkdir(exist_ok=True)
    fig.savefig(OUT, dpi=120)
    print(f"plot written to {OUT}")


if __name__ == "__main__":
    main()
