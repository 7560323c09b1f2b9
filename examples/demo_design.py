"""A broadband antireflection coating designed from one layer: `run_design`
inserts needles of a high-index material (n = 2.1, TiO2-like) and a
low-index one (n = 1.46, SiO2-like) into a single 300 nm silica layer on
glass, refines every thickness and stops when the merit stagnates or the
cycles run out. The reflectance curves go to build/demo_design.png (with
matplotlib, which scripts/demo installs into the demo's environment).

`python examples/demo_design.py --guide-figure` also designs the user
guide's high reflector (from a thick and from a thin start) and draws both
designs into docs/design_spectra.png, the figure of docs/design.md."""

import json
import pathlib
import sys

import numpy as np

from quorvel._quorvel import _smatrix as sm

H, L, GLASS = 2.1, 1.46, 1.52
WL = np.arange(420.0, 681.0, 5.0)
HR_WL = np.arange(500.0, 601.0, 5.0)  # the reflector's band
ANGLES = np.array([0.0])
TOL = 0.01
ROOT = pathlib.Path(__file__).resolve().parent.parent
OUT = ROOT / "build" / "demo_design.png"
GUIDE_FIGURE = ROOT / "docs" / "design_spectra.png"


def nk(n, wl=WL):
    return np.full(wl.size, complex(n))


def film(name, d_nm, wl=WL):
    """The film mapping of run_design: all twelve keys, a plain coherent film."""
    return dict(name=name, nk=nk(H if name == "H" else L, wl), d_nm=d_nm, coherent=True, roughness=0.0, rough_type=0,
                inhomogen=False, inh_delta=0.0, interface=False, interface_thickness=0.0, optimize=True, needle=True)


def reflectance(films, wl=WL):
    """Unpolarised normal-incidence reflectance of (material, thickness) films."""
    index = {"L": L, "H": H}
    n = np.array([1.0] + [index[m] for m, _ in films] + [GLASS], complex)
    d = np.array([0.0] + [t for _, t in films] + [0.0])
    r = sm.Solver(wl, ANGLES, n, len(n), thicknesses=d).solve(0x3F)
    return 0.5 * (r["Rs"] + r["Rp"])[0]


def design(start, wl, value, config, progress=None):
    """run_design from `start` films towards R = `value` over `wl`; returns the result and its films."""
    spec = sm.compile_merit_spec(json.dumps({"spectral": [dict(
        wavelengths=list(wl), values=[value] * wl.size, tolerances=[TOL] * wl.size, angle=0.0, polarization="u",
        spectral="R")]}))
    seeds = [("L", "H", list(nk(H, wl))), ("H", "L", list(nk(L, wl)))]
    out = sm.run_design(nk(1.0, wl), "air", nk(GLASS, wl), "glass", [film(m, d, wl) for m, d in start], {}, seeds,
                        wl, ANGLES, spec, pipeline_config=config, callback=progress)
    return out, [(f["material"], f["thickness"]) for f in out["stack"].films()]


def antireflection(progress=None):
    config = sm.PipelineConfig(max_macro_cycles=10, needles_per_cycle=2, max_film_layers=16,
                               thin_layer_policy="clamp_up_final")
    return design([("L", 300.0)], WL, 0.0, config, progress)


def high_reflector(start_nm):
    """R = 1 from 500 to 600 nm, grown from one high-index layer of `start_nm`."""
    config = sm.PipelineConfig(max_macro_cycles=20, max_film_layers=40, clamp_max_nm=5000.0)
    return design([("H", start_nm)], HR_WL, 1.0, config)


def pyplot():
    """matplotlib's pyplot on the Agg backend, or None when matplotlib is missing."""
    try:
        import matplotlib
    except ImportError:
        return None
    # colour-science (the colour section) leaves a stand-in object under the
    # name when matplotlib is missing: only the real package has a version.
    if not isinstance(getattr(matplotlib, "__version__", None), str):
        return None
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def plot(panels, path):
    """One panel per (title, wavelengths, [(label, reflectance in %)]), side by side, saved to `path`."""
    plt = pyplot()
    if plt is None:
        print("matplotlib not installed: no plot")
        return
    fig, axes = plt.subplots(1, len(panels), figsize=(7 * len(panels), 4), squeeze=False)
    for ax, (title, wl, curves) in zip(axes[0], panels):
        for label, r in curves:
            ax.plot(wl, r, label=label)
        ax.set_xlabel("wavelength (nm)")
        ax.set_ylabel("reflectance (%)")
        ax.set_title(title)
        ax.legend()
    fig.tight_layout()
    path.parent.mkdir(exist_ok=True)
    fig.savefig(path, dpi=120)
    print(f"plot written to {path}")


def main():
    def progress(cycle, phase):
        print(f"  cycle {cycle:2d}: merit {phase['mf_end']:10.4f}, {phase['layer_count']:2d} layers, "
              f"{phase['total_thickness_nm']:7.1f} nm")

    start = [("L", 300.0)]
    out, films = antireflection(progress)
    print(f"ended: {out['termination']}, merit {out['final_mf']:.4f}")
    print("  layer  material     n   thickness (nm)")
    for i, (m, t) in enumerate(films, 1):
        print(f"  {i:5d}  {m:8s}  {H if m == 'H' else L:4.2f}  {t:10.2f}")
    r_start, r_end = reflectance(start), reflectance(films)
    print(f"mean reflectance {WL[0]:.0f}-{WL[-1]:.0f} nm: {r_start.mean():.3%} (single layer) -> "
          f"{r_end.mean():.3%} ({len(films)} layers); bare glass {((GLASS - 1) / (GLASS + 1)) ** 2:.3%}")
    plot([("Broadband antireflection coating on glass (run_design)", WL,
           [("start: one 300 nm layer", 100 * r_start), (f"designed: {len(films)} layers", 100 * r_end)])], OUT)


def guide_figure():
    """The design page's figure: the antireflection coating and the high reflector, drawn on a 1 nm grid."""
    fine = np.arange(420.0, 681.0, 1.0)
    _, ar = antireflection()
    (_, thick), (_, thin) = high_reflector(2000.0), high_reflector(300.0)
    plot([("Antireflection coating, designed for 420-680 nm", fine,
           [("start: one 300 nm L layer", 100 * reflectance([("L", 300.0)], fine)),
            (f"designed: {len(ar)} layers", 100 * reflectance(ar, fine))]),
          ("High reflector, designed for 500-600 nm", fine,
           [(f"from one 2000 nm H layer: {len(thick)} layers", 100 * reflectance(thick, fine)),
            (f"from one 300 nm H layer: {len(thin)} layers", 100 * reflectance(thin, fine))])], GUIDE_FIGURE)


if __name__ == "__main__":
    guide_figure() if "--guide-figure" in sys.argv[1:] else main()
