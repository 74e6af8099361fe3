#!/usr/bin/env bash
# Makes (or reuses) the project's virtual environment in .venv with CPython 3.9,
# the pinned dependencies of requirements.txt and the module itself.
# Source it or run it; FIREFOX_PYTHON overrides the interpreter.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="$root/.venv"

find_python() {
    local candidates=()
    [ -n "${FIREFOX_PYTHON:-}" ] && candidates+=("$FIREFOX_PYTHON")
    if command -v pyenv >/dev/null 2>&1; then
        candidates+=("$(pyenv root)"/versions/3.9.*/bin/python3.9)
    fi
    candidates+=("$HOME"/.pyenv/versions/3.9.*/bin/python3.9 /usr/bin/python3.9 /usr/local/bin/python3.9 python3.9)
    for c in "${candidates[@]}"; do
        if "$c" -c 'import sys; assert sys.version_info[:2] == (3, 9)' >/dev/null 2>&1; then
            echo "$c"; return 0
        fi
    done
    echo "error: no working CPython 3.9 found (tried: ${candidates[*]}); install it or set FIREFOX_PYTHON" >&2
    return 1
}

if [ ! -x "$venv/bin/python" ] || ! "$venv/bin/python" -c 'import sys; assert sys.version_info[:2] == (3, 9)' 2>/dev/null; then
    py="$(find_python)"
    rm -rf "$venv"
    # The pip that venv runs from its bundled wheel leaves a copy of its CA file
    # in the temporary directory: give it one of its own.
    scratch="$(mktemp -d)"
    TMPDIR="$scratch" "$py" -m venv "$venv"
    rm -rf "$scratch"
fi

stamp="$venv/.pins"
if ! cmp -s "$root/requirements.txt" "$stamp"; then
    "$venv/bin/python" -m pip install -q --upgrade pip setuptools wheel
    "$venv/bin/python" -m pip install -q -r "$root/requirements.txt"
    cp "$root/requirements.txt" "$stamp"
fi

# The module: rebuilt whenever a source is newer than the installed build.
if ! "$venv/bin/python" - "$root" <<'PY' 2>/dev/null
import sys, pathlib, importlib.util
spec = importlib.util.find_spec("firefox")
assert spec and spec.origin
built = pathlib.Path(spec.origin).stat().st_mtime
src = pathlib.Path(sys.argv[1])
newest = max(p.stat().st_mtime for p in list(src.glob("src/*")) + [src / "setup.py"])
assert built >= newest
PY
then
    "$venv/bin/python" -m pip install -q --no-build-isolation "$root"
fi
