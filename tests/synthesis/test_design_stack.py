"""The design stack: construction and its checks, the span partition, the
solver arrays, the film edits (remove, merge, needle seed) and the clamp pass
with the thin-layer policies. Expected stacks are written out by hand from the
edit rules."""

import numpy as np
import pytest

from design_rows import edit, raises_internal, row, stack, thicknesses
from quorvel import _testhooks as th

# Span rescaling multiplies by one factor; the expected values divide.
RTOL_SCALE = 1e-14


def spans_of(s):
    return [tuple(sp) for sp in s["spans"]]


# ---------------------------------------------------------------- construction

def test_with_films_builds_one_span_per_film_and_empty_stack_is_valid():
    s = th.design_stack(stack([row("H", 2.0, 10), row("L", 1.5, 20), row("H", 2.0, 30)]))
    assert spans_of(s) == [(0, 1, 0, False, 0), (1, 2, 1, False, 1), (2, 3, 2, False, 2)]
    assert s["recipes"] == [False] * 3
    empty = th.design_stack(stack([]))
    assert empty["spans"] == [] and empty["films"] == []
    assert th.design_solver_arrays(stack([]))["n_rows"] == 2


@pytest.mark.parametrize(
    "films, sub_len, message",
    [
        # The substrate is checked first, even when films are wrong too.
        ([row("A", 1.5, 1, n_w=2)], 3, "substrate nk length 3 != ambient nk length 2"),
        ([row("A", 1.5, 1, n_w=2), row("B", 1.6, 1, n_w=1), row("C", 1.7, 1, n_w=3)], 2,
         "film 1 ('B') nk length 1 != ambient nk length 2"),
    ],
)
def test_index_lengths_are_checked_in_order(films, sub_len, message):
    s = stack(films, n_w=2)
    s["substrate"] = row("glass", 1.52, n_w=sub_len)
    with pytest.raises(ValueError, match=message.replace("(", r"\(").replace(")", r"\)")):
        th.design_stack(s)


def test_recipe_count_must_match_spans():
    s = stack([row("A", 1.5, 1), row("B", 1.6, 1), row("C", 1.7, 1)],
              spans=[(0, 1, 0, False, 0), (1, 2, 1, False, 1), (2, 3, 2, False, 2)], recipes=[True, False])
    with pytest.raises(ValueError, match=r"recipes length 2 != spans length 3 - the recipe vector must be aligned"):
        th.design_stack(s)


@pytest.mark.parametrize(
    "spans, message",
    [
        ([(0, 2, 0, False, 0), (3, 4, 1, False, 3)], r"spans must be contiguous and ordered \(gap at row 2\)"),
        ([(0, 0, 0, False, 0), (0, 4, 1, False, 0)], r"span Span \{ start: 0, end: 0, .* \} is empty"),
        ([(0, 5, 0, False, 0)], r"exceeds film rows \(4\)"),
        ([(0, 2, 0, False, 3), (2, 4, 1, False, 2)], "has bulk_start outside its rows"),
        ([(0, 2, 0, False, 0), (2, 3, 1, False, 2)], r"spans must cover every film row exactly once \(stopped at 3 of 4\)"),
    ],
)
def test_broken_partition_is_an_internal_error(spans, message):
    s = stack([row("A", 1.5, 1)] * 4, spans=spans)
    with raises_internal(match=message):
        th.design_stack(s)


def test_bulk_may_be_empty():
    s = th.design_stack(stack([row("A", 1.5, 1), row("B", 1.6, 1)], spans=[(0, 1, 0, True, 1), (1, 2, 1, False, 1)]))
    assert spans_of(s)[0] == (0, 1, 0, True, 1)


