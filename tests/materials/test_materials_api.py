"""The `_materials` submodule's face: names, signatures, doc texts, argument
kinds and the failure table of its 22 functions."""

import inspect

import numpy as np
import pytest

from quorvel._quorvel import _materials as m

# (name, text signature, doc text or None), in registration order.
FUNCTIONS = [
    ("cauchy_nk", "(wavelength_nm, a, b, c)", "Cauchy n(lam) = A + B/lam_um^2 + C/lam_um^4, k = 0."),
    ("cauchy_urbach_nk", "(wavelength_nm, a, b, c, alpha0, eu, lambda_g)",
     "Cauchy n plus Urbach absorption tail k (alpha0, Eu, lambda_g)."),
    ("sellmeier_nk", "(wavelength_nm, b1, c1, b2, c2, b3, c3)",
     "Up-to-three-term Sellmeier n (B3 = 0 drops the third term), k = 0."),
    ("sellmeier_urbach_nk", "(wavelength_nm, b1, c1, b2, c2, b3, c3, alpha0, eu, lambda_g)",
     "Sellmeier n plus Urbach absorption tail k."),
    ("lorentz_nk", "(wavelength_nm, osc, eps_inf)",
     "Lorentz oscillators: osc rows are (E0, Gamma, f) in eV; returns sqrt(eps)."),
    ("drude_nk", "(wavelength_nm, omega_p, gamma, eps_inf)", "Drude free-carrier model (omega_p, gamma, eps_inf)."),
    ("drude_lorentz_nk", "(wavelength_nm, omega_p, gamma_d, eps_inf, osc)",
     "Combined Drude term plus Lorentz oscillators."),
    ("cody_lorentz_nk", "(wavelength_nm, eg, et, eu, osc, eps_inf)",
     "Cody-Lorentz model with FFT Kramers-Kronig eps1 (may raise on bad params)."),
    ("fb_interband_nk", "(wavelength_nm, n_inf, ib)", "Forouhi-Bloomer interband terms over n_inf."),
    ("fb_metal_nk", "(wavelength_nm, n_inf, fe, ib)", "Forouhi-Bloomer metal: free-electron term plus interband terms."),
    ("ema_lichtenecker", "(n_i, n_h, f)", None),
    ("ema_looyenga", "(n_i, n_h, f)", None),
    ("ema_maxwell_garnett", "(n_i, n_h, f)", None),
    ("ema_bruggeman", "(n_i, n_h, f, max_iter=100, tol=1e-9)",
     "Bruggeman symmetric-medium permittivity (Newton-Raphson per point)."),
    ("ema_mori_tanaka", "(n_i, n_h, f, l=0.3333333333333333)",
     "Mori-Tanaka permittivity for ellipsoidal inclusions (depolarisation l)."),
    ("ema_power_law", "(n_i, n_h, f, alpha=0.5)", "Birchak general power-law permittivity with exponent alpha."),
    ("ema_roughness", "(n_bottom, n_top)", "50:50 roughness interface (Looyenga at f = 0.5)."),
    ("eps_to_nk", "(eps)", "\u221a\u03b5 for an array of permittivities (the EMA composition's final step)."),
    ("ubf_nk", "(wavelength_nm, osc, eps_inf)", "UBF monolog-Lorentz model with FFT-KK eps1 (may raise on bad params)."),
    ("tauc_lorentz_nk", "(wavelength_nm, eg, osc, eps_inf)",
     "Tauc-Lorentz model with FFT-KK eps1 (may raise on bad params)."),
    ("konstant_nk", "(wavelength_nm, n, k)", "Wavelength-independent n + ik."),
    ("table_nk", "(wavelength_nm, grid_wl, n_vals, k_vals=None, n_factor=1.0, k_factor=1.0)",
     "Linear table lookup of (n, k) over a wavelength grid, clamped ends, optional scale factors."),
]

WL = np.array([400.0, 550.0, 700.0])
LOR = np.array([[4.0, 0.3, 1.2], [8.0, 1.0, 0.5]])
FB = np.array([[1.5, 0.1, 7.0, 13.0]])
TL = np.array([[100.0, 3.6, 2.4]])
CL = np.array([[3.6, 40.0, 2.4, 1.0]])
UBF = np.array([[1.6, 3.6, 10.0, 60.0, 2.4, 2.0]])
NI = np.array([0.2 + 3.0j, 1.9 + 0.1j, 2.3 + 0.0j])
NH = np.array([1.5 + 0.0j, 1.46 + 0.0j, 1.38 + 0.01j])

