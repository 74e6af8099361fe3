"""Pages on 127.0.0.1 for the browser tests, and the size of a PNG."""
import contextlib
import http.server
import struct
import threading


@contextlib.contextmanager
def serve_page(page):
    """Serves the HTML bytes `page` at every path; yields (URL, the
    Accept-Language header of each request so far)."""
    seen = []

    class Page(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            seen.append(self.headers.get("Accept-Language", ""))
            self.send_response(200)
            self.send_header("Content-Type", "text/html; charset=utf-8")
            self.send_header("Content-Length", str(len(page)))
            self.end_headers()
            self.wfile.write(page)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    try:
        yield "http://127.0.0.1:%d/" % server.server_address[1], seen
    finally:
        server.shutdown()
        server.server_close()


def png_size(data):
    """(width, height) of the PNG bytes `data`."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n" and data[12:16] == b"IHDR"
    return struct.unpack(">II", data[16:24])