def test_solver_arrays_layout():
    # Two films on a two-wavelength grid: row r at wavelength w at 2 (w * rows + r).
    f2 = np.array([1.7 + 0.01j, 1.8 + 0.02j])
    s = stack([row("A", 1.5, 11.0, n_w=2, coherent=False, rough_type=3, rough_val=0.5), row("B", f2, 22.0)], n_w=2)
    a = th.design_solver_arrays(s)
    assert a["n_rows"] == 4
    assert a["indices"][12] == 1.8 and a["indices"][13] == 0.02
    assert list(a["indices"][2:4]) == [1.5, 0.0]
    assert list(a["thicknesses"]) == [0.0, 11.0, 22.0, 0.0]
    assert list(a["incoherent_flags"]) == [0, 1, 0, 0]
    assert list(a["rough_types"]) == [0, 3, 0, 0] and list(a["rough_vals"]) == [0.0, 0.5, 0.0, 0.0]


# ---------------------------------------------------------------- remove_film

def test_remove_film_out_of_range():
    with pytest.raises(ValueError, match=r"film_idx 0 out of range \(0 films\)"):
        edit(stack([]), "remove_film", 0)


def test_remove_middle_film_keeps_logical_values():
    s, removed = edit(stack([row("A", 1.5, 1), row("B", 1.6, 2), row("C", 1.7, 3)]), "remove_film", 1)
    assert removed[0] == "B" and removed[2] == 2.0
    assert spans_of(s) == [(0, 1, 0, False, 0), (1, 2, 2, False, 1)]


def test_removing_slice_row_drops_slice_and_recipe():
    s = stack([row("X", 1.5, 1), row("A", 1.6, 2, optimize=False, needle=False), row("A", 1.6, 50), row("Y", 1.7, 3)],
              spans=[(0, 1, 0, False, 0), (1, 3, 1, True, 2), (3, 4, 2, False, 3)], recipes=[True, True, True])
    out, _ = edit(s, "remove_film", 1)
    assert spans_of(out) == [(0, 1, 0, False, 0), (1, 2, 1, False, 1), (2, 3, 2, False, 2)]
    assert out["recipes"] == [True, False, True]


# ---------------------------------------------------------------- merge_adjacent

def test_merge_adjacent_sums_runs_and_keeps_first_flags():
    films = [row("A", 1.5, 10, optimize=False), row("A", 1.5, 20), row("B", 1.6, 5), row("A", 1.5, 7)]
    s, merged = edit(stack(films), "merge_adjacent")
    assert merged == 1
    assert [(f[0], f[2]) for f in s["films"]] == [("A", 30.0), ("B", 5.0), ("A", 7.0)]
    assert s["films"][0][6] is False
    # The run's span keeps the first span's logical; the second span is gone.
    assert spans_of(s) == [(0, 1, 0, False, 0), (1, 2, 2, False, 1), (2, 3, 3, False, 2)]


def test_merge_needs_identical_indices():
    a = np.array([1.5 + 0.0j, 1.5 + 0.0j])
    b = np.array([1.5 + 0.0j, 1.5 + 1e-9j])
    s, merged = edit(stack([row("A", a, 10), row("A", b, 20)], n_w=2), "merge_adjacent")
    assert merged == 0 and len(s["films"]) == 2


def test_merge_keeps_recipe_only_for_unchanged_boundaries():
    films = [row("A", 1.5, 10), row("A", 1.5, 20), row("B", 1.6, 5)]
    s = stack(films, spans=[(0, 1, 0, False, 0), (1, 3, 1, False, 1)], recipes=[True, True])
    out, merged = edit(s, "merge_adjacent")
    assert merged == 1
    assert spans_of(out) == [(0, 1, 0, False, 0), (1, 2, 1, False, 1)]
    # Span 1 lost its first row to span 0's run: its recipe is dropped.
    assert out["recipes"] == [False, False]


# ---------------------------------------------------------------- insert_needle_seed

