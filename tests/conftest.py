"""Shared test set-up: the support folder on sys.path and its fixture plugins."""
import faulthandler
import os
import sys

import pytest

SUPPORT = os.path.join(os.path.dirname(__file__), "support")
if SUPPORT not in sys.path:
    sys.path.insert(0, SUPPORT)

# Fixture modules under tests/support; each helper module registers itself here.
pytest_plugins = ["fixtures_stubs", "fixtures_google"]


# A test that hangs where pytest-timeout's signal cannot reach it (inside C
# code that never returns to the interpreter loop) still ends the run: a
# watchdog thread of the interpreter's own dumps every thread's stack and
# exits with status 1 a minute after the test's own limit.
WATCHDOG_MARGIN = 60
watchdog_stderr = None  # the terminal's stderr: output capture is off while pytest configures


def pytest_configure(config):
    global watchdog_stderr
    watchdog_stderr = os.fdopen(os.dup(2), "w")


def pytest_unconfigure(config):
    watchdog_stderr.close()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_protocol(item):
    limit = item.config.getoption("timeout", None) or item.config.getini("timeout")
    marker = item.get_closest_marker("timeout")
    if marker:
        limit = marker.kwargs.get("timeout", marker.args[0] if marker.args else limit)
    limit = float(limit or 0)
    if limit > 0:  # 0: no limit, as for pytest-timeout
        faulthandler.dump_traceback_later(limit + WATCHDOG_MARGIN, exit=True, file=watchdog_stderr)
    try:
        yield
    finally:
        faulthandler.cancel_dump_traceback_later()
