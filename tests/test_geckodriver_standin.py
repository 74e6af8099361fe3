"""The local WebDriver server in tests/support/bin, driven by the real Selenium."""
import base64
import json
import os
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

import pytest
from selenium import webdriver
from selenium.common.exceptions import JavascriptException, NoSuchElementException
from selenium.webdriver.common.by import By
from selenium.webdriver.firefox.firefox_profile import FirefoxProfile
from selenium.webdriver.firefox.service import Service

from pages import png_size, serve_page

BIN = os.path.join(os.path.dirname(__file__), "support", "bin")
STANDIN = os.path.join(BIN, "geckodriver")
PAGE = b"<!doctype html><title>Stand-in page</title><h1>Hello from the page</h1>"


def processes_mentioning(text):
    """PIDs whose command line contains `text` (read from /proc)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if text.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


def live_processes():
    """{pid: parent pid} of every process that is not a zombie."""
    parents = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % pid) as f:
                fields = f.read().rsplit(")", 1)[1].split()
        except OSError:
            continue
        if fields[0] != "Z":
            parents[int(pid)] = int(fields[1])
    return parents


def process_tree(root):
    """`root` and all its live descendants: Firefox and its content processes."""
    parents = live_processes()
    tree = {root} & set(parents)
    for _ in range(100):
        more = {pid for pid, parent in parents.items() if parent in tree} - tree
        if not more:
            break
        tree |= more
    return tree


def watch_browser(firefox_pid, profile):
    """A function listing what is still alive of that browser: its process tree as
    seen now, plus anything whose command line names its profile."""
    tree = process_tree(firefox_pid)
    assert len(tree) > 1, "expected Firefox with child processes"
    return lambda: sorted((tree & set(live_processes())) | set(processes_mentioning(profile)))


def wait_gone(alive, seconds=10):
    deadline = time.monotonic() + seconds
    while alive() and time.monotonic() < deadline:
        time.sleep(0.2)
    return alive()


@pytest.fixture
def page_server():
    """A tiny page on 127.0.0.1 that records the Accept-Language header of each request."""
    with serve_page(PAGE) as served:
        yield served


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def call(port, method, path, body=None):
    """One WebDriver request; returns (HTTP status, decoded JSON)."""
    data = body if isinstance(body, bytes) or body is None else json.dumps(body).encode()
    req = urllib.request.Request("http://127.0.0.1:%d%s" % (port, path), data=data, method=method)
    try:
        with urllib.request.urlopen(req, timeout=90) as resp:
            return resp.status, json.loads(resp.read())
    except urllib.error.HTTPError as err:
        return err.code, json.loads(err.read())


@pytest.fixture
def standin(tmp_path):
    """The server started by hand, as Selenium would; yields its port and process."""
    port = free_port()
    log = open(tmp_path / "standin.log", "wb")
    proc = subprocess.Popen([sys.executable, STANDIN, "--port", str(port), "--websocket-port", "1"],
                            stdout=log, stderr=log, stdin=subprocess.DEVNULL)
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            assert proc.poll() is None, (tmp_path / "standin.log").read_text()
            time.sleep(0.1)
    yield port, proc
    if proc.poll() is None:
        proc.terminate()
        proc.wait(60)
    log.close()


@pytest.mark.browser
@pytest.mark.filterwarnings("ignore::DeprecationWarning")
@pytest.mark.parametrize("language", ["en-US", "de-DE"])
def test_selenium_session_through_standin(language, tmp_path, monkeypatch, page_server):
    monkeypatch.setenv("PATH", BIN + os.pathsep + os.environ.get("PATH", ""))
    url, seen = page_server
    base = tmp_path / "base-profile"
    base.mkdir()
    profile = FirefoxProfile(str(base))
    profile.set_preference("intl.accept_languages", language)
    options = webdriver.FirefoxOptions()
    options.add_argument("-headless")
    options.profile = profile
    service = Service(log_path=str(tmp_path / "geckodriver.log"))

    driver = webdriver.Firefox(options=options, service=service)
    try:
        assert service.path == STANDIN
        live_profile = driver.capabilities["moz:profile"]
        alive = watch_browser(driver.capabilities["moz:processID"], live_profile)
        assert alive()

        driver.get(url)
        assert driver.title == "Stand-in page"
        assert driver.current_url == url
        assert driver.execute_script("return navigator.languages[0]") == language
        assert seen and seen[0].startswith(language)
        assert driver.find_element(By.TAG_NAME, "h1").text == "Hello from the page"
        with pytest.raises(NoSuchElementException):
            driver.find_element(By.ID, "missing")
        with pytest.raises(JavascriptException):
            driver.execute_script("throw new Error('boom')")

        driver.set_window_size(800, 600)
        assert driver.get_window_size() == {"width": 800, "height": 600}
        shot = tmp_path / "shot.png"
        assert driver.save_screenshot(str(shot))
        assert png_size(shot.read_bytes())[0] == 800
    finally:
        driver.quit()

    assert wait_gone(alive) == []
    assert not os.path.exists(live_profile)


def test_protocol_errors_without_browser(standin, tmp_path):
    port, _ = standin
    assert call(port, "GET", "/status") == (200, {"value": {"ready": True, "message": ""}})
    cases = [
        ("GET", "/no/such/thing", None, 404, "unknown command"),
        ("GET", "/session/nope/title", None, 404, "invalid session id"),
        ("POST", "/session", b"{not json", 400, "invalid argument"),
        ("POST", "/session", {"capabilities": {"alwaysMatch": {
            "moz:firefoxOptions": {"binary": str(tmp_path / "no-firefox")}}}},
         500, "session not created"),
    ]
    for method, path, body, status, error in cases:
        got_status, reply = call(port, method, path, body)
        assert (got_status, reply["value"]["error"]) == (status, error), (method, path)
        assert set(reply["value"]) == {"error", "message", "stacktrace"}
    assert call(port, "GET", "/status")[1]["value"]["ready"] is True
    out = subprocess.run([sys.executable, STANDIN, "--version"], capture_output=True, text=True, timeout=30)
    assert out.returncode == 0 and out.stdout.startswith("geckodriver ")


@pytest.mark.browser
def test_sigterm_quits_firefox_and_removes_profile(standin):
    port, proc = standin
    caps = {"alwaysMatch": {"browserName": "firefox",
                            "moz:firefoxOptions": {"args": ["-headless"]}}}
    status, reply = call(port, "POST", "/session", {"capabilities": caps})
    assert status == 200, reply
    session, caps = reply["value"]["sessionId"], reply["value"]["capabilities"]
    live_profile = caps["moz:profile"]
    alive = watch_browser(caps["moz:processID"], live_profile)
    status, shot = call(port, "GET", "/session/%s/screenshot" % session)
    assert status == 200 and png_size(base64.b64decode(shot["value"]))[0] > 0
    assert call(port, "POST", "/session", {"capabilities": caps})[1]["value"]["error"] == "session not created"
    assert alive()

    proc.send_signal(signal.SIGTERM)
    assert proc.wait(60) == 0
    assert wait_gone(alive) == []
    assert not os.path.exists(live_profile)
