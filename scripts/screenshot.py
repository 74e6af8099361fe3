"""The module's main job: a screenshot of a page from a real Firefox.

Serves scripts/page.html on 127.0.0.1 (unless --url is given), opens a
headless LocalFirefox on a fresh profile directory (or, with --hub, a
GcrFirefox on the local stand-in of a Cloud Run hub), navigates to the page,
saves a screenshot with get_screen_shot, quits the driver and prints the path
of the PNG.
"""
import argparse
import contextlib
import functools
import http.server
import os
import shutil
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
SUPPORT = os.path.join(os.path.dirname(HERE), "tests", "support")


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


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--url", help="page to capture (default: a bundled page served on 127.0.0.1)")
    parser.add_argument("--out", default="screenshot.png", help="PNG file to write (default: %(default)s)")
    parser.add_argument("--width", type=int, default=1024)
    parser.add_argument("--height", type=int, default=768)
    parser.add_argument("--hub", action="store_true",
                        help="go through GcrFirefox and the local stand-in of a Cloud Run hub")
    args = parser.parse_args(argv)

    use_driver_standin()
    out = os.path.abspath(args.out)
    with tempfile.TemporaryDirectory(prefix="firefox-demo-") as workdir, contextlib.ExitStack() as stack:
        profile_dir = os.path.join(workdir, "profile")
        os.mkdir(profile_dir)
        url = args.url or stack.enter_context(serve_page())
        if args.hub:
            session = stack.enter_context(hub_session(profile_dir, args.width, args.height, workdir))
        else:
            session = local_session(profile_dir, args.width, args.height)
        try:
            session.driver.get(url)
            session.get_screen_shot(out)
        finally:
            session.driver.quit()
    print(out)


if __name__ == "__main__":
    main()
