"""The submodule found by the package-name fallback."""
FOUND = True
