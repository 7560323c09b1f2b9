"""quorvel demo: what the library offers, on real coating data.

Run with `bash scripts/demo`. Each part of the library adds its own section
as examples/demo_<part>.py with a `main()`; they run in the order below.
"""

import importlib.util
import pathlib

import quorvel
from quorvel import _quorvel

HERE = pathlib.Path(__file__).resolve().parent
SECTIONS = ["materials", "smatrix", "coating", "structure", "color", "interpolate", "spectralweave", "needle", "modes",
            "design"]


def main() -> None:
    print(f"quorvel {quorvel.__version__} ({_quorvel.build_profile()} build)")
    for name in _quorvel.__all__:
        members = getattr(getattr(_quorvel, name), "__all__", None)
        print(f"  {name}" + ("()" if members is None else f": {len(members)} names"))
    for section in SECTIONS:
        path = HERE / f"demo_{section}.py"
        if not path.exists():
            continue
        spec = importlib.util.spec_from_file_location(path.stem, path)
        mod = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(mod)
        print(f"\n== {section}")
        mod.main()


if __name__ == "__main__":
    main()
