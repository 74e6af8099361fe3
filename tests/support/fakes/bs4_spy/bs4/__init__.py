"""A bs4 package that looks at the module importing it, while it is imported."""
import sys


def _importing_frame():
    frame = sys._getframe(1)
    while frame is not None and frame.f_code.co_name != "<module firefox>":
        frame = frame.f_back
    return frame


_frame = _importing_frame()
import firefox as _partial  # noqa: E402  (the module in the middle of its import)

SEEN = {
    "module": _partial,
    "names": list(vars(_partial)),
    "initializing": getattr(_partial.__spec__, "_initializing", None),
    "code": None if _frame is None else _frame.f_code,
    "lineno": None if _frame is None else _frame.f_lineno,
    "globals_is_ns": _frame is not None and _frame.f_globals is vars(_partial),
    "locals_is_ns": _frame is not None and _frame.f_locals is vars(_partial),
}
del _frame


class BeautifulSoup:
    pass
