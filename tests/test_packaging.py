"""`pip install` of the project into a fresh CPython 3.9 virtual environment, used
from outside the repository: the package metadata brings the module's
dependencies, and the installed module drives a Firefox."""
import os
import shutil
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SUPPORT_BIN = os.path.join(ROOT, "tests", "support", "bin")
BASE_PYTHON = os.path.join(sys.base_prefix, "bin", "python%d.%d" % sys.version_info[:2])

SESSION = r'''
import os, sys, warnings
warnings.simplefilter("ignore")
import firefox
assert firefox.__file__.startswith(sys.prefix + os.sep), firefox.__file__
os.mkdir("profile")
session = firefox.LocalFirefox("profile", 800, 600, True)
try:
    session.driver.get("data:text/html,<title>installed</title><h1>hello</h1>")
    assert session.driver.title == "installed", session.driver.title
    session.get_screen_shot("shot.png")
finally:
    session.driver.quit()
with open("shot.png", "rb") as f:
    assert f.read(8) == b"\x89PNG\r\n\x1a\n"
print("ok", firefox.__file__)
'''


def run(cmd, cwd, env, timeout):
    proc = subprocess.run(cmd, cwd=str(cwd), env=env, stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, timeout=timeout)
    assert proc.returncode == 0, "%s\nstdout:\n%s\nstderr:\n%s" % (cmd, proc.stdout[-4000:],
                                                                  proc.stderr[-4000:])
    return proc.stdout


@pytest.mark.browser
@pytest.mark.timeout(900)
def test_pip_install_gives_a_working_module(tmp_path):
    # The sources as a clone has them, outside the repository (no build output).
    project = tmp_path / "project"
    project.mkdir()
    shutil.copytree(os.path.join(ROOT, "src"), project / "src",
                    ignore=shutil.ignore_patterns("*.egg-info", "__pycache__"))
    for name in ("setup.py", "pyproject.toml"):
        shutil.copy2(os.path.join(ROOT, name), project / name)
    work = tmp_path / "work"
    for name in ("pip-tmp", "session-tmp"):
        (work / name).mkdir(parents=True)
    env = {k: v for k, v in os.environ.items() if not k.startswith("PYTHON")}
    env.update(TMPDIR=str(work / "pip-tmp"), PYTHONNOUSERSITE="1",
               PATH=SUPPORT_BIN + os.pathsep + os.environ["PATH"])

    venv = tmp_path / "venv"
    run([BASE_PYTHON, "-m", "venv", str(venv)], work, env, timeout=120)
    python = str(venv / "bin" / "python")
    # The pip that comes with CPython 3.9 can backtrack for many minutes over the
    # dependencies' releases; a current one resolves them in seconds.
    run([python, "-m", "pip", "install", "-q", "--upgrade", "pip"], work, env, timeout=300)
    run([python, "-m", "pip", "install", "-q", str(project)], work, env, timeout=600)
    run([python, "-m", "pip", "check"], work, env, timeout=60)
    out = run([python, "-c", SESSION], work, dict(env, TMPDIR=str(work / "session-tmp")), timeout=180)
    assert out.startswith("ok %s" % venv)
    assert os.listdir(work / "session-tmp") == []  # the local driver's quit() removed the profile copy
