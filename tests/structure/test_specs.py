"""Material specs: each of the 23 models evaluated from its JSON form against
the dispersion function or mixing rule of `_materials` called directly, and
the readers' error texts."""
import json

import numpy as np
import pytest

from quorvel import _materials as mat
from quorvel import _testhooks as hooks

WL = np.linspace(320.0, 1400.0, 37)
# A spec calls the very same engine function as `_materials`: the rows agree
# bit for bit, but allow the last ulp for the composite round trip.
RTOL_SAME_FUNCTION = 1e-15


def evaluate(model, params, wl=WL):
    return hooks.spec_evaluate(json.dumps({"model": model, "params": params}), list(wl))


def spec(model, **params):
    return {"model": model, "params": params}


CAUCHY = spec("Cauchy", A=1.45, B=0.0036, C=0.0)
KONST_AIR = spec("Konstant", n=1.0)
KONST_TIO2 = spec("Konstant", n=2.4, k=0.01)
LOR_OSC = [[4.0, 0.3, 2.0], [6.5, 0.8, 1.0]]
FB_IB = [[3.5, 0.1, 9.0, 21.0]]
TL_OSC = [[120.0, 4.5, 1.5]]
CL_OSC = [[60.0, 4.5, 1.5, 1.8]]
UBF_OSC = [{"Eg": 3.0, "Ec": 4.0, "Eu": 0.1, "A": 1.0, "Gamma": 0.5, "gamma": 0.2}]
UBF_ROWS = np.array([[3.0, 4.0, 1 / 0.1, 1.0, 0.5, 0.2]])


def mixed(rule, *extra):
    n_h = mat.cauchy_nk(WL, 1.45, 0.0036, 0.0)
    n_i = mat.konstant_nk(WL, 2.4, 0.01)
    return mat.eps_to_nk(rule(n_i, n_h, 0.3, *extra))


