"""The main job, scripts/screenshot.py, with the real Selenium, the driver stand-in
and the real Firefox: what it reports, and that it ends in bounded time and
leaves nothing behind when the page never answers, when it is stopped, when it fails.

Each run gets a TMPDIR of its own: every temporary file of the job and of its
processes (driver server, Firefox) is under it, and every one of those
processes has it in its environment."""
import os
import signal
import socket
import subprocess
import sys
import threading
import time

import pytest
from selenium.common.exceptions import WebDriverException

import firefox
from pages import png_size, serve_page
from test_geckodriver_standin import wait_gone, watch_browser

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
JOB = os.path.join(ROOT, "scripts", "screenshot.py")
SUPPORT_BIN = os.path.join(ROOT, "tests", "support", "bin")
STOP_LIMIT = 15  # seconds for a stopped job, or a quit during a hung page, to be over


def processes_with_env(entry):
    """PIDs of the live processes whose environment holds `entry` ("NAME=value")."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/environ" % pid, "rb") as f:
                environ = f.read().split(b"\0")
            with open("/proc/%s/stat" % pid) as f:
                state = f.read().rsplit(")", 1)[1].split()[0]
        except OSError:
            continue
        if entry.encode() in environ and state != "Z":
            found.append(int(pid))
    return found


@pytest.fixture
def hung_server():
    """A server on 127.0.0.1 that accepts connections and never answers; yields
    (its URL, an Event set at the first connection)."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(64)
    accepted, held = threading.Event(), []

    def accept():
        while True:
            try:
                held.append(listener.accept()[0])
            except OSError:  # closed at the end of the test
                return
            accepted.set()

    threading.Thread(target=accept, daemon=True).start()
    yield "http://127.0.0.1:%d/" % listener.getsockname()[1], accepted
    listener.shutdown(socket.SHUT_RDWR)
    listener.close()
    for conn in held:
        conn.close()


BUSY_PAGE = b"""<!doctype html><title>busy</title><h1>busy</h1>
<script>addEventListener("load", () => setTimeout(() => { for (;;) {} }, 0));</script>"""


@pytest.fixture
def busy_page():
    """A page whose script keeps the page busy from just after its load: the
    navigation ends, and the screenshot then waits (until Firefox stops the script)."""
    with serve_page(BUSY_PAGE) as (url, _):
        yield url


class Job:
    """scripts/screenshot.py in its own session (as a terminal's foreground job
    would be), in tmp_path, with TMPDIR tmp_path/tmp."""

    def __init__(self, tmp_path):
        self.cwd = tmp_path
        self.tmp = tmp_path / "tmp"
        self.tmp.mkdir()
        self.marker = "TMPDIR=%s" % self.tmp
        self.proc = None

    def start(self, *args):
        env = dict(os.environ, TMPDIR=str(self.tmp))
        self.proc = subprocess.Popen([sys.executable, "-W", "ignore::FutureWarning", JOB] + list(args),
                                     cwd=str(self.cwd), env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                     start_new_session=True)
        return self

    def finish(self, timeout=120):
        """(exit status, stdout, stderr)."""
        out, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, out, err

    def run(self, *args, timeout=120):
        return self.start(*args).finish(timeout)

    def leftovers(self):
        """What is left of the run: entries under its TMPDIR and live processes started under it."""
        gone = wait_gone(lambda: processes_with_env(self.marker), seconds=5)
        return sorted(os.listdir(self.tmp)), gone

    def clean_up(self):
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.communicate()
        for pid in processes_with_env(self.marker):
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


@pytest.fixture
def job(tmp_path):
    j = Job(tmp_path)
    yield j
    j.clean_up()


def error_line(err):
    lines = [line for line in err.splitlines() if line.startswith("error: ")]
    assert len(lines) == 1, err
    return lines[0]


@pytest.mark.parametrize("out, reason", [
    ("{tmp}/no/such/dir/x.png", "no directory {tmp}/no/such/dir"),
    ("/proc/x.png", "No such file or directory"),
    ("{tmp}", "Is a directory"),
], ids=["missing-directory", "proc", "directory"])
def test_unwritable_output_fails_before_the_browser(job, tmp_path, out, reason):
    out, reason = out.format(tmp=tmp_path), reason.format(tmp=tmp_path)
    rc, stdout, err = job.run("--out", out, timeout=60)
    assert (rc, stdout) == (1, "")
    assert error_line(err) == "error: cannot write %s: %s" % (out, reason)
    assert err.strip() == error_line(err)  # nothing else: no browser was started
    assert not os.path.exists(out) or os.path.isdir(out)
    assert job.leftovers() == ([], [])


@pytest.mark.browser
@pytest.mark.parametrize("hub", [False, True], ids=["local", "hub"])
def test_screenshot_is_the_page_area(job, tmp_path, hub):
    out = tmp_path / "shot.png"
    rc, stdout, err = job.run("--out", str(out), *(["--hub"] if hub else []))
    assert (rc, stdout) == (0, "%s\n" % out), err
    width, height = png_size(out.read_bytes())
    assert width == 1024 and 600 < height < 768  # the window is 1024x768; the PNG is its page area
    if hub:
        assert "0 without a fresh identity token" in err
    # Selenium's copy of the profile (never removed by a remote driver) and the
    # service-account key of the --hub run went with the run's directory.
    assert job.leftovers() == ([], [])


