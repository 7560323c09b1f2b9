"""A program document shared by the program-loader tests: four materials
(one tabulated, one Sellmeier without its third term pair), two groups, and
two named structures, one with a graded layer."""

MATERIALS = [
    {"name": "TiO2", "code": "H", "model": "Konstant", "params": {"n": 2.35, "k": 0.001}},
    {"name": "Silica", "code": "L", "model": "Cauchy", "params": {"A": 1.45, "B": 0.0036, "C": 0}},
    # no third term pair: validation lets it default to 0, and so does loading
    {"name": "Glass", "model": "Sellmeier", "params": {"B1": 1.04, "C1": 0.006, "B2": 0.23, "C2": 0.02}},
    {"name": "Tab", "model": "TableMaterial", "n_data": {"wavelengths": [400, 700], "values": [1.6, 1.5]}},
]
GROUPS = [{"name": "H", "thick_factor": 1.02, "n_factor": 0.99}, {"name": "L", "thick_summand": 1.5}]
STRUCTURES = [
    {"label": "main", "layers": [
        {"material_code": "H", "thickness_nm": 60.0},
        {"material_code": "L", "thickness_nm": 95.0, "roughness_nm": 1.0, "rough_type": 1},
        {"material_code": "Tab", "thickness_nm": 30.0, "coherent": False},
        {"material_code": "L", "thickness_nm": 40.0, "gradient": {
            "material_a": "H", "material_b": "L", "ema": "Looyenga",
            "mode": {"FixedSpan": {"f_start": 0.0, "f_end": 1.0}}, "sublayers": 4}},
        {"material_code": "Glass", "thickness_nm": 1000.0},
    ], "groups": [{"name": "L", "thick_factor": 0.97}]},
    {"label": "cap", "layers": [["H", 10.0]]},
]
PROGRAM = {"kind": "program", "schema_version": 1, "name": "demo",
           "sections": {"materials": MATERIALS, "groups": GROUPS, "structures": STRUCTURES}}