# (model, params, oracle on WL)
MODELS = [
    ("Konstant", {"n": 2, "k": 0.5}, lambda: mat.konstant_nk(WL, 2.0, 0.5)),
    ("Konstant", {"n": 1.5}, lambda: mat.konstant_nk(WL, 1.5, 0.0)),
    ("Table", {"n_data": [[300, 800, 1500], [1.6, 1.5, 1.45]], "k_data": [[300, 800, 1500], [0.1, 0.0, 0.0]],
               "n_factor": 1.1, "k_factor": 2},
     lambda: mat.table_nk(WL, np.array([300.0, 800, 1500]), np.array([1.6, 1.5, 1.45]),
                          np.array([0.1, 0.0, 0.0]), 1.1, 2.0)),
    ("Table", {"n_data": [[300, 1500], [1.6, 1.4]]},
     lambda: mat.table_nk(WL, np.array([300.0, 1500]), np.array([1.6, 1.4]))),
    ("Cauchy", {"A": 1.45, "B": 0.0036, "C": 1e-4}, lambda: mat.cauchy_nk(WL, 1.45, 0.0036, 1e-4)),
    ("CauchyUrbach", {"A": 1.45, "B": 0.0036, "C": 0, "alpha0": 1e4, "Eu": 0.2, "lambda_g": 350},
     lambda: mat.cauchy_urbach_nk(WL, 1.45, 0.0036, 0.0, 1e4, 0.2, 350.0)),
    ("Sellmeier", {"B1": 0.696, "C1": 0.0047, "B2": 0.408, "C2": 0.0135, "B3": 0.897, "C3": 97.9},
     lambda: mat.sellmeier_nk(WL, 0.696, 0.0047, 0.408, 0.0135, 0.897, 97.9)),
    ("SellmeierUrbach", {"B1": 0.696, "C1": 0.0047, "B2": 0.408, "C2": 0.0135, "B3": 0, "C3": 0,
                         "alpha0": 1e3, "Eu": 0.1, "lambda_g": 400},
     lambda: mat.sellmeier_urbach_nk(WL, 0.696, 0.0047, 0.408, 0.0135, 0.0, 0.0, 1e3, 0.1, 400.0)),
    ("Lorentz", {"osc": LOR_OSC, "epsilon_inf": 2.0}, lambda: mat.lorentz_nk(WL, np.array(LOR_OSC), 2.0)),
    ("Lorentz", {"osc": LOR_OSC, "epsilon_inf": "2"}, lambda: mat.lorentz_nk(WL, np.array(LOR_OSC), 1.0)),
    ("Drude", {"omega_p": 9.0, "gamma": 0.07, "epsilon_inf": 1.0}, lambda: mat.drude_nk(WL, 9.0, 0.07, 1.0)),
    ("DrudeLorentz", {"omega_p": 9.0, "gamma_drude": 0.07, "osc": LOR_OSC, "epsilon_inf": 1.5},
     lambda: mat.drude_lorentz_nk(WL, 9.0, 0.07, 1.5, np.array(LOR_OSC))),
    ("DrudeLorentz", {"wp": 9, "gamma": 0.05, "osc": LOR_OSC},
     lambda: mat.drude_lorentz_nk(WL, 9.0, 0.05, 1.0, np.array(LOR_OSC))),
    ("DrudeLorentz", {"omega_p": "x", "wp": 9, "osc": LOR_OSC},
     lambda: mat.drude_lorentz_nk(WL, 9.0, 0.0, 1.0, np.array(LOR_OSC))),
    ("DrudeLorentz", {"osc": LOR_OSC}, lambda: mat.drude_lorentz_nk(WL, 0.0, 0.0, 1.0, np.array(LOR_OSC))),
    ("CodyLorentz", {"Eg": 3.0, "Et": 0.3, "Eu": 0.1, "osc": CL_OSC, "epsilon_inf": 1.2},
     lambda: mat.cody_lorentz_nk(WL, 3.0, 0.3, 0.1, np.array(CL_OSC), 1.2)),
    ("ForouhiBloomerSingle", {"ib": FB_IB, "n_inf": 1.8}, lambda: mat.fb_interband_nk(WL, 1.8, np.array(FB_IB))),
    ("ForouhiBloomerMulti", {"ib": FB_IB * 2}, lambda: mat.fb_interband_nk(WL, 1.0, np.array(FB_IB * 2))),
    ("ForouhiBloomerMetal", {"ib": FB_IB, "A_fe": 0.5, "B_fe": 0.1, "C_fe": 0.2, "n_inf": 1.1},
     lambda: mat.fb_metal_nk(WL, 1.1, np.array([0.5, 0.1, 0.2]), np.array(FB_IB))),
    ("ForouhiBloomerMetal2021", {"ib": FB_IB, "A_fe": 0.5, "B_fe": 0.1, "fe": [0.3, 0.2, 0.1]},
     lambda: mat.fb_metal_nk(WL, 1.0, np.array([0.3, 0.2, 0.1]), np.array(FB_IB))),
    ("ForouhiBloomerMetal", {"ib": FB_IB, "A_fe": 0.5, "B_fe": 0.1, "C_fe": 0.2, "fe": [0.3, 0.2, 0.1]},
     lambda: mat.fb_metal_nk(WL, 1.0, np.array([0.5, 0.1, 0.2]), np.array(FB_IB))),
    ("TaucLorentz", {"Eg": 3.0, "osc": TL_OSC, "epsilon_inf": 1.5},
     lambda: mat.tauc_lorentz_nk(WL, 3.0, np.array(TL_OSC), 1.5)),
    ("UBF", {"osc": UBF_OSC}, lambda: mat.ubf_nk(WL, UBF_ROWS, 1.0)),
    ("Bruggeman", {"host": CAUCHY, "inclusion": KONST_TIO2, "fraction": 0.3},
     lambda: mixed(mat.ema_bruggeman, 100, 1e-9)),
    ("MaxwellGarnett", {"host": CAUCHY, "inclusion": KONST_TIO2, "fraction": 0.3},
     lambda: mixed(mat.ema_maxwell_garnett)),
    ("Looyenga", {"host": CAUCHY, "inclusion": KONST_TIO2, "fraction": 0.3}, lambda: mixed(mat.ema_looyenga)),
    ("Lichtenecker", {"host": CAUCHY, "inclusion": KONST_TIO2, "fraction": 0.3},
     lambda: mixed(mat.ema_lichtenecker)),
    ("MoriTanaka", {"host": CAUCHY, "inclusion": KONST_TIO2, "fraction": 0.3},
     lambda: mixed(mat.ema_mori_tanaka, 0.3333333333333333)),
    ("MoriTanaka", {"host": CAUCHY, "inclusion": KONST_TIO2, "fraction": 0.3, "L": 0.1},
     lambda: mixed(mat.ema_mori_tanaka, 0.1)),
    ("PowerLaw", {"host": CAUCHY, "inclusion": KONST_TIO2, "fraction": 0.3}, lambda: mixed(mat.ema_power_law, 0.5)),
    ("PowerLaw", {"host": CAUCHY, "inclusion": KONST_TIO2, "fraction": 0.3, "alpha": 0.25},
     lambda: mixed(mat.ema_power_law, 0.25)),
    ("Roughness", {"bottom": KONST_TIO2, "top": KONST_AIR},
     lambda: mat.eps_to_nk(mat.ema_looyenga(mat.konstant_nk(WL, 2.4, 0.01), mat.konstant_nk(WL, 1.0, 0.0), 0.5))),
]


