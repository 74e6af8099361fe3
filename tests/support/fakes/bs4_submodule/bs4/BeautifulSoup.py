"""Replaces its own sys.modules entry, so a caller can tell where a value came from."""
import sys


class Soup:
    pass


sys.modules[__name__] = Soup
