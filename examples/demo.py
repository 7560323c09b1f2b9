"""quorvel demo: what the library offers, on real coating data.

Run with `bash scripts/demo`.
"""

import quorvel
from quorvel import _quorvel


def main() -> None:
    print(f"quorvel {quorvel.__version__} ({_quorvel.build_profile()} build)")
    for name in _quorvel.__all__:
        obj = getattr(_quorvel, name)
        members = getattr(obj, "__all__", None)
        if members is None:
            print(f"  {name}()")
        else:
            print(f"  {name}: {len(members)} names")


if __name__ == "__main__":
    main()