@pytest.mark.parametrize("model, params, oracle", MODELS, ids=[f"{m}-{i}" for i, (m, _, _) in enumerate(MODELS)])
def test_every_model_evaluates_through_its_materials_function(model, params, oracle):
    got = evaluate(model, params)
    want = oracle()
    assert got.shape == WL.shape and got.dtype == np.complex128
    np.testing.assert_allclose(got, want, rtol=RTOL_SAME_FUNCTION, atol=0, err_msg=f"{model} {params}")


def test_model_names_cover_all_23():
    assert len({m for m, _, _ in MODELS}) == 23


def test_roughness_of_one_material_is_that_material():
    got = evaluate("Roughness", {"bottom": KONST_TIO2, "top": KONST_TIO2})
    np.testing.assert_allclose(got, 2.4 + 0.01j, rtol=1e-14)


def test_composites_nest_and_accept_the_array_form():
    inner = ["Looyenga", {"host": CAUCHY, "inclusion": KONST_TIO2, "fraction": 0.3}]
    got = evaluate("MaxwellGarnett", {"host": inner, "inclusion": KONST_AIR, "fraction": 0.2})
    n_h = mixed(mat.ema_looyenga)
    want = mat.eps_to_nk(mat.ema_maxwell_garnett(mat.konstant_nk(WL, 1.0, 0.0), n_h, 0.2))
    np.testing.assert_allclose(got, want, rtol=RTOL_SAME_FUNCTION)


def nested(depth):
    s = KONST_TIO2
    for _ in range(depth - 1):
        s = spec("Roughness", bottom=s, top=KONST_TIO2)
    return s


def test_composite_nesting_is_bounded():
    # 32 levels evaluate; one more is an error text, not a stack overflow.
    ok = hooks.spec_evaluate(json.dumps(nested(32)), [500.0])
    np.testing.assert_allclose(ok, [2.4 + 0.01j], rtol=1e-13)
    with pytest.raises(ValueError, match=r"^Composite material 'bottom' spec nested deeper than 32 levels$"):
        hooks.spec_evaluate(json.dumps(nested(33)), [500.0])


ALL_NAMES = ", ".join(f'"{m}"' for m in [
    "Konstant", "Table", "Cauchy", "CauchyUrbach", "Sellmeier", "SellmeierUrbach", "Lorentz", "Drude",
    "DrudeLorentz", "CodyLorentz", "ForouhiBloomerSingle", "ForouhiBloomerMulti", "ForouhiBloomerMetal",
    "ForouhiBloomerMetal2021", "TaucLorentz", "UBF", "Bruggeman", "MaxwellGarnett", "Looyenga", "Lichtenecker",
    "MoriTanaka", "PowerLaw", "Roughness"])