@pytest.mark.browser
def test_failed_write_is_reported(job):
    # /dev/full opens, so the first check passes; the write itself fails, which
    # Selenium reports only in the return value that the module drops.
    rc, stdout, err = job.run("--out", "/dev/full")
    assert (rc, stdout) == (1, "")
    assert error_line(err) == "error: no screenshot written to /dev/full: the file holds no PNG"
    assert os.path.exists("/dev/full")
    assert job.leftovers() == ([], [])


@pytest.mark.browser
@pytest.mark.parametrize("hub", [False, True], ids=["local", "hub"])
def test_page_that_never_answers_fails_in_bounded_time(job, tmp_path, hung_server, hub):
    url, accepted = hung_server
    out = tmp_path / "shot.png"
    start = time.monotonic()
    rc, stdout, err = job.run("--url", url, "--out", str(out), "--page-load-timeout", "2",
                              *(["--hub"] if hub else []), timeout=90)
    assert (rc, stdout) == (1, ""), err
    assert error_line(err) == "error: %s did not load within 2 s (--page-load-timeout)" % url
    assert accepted.is_set() and time.monotonic() - start < 60
    assert not out.exists()  # the output file claimed at the start is removed again
    assert job.leftovers() == ([], [])


def log_says(path, text):
    try:
        with open(path, errors="replace") as f:
            return text in f.read()
    except OSError:
        return False


@pytest.mark.browser
@pytest.mark.parametrize("state, sig, to_group, hub", [
    ("starting", signal.SIGTERM, False, False),
    ("navigating", signal.SIGTERM, False, False),
    ("navigating", signal.SIGINT, True, False),   # Ctrl-C: the whole foreground group
    ("screenshot", signal.SIGTERM, False, False),
    ("navigating", signal.SIGTERM, False, True),
], ids=["starting-term", "navigating-term", "navigating-ctrl-c", "screenshot-term", "hub-navigating-term"])
def test_stopped_job_ends_promptly_and_cleans_up(job, tmp_path, hung_server, busy_page, state, sig,
                                                 to_group, hub):
    url, accepted = hung_server
    if state == "screenshot":
        url = busy_page
    job.start("--url", url, "--out", str(tmp_path / "shot.png"), *(["--hub"] if hub else []))
    # The driver server's log (Selenium puts it in the job's directory) tells
    # when it launches Firefox, and when the navigation is over.
    log = tmp_path / "geckodriver.log"
    ready = {"starting": lambda: log_says(log, "Running command"),
             "navigating": accepted.is_set,
             "screenshot": lambda: log_says(log, '/url HTTP/1.1" 200')}[state]
    deadline = time.monotonic() + 90
    while not ready():
        assert job.proc.poll() is None and time.monotonic() < deadline, job.finish()
        time.sleep(0.05)
    if state == "screenshot":
        time.sleep(1)  # the script is busy now, and the screenshot waits for it
    start = time.monotonic()
    if to_group:
        os.killpg(job.proc.pid, sig)
    else:
        job.proc.send_signal(sig)
    rc, stdout, err = job.finish(timeout=60)
    assert time.monotonic() - start < STOP_LIMIT
    assert (rc, stdout) == (128 + sig, ""), err
    assert error_line(err) == "error: stopped by %s" % sig.name
    assert not (tmp_path / "shot.png").exists()
    assert job.leftovers() == ([], [])


@pytest.mark.browser
def test_quit_during_hung_navigation(tmp_path, monkeypatch, hung_server):
    """driver.quit() from another thread ends a navigation that never finishes."""
    url, accepted = hung_server
    tmp = tmp_path / "tmp"
    tmp.mkdir()
    monkeypatch.setenv("TMPDIR", str(tmp))  # the driver server and Firefox inherit it
    monkeypatch.setattr("tempfile.tempdir", str(tmp))
    monkeypatch.setenv("PATH", SUPPORT_BIN + os.pathsep + os.environ["PATH"])
    monkeypatch.chdir(tmp_path)
    profile = tmp_path / "profile"
    profile.mkdir()
    session = firefox.LocalFirefox(str(profile), 800, 600, True)
    alive = watch_browser(session.driver.capabilities["moz:processID"],
                          session.driver.capabilities["moz:profile"])
    failures = []

    def navigate():
        try:
            session.driver.get(url)
        except WebDriverException as exc:
            failures.append(exc)

    thread = threading.Thread(target=navigate, daemon=True)
    try:
        thread.start()
        assert accepted.wait(60)
        time.sleep(0.5)  # the navigation command is in flight in the driver server
        start = time.monotonic()
    finally:
        session.driver.quit()
    assert time.monotonic() - start < STOP_LIMIT
    thread.join(STOP_LIMIT)
    assert not thread.is_alive() and len(failures) == 1
    assert wait_gone(alive) == []
    assert wait_gone(lambda: processes_with_env("TMPDIR=%s" % tmp)) == []
    assert os.listdir(tmp) == []