def test_insert_needle_seed_splits_host():
    s, _ = edit(stack([row("H", 2.0, 100), row("L", 1.4, 50)]), "insert_needle_seed", 0, 30.0, row("S", 1.4, 0.0))
    assert [(f[0], f[2]) for f in s["films"]] == [("H", 30.0), ("S", 0.0), ("H", 70.0), ("L", 50.0)]
    assert spans_of(s) == [(0, 1, 0, False, 0), (1, 2, 1, False, 1), (2, 3, 0, False, 2), (3, 4, 1, False, 3)]


@pytest.mark.parametrize("depth, parts", [(0.0, (0.0, 100.0)), (100.0, (100.0, 0.0))])
def test_insert_at_host_ends_leaves_zero_parts(depth, parts):
    s, _ = edit(stack([row("H", 2.0, 100)]), "insert_needle_seed", 0, depth, row("S", 1.4, 0.0))
    assert (s["films"][0][2], s["films"][2][2]) == parts


def test_insert_into_slice_and_bulk_rows():
    films = [row("A", 1.6, 2, optimize=False, needle=False), row("A", 1.6, 50)]
    s = stack(films, spans=[(0, 2, 0, True, 1)], recipes=[True])
    into_slice, _ = edit(s, "insert_needle_seed", 0, 1.0, row("S", 1.4, 0.0))
    assert spans_of(into_slice) == [(0, 1, 0, True, 1), (1, 2, 1, False, 1), (2, 4, 0, True, 3)]
    into_bulk, _ = edit(s, "insert_needle_seed", 1, 20.0, row("S", 1.4, 0.0))
    assert spans_of(into_bulk) == [(0, 2, 0, True, 1), (2, 3, 2, False, 2), (3, 4, 0, False, 3)]
    assert into_bulk["recipes"] == [False, False, False]


@pytest.mark.parametrize(
    "film, depth, seed_len, message",
    [
        (5, 1.0, 1, r"film_idx 5 out of range \(5 films\)"),
        (2, 1.0, 1, r"insert_needle_seed: film 2 \('G'\) lies in solver rows 1..4, a multi-row span - not an admissible"),
        # Mended: a seed of another length, or a depth outside the host.
        (0, 1.0, 2, r'insert_needle_seed: seed "S" nk length 2 != 1 wavelengths'),
        (0, -0.5, 1, r"insert_needle_seed: depth -0.5 nm lies outside film 0 \('H', 0 to 100 nm\)"),
        (0, 100.5, 1, r"insert_needle_seed: depth 100.5 nm lies outside film 0"),
        (0, float("nan"), 1, r"insert_needle_seed: depth NaN nm lies outside"),
    ],
)
def test_insert_needle_seed_refusals(film, depth, seed_len, message):
    films = [row("H", 2.0, 100), row("G", 1.6, 10), row("G", 1.7, 10), row("G", 1.8, 10), row("L", 1.4, 20)]
    s = stack(films, spans=[(0, 1, 0, False, 0), (1, 4, 1, False, 1), (4, 5, 2, False, 4)])
    with pytest.raises(ValueError, match=message):
        edit(s, "insert_needle_seed", film, depth, row("S", 1.4, 0.0, n_w=seed_len))


# ---------------------------------------------------------------- clamp_all_policy

@pytest.mark.parametrize(
    "policy, final, first",
    [
        ("remove", False, None),
        ("remove", True, None),
        ("clamp_up_final", False, None),
        ("clamp_up_final", True, 0.5),
        ("clamp_up_always", False, 0.5),
    ],
)
def test_thin_film_removed_or_raised(policy, final, first):
    s, rep = edit(stack([row("T", 1.5, 0.3), row("K", 1.6, 80)]), "clamp_all_policy", 0.5, 1000.0, policy, final)
    if first is None:
        assert rep == dict(spans_removed=["T (0.3 nm)"], spans_capped=0, rows_removed=1)
        assert spans_of(s) == [(0, 1, 1, False, 0)]
    else:
        assert rep == dict(spans_removed=[], spans_capped=0, rows_removed=0)
        assert thicknesses(s) == [first, 80.0]


