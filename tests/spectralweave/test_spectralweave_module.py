"""The _spectralweave submodule: members, text signatures, docs and the
behaviour every class shares (no instantiation of frames, no iteration,
identity equality, truthiness by length)."""

import inspect

import numpy as np
import pytest

from quorvel._quorvel import _spectralweave as sw


def test_all_lists_members_in_registration_order():
    assert sw.__all__ == ["SpectralDataFrame", "OpticalCollection", "OpticalWeaver", "TargetWeaver", "calculate_merit"]


@pytest.mark.parametrize(
    "obj, signature",
    [
        (sw.OpticalCollection, "()"),
        (sw.OpticalWeaver, "(cache_size=128)"),
        (sw.TargetWeaver, "(cache_size=128, tolerance_floor=1e-12)"),
        (sw.calculate_merit, "(sim_weaver, target_weaver, missing_penalty=1000000.0)"),
        (sw.OpticalWeaver.unweave, "(self, /, key, full_wavelength, full_data)"),
        (sw.OpticalCollection.set_data,
         "(self, /, key, value, wavelength, input_spectral=None, input_intensity=None)"),
        (sw.SpectralDataFrame.set_data, "(self, /, key, value, wavelength)"),
        (sw.TargetWeaver.add_angular_target,
         "(self, /, wavelength, angles, values, tolerances, polarization, spectral, kind, norm_mode, band=None, "
         "weight=1.0, normalize_count=False, integral=False)"),
    ],
)
def test_text_signatures(obj, signature):
    assert str(inspect.signature(obj)) == signature


@pytest.mark.parametrize(
    "obj, doc",
    [
        (sw.OpticalCollection, "A set of frames indexed by grid, with display-unit settings."),
        (sw.OpticalWeaver, "Top-level weaving store: ingest curves, re-assemble continuous spectra."),
        (sw.TargetWeaver, "Optimization target store plus merit evaluation."),
        (sw.SpectralDataFrame, "One wavelength grid plus the curves sampled on it (see core `SpectralDataFrame`)."),
        (sw.calculate_merit, "Merit of simulated weaves vs targets (exact/above/below residuals)."),
        (sw.OpticalWeaver.generation, "Structural-change counter for staleness checks."),
        (sw.OpticalWeaver.invalidate_cache, "Drop cached distribution plans."),
        (sw.SpectralDataFrame.wl_bounds, "`(min, max)` grid endpoints."),
        (sw.OpticalCollection.frame, "Frame by insertion index; raises on out-of-range."),
    ],
)
def test_docs(obj, doc):
    assert obj.__doc__ == doc


def test_setter_docs_are_part_of_the_property_docs():
    assert "Set the wavelength display unit; raises on unknown labels." in sw.OpticalCollection.display_spectral.__doc__
    assert "Set the data display unit; raises on unknown labels." in sw.OpticalWeaver.display_intensity.__doc__


def test_frames_cannot_be_constructed():
    with pytest.raises(TypeError):
        sw.SpectralDataFrame()


@pytest.mark.parametrize("cls", [sw.OpticalCollection, sw.OpticalWeaver])
def test_stores_are_falsy_when_empty_not_iterable_and_compared_by_identity(cls):
    store = cls()
    assert not store and len(store) == 0
    with pytest.raises(TypeError):
        iter(store)
    store.set_data((0.0, "R", "s"), np.array([1.0]), np.array([500.0]))
    assert store and len(store) == 1
    f1, f2 = store.frame(0), store.frame(0)
    assert f1 is not f2 and f1 != f2 and f1.uid == f2.uid
    with pytest.raises(TypeError):
        iter(f1)


def test_objects_have_no_instance_dict():
    w = sw.OpticalWeaver()
    with pytest.raises(AttributeError):
        w.anything = 1


def test_constructor_argument_rules():
    with pytest.raises(OverflowError):
        sw.OpticalWeaver(cache_size=-1)
    with pytest.raises(TypeError, match="argument 'cache_size'"):
        sw.OpticalWeaver(cache_size=1.5)
    with pytest.raises(TypeError):
        sw.OpticalCollection(1)
    with pytest.raises(TypeError):
        sw.TargetWeaver(bogus=1)
    sw.OpticalWeaver(cache_size=0)
    sw.TargetWeaver(0, float("nan"))


def test_submodule_imports_alone_with_the_same_classes():
    import importlib.machinery
    import importlib.util

    from quorvel import _quorvel

    spec = importlib.util.spec_from_file_location("_spectralweave", _quorvel.__file__)
    alone = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(alone)
    assert alone.__all__ == sw.__all__
    # One class object per process: stores from either module work together.
    assert sw.calculate_merit(alone.OpticalWeaver(), sw.TargetWeaver()) == 0.0
