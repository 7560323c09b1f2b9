"""Cleanup (merges and thin-film removals, each followed by a refinement) and
inflation (quarter-wave add-ons, then a refinement). A target that every
stack meets (kind "b", below a reflectance of 2) leaves the refinements
where they start, so the edits themselves can be read off exactly."""

import numpy as np
import pytest

from design_rows import context, row, spectral_doc, stack, thicknesses
from quorvel import _testhooks as th

WL3 = np.array([400.0, 500.0, 600.0])
MET = spectral_doc([(WL3, [2.0] * 3, [0.1] * 3, 0.0, "s", "R", {"kind": "b"})])
AR = spectral_doc([(WL3, [0.0] * 3, [0.01] * 3, 0.0, "s", "R")])


def ctx(doc=MET, **kw):
    return context(WL3, [0.0], doc, **kw)


def r(name, n, d, **kw):
    return row(name, n, d, n_w=3, **kw)


def names(s):
    return [f[0] for f in s["films"]]


# ---------------------------------------------------------------- cleanup

def test_default_threshold_is_half_a_nanometre():
    s = stack([r("A", 1.6, 0.5), r("B", 1.7, 0.4), r("C", 1.8, 100.0)], n_w=3)
    out, rec, _ = th.design_cleanup(s, ctx())
    assert names(out) == ["A", "C"] and rec["layers_removed_thin"] == 1
    assert (rec["layers_before"], rec["layers_after"], rec["layers_merged"]) == (3, 2, 0)


def test_equal_trial_merits_remove_the_upper_film():
    # Films of the ambient's index change nothing: both removals score alike.
    s = stack([r("X", 1.0, 0.3), r("Y", 1.0, 0.3), r("C", 1.8, 100.0)], n_w=3)
    out, rec, _ = th.design_cleanup(s, ctx(AR), min_nm=1.0, max_removals=1)
    assert names(out) == ["Y", "C"]


def test_candidates_are_flagged_single_bulk_rows():
    films = [r("G", 1.6, 0.2), r("G", 1.7, 0.2), r("U", 1.8, 0.2, optimize=False),
             r("S", 1.55, 0.1, optimize=False, needle=False), r("S", 1.5, 0.3), r("K", 1.9, 100.0)]
    spans = [(0, 2, 0, False, 0), (2, 3, 1, False, 2), (3, 5, 2, True, 4), (5, 6, 3, False, 5)]
    out, rec, _ = th.design_cleanup(stack(films, n_w=3, spans=spans), ctx())
    # Only the slice film's bulk row goes; the graded rows and the unflagged film stay.
    assert names(out) == ["G", "G", "U", "S", "K"] and rec["layers_removed_thin"] == 1
    assert thicknesses(out)[3] == 0.1


def test_zero_budget_still_merges_and_refines():
    s = stack([r("A", 1.6, 10.0), r("A", 1.6, 20.0), r("B", 1.7, 0.2)], n_w=3)
    out, rec, _ = th.design_cleanup(s, ctx(), max_removals=0)
    assert names(out) == ["A", "B"] and thicknesses(out) == [30.0, 0.2]
    assert (rec["layers_removed_thin"], rec["layers_merged"]) == (0, 1)


def test_removal_joins_neighbours_in_the_second_merge():
    s = stack([r("A", 1.6, 50.0), r("T", 2.0, 0.3), r("A", 1.6, 60.0)], n_w=3)
    out, rec, _ = th.design_cleanup(s, ctx())
    assert names(out) == ["A"] and thicknesses(out) == [110.0]
    assert (rec["layers_removed_thin"], rec["layers_merged"]) == (1, 1)


def test_losing_the_last_film_evaluates_the_bare_stack():
    s = stack([r("T", 2.0, 0.3)], n_w=3)
    out, rec, _ = th.design_cleanup(s, ctx(AR))
    assert out["films"] == [] and rec["layers_after"] == 0
    assert rec["merit_after"] == th.design_merit(stack([], n_w=3), ctx(AR))
    assert rec["merit_before"] == th.design_merit(s, ctx(AR))


