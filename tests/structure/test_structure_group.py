"""The Python class Group: defaults, properties, channel accessors, validation
and sharing by reference."""
import math
import subprocess
import sys
import textwrap
import threading

import pytest

from quorvel._quorvel import _structure as S

Group = S.Group

STANDARD = {"abs_mean_delta_g": 0.0, "abs_mean_delta_h": 0.0, "abs_std_dev": 0.01, "abs_variance": 0.01,
            "rel_mean_delta_g": 0.0, "rel_mean_delta_h": 0.0, "rel_std_dev": 1.0, "rel_variance": 1.0}
ROUGH = dict(STANDARD, abs_std_dev=0.001, abs_variance=0.001)
CHANNELS = ["thickness", "n", "k", "roughness", "inh_delta", "interface"]


def test_new_group_defaults():
    g = Group("SiO2")
    assert (g.group_name, g.thick_factor, g.thick_summand, g.n_factor, g.k_factor) == ("SiO2", 1.0, 0.0, 1.0, 1.0)
    assert (g.inh_delta_summand, g.roughness_summand, g.interface_summand) == (0.0, 0.0, 0.0)
    assert g.error_mask == [0] * 6 and g.optimization_mask == [1] * 7
    for ch in CHANNELS:
        assert g.error_type(ch) == 0
        params = g.error_params(ch)
        assert params == (ROUGH if ch == "roughness" else STANDARD) and list(params) == sorted(params)
    assert repr(g) == "Group(name='SiO2', thick_factor=1.000)"


def test_positional_keyword_and_nk_factor():
    g = Group("X", 1.5, 2.0, k_factor=0)
    assert (g.thick_factor, g.thick_summand, g.k_factor) == (1.5, 2.0, 0.0)
    assert g.nk_factor == complex(1.0, 0.0) and repr(g) == "Group(name='X', thick_factor=1.500)"
    with pytest.raises(AttributeError):
        g.nk_factor = 1j
    with pytest.raises(AttributeError, match="property has no deleter"):
        del g.thick_factor


def test_masks():
    g = Group("X")
    with pytest.raises(ValueError, match=r"^error_mask must have 6 entries\.$"):
        g.error_mask = [1, 1, 1, 1, 1]
    assert g.error_mask == [0] * 6
    g.error_mask = [5, -1, 0, 0, 0, 1]
    assert g.error_mask == [5, -1, 0, 0, 0, 1]
    with pytest.raises(ValueError, match=r"^optimization_mask must have 7 entries\.$"):
        g.optimization_mask = [1]
    with pytest.raises(TypeError):
        g.error_mask = "111111"
    with pytest.raises(OverflowError):
        g.error_mask = [2**31, 0, 0, 0, 0, 0]


def test_error_types_and_channels():
    g = Group("X")
    with pytest.raises(ValueError, match=r"^ErrorType: invalid discriminant 3 \(valid: 0, 1, 2\)\.$"):
        g.thickness_error_type = 3
    with pytest.raises(ValueError, match=r"^unknown error channel 'bogus'$"):
        g.set_error_type("bogus", 1)
    with pytest.raises(ValueError, match="ErrorType"):
        g.set_error_type("bogus", 7)
    g.set_error_type("k", 2)
    assert g.error_type("k") == g.error_type_get("k") == g.k_error_type == 2
    assert g.error_params("roughness") == g.params_dict("roughness") == g.roughness_error_params
    with pytest.raises(ValueError, match="unknown error channel 'Thickness'"):
        g.error_type("Thickness")


def test_set_error_params():
    g = Group("X")
    partial = dict(STANDARD)
    del partial["rel_variance"]
    with pytest.raises(ValueError, match=r"^set_error_params: malformed params \(missing field `rel_variance`\)$"):
        g.set_error_params("n", partial)
    g.set_error_params("n", dict(STANDARD, abs_std_dev=0.5, foreign=1))
    assert g.n_error_params["abs_std_dev"] == 0.5


@pytest.mark.parametrize("attr, value, text", [
    ("k_factor", -0.1, "Group 'SiO2': k_factor -0.1 < 0 (no gain media)."),
    ("n_factor", math.nan, "Group 'SiO2': n_factor NaN < 0 (no negative-index media)."),
    ("thick_factor", -1.0, "Group 'SiO2': thick_factor -1 < 0 (NaN counts as invalid)."),
    ("optimization_mask", [1, 1, 1, 1, 1, 1, 2], "Group 'SiO2': optimization_mask must be 7 binary entries (see OptMask)."),
])
def test_validate(attr, value, text):
    g = Group("SiO2")
    assert g.validate() == []
    setattr(g, attr, value)
    assert g.validate() == [text]


def test_validate_order_and_negative_zero():
    g = Group("SiO2", k_factor=-0.0)
    assert g.validate() == []
    g.k_factor = -0.1
    g.thick_factor = math.nan
    assert g.validate()[0].startswith("Group 'SiO2': thick_factor NaN")


def test_clone_is_unshared():
    g = Group("X")
    c = g.clone_group()
    c.thick_factor = 2.0
    assert g.thick_factor == 1.0 and c.group_name == "X"


