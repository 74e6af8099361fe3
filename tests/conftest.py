"""Shared test set-up: the support folder on sys.path and its fixture plugins."""
import os
import sys

SUPPORT = os.path.join(os.path.dirname(__file__), "support")
if SUPPORT not in sys.path:
    sys.path.insert(0, SUPPORT)

# Fixture modules under tests/support; each helper module registers itself here.
pytest_plugins = ["fixtures_stubs", "fixtures_google"]
