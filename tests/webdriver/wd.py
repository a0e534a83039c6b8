"""A small W3C WebDriver client over urllib, and the WebKitWebDriver process
that attaches to an already running program through WebKit's inspector port."""
import base64
import json
import os
import signal
import socket
import subprocess
import time
import urllib.error
import urllib.request

ELEMENT_KEY = "element-6066-11e4-a52e-4f735466cecf"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def port_open(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=0.5):
            return True
    except OSError:
        return False


class WebDriverError(AssertionError):
    def __init__(self, status, value):
        self.status = status
        self.error = value.get("error", "") if isinstance(value, dict) else ""
        message = value.get("message", "") if isinstance(value, dict) else str(value)
        super().__init__("WebDriver %s: %s %s" % (status, self.error, message))


def request(base, method, path, body=None, timeout=30):
    data = None if body is None else json.dumps(body).encode()
    req = urllib.request.Request(base + path, data=data, method=method,
                                 headers={"Content-Type": "application/json; charset=utf-8"})
    try:
        with urllib.request.urlopen(req, timeout=timeout) as response:
            status, raw = response.status, response.read()
    except urllib.error.HTTPError as failure:
        status, raw = failure.code, failure.read()
    value = json.loads(raw or b"{}").get("value")
    if status >= 400:
        raise WebDriverError(status, value)
    return value


class Driver:
    """WebKitWebDriver in a process group of its own, attached to the
    inspector at `target` ("host:port"); stop() ends the whole group."""

    def __init__(self, target, log_path):
        self.port = free_port()
        self.base = "http://127.0.0.1:%d" % self.port
        self._log = open(log_path, "ab")
        self.process = subprocess.Popen(["WebKitWebDriver", "--port=%d" % self.port, "--target=" + target],
                                        stdout=self._log, stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + 15
        while True:
            try:
                if request(self.base, "GET", "/status", timeout=2).get("ready") is not None:
                    break
            except (OSError, WebDriverError):
                pass
            if self.process.poll() is not None or time.monotonic() > deadline:
                self.stop()
                raise AssertionError("WebKitWebDriver did not come up")
            time.sleep(0.05)

    def new_session(self, capabilities, timeout=20):
        # The driver waits forever for a program that never allows automation.
        value = request(self.base, "POST", "/session", {"capabilities": capabilities}, timeout=timeout)
        return Session(self.base, value["sessionId"], value["capabilities"])

    def stop(self):
        if self.process.poll() is None:
            try:
                os.killpg(self.process.pid, signal.SIGTERM)
                self.process.wait(5)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait(5)
            except ProcessLookupError:
                pass
        self._log.close()


class Element:
    def __init__(self, session, ref):
        self.session = session
        self.ref = ref

    def _call(self, method, suffix, body=None):
        return self.session.call(method, "/element/%s%s" % (self.ref, suffix), body)

    def click(self):
        self._call("POST", "/click", {})

    def text(self):
        return self._call("GET", "/text")

    def attribute(self, name):
        return self._call("GET", "/attribute/" + name)

    def property(self, name):
        return self._call("GET", "/property/" + name)

    def css(self, name):
        return self._call("GET", "/css/" + name)

    def displayed(self):
        return self._call("GET", "/displayed")

    def enabled(self):
        return self._call("GET", "/enabled")

    def clear(self):
        self._call("POST", "/clear", {})

    def send_keys(self, text):
        self._call("POST", "/value", {"text": text})

    def rect(self):
        return self._call("GET", "/rect")

    def classes(self):
        return set((self.attribute("class") or "").split())


class Session:
    def __init__(self, base, session_id, capabilities):
        self.base = base
        self.id = session_id
        self.capabilities = capabilities

    def call(self, method, path, body=None, timeout=30):
        return request(self.base, method, "/session/" + self.id + path, body, timeout)

    def find(self, selector):
        value = self.call("POST", "/element", {"using": "css selector", "value": selector})
        return Element(self, value[ELEMENT_KEY])

    def find_all(self, selector):
        values = self.call("POST", "/elements", {"using": "css selector", "value": selector})
        return [Element(self, v[ELEMENT_KEY]) for v in values]

    def execute(self, script, *args):
        return self.call("POST", "/execute/sync", {"script": script, "args": list(args)})

    def url(self):
        return self.call("GET", "/url")

    def title(self):
        return self.call("GET", "/title")

    def screenshot_png(self):
        """The viewport as PNG bytes, painted up to date: a reply that changed
        the page may not be on screen before two animation frames."""
        self.execute("return new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)))")
        return base64.b64decode(self.call("GET", "/screenshot"))

    def wait(self, predicate, timeout=15, message="condition not met"):
        deadline = time.monotonic() + timeout
        while True:
            value = predicate()
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError(message)
            time.sleep(0.05)

    def delete(self):
        request(self.base, "DELETE", "/session/" + self.id)


def png_region(data, rect):
    """The (r, g, b) rows of an 8-bit RGB or RGBA PNG inside `rect` (an
    element rect in viewport pixels); rows below it are not decoded."""
    import struct
    import zlib
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG")
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace:
        raise ValueError("unsupported PNG layout")
    channels = 4 if colour == 6 else 3
    raw = zlib.decompress(idat)
    stride = width * channels
    x0, y0 = int(rect["x"]), int(rect["y"])
    x1, y1 = x0 + int(rect["width"]), min(height, y0 + int(rect["height"]))
    rows, previous = [], bytearray(stride)
    for y in range(y1):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + up) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + ((left + up) >> 1)) & 0xFF
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                line[i] = (line[i] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xFF
        if y >= y0:
            rows.append([tuple(line[x * channels:x * channels + 3]) for x in range(x0, min(x1, width))])
        previous = line
    return rows