def test_subclass_keeps_the_group_behaviour():
    class Tagged(Group):
        """A subclass with state of its own, as a caller writes one."""

        def __new__(cls, name, *args, tag="", **kw):
            return super().__new__(cls, name, *args, **kw)

        def __init__(self, name, *args, tag="", **kw):
            self.tag = tag

    g = Tagged("SiO2", 1.5, 2.0, tag="outer", k_factor=0.5)
    assert isinstance(g, Group) and g.tag == "outer"
    assert (g.group_name, g.thick_factor, g.thick_summand, g.k_factor) == ("SiO2", 1.5, 2.0, 0.5)
    g.set_error_type("n", 1)
    g.set_properties({"n_factor": 1.25})
    plain = Group("SiO2", 1.5, 2.0, k_factor=0.5)
    plain.set_error_type("n", 1)
    plain.n_factor = 1.25
    assert g.get_state() == plain.get_state() and g.validate() == plain.validate() == []
    # The class's own constructors make plain groups with the same values.
    for copy in (g.clone_group(), Tagged.from_state(g.get_state())):
        assert type(copy) is Group and copy.get_state() == g.get_state()
    assert repr(g) == repr(plain)


def test_subclass_instances_are_safe_under_the_collector():
    # Run apart: a fault in the subclass's allocation or release would take
    # the process down, which must show as a failure, not end the suite.
    code = """
        import gc, weakref
        from quorvel._quorvel import _structure as S

        class Loop(S.Group):
            pass

        class Slotted(S.Group):
            __slots__ = ("extra",)

        class Finalised(S.Group):
            def __del__(self):
                Finalised.seen += self.thick_factor

        Finalised.seen = 0.0
        refs = []
        for i in range(2000):
            a = Loop("A", float(i))
            a.me = a                      # a cycle only the collector frees
            a.partner = Loop("B")
            a.partner.back = a
            refs.append(weakref.ref(a))
            b = Slotted("S")
            b.extra = b
            Finalised("F", 1.0)
        del a, b
        gc.collect()
        gc.collect()
        assert all(r() is None for r in refs)
        assert Finalised.seen == 2000.0
        keep = Loop("K", 3.0)
        keep.clone = keep.clone_group()
        gc.collect()
        assert keep.thick_factor == 3.0 and keep.clone.thick_factor == 3.0
        print("ok")
    """
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=600)
    assert (r.returncode, r.stdout.strip()) == (0, "ok"), r.stderr


def test_group_is_bound_to_its_thread():
    g = Group("X")
    errors = []

    def use():
        try:
            g.thick_factor
        except BaseException as e:  # the extension's internal-error exception
            errors.append(type(e).__name__)

    t = threading.Thread(target=use)
    t.start()
    t.join()
    assert len(errors) == 1 and errors[0] not in ("AttributeError", "TypeError", "ValueError")


def notes(rec):
    return [str(w.message) for w in rec]


def test_set_properties_applies_known_entries_and_notes_the_rest_in_key_order():
    g = Group("X")
    with pytest.warns(UserWarning) as rec:
        g.set_properties({"zeta": 1, "thick_factor": 1.2, "error_mask": [1, 0, 0, 0, 0, 1], "foo": 2,
                          "interface_error_type": 2})
    assert notes(rec) == ["Group: warning: Group.set_properties: ignoring unknown attribute 'foo'.",
                          "Group: warning: Group.set_properties: ignoring unknown attribute 'zeta'."]
    assert g.thick_factor == 1.2 and g.error_mask == [1, 0, 0, 0, 0, 1] and g.interface_error_type == 2


@pytest.mark.parametrize("props, note", [
    ({"n_factor": "x"}, "ignoring non-numeric 'n_factor'."),
    ({"k_error_type": 1.0}, "unknown k_error_type; ignoring."),
    ({"k_error_type": 2**32 + 1}, "unknown k_error_type; ignoring."),  # never narrowed to 1
    ({"error_mask": [1.0, 0, 0, 0, 0, 0]}, "ignoring malformed 'error_mask'."),
    ({"error_mask": [2**32, 0, 0, 0, 0, 0]}, "ignoring malformed 'error_mask'."),
    ({"optimization_mask": [1] * 6}, "ignoring malformed 'optimization_mask'."),
    ({"n_error_params": {"abs_std_dev": 1.0}}, "ignoring malformed 'n_error_params'."),
    ({"group_name": 3}, "ignoring non-string 'group_name'."),
])
def test_set_properties_refusals_change_nothing(props, note):
    g = Group("X")
    before = (g.n_factor, g.k_error_type, g.error_mask, g.optimization_mask, g.n_error_params, g.group_name)
    with pytest.warns(UserWarning) as rec:
        g.set_properties(props)
    assert notes(rec) == ["Group: warning: Group.set_properties: " + note]
    assert (g.n_factor, g.k_error_type, g.error_mask, g.optimization_mask, g.n_error_params, g.group_name) == before


def test_set_properties_error_params_as_list_and_rename():
    g = Group("X")
    g.set_properties({"n_error_params": [0, 2.0, 0, 1, 0, 0.5, 0, 1], "group_name": "Y"})
    assert g.n_error_params["abs_std_dev"] == 2.0 and g.n_error_params["abs_variance"] == 0.5
    assert g.group_name == "Y"


def test_set_properties_under_error_filter_keeps_applied_entries():
    g = Group("X")
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(UserWarning):
            g.set_properties({"a": 1, "thick_factor": 3.0})
    assert g.thick_factor == 3.0