ERRORS = [
    ("konstant", {"n": 1}, f'Unknown material model "konstant". Available: [{ALL_NAMES}]'),
    ("Cauchy", {}, "Cauchy missing params: [A, B, C]"),
    ("Cauchy", {"A": 1.4, "C": "x"}, "Cauchy param 'C' must be numeric"),
    ("Cauchy", {"C": "x"}, "Cauchy param 'C' must be numeric"),
    ("Drude", {"omega_p": 9, "gamma": 0.1}, "Drude missing params: [epsilon_inf]"),
    ("Lorentz", {"osc": [[1, 2, 3], [4, 5]]}, "Lorentz osc needs an (N, 3) array, got a row of width 2"),
    ("Lorentz", {"osc": [[1, 2, 3], "x"]}, "Lorentz osc needs an (N, 3) array, got a row of width 0"),
    ("Lorentz", {"osc": []}, "Lorentz osc needs at least one oscillator"),
    ("TaucLorentz", {"Eg": 3, "osc": 5}, "TaucLorentz osc needs an (N, 3) array, got missing"),
    ("CodyLorentz", {"osc": CL_OSC}, "CodyLorentz missing params: [Eg, Et, Eu]"),
    ("UBF", {}, "UBF osc needs a list of oscillator dicts, got missing"),
    ("UBF", {"osc": []}, "UBF osc needs at least one oscillator"),
    ("UBF", {"osc": [{"Eg": 3, "Ec": 4, "Eu": 0.1, "A": 1, "Gamma": 0.5}]}, "UBF oscillator 0 missing key 'gamma'"),
    ("UBF", {"osc": [UBF_OSC[0], 7]}, "UBF oscillator 1 missing key 'Eg'"),
    ("UBF", {"osc": [dict(UBF_OSC[0], Eu=0)]}, "UBF oscillator 0: Eu must be > 0"),
    ("ForouhiBloomerMetal2021", {"ib": FB_IB, "fe": [1, 2]}, "ForouhiBloomerMetal needs fe (A_fe, B_fe, C_fe)"),
    ("ForouhiBloomerMetal2021", {"ib": FB_IB, "A_fe": 1, "B_fe": 1, "C_fe": "x"},
     "ForouhiBloomerMetal param 'C_fe' must be numeric"),
    ("Table", {"n_data": [[500], [1.5]]}, "table_nk needs at least 2 grid points, got 1"),
    ("Table", {"n_data": [[500, 600], [1.5]]}, "Table n_data needs a (wavelengths, values) pair"),
    ("Table", {"n_data": [[], []]}, "Table n_data needs a (wavelengths, values) pair"),
    ("Table", {"n_data": [[500, 600], [1.5, 1.4]], "k_data": None}, "Table k_data needs a (wavelengths, values) pair"),
    ("Table", {"n_data": [[500, 600], [1.5, 1.4]], "interpolation_type_k": "cubic"},
     'Table interpolation_type_k="cubic" unsupported: native core is linear-only, resample the table offline'),
    ("Table", {"n_data": [[500, 600, 700], [1.5, 1.4, 1.3]], "k_data": [[500, 600], [0.1, 0.0]]},
     "Table k_data has 2 points, n_data has 3: k must be given on the n_data wavelengths"),
    ("Looyenga", {"host": CAUCHY, "inclusion": KONST_AIR}, "Looyenga missing params: [fraction]"),
    ("Looyenga", {"host": {"model": "Cauchy"}, "inclusion": KONST_AIR, "fraction": 0.5},
     "Composite material 'host' spec malformed (missing field `params`)"),
    ("Looyenga", {"host": ["Cauchy"], "inclusion": KONST_AIR, "fraction": 0.5},
     "Composite material 'host' spec malformed (invalid length 1, expected struct MaterialSpec with 2 elements)"),
    ("Bruggeman", {"host": CAUCHY, "fraction": 0.5}, "Composite material missing 'inclusion' spec"),
    ("Roughness", {"bottom": spec("Cauchy", A=1), "top": KONST_AIR}, "Cauchy missing params: [B, C]"),
]


