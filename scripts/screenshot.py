"""The module's main job: a screenshot of a page from a real Firefox.

Serves scripts/page.html on 127.0.0.1 (unless --url is given), opens a
headless LocalFirefox on a fresh profile directory (or, with --hub, a
GcrFirefox on the local stand-in of a Cloud Run hub), navigates to the page,
saves a screenshot with get_screen_shot, quits the driver and prints the path
of the PNG.

Everything the run writes besides the PNG (the profile, Selenium's copy of it,
the files of the driver server and of Firefox, the --hub service-account key)
goes into one temporary directory, removed at the end, also after a failure,
SIGINT or SIGTERM. A failure prints one line "error: ..." and exits 1; SIGINT
or SIGTERM end the run within seconds with exit status 128 + the signal number.
"""
import argparse
import contextlib
import functools
import http.server
import os
import shutil
import signal
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(os.path.dirname(HERE), "tests", "support")
PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


class JobError(Exception):
    """A failure reported in one line."""


class Stopped(BaseException):
    """SIGINT or SIGTERM. Not an Exception, so that no `except Exception` on the way swallows it."""

    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


class Signals:
    """SIGINT and SIGTERM raise Stopped in the main thread, once; later ones, and
    any that come once the clean-up has begun (`armed` false), are only noted,
    so that the clean-up runs to its end."""

    def __init__(self):
        self.armed = True
        self.received = None
        for sig in (signal.SIGINT, signal.SIGTERM):
            signal.signal(sig, self.handle)

    def handle(self, signum, _frame):
        self.received = self.received or signum
        if self.armed:
            self.armed = False
            raise Stopped(signum)


@contextlib.contextmanager
def serve_page():
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    handler = functools.partial(Quiet, directory=HERE)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}/page.html"
    finally:
        server.shutdown()
        server.server_close()


def use_driver_standin():
    """Selenium starts the geckodriver found on PATH; use ours when none is installed."""
    if not shutil.which("geckodriver"):
        os.environ["PATH"] = os.path.join(SUPPORT, "bin") + os.pathsep + os.environ["PATH"]


def scope_temp_files(workdir):
    """Temporary files of this run go into workdir/tmp. Selenium copies the profile
    into a new temporary directory for every session, and only a local driver's
    quit() removes that copy: a GcrFirefox session's copy, and that of a
    construction that failed, would stay. The driver server and Firefox inherit TMPDIR."""
    tmp = os.path.join(workdir, "tmp")
    os.mkdir(tmp)
    tempfile.tempdir = tmp
    os.environ["TMPDIR"] = tmp


def live_children():
    """PIDs of this process's children that have not exited."""
    me, found = str(os.getpid()), set()
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                state, parent = f.read().rsplit(")", 1)[1].split()[:2]
        except (OSError, ValueError):
            continue
        if parent == me and state != "Z":
            found.add(int(pid))
    return found


def stop_children(grace=10.0):
    """SIGTERM, then SIGKILL, to every child still running: the driver server that
    Selenium starts has nobody else to stop it when the construction of the session
    failed or was interrupted. The stand-in quits its Firefox on SIGTERM."""
    children = live_children()
    for sig in (signal.SIGTERM, signal.SIGKILL):
        for pid in children:
            with contextlib.suppress(ProcessLookupError):
                os.kill(pid, sig)
        deadline = time.monotonic() + grace
        while children and time.monotonic() < deadline:
            time.sleep(0.1)
            children &= live_children()
        if not children:
            return


def claim_output(out):
    """Fail before any browser starts if `out` cannot be written. Opens it for
    appending, which leaves an existing file as it is; True if this made the file."""
    parent = os.path.dirname(out)
    if not os.path.isdir(parent):
        raise JobError(f"cannot write {out}: no directory {parent}")
    existed = os.path.lexists(out)
    try:
        with open(out, "ab"):
            pass
    except OSError as exc:
        raise JobError(f"cannot write {out}: {exc.strerror}")
    return not existed


def local_session(profile_dir, width, height):
    import firefox

    return firefox.LocalFirefox(profile_dir, width, height, True)


