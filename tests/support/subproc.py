"""Running snippets in a fresh interpreter, and copies of the built module in packages."""
import importlib.util
import json
import os
import shutil
import signal
import subprocess
import sys
from pathlib import Path

FAKES = Path(__file__).resolve().parent / "fakes"
SO_NAME = "firefox.cpython-39-x86_64-linux-gnu.so"

# Prepended to every snippet: a finder that makes chosen modules "not installed",
# a traceback summary and a way to hand a JSON result back to the test.
PRELUDE = r'''
import sys, json, builtins, traceback, gc, types, warnings
warnings.filterwarnings("ignore", category=FutureWarning)

class _Blocker:
    names = set()
    @classmethod
    def find_spec(cls, name, path=None, target=None):
        for n in cls.names:
            if name == n or name.startswith(n + "."):
                raise ModuleNotFoundError("No module named %r" % name, name=name)
        return None

sys.meta_path.insert(0, _Blocker)

def block(*names):
    _Blocker.names.update(names)

def unblock():
    _Blocker.names.clear()

def tb_entries(exc):
    return [[f.filename, f.lineno, f.name] for f in traceback.extract_tb(exc.__traceback__)]

def module_frame(exc):
    """The frame of the module body in the traceback of exc, or None."""
    tb = exc.__traceback__
    while tb is not None:
        if tb.tb_frame.f_code.co_name == "<module firefox>":
            return tb.tb_frame
        tb = tb.tb_next
    return None

def emit(obj):
    sys.stdout.flush()
    print("RESULT:" + json.dumps(obj))
'''


def so_path():
    """Path of the built module's shared object in the test interpreter."""
    mspec = importlib.util.find_spec("firefox")
    assert mspec is not None and mspec.origin, "firefox is not installed in this interpreter"
    return mspec.origin


def module_file_name(so):
    """The module's own file name for a shared object at `so`."""
    return os.path.dirname(so) + "/firefox.py"


def describe_rc(rc):
    if rc < 0:
        try:
            return "killed by signal %s" % signal.Signals(-rc).name
        except ValueError:
            return "killed by signal %d" % -rc
    return "exit status %d" % rc


def run_code(code, paths=(), cwd=None, timeout=180):
    """Run `code` (after PRELUDE) in a fresh interpreter with `paths` first on
    sys.path; return (returncode, stdout, stderr)."""
    head = "import sys\nsys.path[0:0] = %r\n" % [str(p) for p in paths]
    proc = subprocess.run(
        [sys.executable, "-c", head + PRELUDE + code],
        cwd=cwd, capture_output=True, text=True, timeout=timeout,
    )
    return proc.returncode, proc.stdout, proc.stderr


def run_result(code, paths=(), cwd=None, timeout=180):
    """Run `code` and return the object that it passed to emit(); fail the
    test, naming the signal, when the interpreter did not exit cleanly."""
    rc, out, err = run_code(code, paths, cwd, timeout)
    assert rc == 0, "child interpreter: %s\nstdout:\n%s\nstderr:\n%s" % (describe_rc(rc), out, err[-6000:])
    lines = [l for l in out.splitlines() if l.startswith("RESULT:")]
    assert lines, "child emitted no result\nstdout:\n%s\nstderr:\n%s" % (out, err[-6000:])
    return json.loads(lines[-1][len("RESULT:"):])


def fake(case):
    """Directory of the fake packages of one case, for `paths`."""
    path = FAKES / case
    assert path.is_dir(), path
    return path


def install_copy(root, package=None):
    """Copy the built module into `root` (inside the dotted `package`, whose
    directories get an empty __init__.py); return the copy's path."""
    target = Path(root)
    if package:
        for part in package.split("."):
            target = target / part
            target.mkdir(exist_ok=True)
            (target / "__init__.py").touch()
    dest = target / SO_NAME
    shutil.copy2(so_path(), dest)
    return str(dest)