# ---------------------------------------------------------------- inflation

def test_addon_is_quarter_waves_at_the_nearest_grid_wavelength():
    # 550 nm is as near 500 as 600: the first wins, n = 2.0 there.
    n = np.array([1.5, 2.0, 2.5], dtype=np.complex128)
    s = stack([row("H", n, 10.0)], n_w=3)
    out, rec = th.design_inflate(s, ctx(), None, 2.0, 550.0)
    assert thicknesses(out) == [10.0 + 2 * 550 / (4 * 2.0)]  # + 137.5 nm
    assert (rec["total_thickness_before"], rec["total_thickness_after"]) == (10.0, 147.5)
    assert (rec["layer_count"], rec["addon_qwot"], rec["reference_wavelength"]) == (1, 2.0, 550.0)


def test_only_optimised_single_bulk_rows_are_thickened():
    # Mended: a pinned film and a fixed interface slice keep their thickness.
    films = [r("P", 2.0, 10.0, optimize=False), r("S", 2.0, 2.0, optimize=False, needle=False), r("S", 2.0, 20.0),
             r("G", 2.0, 5.0), r("G", 2.0, 6.0), r("F", 2.0, 30.0)]
    spans = [(0, 1, 0, False, 0), (1, 3, 1, True, 2), (3, 5, 2, False, 3), (5, 6, 3, False, 5)]
    out, _ = th.design_inflate(stack(films, n_w=3, spans=spans), ctx(), None, 1.0, 500.0)
    q = 500 / (4 * 2.0)
    assert thicknesses(out) == [10.0, 2.0, 20.0 + q, 5.0, 6.0, 30.0 + q]


@pytest.mark.parametrize("max_layers, grown", [(0, []), (1, ["H"]), (2, ["H", "L"]), (5, ["H", "L", "M"])])
def test_equal_trial_merits_keep_film_order(max_layers, grown):
    films = [r("H", 2.0, 40.0), r("L", 1.4, 90.0), r("M", 1.7, 20.0)]
    out, rec = th.design_inflate(stack(films, n_w=3), ctx(), max_layers, 1.0, 500.0)
    assert [f[0] for f, g in zip(films, out["films"]) if g[2] != f[2]] == grown


def test_layer_budget_takes_the_lowest_trial_merit():
    # Thicken each film alone and put a "below" target between the two
    # reflectances: only the better trial meets it, and the refinement that
    # follows (merit 0, gradient 0) leaves the chosen add-on as it is.
    films = [r("H", 2.0, 40.0), r("L", 1.4, 90.0)]
    grown = []
    for i, f in enumerate(films):
        t = stack(films, n_w=3)
        t["films"][i] = f[:2] + (f[2] + 500 / (4 * f[1][1].real),) + f[3:]
        grown.append(th.design_simulate(t, ctx())["Rs"][1])
    best = int(np.argmin(grown))
    limit = 0.5 * (grown[0] + grown[1])
    doc = spectral_doc([([500.0], [limit], [0.01], 0.0, "s", "R", {"kind": "b"})])
    out, rec = th.design_inflate(stack(films, n_w=3), ctx(doc), 1, 1.0, 500.0)
    changed = [i for i, (f, g) in enumerate(zip(films, out["films"])) if g[2] != f[2]]
    assert changed == [best] and rec["merit_after"] == 0.0


def test_non_positive_index_fails_with_its_value():
    n = np.array([1.5, 0.0 + 0.5j, 2.5], dtype=np.complex128)
    with pytest.raises(ValueError, match=r"material has non-positive n=0 at wl=500 nm"):
        th.design_inflate(stack([row("M", n, 10.0)], n_w=3), ctx(), None, 1.0, 520.0)