# One well-formed call per function: the arguments, and which of them is the
# array whose kind the failure tests vary.
CALLS = {
    "cauchy_nk": (WL, 1.45, 0.004, 1e-4),
    "cauchy_urbach_nk": (WL, 1.45, 0.004, 1e-4, 1e5, 0.05, 350.0),
    "sellmeier_nk": (WL, 0.69, 0.0047, 0.41, 0.0135, 0.9, 97.9),
    "sellmeier_urbach_nk": (WL, 0.69, 0.0047, 0.41, 0.0135, 0.9, 97.9, 1e5, 0.05, 350.0),
    "lorentz_nk": (WL, LOR, 1.8),
    "drude_nk": (WL, 9.0, 0.07, 1.0),
    "drude_lorentz_nk": (WL, 9.0, 0.07, 1.0, LOR),
    "cody_lorentz_nk": (WL, 1.6, 1.8, 0.05, CL, 1.0),
    "fb_interband_nk": (WL, 1.9, FB),
    "fb_metal_nk": (WL, 1.0, np.array([0.5, 0.2, 0.3]), FB),
    "ema_lichtenecker": (NI, NH, 0.3),
    "ema_looyenga": (NI, NH, 0.3),
    "ema_maxwell_garnett": (NI, NH, 0.3),
    "ema_bruggeman": (NI, NH, 0.3),
    "ema_mori_tanaka": (NI, NH, 0.3),
    "ema_power_law": (NI, NH, 0.3),
    "ema_roughness": (NI, NH),
    "eps_to_nk": (NI,),
    "ubf_nk": (WL, UBF, 1.0),
    "tauc_lorentz_nk": (WL, 1.2, TL, 1.0),
    "konstant_nk": (WL, 2.0, 0.1),
    "table_nk": (WL, np.array([300.0, 500.0, 900.0]), np.array([1.5, 1.6, 1.7]), np.array([0.0, 0.1, 0.0])),
}
NAMES = [f[0] for f in FUNCTIONS]
DISPERSION = [n for n in NAMES if n.endswith("_nk") and n != "eps_to_nk"]


def test_all_lists_the_22_functions_in_order():
    assert m.__all__ == NAMES
    assert len(NAMES) == 22


@pytest.mark.parametrize("name, text_sig, doc", FUNCTIONS)
def test_signature_and_doc(name, text_sig, doc):
    fn = getattr(m, name)
    assert fn.__name__ == name
    assert fn.__text_signature__ == text_sig
    assert fn.__doc__ == doc
    params = inspect.signature(fn).parameters.values()
    assert all(p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD for p in params)


@pytest.mark.parametrize("name", NAMES)
def test_result_is_new_contiguous_complex_vector(name):
    args = CALLS[name]
    before = [a.copy() if isinstance(a, np.ndarray) else a for a in args]
    out = getattr(m, name)(*args)
    assert out.dtype == np.complex128 and out.ndim == 1 and len(out) == 3
    assert out.flags.c_contiguous and out.flags.owndata
    for a, b in zip(args, before):  # inputs are only read
        if isinstance(a, np.ndarray):
            np.testing.assert_array_equal(a, b)


@pytest.mark.parametrize("name", NAMES)
def test_keywords_bind_like_positionals(name):
    fn = getattr(m, name)
    args = CALLS[name]
    names = list(inspect.signature(fn).parameters)
    by_kw = fn(**dict(zip(names, args)))
    np.testing.assert_array_equal(by_kw, fn(*args))


@pytest.mark.parametrize("name", NAMES)
def test_empty_inputs_give_empty_results(name):
    args = list(CALLS[name])
    if name.startswith("ema_") or name == "eps_to_nk":
        args = [np.empty(0, complex) if isinstance(a, np.ndarray) else a for a in args]
    else:
        args[0] = np.empty(0)
    out = getattr(m, name)(*args)
    assert out.dtype == np.complex128 and out.shape == (0,)


@pytest.mark.parametrize("name", NAMES)
def test_binding_errors_are_type_errors(name):
    fn = getattr(m, name)
    args = CALLS[name]
    required = [p for p in inspect.signature(fn).parameters.values() if p.default is p.empty]
    with pytest.raises(TypeError):
        fn(*args[: len(required) - 1])
    with pytest.raises(TypeError):
        fn(*args, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0)
    with pytest.raises(TypeError):
        fn(*args, bogus=1.0)


# A Python list, a float32 array and a 2-D array are all refused before any
# work, naming the parameter.
@pytest.mark.parametrize("name", DISPERSION)
@pytest.mark.parametrize("bad", [[400.0, 500.0], np.array([400.0], np.float32), np.ones((2, 2))],
                         ids=["list", "float32", "2d"])
def test_wavelength_kind_is_checked(name, bad):
    args = list(CALLS[name])
    args[0] = bad
    with pytest.raises(TypeError, match="argument 'wavelength_nm'"):
        getattr(m, name)(*args)


@pytest.mark.parametrize("name, index, param", [
    ("lorentz_nk", 1, "osc"), ("drude_lorentz_nk", 4, "osc"), ("fb_interband_nk", 2, "ib"),
    ("fb_metal_nk", 2, "fe"), ("fb_metal_nk", 3, "ib"), ("tauc_lorentz_nk", 2, "osc"),
    ("cody_lorentz_nk", 4, "osc"), ("ubf_nk", 1, "osc"), ("table_nk", 1, "grid_wl"), ("table_nk", 2, "n_vals"),
    ("table_nk", 3, "k_vals"), ("ema_looyenga", 0, "n_i"), ("ema_bruggeman", 1, "n_h"),
    ("ema_roughness", 0, "n_bottom"), ("eps_to_nk", 0, "eps"), ("cauchy_nk", 2, "b"), ("konstant_nk", 2, "k"),
])
def test_other_argument_kinds_are_checked(name, index, param):
    args = list(CALLS[name])
    a = args[index]
    if isinstance(a, np.ndarray):
        wrong = a.real.copy() if a.dtype == complex else a.astype(complex)  # wrong dtype
        wrong_ndim = np.stack([a, a]) if a.ndim == 1 else a[0].copy()
    else:
        wrong = wrong_ndim = "1.0"
    for bad in (wrong, wrong_ndim):
        args[index] = bad
        with pytest.raises(TypeError, match=f"argument '{param}'"):
            getattr(m, name)(*args)


