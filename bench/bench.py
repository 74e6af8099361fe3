"""Time and allocated blocks per call of each entry point of `firefox`, beside
plain Python code written here that makes the very same calls.

Run: .venv/bin/python bench/bench.py [calls]

Selenium and google-auth are replaced by lean stand-ins (mostly built-in
callables), shared by both sides, so that what is measured is each side's
own work rather than the stand-ins'.
"""
import gc
import subprocess
import sys
import time
import timeit
import types
import warnings

warnings.simplefilter("ignore")
import firefox  # noqa: E402

SCOPE = "https://www.googleapis.com/auth/cloud-platform"


class Credentials:
    refresh = staticmethod(id)


PAIR = (Credentials(), "project")
google = types.SimpleNamespace(
    auth=types.SimpleNamespace(
        default=lambda scopes: PAIR,
        transport=types.SimpleNamespace(requests=types.SimpleNamespace(Request=object))),
    oauth2=types.SimpleNamespace(id_token=types.SimpleNamespace(fetch_id_token={}.get)))


class Profile(dict):
    def __init__(self, path):
        pass

    set_preference = dict.__setitem__


class Options(list):
    add_argument = list.append


class Driver(dict):
    set_window_size = dict.__setitem__
    save_screenshot = dict.get


class Remote(Driver):
    def __init__(self, connection, options, browser_profile):
        pass


class Connection:
    def __init__(self, url, keep_alive=False):
        pass

    @classmethod
    def get_remote_connection_headers(cls, parsed_url, keep_alive=False):
        return {}


webdriver = types.SimpleNamespace(Firefox=Driver, Remote=Remote)
remote_connection = types.SimpleNamespace(RemoteConnection=Connection)
for name, value in dict(google=google, FirefoxProfile=Profile, FirefoxOptions=Options, webdriver=webdriver,
                        remote_connection=remote_connection).items():
    setattr(firefox, name, value)
FirefoxProfile, FirefoxOptions = Profile, Options


# The plain Python counterparts, reading the same stand-ins as module globals.
def get_auth_token(target_audience: str) -> str:
    credentials, project_id = google.auth.default(scopes=[SCOPE])
    auth_req = google.auth.transport.requests.Request()
    credentials.refresh(auth_req)
    access_token = google.oauth2.id_token.fetch_id_token(auth_req, target_audience)
    return " ".join(["Bearer", access_token])


class Firefox:
    def __init__(self, profile_path: str, screen_width: int, screen_height: int, headless: bool, **kwargs):
        self.driver = None
        self.profile = FirefoxProfile(profile_path)
        self.profile.set_preference("intl.accept_languages", "en-US")
        self.options = FirefoxOptions()
        if headless:
            self.options.add_argument("-headless")

    def get_screen_shot(self, filename: str):
        self.driver.save_screenshot(filename)


class LocalFirefox(Firefox):
    def __init__(self, profile_path: str, screen_width: int, screen_height: int, headless: bool):
        super().__init__(profile_path, screen_width, screen_height, headless)
        self.driver = webdriver.Firefox(firefox_profile=self.profile, options=self.options)
        self.driver.set_window_size(screen_width, screen_height)


class GcrFirefox(Firefox):
    def __init__(self, profile_path: str, screen_width: int, screen_height: int, headless: bool, gcr_root: str):
        super().__init__(profile_path, screen_width, screen_height, headless)

        class RemoteConnectionV2(remote_connection.RemoteConnection):
            @classmethod
            def get_remote_connection_headers(cls, parsed_url, keep_alive=False):
                headers = super().get_remote_connection_headers(parsed_url, keep_alive)
                headers["Authorization"] = get_auth_token(gcr_root)
                return headers

        selenium_connection = RemoteConnectionV2(gcr_root + "/wd/hub", keep_alive=True)
        self.driver = webdriver.Remote(selenium_connection, options=self.options, browser_profile=self.profile)
        self.driver.set_window_size(screen_width, screen_height)


def measure(call, n):
    """(microseconds per call, allocated blocks per call, GC off)."""
    seconds = min(timeit.repeat(call, number=n, repeat=5)) / n
    gc.collect()
    gc.disable()
    try:
        before = sys.getallocatedblocks()
        for _ in range(n):
            call()
        blocks = (sys.getallocatedblocks() - before) / n
    finally:
        gc.enable()
        gc.collect()
    return seconds * 1e6, blocks


