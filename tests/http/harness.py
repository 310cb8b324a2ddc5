"""Starts the real loomsim with its HTTP front on 127.0.0.1 in a scratch
folder of its own (settings, templates, patterns, outputs, temporary and
runtime folders), and stops it again by its process id."""

import http.client
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

BIN = os.environ.get("LOOMSIM_BIN_DIR", "")
SOURCE = os.environ.get("LOOMSIM_SOURCE_DIR", "")


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """One server. `http_lines` go into the [Http] section as written; by
    default it listens on loopback without a key, which any local user may
    then use (AllowLocalUsers)."""

    def __init__(self, http_lines=None, env=None, zoom_folder=None):
        self.dir = tempfile.mkdtemp(prefix="loomsim-http-")
        for sub in ("tpl", "pat", "sim", "zoom", "tmp", "run"):
            os.mkdir(os.path.join(self.dir, sub))
        os.chmod(os.path.join(self.dir, "run"), 0o700)
        self.port = free_port()
        self.http_lines = http_lines if http_lines is not None else ["Listen=127.0.0.1:%d" % self.port,
                                                                      "AllowLocalUsers=true"]
        zoom = zoom_folder if zoom_folder is not None else self.path("zoom") + "/"
        ini = (
            "[Directory]\nPattern={pat}/\nInPath={tpl}/\nOutPathForSim={sim}/\nOutPathForZoom={zoom}\n"
            "[Size]\nSimWidth=600\nSimHeight=450\nZoomWidth=200\nZoomHeight=150\n[Http]\n{http}\n"
        ).format(pat=self.path("pat"), tpl=self.path("tpl"), sim=self.path("sim"), zoom=zoom,
                 http="\n".join(self.http_lines))
        with open(self.path("sim.ini"), "w") as f:
            f.write(ini)
        self.env = dict(os.environ)
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            self.env.pop(name, None)
        self.env.update({
            "QT_QPA_PLATFORM": "offscreen",
            "TMPDIR": self.path("tmp"),
            "XDG_RUNTIME_DIR": self.path("run"),
            "LOOMSIM_INI": self.path("sim.ini"),
            "LOOMSIM_THREADS": "2",
            "LOOMSIM_LOG": "json",
        })
        self.env.update(env or {})
        self.proc = None
        self.stderr_path = self.path("stderr.log")

    def path(self, rel):
        return os.path.join(self.dir, rel)

    def add_cushion(self):
        subprocess.run([os.path.join(BIN, "loomsim-dzt"), "build", os.path.join(SOURCE, "samples", "cushion.json"),
                        self.path("tpl/cushion.dzt")], check=True, env=self.env, stdout=subprocess.DEVNULL)
        patterns = os.path.join(SOURCE, "samples", "patterns")
        for name in sorted(os.listdir(patterns)):
            shutil.copy(os.path.join(patterns, name), self.path("pat"))
        with open(self.path("tpl/broken.dzt"), "wb") as f:
            f.write(b"not a template")

    def start(self, wait=True, preexec_fn=None):
        self.stderr = open(self.stderr_path, "wb")
        self.proc = subprocess.Popen([os.path.join(BIN, "loomsim")], env=self.env, stdout=subprocess.DEVNULL,
                                     stderr=self.stderr, preexec_fn=preexec_fn)
        if not wait:
            return
        deadline = time.time() + 30
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("loomsim ended at start: " + self.log_text())
            try:
                status, _, _ = self.request("GET", "/health")
                if status == 200:
                    return
            except OSError:
                pass
            time.sleep(0.05)
        raise RuntimeError("loomsim did not answer on port %d" % self.port)

    def wait_exit(self, timeout=30):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        """Stops the server by its pid (SIGTERM, SIGKILL after 30 s) and
        removes the scratch folder. Returns the exit status and the log."""
        code = None
        if self.proc and self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait(timeout=10)
        log = ""
        if self.proc:
            code = self.proc.returncode
            log = self.log_text()
            self.stderr.close()
        shutil.rmtree(self.dir, ignore_errors=True)
        return code, log

    def log_text(self):
        self.stderr.flush()
        with open(self.stderr_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def log_lines(self):
        out = []
        for line in self.log_text().splitlines():
            try:
                out.append(json.loads(line))
            except ValueError:
                out.append({"unparsed": line})
        return out

    def request(self, method, path, body=None, headers=None, timeout=120, source="127.0.0.1"):
        """One request on a connection of its own from `source` (any
        address of 127.0.0.0/8 is this machine)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout, source_address=(source, 0))
        try:
            conn.connect()
            # Before the server listens, a connection to a port of the
            # ephemeral range can be given that very port as its own and
            # connect to itself (TCP's simultaneous open): then it reads back
            # its own request. Nobody listens yet, as far as we are concerned.
            if conn.sock.getsockname() == conn.sock.getpeername():
                raise ConnectionRefusedError("connected to itself: nothing listens on port %d yet" % self.port)
            conn.request(method, path, body=body, headers=headers or {})
            response = conn.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        finally:
            conn.close()

    def render_json(self, request, headers=None):
        h = {"Content-Type": "application/json"}
        h.update(headers or {})
        return self.request("POST", "/render", json.dumps(request).encode(), h)

    def send(self, words):
        """The same request over the socket channel: (exit code, status line)."""
        p = subprocess.run([os.path.join(BIN, "loomsim-send")] + list(words), env=self.env, capture_output=True,
                           timeout=120)
        return p.returncode, p.stdout.decode("utf-8", "replace").strip()


def read(path):
    with open(path, "rb") as f:
        return f.read()