@pytest.mark.parametrize("policy", ["remove", "clamp_up_final", "clamp_up_always"])
def test_thick_single_film_is_capped(policy):
    s, rep = edit(stack([row("T", 1.5, 1200)]), "clamp_all_policy", 0.5, 1000.0, policy, True)
    assert thicknesses(s) == [1000.0] and rep["spans_capped"] == 1


GRADED = [(0, 3, 0, False, 0)]


@pytest.mark.parametrize(
    "lo, hi, expected",
    [
        (0.5, 1000.0, [200 * 1000 / 1100, 300 * 1000 / 1100, 600 * 1000 / 1100]),
        (1200.0, 5000.0, [200 * 1200 / 1100, 300 * 1200 / 1100, 600 * 1200 / 1100]),
        (1100.0, 1100.0 + 1e-9, [200.0, 300.0, 600.0]),  # exactly at the floor: unchanged
    ],
)
def test_scalable_span_is_rescaled(lo, hi, expected):
    s = stack([row("G", 1.6, 200), row("G", 1.7, 300), row("G", 1.8, 600)], spans=GRADED)
    out, rep = edit(s, "clamp_all_policy", lo, hi, "clamp_up_always", False)
    np.testing.assert_allclose(thicknesses(out), expected, rtol=RTOL_SCALE)


def test_zero_thickness_scalable_span_shares_floor_equally():
    # Mended: 0 nm rows have no proportions; min/0 would give NaN rows.
    s = stack([row("G", 1.6, 0), row("G", 1.7, 0), row("G", 1.8, 0), row("G", 1.9, 0)], spans=[(0, 4, 0, False, 0)])
    out, rep = edit(s, "clamp_all_policy", 6.0, 100.0, "clamp_up_always", False)
    assert thicknesses(out) == [1.5, 1.5, 1.5, 1.5]
    assert rep["spans_removed"] == []


def test_pinned_profile_above_ceiling_is_refused_unchanged():
    s = stack([row("A", 1.6, 2, optimize=False, needle=False), row("A", 1.6, 1500)], spans=[(0, 2, 0, True, 1)])
    with pytest.raises(ValueError, match=r"clamp_all: span 'A' is 1502.0 nm thick, above the 1000.0 nm ceiling - "
                                         "refusing rather than rescaling a profile"):
        edit(s, "clamp_all_policy", 0.5, 1000.0, "remove", False)


def test_slice_span_raised_through_its_bulk_row():
    s = stack([row("A", 1.6, 2, optimize=False, needle=False), row("A", 1.6, 0.2)], spans=[(0, 2, 0, True, 1)])
    out, _ = edit(s, "clamp_all_policy", 5.0, 1000.0, "clamp_up_always", False)
    assert thicknesses(out) == [2.0, 3.0]


def test_pinned_thin_span_removed_under_every_policy():
    films = [row("P", 1.6, 0.3, optimize=False), row("P", 1.7, 0.3, optimize=False), row("P", 1.8, 0.4, optimize=False),
             row("K", 1.5, 50)]
    s = stack(films, spans=[(0, 3, 0, False, 0), (3, 4, 1, False, 3)], recipes=[True, True])
    out, rep = edit(s, "clamp_all_policy", 5.0, 1000.0, "clamp_up_always", True)
    assert rep == dict(spans_removed=["P (1.0 nm)"], spans_capped=0, rows_removed=3)
    assert spans_of(out) == [(0, 1, 1, False, 0)] and out["recipes"] == [True]


def test_nan_span_passes_and_exact_bounds_are_untouched():
    s, rep = edit(stack([row("N", 1.5, float("nan")), row("A", 1.5, 2.0), row("B", 1.6, 10.0)]),
                  "clamp_all_policy", 2.0, 10.0, "remove", False)
    assert np.isnan(thicknesses(s)[0]) and thicknesses(s)[1:] == [2.0, 10.0]
    assert rep == dict(spans_removed=[], spans_capped=0, rows_removed=0)