def import_time(module_dir=None, runs=7):
    """Seconds to import firefox in a fresh interpreter, its dependencies already imported."""
    deps = ("import time, os, base64, shutil, platform, google.auth, google.oauth2.id_token, "
            "google.auth.transport.requests, selenium.webdriver, selenium.webdriver.firefox.options, "
            "selenium.webdriver.common.by, selenium.webdriver.remote.remote_connection, "
            "selenium.webdriver.common.keys, bs4, sys")
    prefix = f"sys.path.insert(0, {module_dir!r}); " if module_dir else ""
    code = f"{deps}; {prefix}t = time.perf_counter(); import firefox; print(time.perf_counter() - t)"
    return min(float(subprocess.run([sys.executable, "-W", "ignore", "-c", code], capture_output=True,
                                    text=True, check=True).stdout) for _ in range(runs))


def module_dir():
    """A directory holding a copy of the built module, so both sides are found first on sys.path."""
    import shutil
    import tempfile
    d = tempfile.mkdtemp(prefix="built-firefox-")
    shutil.copy(firefox.__spec__.origin, d)
    return d


def plain_module_dir():
    """A directory holding this script's plain counterparts as firefox.py (compiled once)."""
    import os
    import py_compile
    import tempfile
    d = tempfile.mkdtemp(prefix="plain-firefox-")
    source = open(__file__).read()
    body = source[source.index("# The plain Python counterparts"):source.index("def measure(")]
    header = ("import time\nimport os\nfrom base64 import b64encode\nfrom shutil import copytree, rmtree\n"
              "import platform\nimport google.auth\nimport google.oauth2.id_token\n"
              "import google.auth.transport.requests\nfrom selenium import webdriver\n"
              "from selenium.webdriver.firefox.options import Options as FirefoxOptions\n"
              "from selenium.webdriver import FirefoxProfile\nfrom selenium.webdriver.common.by import By\n"
              "from selenium.webdriver.remote import remote_connection\n"
              "from selenium.webdriver.common.keys import Keys\nfrom bs4 import BeautifulSoup\n"
              f"SCOPE = {SCOPE!r}\n\n")
    path = os.path.join(d, "firefox.py")
    with open(path, "w") as f:
        f.write(header + body)
    py_compile.compile(path, cfile=os.path.join(d, "__pycache__", "firefox.cpython-39.pyc"))
    return d


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 20000
    # The hub connection class of one construction on each side.
    captured = []

    class Capture(Remote):
        def __init__(self, connection, options, browser_profile):
            captured.append(type(connection))

    webdriver.Remote = Capture
    firefox.GcrFirefox("p", 1, 2, True, "http://root")
    GcrFirefox("p", 1, 2, True, "http://root")
    webdriver.Remote = Remote
    module_hook, plain_hook = captured

    shot_module = firefox.Firefox("p", 1, 2, False)
    shot_module.driver = Driver()
    shot_plain = Firefox("p", 1, 2, False)
    shot_plain.driver = Driver()
    cases = [
        ("get_auth_token(aud)", lambda: firefox.get_auth_token("aud"), lambda: get_auth_token("aud")),
        ("header hook(url)", lambda: module_hook.get_remote_connection_headers("u"),
         lambda: plain_hook.get_remote_connection_headers("u")),
        ("Firefox(...)", lambda: firefox.Firefox("p", 1, 2, True), lambda: Firefox("p", 1, 2, True)),
        ("LocalFirefox(...)", lambda: firefox.LocalFirefox("p", 1, 2, True), lambda: LocalFirefox("p", 1, 2, True)),
        ("GcrFirefox(...)", lambda: firefox.GcrFirefox("p", 1, 2, True, "http://r"),
         lambda: GcrFirefox("p", 1, 2, True, "http://r")),
        ("get_screen_shot(f)", lambda: shot_module.get_screen_shot("f"), lambda: shot_plain.get_screen_shot("f")),
    ]
    print(f"{n} calls per measurement, best of 5; blocks: sys.getallocatedblocks() change per call, GC off")
    print(f"{'entry point':22} {'module us':>10} {'plain us':>10} {'ratio':>7} {'mod blocks':>11} {'plain blocks':>13}")
    for name, module_call, plain_call in cases:
        count = n // 10 if name.startswith("GcrFirefox") else n
        mt, mb = measure(module_call, count)
        pt, pb = measure(plain_call, count)
        print(f"{name:22} {mt:10.3f} {pt:10.3f} {mt / pt:7.2f} {mb:11.3f} {pb:13.3f}")
    mt, pt = import_time(module_dir()) * 1e6, import_time(plain_module_dir()) * 1e6
    print(f"{'import (fresh interp.)':22} {mt:10.1f} {pt:10.1f} {mt / pt:7.2f} {'-':>11} {'-':>13}")


if __name__ == "__main__":
    main()