@contextlib.contextmanager
def hub_session(profile_dir, width, height, workdir):
    import firefox

    # The local stand-ins of Google's token service and of the hub on Cloud Run.
    sys.path.insert(0, SUPPORT)
    from hub_service import HubStack
    from token_service import TokenService

    with TokenService() as tokens:
        os.environ["GOOGLE_APPLICATION_CREDENTIALS"] = tokens.write_service_account(
            os.path.join(workdir, "service-account.json"))
        with HubStack(tokens, log_path=os.path.join(workdir, "geckodriver.log")) as hub:
            session = firefox.GcrFirefox(profile_dir, width, height, True, hub.root)
            yield session
            problems = hub.fresh_token_problems()
            print(f"hub: {len(hub.requests)} requests, {len(problems)} without a fresh identity token",
                  file=sys.stderr)


def navigate(session, url, limit):
    from selenium.common.exceptions import TimeoutException, WebDriverException

    session.driver.set_page_load_timeout(limit)
    try:
        session.driver.get(url)
    except TimeoutException:
        raise JobError(f"{url} did not load within {limit:g} s (--page-load-timeout)")
    except WebDriverException as exc:
        raise JobError(f"cannot load {url}: {' '.join(str(exc.msg).split())}")


def save_png(session, out):
    """get_screen_shot, then the check that `out` holds a PNG: Selenium reports a
    failed write only through a return value, which the module drops."""
    try:
        open(out, "wb").close()  # emptied first: a PNG found there afterwards is this one
    except OSError as exc:
        raise JobError(f"cannot write {out}: {exc.strerror}")
    session.get_screen_shot(out)
    try:
        with open(out, "rb") as f:
            head = f.read(len(PNG_SIGNATURE))
    except OSError as exc:
        raise JobError(f"no screenshot written to {out}: {exc.strerror}")
    if head != PNG_SIGNATURE:
        raise JobError(f"no screenshot written to {out}: " + ("the file holds no PNG" if head else "the file is empty"))


def take_screenshot(args, out, signals):
    with tempfile.TemporaryDirectory(prefix="firefox-demo-") as workdir:
        try:
            scope_temp_files(workdir)
            with contextlib.ExitStack() as stack:
                url = args.url or stack.enter_context(serve_page())
                profile_dir = os.path.join(workdir, "profile")
                os.mkdir(profile_dir)
                session = None
                try:
                    if args.hub:
                        session = stack.enter_context(hub_session(profile_dir, args.width, args.height, workdir))
                    else:
                        session = local_session(profile_dir, args.width, args.height)
                    navigate(session, url, args.page_load_timeout)
                    save_png(session, out)
                finally:
                    signals.armed = False  # from here on the clean-up runs to its end
                    if session is not None:
                        # Errors here change nothing: the driver server is stopped below in any case.
                        with contextlib.suppress(Exception):
                            session.driver.quit()
        finally:
            signals.armed = False
            stop_children()


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--url", help="page to capture (default: a bundled page served on 127.0.0.1)")
    parser.add_argument("--out", default="screenshot.png", help="PNG file to write (default: %(default)s)")
    parser.add_argument("--width", type=int, default=1024)
    parser.add_argument("--height", type=int, default=768)
    parser.add_argument("--page-load-timeout", type=float, default=30.0, metavar="SECONDS",
                        help="fail when the page has not loaded within this time (default: %(default)g)")
    parser.add_argument("--hub", action="store_true",
                        help="go through GcrFirefox and the local stand-in of a Cloud Run hub")
    args = parser.parse_args(argv)
    if args.page_load_timeout <= 0:
        parser.error("--page-load-timeout must be positive")

    signals = Signals()
    out = os.path.abspath(args.out)
    made = False
    try:
        made = claim_output(out)
        use_driver_standin()
        take_screenshot(args, out, signals)
        failure = None
    except JobError as exc:
        failure = str(exc)
    except Stopped:
        failure = None
    if signals.received:
        failure = f"stopped by {signal.Signals(signals.received).name}"
    if failure is None:
        print(out)
        return 0
    if made and os.path.isfile(out):
        os.remove(out)
    print(f"error: {failure}", file=sys.stderr)
    return 128 + signals.received if signals.received else 1


if __name__ == "__main__":
    sys.exit(main())