@pytest.mark.parametrize("model, params, message", ERRORS)
def test_reader_errors(model, params, message):
    with pytest.raises(ValueError) as e:
        evaluate(model, params)
    assert str(e.value) == message


@pytest.mark.parametrize("model, params, why", [
    ("Table", {"n_data": [[300, 1500], [1.6, 1.4]]}, "a tabulated material has no value there"),
    ("TaucLorentz", {"Eg": 3.0, "osc": TL_OSC}, "the Kramers-Kronig transform has no energy for it"),
    ("CodyLorentz", {"Eg": 3.0, "Et": 0.3, "Eu": 0.1, "osc": CL_OSC}, "the Kramers-Kronig transform has no energy for it"),
    ("UBF", {"osc": UBF_OSC}, "the Kramers-Kronig transform has no energy for it"),
])
def test_grid_lookup_models_refuse_a_nan_wavelength_with_a_text(model, params, why):
    with pytest.raises(ValueError) as e:
        evaluate(model, params, wl=[500.0, float("nan")])
    assert str(e.value) == f"{model}: wavelength_nm[1] is NaN; {why}"


def test_table_interpolation_type_of_other_kinds_is_accepted():
    got = evaluate("Table", {"n_data": [[300, 1500], [1.6, 1.4]], "interpolation_type_n": "linear",
                             "interpolation_type_k": 3})
    np.testing.assert_allclose(got, mat.table_nk(WL, np.array([300.0, 1500]), np.array([1.6, 1.4])), rtol=0)


def test_empty_wavelengths_are_refused_before_the_model_name():
    with pytest.raises(ValueError, match=r"^wavelength_nm must be a non-empty 1-D array$"):
        evaluate("NoSuchModel", {}, wl=[])


@pytest.mark.parametrize("model, params, prefix", [
    ("TaucLorentz", {"Eg": 3.0, "osc": TL_OSC}, "TaucLorentz: "),
    ("CodyLorentz", {"Eg": 3.0, "Et": 0.3, "Eu": 0.1, "osc": CL_OSC}, "CodyLorentz: "),
    ("UBF", {"osc": UBF_OSC}, "UBF: "),
])
def test_kramers_kronig_models_prefix_the_energy_range_text(model, params, prefix):
    with pytest.raises(ValueError) as e:
        evaluate(model, params, wl=[1.0, 500.0])  # 1 nm: ~1240 eV, far outside the transform grid
    assert str(e.value).startswith(prefix + "target energies [")


def test_sellmeier_domain_text_is_unprefixed():
    # A resonance at sqrt(0.01) um = 100 nm: 90 nm lies on its short side.
    with pytest.raises(ValueError, match=r"^Sellmeier: wavelength 90\.000000 nm"):
        evaluate("Sellmeier", {"B1": 1, "C1": 0.01, "B2": 0, "C2": 0, "B3": 0, "C3": 0}, wl=[90.0, 500.0])


@pytest.mark.parametrize("doc, message", [
    ('{"model": "Konstant"}', "missing field `params`"),
    ('{"params": {}}', "missing field `model`"),
    ('{"model": "Konstant", "params": [1]}', "invalid type: sequence, expected a map"),
    ('["Konstant"]', "invalid length 1, expected struct MaterialSpec with 2 elements"),
])
def test_spec_json_form_errors(doc, message):
    with pytest.raises(ValueError) as e:
        hooks.spec_evaluate(doc, [500.0])
    assert str(e.value).startswith(message)


def test_spec_json_form_ignores_other_keys_and_reads_the_array_form():
    a = hooks.spec_evaluate('{"model": "Konstant", "params": {"n": 2}, "note": 1}', [500.0])
    b = hooks.spec_evaluate('["Konstant", {"n": 2}]', [500.0])
    np.testing.assert_array_equal(a, [2.0 + 0j])
    np.testing.assert_array_equal(b, [2.0 + 0j])
