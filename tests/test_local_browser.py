"""LocalFirefox with the real Selenium, the driver stand-in and the real Firefox."""
import gc
import os
import shutil
import subprocess
import sys
import tempfile
import traceback

import pytest

import firefox
from pages import png_size, serve_page
from test_geckodriver_standin import processes_mentioning

SUPPORT_BIN = os.path.join(os.path.dirname(__file__), "support", "bin")

PAGE = b"""<!doctype html><html><head><title>local page</title></head>
<body><h1>hello</h1></body></html>"""


@pytest.fixture
def driver_on_path(monkeypatch, tmp_path):
    if not shutil.which("geckodriver"):
        monkeypatch.setenv("PATH", SUPPORT_BIN + os.pathsep + os.environ["PATH"])
    monkeypatch.chdir(tmp_path)  # Selenium writes geckodriver.log to the current directory


@pytest.fixture
def selenium_tmp(tmp_path, monkeypatch):
    """The temporary directory of this process for one test (tmp_path/tmp), where
    Selenium copies the profile. Only a local driver's quit() removes that copy:
    a failed construction or a remote session would leave it in the system's one."""
    path = tmp_path / "tmp"
    path.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(path))
    return path


@pytest.fixture
def page_server():
    with serve_page(PAGE) as served:
        yield served


def firefox_processes(profile_marker):
    out = subprocess.run(["pgrep", "-f", profile_marker], capture_output=True, text=True).stdout
    return out.split()


def entry_line(exc, name):
    tb = exc.__traceback__
    lines = []
    while tb:
        if tb.tb_frame.f_code.co_name == name and tb.tb_frame.f_code.co_filename == firefox.__file__:
            lines.append(tb.tb_lineno)
        tb = tb.tb_next
    return lines


@pytest.mark.browser
def test_local_session_screenshot(driver_on_path, page_server, tmp_path):
    url, seen = page_server
    profile_dir = tmp_path / "profile"
    profile_dir.mkdir()
    session = firefox.LocalFirefox(str(profile_dir), 800, 600, True)
    try:
        assert "-headless" in session.options.arguments
        session.driver.get(url)
        assert session.driver.title == "local page"
        assert session.driver.execute_script("return navigator.languages")[0] == "en-US"
        shot = tmp_path / "shot.png"
        assert session.get_screen_shot(str(shot)) is None
        assert png_size(shot.read_bytes())[0] == 800
        profile_path = session.driver.capabilities["moz:profile"]
    finally:
        session.driver.quit()
    assert seen and seen[0].startswith("en-US")
    assert firefox_processes(profile_path) == []


def test_missing_browser_fails_at_driver_line(monkeypatch, tmp_path, selenium_tmp):
    # A PATH with the driver stand-in and python3 but no Firefox.
    bare = tmp_path / "bin"
    bare.mkdir()
    os.symlink(os.path.join(SUPPORT_BIN, "geckodriver"), bare / "geckodriver")
    os.symlink(sys.executable, bare / "python3")
    monkeypatch.setenv("PATH", str(bare))
    monkeypatch.chdir(tmp_path)
    from selenium.common.exceptions import WebDriverException

    calls = []
    monkeypatch.setattr(firefox.webdriver.Firefox, "set_window_size", lambda *a: calls.append(a))
    profile_dir = tmp_path / "profile"
    profile_dir.mkdir()
    obj = firefox.LocalFirefox.__new__(firefox.LocalFirefox)
    with pytest.raises(WebDriverException) as info:
        obj.__init__(str(profile_dir), 800, 600, True)
    assert entry_line(info.value, "__init__") == [45]
    assert obj.driver is None and calls == []
    # Selenium's driver object, kept alive by the traceback, stops its server when it goes.
    del info
    gc.collect()
    assert processes_mentioning(str(bare)) == []


def test_missing_profile_directory_fails_at_profile_line(tmp_path, selenium_tmp):
    with pytest.raises(Exception) as info:
        firefox.LocalFirefox(str(tmp_path / "absent"), 800, 600, True)
    assert entry_line(info.value, "__init__") == [44, 32], traceback.format_exception(
        info.type, info.value, info.tb)