def test_none_is_only_an_omission_for_k_vals():
    grid, n_vals = np.array([400.0, 800.0]), np.array([1.5, 2.5])
    omitted = m.table_nk(WL, grid, n_vals)
    np.testing.assert_array_equal(m.table_nk(WL, grid, n_vals, None), omitted)
    for kw in ("n_factor", "k_factor"):
        with pytest.raises(TypeError, match=f"argument '{kw}'"):
            m.table_nk(WL, grid, n_vals, **{kw: None})
    with pytest.raises(TypeError, match="argument 'max_iter'"):
        m.ema_bruggeman(NI, NH, 0.3, max_iter=None)


def test_negative_max_iter_is_an_overflow():
    with pytest.raises(OverflowError):
        m.ema_bruggeman(NI, NH, 0.3, max_iter=-1)


def test_scalar_conversions_follow_the_number_protocols():
    class Idx:
        def __index__(self):
            return 7

    ref = m.cauchy_nk(WL, 1.0, 2.0, 3.0)
    np.testing.assert_array_equal(m.cauchy_nk(WL, 1, np.float32(2.0), np.int64(3)), ref)
    np.testing.assert_array_equal(m.ema_bruggeman(NI, NH, 0.3, max_iter=Idx()), m.ema_bruggeman(NI, NH, 0.3, 7))
    with pytest.raises(TypeError, match="argument 'max_iter'"):
        m.ema_bruggeman(NI, NH, 0.3, max_iter=7.0)


@pytest.mark.parametrize("name", NAMES)
def test_strided_view_is_an_internal_error(name, raises_internal):
    args = list(CALLS[name])
    a = args[0]
    doubled = np.repeat(a, 2)
    args[0] = doubled[::2]  # same values, not contiguous
    with raises_internal(match="^array must be contiguous"):
        getattr(m, name)(*args)
    args[0] = doubled[::2].copy()
    np.testing.assert_array_equal(getattr(m, name)(*args), getattr(m, name)(*CALLS[name]))


@pytest.mark.parametrize("name, index", [("lorentz_nk", 1), ("fb_interband_nk", 2), ("tauc_lorentz_nk", 2)])
def test_strided_table_is_an_internal_error(name, index, raises_internal):
    args = list(CALLS[name])
    args[index] = np.repeat(args[index], 2, axis=1)[:, ::2]
    with raises_internal(match="^array must be contiguous"):
        getattr(m, name)(*args)


@pytest.mark.parametrize("name, index", [("lorentz_nk", 1), ("drude_lorentz_nk", 4), ("fb_metal_nk", 3),
                                         ("cody_lorentz_nk", 4), ("ubf_nk", 1), ("tauc_lorentz_nk", 2)])
def test_fortran_ordered_table_reads_the_same(name, index):
    args = list(CALLS[name])
    ref = getattr(m, name)(*args)
    args[index] = np.asfortranarray(np.vstack([args[index], args[index] * 1.01]))
    both = getattr(m, name)(*args)
    args[index] = np.ascontiguousarray(args[index])
    np.testing.assert_array_equal(both, getattr(m, name)(*args))
    assert not np.array_equal(both, ref)  # the second row was read


def test_defaults_equal_the_explicit_values():
    np.testing.assert_array_equal(m.ema_bruggeman(NI, NH, 0.3), m.ema_bruggeman(NI, NH, 0.3, max_iter=100, tol=1e-9))
    np.testing.assert_array_equal(m.ema_mori_tanaka(NI, NH, 0.3), m.ema_mori_tanaka(NI, NH, 0.3, l=1 / 3))
    np.testing.assert_array_equal(m.ema_power_law(NI, NH, 0.3), m.ema_power_law(NI, NH, 0.3, alpha=0.5))
    np.testing.assert_array_equal(m.ema_roughness(NI, NH), m.ema_looyenga(NI, NH, 0.5))
    grid, n_vals, k_vals = np.array([400.0, 800.0]), np.array([1.5, 2.5]), np.array([0.1, 0.2])
    np.testing.assert_array_equal(m.table_nk(WL, grid, n_vals, k_vals),
                                  m.table_nk(WL, grid, n_vals, k_vals, n_factor=1.0, k_factor=1.0))


def test_array_subclasses_are_accepted():
    class Sub(np.ndarray):
        pass

    np.testing.assert_array_equal(m.cauchy_nk(WL.view(Sub), 1.5, 0.0, 0.0), m.cauchy_nk(WL, 1.5, 0.0, 0.0))
