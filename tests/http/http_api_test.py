"""The HTTP front against the real server with a real client (http.client
and plain sockets): every route, the status codes and reasons, the name
rules, the size caps and timeouts, the connection cap, the API key, the
hang-up of a client during its render, the metrics format and the JSON
request log."""

import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Server, read  # noqa: E402

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:  # pragma: no cover - setup.sh installs it
    text_string_to_metric_families = None

ITEM = "woven_check.png;0;1;0"


def stopped_cleanly(server):
    code, log = server.stop()
    if code != 0:
        raise AssertionError("the server's exit status after SIGTERM is %r:\n%s" % (code, log[-4000:]))


def png_size(data):
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    return struct.unpack(">II", data[16:24])


class Routes(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        cls.server.add_cushion()
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        stopped_cleanly(cls.server)

    def get_json(self, path, expect=200):
        status, headers, body = self.server.request("GET", path)
        self.assertEqual(status, expect, body)
        self.assertTrue(headers["Content-Type"].startswith("application/json"))
        return json.loads(body)

    def test_health_and_ready(self):
        self.assertEqual(self.get_json("/health"), {"status": "alive"})
        self.assertEqual(self.get_json("/ready"), {"ready": True})

    def test_templates_list_the_folder(self):
        listing = self.get_json("/templates")["templates"]
        names = [t["name"] for t in listing]
        self.assertEqual(names, ["broken.dzt", "cushion.dzt"])
        cushion = listing[1]
        self.assertEqual(cushion["size"], os.path.getsize(self.server.path("tpl/cushion.dzt")))
        self.assertRegex(cushion["modified"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")

    def test_template_report_is_what_inspect_shows(self):
        report = self.get_json("/templates/cushion.dzt")
        import subprocess
        inspect = json.loads(subprocess.run(
            [os.path.join(harness.BIN, "loomsim-dzt"), "inspect", self.server.path("tpl/cushion.dzt"), "--compact"],
            env=self.server.env, capture_output=True, check=True).stdout)
        regions = report.pop("regions")
        self.assertEqual(report.pop("name"), "cushion.dzt")
        inspect.pop("file")
        self.assertEqual(report, inspect)
        self.assertEqual([r["label"] for r in regions], ["0.0", "1.0"])
        for r in regions:
            self.assertEqual(len(r["bounds"]), 4)
            # The ruler makes 1000 pixels 50 units long.
            scale = report["document"]["rulerScale"]
            self.assertAlmostEqual(r["realSize"][0], r["bounds"][2] * scale)
            self.assertAlmostEqual(r["realSize"][1], r["bounds"][3] * scale)

    def test_preview_is_a_png_of_the_template(self):
        status, headers, body = self.server.request("GET", "/templates/cushion.dzt/preview.png")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "image/png")
        width, height = png_size(body)
        doc = self.get_json("/templates/cushion.dzt")["documentSize"]
        self.assertLessEqual(max(width, height), 1600)
        self.assertAlmostEqual(width / height, doc[0] / doc[1], places=2)
        status, _, body = self.server.request("GET", "/templates/broken.dzt/preview.png")
        self.assertEqual(status, 422)
        self.assertTrue(json.loads(body)["error"].startswith("template load failed: "))

    def test_patterns_with_size_and_resolution(self):
        patterns = {p["name"]: p for p in self.get_json("/patterns")["patterns"]}
        check = patterns["woven_check.png"]
        self.assertEqual((check["width"], check["height"], check["format"]), (128, 128, "png"))
        self.assertEqual((check["dpiX"], check["dpiY"]), (300, 300))

    def test_names_in_urls_follow_the_folder_rules(self):
        cases = [
            ("/templates/..%2Fsim.ini.dzt", 400, 'template name "../sim.ini.dzt" leads out of the template folder'),
            ("/templates/%2Fetc%2Fx.dzt", 400, 'template name "/etc/x.dzt" leads out of the template folder'),
            ("/templates/sub%5C..%5Cx.dzt", 400, 'template name "sub\\\\..\\\\x.dzt" leads out of the template folder'),
            ("/templates/C%3Ax.dzt", 400, 'template name "C:x.dzt" leads out of the template folder'),
            ("/templates/room%00.dzt", 400, "template name is not a valid URL-encoded UTF-8 name"),
            ("/templates/room%zz.dzt", 400, "template name is not a valid URL-encoded UTF-8 name"),
            ("/templates/sim.ini", 400, 'template name "sim.ini" does not end in .dzt'),
            ("/templates/missing.dzt", 404, "template not found: missing.dzt"),
            ("/templates/missing.dzt/preview.png", 404, "template not found: missing.dzt"),
            ("/templates/a/b.dzt", 404, "no such route"),
            ("/nothing", 404, "no such route"),
        ]
        for path, status, reason in cases:
            with self.subTest(path=path):
                got, _, body = self.server.request("GET", path)
                self.assertEqual(got, status, body)
                self.assertEqual(json.loads(body)["error"], reason)

    def test_methods_and_content_types(self):
        status, headers, _ = self.server.request("GET", "/render")
        self.assertEqual((status, headers.get("Allow")), (405, "POST"))
        status, headers, _ = self.server.request("POST", "/templates", b"")
        self.assertEqual((status, headers.get("Allow")), (405, "GET"))
        status, _, body = self.server.request("POST", "/render", b"1 0 cushion.dzt", {"Content-Type": "image/png"})
        self.assertEqual(status, 415)
        self.assertEqual(json.loads(body)["error"], "Content-Type must be application/json or text/plain")

    def test_render_with_output_writes_the_socket_file(self):
        status, headers, body = self.server.render_json(
            {"template": "cushion.dzt", "mode": 0, "output": "11",
             "items": [{"file": "woven_check.png", "option": 0, "layer": 1, "records": [0]}]})
        self.assertEqual(status, 200, body)
        answer = json.loads(body)
        self.assertEqual(answer["path"], self.server.path("sim/11.jpg"))
        self.assertEqual(answer["status"], "OK " + answer["path"])
        self.assertIn("X-Request-Id", headers)
        # The text form is the socket's grammar: same words, same bytes.
        status, _, body = self.server.request("POST", "/render", ("12 0 cushion.dzt %s\n" % ITEM).encode(),
                                              {"Content-Type": "text/plain; charset=utf-8"})
        self.assertEqual(status, 200, body)
        self.assertEqual(self.server.send(["13", "0", "cushion.dzt", ITEM]), (0, "OK " + self.server.path("sim/13.jpg")))
        socket_bytes = read(self.server.path("sim/13.jpg"))
        self.assertEqual(read(self.server.path("sim/11.jpg")), socket_bytes)
        self.assertEqual(read(self.server.path("sim/12.jpg")), socket_bytes)

    def test_concurrent_renders_give_the_serial_bytes(self):
        import threading
        words = ["cushion.dzt", ITEM, "woven_check.png;1;0;0"]
        self.assertEqual(self.server.send(["90", "0"] + words)[0], 0)
        results = {}

        def one(n):
            results[n] = self.server.request("POST", "/render", " ".join([str(n), "0"] + words).encode(),
                                             {"Content-Type": "text/plain"})[0]

        threads = [threading.Thread(target=one, args=(91 + i,)) for i in range(6)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(set(results.values()), {200})
        serial = read(self.server.path("sim/90.jpg"))
        for n in results:
            self.assertEqual(read(self.server.path("sim/%d.jpg" % n)), serial, n)

    def test_render_without_output_returns_the_picture(self):
        self.assertEqual(self.server.send(["21", "1", "cushion.dzt", ITEM])[0], 0)
        before = set(os.listdir(self.server.path("zoom")))
        status, headers, body = self.server.render_json(
            {"template": "cushion.dzt", "mode": 1, "items": [{"file": "woven_check.png", "layer": 1, "records": "0"}]})
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["Content-Type"], "image/jpeg")
        self.assertEqual(body, read(self.server.path("zoom/21.jpg")))
        self.assertEqual(set(os.listdir(self.server.path("zoom"))), before, "no file is written")
        status, headers, body = self.server.render_json({"template": "cushion.dzt", "mode": 1, "format": "png"})
        self.assertEqual((status, headers["Content-Type"]), (200, "image/png"))
        self.assertEqual(png_size(body), (200, 150))

    def test_rejections_carry_the_socket_reasons(self):
        cases = [
            (["31", "2", "cushion.dzt"], 400),
            (["x", "0", "cushion.dzt"], 400),
            (["31", "0", "cushion.txt"], 400),
            (["31", "0", "../tpl/cushion.dzt"], 400),
            (["31", "0", "/etc/cushion.dzt"], 400),
            (["31", "0", "missing.dzt"], 404),
            (["31", "0", "cushion.dzt", "missing.png;0;1;0"], 404),
            (["31", "0", "cushion.dzt", "../sim.ini;0;1;0"], 400),
            (["31", "0", "cushion.dzt", "woven_check.png;0;x;0"], 400),
            (["31", "0", "cushion.dzt", "woven_check.png;0;9;0"], 422),
            (["31", "0", "broken.dzt"], 422),
        ]
        for words, status in cases:
            with self.subTest(words=words):
                code, line = self.server.send(words)
                self.assertEqual(code, 1, line)
                reason = line[len("REJECTED "):]
                got, _, body = self.server.request("POST", "/render", " ".join(words).encode(),
                                                   {"Content-Type": "text/plain"})
                self.assertEqual((got, json.loads(body)["error"]), (status, reason))
                request = {"template": words[2], "mode": int(words[1]), "output": words[0], "items": []}
                for item in words[3:]:
                    f = item.split(";")
                    if not f[2].lstrip("-").isdigit():
                        continue  # JSON cannot carry a layer that is not a number
                    request["items"].append({"file": f[0], "option": int(f[1]), "layer": int(f[2]), "records": f[3]})
                if len(request["items"]) == len(words) - 3:
                    got, _, body = self.server.render_json(request)
                    self.assertEqual((got, json.loads(body)["error"]), (status, reason))
        self.assertFalse(os.path.exists(self.server.path("sim/31.jpg")))

    def test_json_refusals(self):
        cases = [
            (b"{", 'body is not JSON'),
            (b'{"template": "cushion.dzt"}', '"mode" must be an integer (0 Sim, 1 Zoom)'),
            (b'{"template": "cushion.dzt", "mode": 0, "items": [{"file": "a;b", "layer": 1, "records": [0]}]}',
             'item 1: "file" holds a ";"'),
            # No "last one wins": a proxy reading the first and the server the
            # last would see two different requests.
            (b'{"template": "cushion.dzt", "mode": 1, "mode": 0}', 'body holds the field "mode" twice'),
            (b'{"a": [1, 2], "a": [3]}', 'body holds the field "a" twice'),
            (b'{"template": "cushion.dzt", "mode": 0.0}', '"mode" must be an integer (0 Sim, 1 Zoom)'),
            (b'{"template": "cushion.dzt", "mode": 0, "items": [{"file": "a.png", "layer": 1e0, "records": [0]}]}',
             'item 1: "layer" must be an integer'),
        ]
        for body, reason in cases:
            with self.subTest(body=body):
                status, _, answer = self.server.request("POST", "/render", body, {"Content-Type": "application/json"})
                self.assertEqual(status, 400)
                self.assertTrue(json.loads(answer)["error"].startswith(reason), answer)

    def test_body_and_header_caps(self):
        status, headers, body = self.server.request("POST", "/render", b"1" * (1048576 + 1), {"Content-Type": "text/plain"})
        self.assertEqual(status, 413)
        self.assertEqual(json.loads(body)["error"], "request body larger than 1048576 bytes")
        status, _, _ = self.server.request("GET", "/health", headers={"X-Filler": "a" * 20000})
        self.assertEqual(status, 431)
        # A body at the cap is read and judged.
        status, _, body = self.server.request("POST", "/render", b"1" * 1048576, {"Content-Type": "text/plain"})
        self.assertEqual(status, 400)
        self.assertEqual(json.loads(body)["error"], "request has 1 word, needs at least 3 (output name, mode, template)")

    def test_a_client_that_expects_100_continue_gets_it(self):
        body = ("42 0 cushion.dzt %s" % ITEM).encode()
        with socket.create_connection(("127.0.0.1", self.server.port), timeout=30) as s:
            s.sendall(b"POST /render HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nExpect: 100-continue\r\n"
                      b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(body))
            self.assertTrue(s.recv(100).startswith(b"HTTP/1.1 100 Continue\r\n"))
            s.sendall(body)
            answer = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                answer += chunk
        self.assertTrue(answer.startswith(b"HTTP/1.1 200 OK\r\n"), answer)
        self.assertTrue(os.path.exists(self.server.path("sim/42.jpg")))

    def test_metrics_parse_and_count(self):
        if text_string_to_metric_families is None:
            self.skipTest("python3-prometheus-client is not installed")
        self.assertEqual(self.server.request("POST", "/render", ("41 0 cushion.dzt %s" % ITEM).encode(),
                                             {"Content-Type": "text/plain"})[0], 200)
        self.server.request("POST", "/render", b"41 0 missing.dzt", {"Content-Type": "text/plain"})
        status, headers, body = self.server.request("GET", "/metrics")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"], "text/plain; version=0.0.4; charset=utf-8")
        families = {f.name: f for f in text_string_to_metric_families(body.decode())}
        for name, kind in [("loomsim_requests", "counter"), ("loomsim_request_duration_seconds", "histogram"),
                           ("loomsim_stage_seconds", "counter"), ("loomsim_queue_depth", "gauge"),
                           ("loomsim_requests_in_progress", "gauge"), ("loomsim_bytes_written", "counter"),
                           ("loomsim_http_requests", "counter"), ("process_resident_memory_bytes", "gauge")]:
            self.assertIn(name, families)
            self.assertEqual(families[name].type, kind, name)

        def value(family, sample, **labels):
            for s in families[family].samples:
                if s.name == sample and all(s.labels.get(k) == v for k, v in labels.items()):
                    return s.value
            return None

        self.assertGreaterEqual(value("loomsim_requests", "loomsim_requests_total", channel="http", kind="ok"), 1)
        self.assertGreaterEqual(value("loomsim_requests", "loomsim_requests_total", channel="http", kind="not_found",
                                      outcome="rejected"), 1)
        self.assertGreaterEqual(value("loomsim_bytes_written", "loomsim_bytes_written_total"),
                                os.path.getsize(self.server.path("sim/41.jpg")))
        self.assertGreater(value("process_resident_memory_bytes", "process_resident_memory_bytes"), 1 << 20)
        count = value("loomsim_request_duration_seconds", "loomsim_request_duration_seconds_count", channel="http")
        inf = value("loomsim_request_duration_seconds", "loomsim_request_duration_seconds_bucket", channel="http", le="+Inf")
        self.assertEqual(count, inf)

    def test_json_log_has_one_line_per_request_for_either_channel(self):
        self.server.send(["51", "0", "cushion.dzt", ITEM])
        self.server.request("POST", "/render", b"52 0 missing.dzt", {"Content-Type": "text/plain"})
        deadline = time.time() + 10
        while time.time() < deadline:
            lines = self.server.log_lines()
            by_output = {(l.get("channel"), l.get("output")): l for l in lines}
            if ("socket", "51") in by_output and ("http", "52") in by_output:
                break
            time.sleep(0.1)
        self.assertNotIn("unparsed", str([l for l in lines if "unparsed" in l and "QStandardPaths" not in l["unparsed"]]))
        sock, web = by_output[("socket", "51")], by_output[("http", "52")]
        self.assertEqual((sock["template"], sock["items"], sock["outcome"]), ("cushion.dzt", [ITEM], "ok"))
        self.assertEqual((web["template"], web["items"], web["outcome"]), ("missing.dzt", [], "not_found"))
        for line in (sock, web):
            self.assertIsInstance(line["id"], int)
            self.assertGreaterEqual(line["duration"], 0)
            self.assertEqual(sorted(line["stages"]), ["load", "patterns", "render", "save"])
        self.assertNotEqual(sock["id"], web["id"])


class Connections(unittest.TestCase):
    """Slow and hung clients, the connection cap and hang-ups during a render."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server(env={"LOOMSIM_IDLE_MS": "1500", "LOOMSIM_THREADS": "1"})
        with open(cls.server.path("sim.ini"), "a") as f:
            f.write("MaxConnections=4\n")
        cls.server.add_cushion()
        import subprocess
        subprocess.run([os.path.join(harness.BIN, "loomsim-dzt"), "bench-scene", "reference",
                        cls.server.path("tpl/big.dzt"), "2"], check=True, env=cls.server.env)
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        stopped_cleanly(cls.server)

    def connect(self, source="127.0.0.1"):
        s = socket.create_connection(("127.0.0.1", self.server.port), timeout=20, source_address=(source, 0))
        self.addCleanup(s.close)
        return s

    # Clients that miss their deadline come from addresses of their own:
    # the server remembers such addresses for a while.
    def test_a_silent_client_is_dropped(self):
        s = self.connect("127.0.0.5")
        s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n")  # never finishes its header
        s.settimeout(15)
        self.assertEqual(s.recv(100), b"", "the server closes the connection")

    def test_a_trickling_client_is_dropped_at_its_deadline(self):
        # Each byte comes well within any read timeout, but the header as a
        # whole does not come within its deadline from the connect.
        s = self.connect("127.0.0.6")
        s.sendall(b"GET /health HTTP/1.1\r\n")
        s.settimeout(0.2)
        sent = 0
        deadline = time.time() + 30
        while time.time() < deadline:
            try:
                s.sendall(b"X")
                sent += 1
                if s.recv(100) == b"":
                    break
            except socket.timeout:
                continue
            except OSError:
                break
        self.assertLess(time.time(), deadline, "the server closes the connection")
        self.assertGreater(sent, 3)

    def test_an_address_whose_requests_miss_their_deadline_gets_fewer_connections(self):
        slow = [self.connect("127.0.0.7") for _ in range(4)]
        for s in slow:
            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n")
        for s in slow:
            s.settimeout(30)
            self.assertEqual(s.recv(100), b"", "dropped at the deadline")
            s.close()
        # Four strikes: one connection left to the address, for a minute.
        held = self.connect("127.0.0.7")
        status, answer = exchange(self.server.port, b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n", source="127.0.0.7")
        self.assertEqual(status, 503, answer)
        self.assertIn(b"busy: too many connections from 127.0.0.7", answer)
        held.close()
        self.assertEqual(self.server.request("GET", "/health", source="127.0.0.8")[0], 200)

    def test_connection_cap(self):
        held = []
        for _ in range(4):
            s = self.connect()
            held.append(s)
        time.sleep(0.3)
        extra = self.connect()
        data = b""
        while True:
            chunk = extra.recv(4096)
            if not chunk:
                break
            data += chunk
        self.assertTrue(data.startswith(b"HTTP/1.1 503"), data)
        self.assertIn(b"busy: too many connections", data)
        for s in held:
            s.close()
        time.sleep(0.3)
        self.assertEqual(self.server.request("GET", "/health")[0], 200)

    def test_a_client_that_hangs_up_cancels_its_render(self):
        s = self.connect()
        body = b"61 0 big.dzt"
        s.sendall(b"POST /render HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: %d\r\n\r\n%s"
                  % (len(body), body))
        time.sleep(1.0)
        s.close()
        deadline = time.time() + 60
        line = None
        while time.time() < deadline and line is None:
            for l in self.server.log_lines():
                if l.get("output") == "61":
                    line = l
            time.sleep(0.1)
        self.assertIsNotNone(line, "the request ended")
        self.assertEqual(line["outcome"], "cancelled", line)
        self.assertEqual(line["status"], "REJECTED cancelled: the requester went away")
        self.assertFalse(os.path.exists(self.server.path("sim/61.jpg")))


def exchange(port, data, source="127.0.0.1", timeout=60):
    """Sends raw bytes and reads until the server closes; the status code
    of the first answer (None when none came) and everything read. A server
    that answers before it has read everything may close its side while
    this one still sends: what was answered is read all the same."""
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))
    try:
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass
        answer = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            answer += chunk
    finally:
        s.close()
    match = re.match(rb"^HTTP/1\.[01] (\d{3}) ", answer)
    return (int(match.group(1)) if match else None), answer


def chunked_post(chunks=(b"1 0 x",), extension=b"", trailer=b"", te=b"chunked"):
    body = b""
    for c in chunks:
        body += b"%x%s\r\n%s\r\n" % (len(c), extension, c)
    body += b"0\r\n" + trailer + b"\r\n"
    return (b"POST /render HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nConnection: close\r\n"
            b"Transfer-Encoding: " + te + b"\r\n\r\n" + body)


class Parsing(unittest.TestCase):
    """Every part of a request is bounded, whatever part a client makes too
    long, and the server outlives all of it."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        cls.server.start()

    @classmethod
    def tearDownClass(cls):
        stopped_cleanly(cls.server)

    def assertAlive(self):
        self.assertIsNone(self.server.proc.poll(), self.server.log_text()[-4000:])
        self.assertEqual(self.server.request("GET", "/health")[0], 200)

    def test_every_over_long_part_is_refused_and_the_server_lives(self):
        big = lambda n: b"a" * n  # noqa: E731
        cases = [
            ("request line", b"GET /" + big(20000) + b" HTTP/1.1\r\nHost: x\r\n\r\n", 431),
            ("field", b"GET /health HTTP/1.1\r\nHost: x\r\nX-Filler: " + big(20000) + b"\r\n\r\n", 431),
            ("field past 64 KiB", b"GET /health HTTP/1.1\r\nHost: x\r\nX-Filler: " + big(70000) + b"\r\n\r\n", 431),
            ("many fields", b"GET /health HTTP/1.1\r\nHost: x\r\n" + b"X-F: 1\r\n" * 3000 + b"\r\n", 431),
            ("trailer", chunked_post(trailer=b"X-Trailer: " + big(20000) + b"\r\n"), 431),
            ("trailer of 65,600 bytes", chunked_post(trailer=b"X-Trailer: " + big(65600) + b"\r\n"), 431),
            ("trailer of 70,000 bytes", chunked_post(trailer=b"X-Trailer: " + big(70000) + b"\r\n"), 431),
            ("many trailer fields", chunked_post(trailer=b"X-T: 1\r\n" * 3000), 431),
            ("chunk extension", chunked_post(extension=b";e=" + big(20000)), 400),
            ("chunk extension of the last chunk",
             b"POST /render HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
             b"1\r\n1\r\n0;e=" + big(20000) + b"\r\n\r\n", 400),
            ("chunk extensions summing up", chunked_post(chunks=[b"1"] * 40, extension=b";e=" + big(3000)), 400),
            ("chunked body", chunked_post(chunks=[big(65536)] * 17), 413),
            ("body", b"POST /render HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: 2000000\r\n\r\n"
             + big(2000000), 413),
        ]
        for name, data, status in cases:
            with self.subTest(name):
                got, answer = exchange(self.server.port, data)
                self.assertEqual(got, status, answer[:300])
                self.assertIn(b"X-Request-Id: ", answer)
                self.assertIn(b'{"error":', answer)
                self.assertAlive()

    def test_a_chunked_request_within_the_caps_is_read(self):
        got, answer = exchange(self.server.port, chunked_post(chunks=[b"1 ", b"0"],
                                                              extension=b";name=value",
                                                              trailer=b"X-Trailer: " + b"a" * 1000 + b"\r\n"))
        self.assertEqual(got, 400, answer)
        self.assertIn(b"request has 2 words, needs at least 3", answer)

    def test_transfer_encodings_other_than_chunked_are_refused(self):
        for te in [b"gzip, chunked", b"gzip", b"identity", b"chunked, chunked", b"deflate,chunked"]:
            with self.subTest(te=te):
                got, answer = exchange(self.server.port, chunked_post(te=te))
                self.assertEqual(got, 501, answer)
                self.assertIn(b"only chunked", answer)
        # Two fields make a list as well.
        data = chunked_post(te=b"gzip\r\nTransfer-Encoding: chunked")
        got, answer = exchange(self.server.port, data)
        self.assertEqual(got, 501, answer)
        got, answer = exchange(self.server.port, chunked_post(te=b"Chunked"))
        self.assertEqual(got, 400, answer)  # read, then judged as a request
        self.assertAlive()

    def test_every_answer_carries_a_request_id(self):
        ids = set()
        for method, path in [("GET", "/health"), ("GET", "/ready"), ("GET", "/nothing"), ("POST", "/health"),
                             ("GET", "/"), ("GET", "/metrics"), ("GET", "/templates")]:
            with self.subTest(path=path, method=method):
                _, headers, _ = self.server.request(method, path, b"" if method == "POST" else None)
                self.assertRegex(headers.get("X-Request-Id", ""), r"^\d+$")
                ids.add(headers["X-Request-Id"])
        self.assertEqual(len(ids), 7, "each answer has an id of its own")


def raise_own_descriptor_limit(needed):
    import resource
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < needed:
        return False
    if soft != resource.RLIM_INFINITY and soft < needed:
        resource.setrlimit(resource.RLIMIT_NOFILE, (needed, hard))
    return True


def descriptors_of(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


class Floods(unittest.TestCase):
    """Many idle or slow clients at once, with the server's descriptors
    capped at 1024: the server keeps answering, over HTTP and over the
    socket channel, and holds only what its caps allow."""

    CLIENTS = 3000

    @classmethod
    def setUpClass(cls):
        if not raise_own_descriptor_limit(cls.CLIENTS + 500):
            raise unittest.SkipTest("this test needs %d descriptors of its own" % (cls.CLIENTS + 500))
        import resource
        # Idle clients are held as long as the test needs them.
        cls.server = Server(env={"LOOMSIM_IDLE_MS": "300000"})
        with open(cls.server.path("sim.ini"), "a") as f:
            f.write("HeaderTimeoutSeconds=300\n")
        cls.server.add_cushion()
        cls.server.start(preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024)))

    @classmethod
    def tearDownClass(cls):
        stopped_cleanly(cls.server)

    def hold(self, sources, count):
        """`count` connections spread over `sources`, sending nothing."""
        held = []
        self.most_descriptors = 0
        for i in range(count):
            if i % 100 == 0:
                self.note_descriptors()
            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            s.bind((sources[i % len(sources)], 0))
            s.settimeout(60)
            s.connect(("127.0.0.1", self.server.port))
            s.setblocking(False)
            held.append(s)
        return held

    def note_descriptors(self):
        self.most_descriptors = max(self.most_descriptors, descriptors_of(self.server.proc.pid))

    def release(self, held):
        for s in held:
            s.close()

    def wait_until_health_answers(self):
        deadline = time.time() + 60
        while time.time() < deadline:
            if self.server.request("GET", "/health")[0] == 200:
                return
            time.sleep(0.1)
        self.fail("/health did not answer 200 once the connections were gone")

    def refused(self, held, expected):
        """How many of `held` were answered 503 and closed by the server,
        waiting (up to a minute) for `expected` of them."""
        told = set()
        deadline = time.time() + 60
        while len(told) < expected and time.time() < deadline:
            self.note_descriptors()
            for i, s in enumerate(held):
                if i in told:
                    continue
                try:
                    data = s.recv(4096)
                except BlockingIOError:
                    continue
                self.assertTrue(data.startswith(b"HTTP/1.1 503"), data)
                self.assertIn(b"busy: too many connections", data)
                told.add(i)
            time.sleep(0.1)
        return len(told)

    def assertQuiet(self):
        before = cpu_seconds(self.server.proc.pid)
        time.sleep(3)
        self.assertLess(cpu_seconds(self.server.proc.pid) - before, 1.0, "the server does not spin")

    def assertServes(self, output):
        status, headers, body = self.server.request("GET", "/health", timeout=30)
        self.assertEqual(status, 200, body)
        # The socket channel still has its descriptors.
        self.assertEqual(self.server.send([output, "0", "cushion.dzt", ITEM]),
                         (0, "OK " + self.server.path("sim/%s.jpg" % output)))

    def test_idle_connections_from_one_address_take_only_its_share(self):
        held = self.hold(["127.0.0.2"], self.CLIENTS)
        try:
            # Those past the address's share are told and let go at once.
            self.assertEqual(self.refused(held, self.CLIENTS - 64), self.CLIENTS - 64)
            self.assertServes("1")
            self.assertLess(self.most_descriptors, 64 + 200)
            self.assertQuiet()
        finally:
            self.release(held)
        self.wait_until_health_answers()

    def test_idle_connections_from_many_addresses_fill_only_the_cap(self):
        held = self.hold(["127.0.1.%d" % i for i in range(1, 61)], self.CLIENTS)
        try:
            self.assertGreaterEqual(self.refused(held, self.CLIENTS - 256), self.CLIENTS - 256)
            self.assertEqual(self.server.send(["2", "0", "cushion.dzt", ITEM]),
                             (0, "OK " + self.server.path("sim/2.jpg")))
            self.assertLess(self.most_descriptors, 1024 - 200)
            # Busy, said at once, not held.
            status, answer = exchange(self.server.port, b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n", timeout=30)
            self.assertEqual(status, 503, answer)
            self.assertIn(b"Retry-After: ", answer)
            self.assertQuiet()
        finally:
            self.release(held)
        self.wait_until_health_answers()

    def test_out_of_descriptors_clients_are_told_and_nothing_spins(self):
        # The process's own limit, lowered while it runs to just above what
        # it holds, so that accepting fails whatever its caps say.
        import resource
        pid = self.server.proc.pid
        limit = descriptors_of(pid) + 4
        hard = resource.prlimit(pid, resource.RLIMIT_NOFILE)[1]
        resource.prlimit(pid, resource.RLIMIT_NOFILE, (limit, hard))
        try:
            held = self.hold(["127.0.2.%d" % i for i in range(1, 101)], 100)
            try:
                self.assertGreaterEqual(self.refused(held, 20), 20)
                self.assertQuiet()
            finally:
                self.release(held)
        finally:
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (hard, hard))
        self.wait_until_health_answers()
        self.assertServes("4")

    def test_slow_reconnecting_clients_leave_room_for_others(self):
        stop = threading.Event()
        sent = [0]
        closed = [0]

        def slowloris():
            clients = [None] * 300
            while not stop.is_set():
                for i, s in enumerate(clients):
                    if s is None:
                        try:
                            s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                            s.bind(("127.0.0.2", 0))
                            s.settimeout(5)
                            s.connect(("127.0.0.1", self.server.port))
                            s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n")
                            s.setblocking(False)
                            clients[i] = s
                        except OSError:
                            s.close()
                        continue
                    try:
                        if s.recv(4096) == b"":
                            raise ConnectionResetError
                    except BlockingIOError:
                        pass
                    except OSError:
                        s.close()
                        clients[i] = None
                        closed[0] += 1
                        continue
                    try:
                        s.send(b"X")
                        sent[0] += 1
                    except OSError:
                        s.close()
                        clients[i] = None
                        closed[0] += 1
                stop.wait(0.5)
            for s in clients:
                if s is not None:
                    s.close()

        thread = threading.Thread(target=slowloris, daemon=True)
        thread.start()
        try:
            end = time.time() + 15
            answers = []
            while time.time() < end:
                answers.append(self.server.request("GET", "/health", timeout=30)[0])
                time.sleep(0.2)
            self.assertServes("3")
        finally:
            stop.set()
            thread.join(60)
        self.assertEqual(set(answers), {200}, answers)
        self.assertGreater(sent[0], 300, "the slow clients were sending")
        self.assertGreater(closed[0], 0, "and were sent away")
        self.wait_until_health_answers()


class Readiness(unittest.TestCase):
    def test_ready_answers_while_previews_keep_the_catalog_busy(self):
        # Eight previews of big templates (each a file of its own, so that
        # none is made once for all) fill the catalog's two threads; /ready
        # must not wait for them.
        server = Server()
        server.add_cushion()
        subprocess.run([os.path.join(harness.BIN, "loomsim-dzt"), "bench-scene", "reference",
                        server.path("tpl/big0.dzt"), "2"], check=True, env=server.env, stdout=subprocess.DEVNULL)
        for i in range(1, 8):
            shutil.copy(server.path("tpl/big0.dzt"), server.path("tpl/big%d.dzt" % i))
        try:
            server.start()
            previews = [InBackground(lambda i=i: server.request("GET", "/templates/big%d.dzt/preview.png" % i))
                        for i in range(8)]
            time.sleep(0.2)
            done_when_asked = sum(1 for p in previews if p.result is not None)
            status, _, body = server.request("GET", "/ready")
            done_when_answered = sum(1 for p in previews if p.result is not None)
            for p in previews:
                p.join(300)
            self.assertEqual(status, 200, body)
            self.assertEqual([p.result[0] for p in previews], [200] * 8)
            if done_when_asked > 0:
                self.skipTest("this machine made a preview before /ready was asked")
            # At most what the two threads finished while /ready was read.
            self.assertLessEqual(done_when_answered, 2, "/ready waited for the previews")
        finally:
            stopped_cleanly(server)

    def test_not_ready_while_an_output_folder_is_nearly_full(self):
        server = Server(http_lines=["Listen=127.0.0.1:%d" % harness.free_port(), "AllowLocalUsers=true",
                                    "ReadyMinFreeMB=2"])
        server.port = int(server.http_lines[0].rsplit(":", 1)[1])
        sim = server.path("sim")
        mount = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=4m", "loomsim-test", sim], capture_output=True)
        if mount.returncode != 0:
            server.stop()
            self.skipTest("cannot mount a small tmpfs here: %s" % mount.stderr.decode().strip())
        try:
            server.start()
            self.assertEqual(server.request("GET", "/ready")[0], 200)
            with open(os.path.join(sim, "filler"), "wb") as f:
                f.write(b"\0" * (3 << 20))
            status, _, body = server.request("GET", "/ready")
            self.assertEqual(status, 503, body)
            self.assertEqual(json.loads(body), {
                "ready": False,
                "reason": "Sim output folder has 1 MB free, less than [Http] ReadyMinFreeMB (2): " + sim})
            os.remove(os.path.join(sim, "filler"))
            self.assertEqual(server.request("GET", "/ready")[0], 200)
        finally:
            subprocess.run(["umount", "-l", sim])
            stopped_cleanly(server)


class Startup(unittest.TestCase):
    def test_non_loopback_needs_an_api_key(self):
        server = Server(http_lines=["Listen=0.0.0.0:%d" % harness.free_port()])
        try:
            server.start(wait=False)
            self.assertEqual(server.wait_exit(), 1)
            self.assertIn("set [Http] ApiKey", server.log_text())
        finally:
            server.stop()

    def test_without_a_key_only_allow_local_users_opens_loopback(self):
        port = harness.free_port()
        cases = [
            (["Listen=127.0.0.1:%d" % port], "[Http] Listen 127.0.0.1:%d has no [Http] ApiKey" % port),
            (["Listen=127.0.0.1:%d" % port, "AllowLocalUsers=false"], "or set [Http] AllowLocalUsers=true"),
            (["Listen=0.0.0.0:%d" % port, "AllowLocalUsers=true"], "set [Http] ApiKey"),
        ]
        for lines, reason in cases:
            with self.subTest(lines=lines):
                server = Server(http_lines=lines)
                try:
                    server.start(wait=False)
                    self.assertEqual(server.wait_exit(), 1)
                    self.assertIn(reason, server.log_text())
                finally:
                    server.stop()
        server = Server(http_lines=["Listen=127.0.0.1:%d" % port, "ApiKey=k"])
        server.port = port
        try:
            server.start()
            self.assertEqual(server.request("GET", "/templates")[0], 401)
            self.assertEqual(server.request("GET", "/templates", headers={"Authorization": "Bearer k"})[0], 200)
        finally:
            stopped_cleanly(server)

    def test_a_bad_listen_address_stops_the_start(self):
        server = Server(http_lines=["Listen=somewhere"])
        try:
            server.start(wait=False)
            self.assertEqual(server.wait_exit(), 1)
            self.assertIn('[Http] Listen "somewhere" is not host:port', server.log_text())
        finally:
            server.stop()

    def test_the_api_key_guards_everything_but_health_and_the_page(self):
        key = "s3cret-key-for-test"
        server = Server()
        with open(server.path("sim.ini"), "a") as f:
            f.write("ApiKey=%s\n" % key)
        server.add_cushion()
        try:
            server.start()
            for path in ("/templates", "/patterns", "/metrics", "/ready", "/templates/cushion.dzt"):
                with self.subTest(path=path):
                    status, headers, _ = server.request("GET", path)
                    self.assertEqual((status, headers.get("WWW-Authenticate")), (401, "Bearer"))
                    self.assertEqual(server.request("GET", path, headers={"Authorization": "Bearer wrong"})[0], 401)
                    self.assertEqual(server.request("GET", path, headers={"Authorization": "Bearer " + key})[0], 200)
            status, _, _ = server.request("POST", "/render", b"71 0 cushion.dzt", {"Content-Type": "text/plain"})
            self.assertEqual(status, 401)
            self.assertFalse(os.path.exists(server.path("sim/71.jpg")))
            status, _, _ = server.request("POST", "/render", b"71 0 cushion.dzt",
                                          {"Content-Type": "text/plain", "Authorization": "bearer " + key})
            self.assertEqual(status, 200)
            self.assertEqual(server.request("GET", "/health")[0], 200)
            self.assertEqual(server.request("GET", "/")[0], 200)
            self.assertNotIn(key, server.log_text(), "the key is never logged")
        finally:
            stopped_cleanly(server)

    def test_not_ready_while_an_output_folder_cannot_take_files(self):
        server = Server(zoom_folder="/nonexistent-loomsim-folder/")
        try:
            server.start()
            status, _, body = server.request("GET", "/ready")
            self.assertEqual(status, 503)
            self.assertEqual(json.loads(body), {"ready": False,
                                                "reason": "Zoom output folder is not writable: /nonexistent-loomsim-folder"})
        finally:
            server.stop()


def gauges_and_counts(server):
    """The samples of /metrics as {(name, frozenset of labels): value}."""
    status, _, body = server.request("GET", "/metrics")
    assert status == 200, body
    out = {}
    for line in body.decode().splitlines():
        match = re.match(r"^(\w+)(?:\{(.*)\})? (\S+)$", line)
        if match:
            labels = frozenset(re.findall(r'(\w+)="([^"]*)"', match.group(2) or ""))
            out[(match.group(1), labels)] = float(match.group(3))
    return out


def metric(samples, name, **labels):
    return samples.get((name, frozenset(labels.items())), 0)


class InBackground(threading.Thread):
    """One request on a thread of its own; `result` once it is answered."""

    def __init__(self, call):
        super().__init__(daemon=True)
        self.call = call
        self.result = None
        self.start()

    def run(self):
        self.result = self.call()


def lines_for(server, output):
    return [l for l in server.log_lines()
            if l.get("output") == output or str(l.get("request", "")).startswith(output + " ")]


# Requests with a pattern item are held for this long when they apply their
# first one, so that a request is still running or waiting when the next one
# comes, however fast the machine renders; requests without items are not.
HELD = {"LOOMSIM_STAGE_PAUSE": "applying pattern item 1:4000"}


class Service(unittest.TestCase):
    """The render service as the HTTP front shows it: a full queue, a
    graceful stop, deadlines and memory admission, with a big template that
    renders for a while on one thread, and requests held in a stage where one
    must still run when the next one comes."""

    def serve(self, server_lines, env=None, scale="1"):
        server = Server(env=dict({"LOOMSIM_THREADS": "1"}, **(env or {})))
        with open(server.path("sim.ini"), "a") as f:
            f.write("[Server]\n" + "\n".join(server_lines) + "\n")
        server.add_cushion()
        subprocess.run([os.path.join(harness.BIN, "loomsim-dzt"), "bench-scene", "reference",
                        server.path("tpl/big.dzt"), scale], check=True, env=server.env, stdout=subprocess.DEVNULL)
        server.start()
        return server

    def wait_for(self, server, condition, pending):
        """Polls /metrics until `condition` holds; False when the request
        `pending` was answered first."""
        deadline = time.time() + 60
        while time.time() < deadline:
            if condition(gauges_and_counts(server)):
                return True
            if pending.result is not None:
                return False
            time.sleep(0.01)
        self.fail("the server never showed the awaited state")

    def render(self, server, text):
        return server.request("POST", "/render", text.encode(), {"Content-Type": "text/plain"})

    def test_a_full_queue_is_busy_and_not_ready_and_a_stop_refuses_the_waiting(self):
        server = self.serve(["Workers=1", "MaxQueue=1"], env=HELD)
        try:
            running = InBackground(lambda: self.render(server, "81 0 big.dzt " + ITEM))
            self.assertTrue(self.wait_for(server, lambda m: metric(m, "loomsim_requests_in_progress") == 1, running),
                            running.result)
            waiting = InBackground(lambda: self.render(server, "82 0 big.dzt " + ITEM))
            self.assertTrue(self.wait_for(server, lambda m: metric(m, "loomsim_queue_depth") == 1, running),
                            running.result)

            status, headers, body = self.render(server, "83 0 cushion.dzt")
            self.assertEqual(status, 503, body)
            self.assertRegex(headers.get("Retry-After", ""), r"^\d+$")
            self.assertEqual(json.loads(body), {"error": "busy: 1 requests waiting"})
            status, _, body = server.request("GET", "/ready")
            if status == 200:
                # Ready again only once the queue has emptied, for good:
                # nothing else is sent.
                m = gauges_and_counts(server)
                self.assertEqual(metric(m, "loomsim_queue_depth"), 0, (body, m, server.log_text()))
            else:
                self.assertEqual((status, json.loads(body)),
                                 (503, {"ready": False, "reason": "queue full: 1 requests waiting"}))

            # SIGTERM while the first renders and the second waits.
            os.kill(server.proc.pid, signal.SIGTERM)
            running.join(120)
            waiting.join(120)
            self.assertEqual(server.wait_exit(60), 0, server.log_text()[-4000:])
            self.assertEqual(running.result[0], 200, running.result)
            self.assertEqual(waiting.result[0], 503, waiting.result)
            self.assertRegex(waiting.result[1].get("Retry-After", ""), r"^\d+$")
            self.assertEqual(json.loads(waiting.result[2]), {"error": "busy: shutting down"})
            self.assertFalse(os.path.exists(server.path("sim/82.jpg")))
            self.assertFalse(os.path.exists(server.path("sim/83.jpg")))

            # One JSON line each, refused or not.
            for output, status_line in [("81", "OK " + server.path("sim/81.jpg")),
                                        ("82", "REJECTED busy: shutting down"),
                                        ("83", "REJECTED busy: 1 requests waiting")]:
                lines = lines_for(server, output)
                self.assertEqual([(l.get("channel"), l.get("status")) for l in lines], [("http", status_line)], lines)
        finally:
            server.stop()

    def test_without_waiting_room_requests_run_while_a_worker_is_free(self):
        server = self.serve(["Workers=1", "MaxQueue=0"], env=HELD)
        try:
            self.assertEqual(server.request("GET", "/ready")[0], 200)
            self.assertEqual(self.render(server, "84 0 cushion.dzt")[0], 200)
            self.assertEqual(server.send(["85", "0", "cushion.dzt"]), (0, "OK " + server.path("sim/85.jpg")))
            running = InBackground(lambda: self.render(server, "86 0 big.dzt " + ITEM))
            self.assertTrue(self.wait_for(server, lambda m: metric(m, "loomsim_requests_in_progress") == 1, running),
                            running.result)
            status, headers, body = self.render(server, "87 0 cushion.dzt")
            ready, _, ready_body = server.request("GET", "/ready")
            running.join(120)
            self.assertEqual((status, json.loads(body)), (503, {"error": "busy: 0 requests waiting"}))
            self.assertIn("Retry-After", headers)
            if ready != 200:
                self.assertEqual(json.loads(ready_body), {"ready": False, "reason": "queue full: 0 requests waiting"})
            self.assertEqual(running.result[0], 200, running.result)
            self.assertEqual(server.request("GET", "/ready")[0], 200, "ready again once the worker is free")
        finally:
            server.stop()

    def test_a_request_past_its_deadline_is_504_and_writes_nothing(self):
        server = self.serve(["RequestTimeoutSeconds=1"], env=HELD)
        try:
            items = [{"file": "woven_check.png", "option": 0, "layer": layer, "records": [0, 1]} for layer in range(4)]
            # A template of its own for each, so that neither finds it parsed.
            shutil.copy(server.path("tpl/big.dzt"), server.path("tpl/big2.dzt"))
            cases = [("with an output", "big.dzt", {"output": "40"}), ("returning the picture", "big2.dzt", {})]
            for name, template, extra in cases:
                with self.subTest(name):
                    status, headers, body = server.render_json(dict({"template": template, "mode": 0,
                                                                     "items": items}, **extra))
                    self.assertEqual(status, 504, body)
                    self.assertTrue(headers["Content-Type"].startswith("application/json"))
                    self.assertRegex(json.loads(body)["error"], r"^timed out after 1 s while "
                                     r"(loading the template|applying pattern item \d|rendering)$")
            self.assertEqual(os.listdir(server.path("sim")), [])
        finally:
            server.stop()

    def test_memory_admission_lets_a_request_wait_and_refuses_one_too_big(self):
        # What the big template needs, in the server's own words.
        limited = Server(env={"LOOMSIM_THREADS": "1"})
        with open(limited.path("sim.ini"), "a") as f:
            f.write("[Limits]\nMemoryMB=1\n")
        limited.add_cushion()
        subprocess.run([os.path.join(harness.BIN, "loomsim-dzt"), "bench-scene", "reference",
                        limited.path("tpl/big.dzt"), "1"], check=True, env=limited.env, stdout=subprocess.DEVNULL)
        big = read(limited.path("tpl/big.dzt"))
        try:
            limited.start()
            code, line = limited.send(["91", "0", "big.dzt"])
            match = re.match(r"^REJECTED request needs about (\d+) MB of working memory, more than the 1 MB allowed "
                             r"\(\[Limits\] MemoryMB\)$", line)
            self.assertTrue(match, line)
            needed = int(match.group(1))
            status, _, body = self.render(limited, "92 0 big.dzt")
            self.assertEqual((status, json.loads(body)["error"]), (422, line[len("REJECTED "):]))
            samples = gauges_and_counts(limited)
            self.assertEqual(metric(samples, "loomsim_requests_total", channel="socket", outcome="rejected",
                                    kind="render_failed"), 1)
            self.assertEqual(metric(samples, "loomsim_requests_total", channel="http", outcome="rejected",
                                    kind="render_failed"), 1)
            for output, channel in [("91", "socket"), ("92", "http")]:
                self.assertEqual([(l.get("channel"), l.get("status")) for l in lines_for(limited, output)],
                                 [(channel, line)])
        finally:
            limited.stop()

        # Room for exactly one big request (the estimate is above 24 MB, so
        # two never fit in its rounded-up size): with two workers free, the
        # second waits for the first instead of failing.
        server = Server(env={"LOOMSIM_THREADS": "1"})
        with open(server.path("sim.ini"), "a") as f:
            f.write("[Server]\nWorkers=2\n[Limits]\nMemoryMB=%d\n" % needed)
        server.add_cushion()
        with open(server.path("tpl/big.dzt"), "wb") as f:
            f.write(big)
        try:
            server.start()
            first = InBackground(lambda: self.render(server, "93 0 big.dzt"))
            second = InBackground(lambda: server.send(["94", "0", "big.dzt"]))
            most = 0
            while first.result is None or second.result is None:
                most = max(most, metric(gauges_and_counts(server), "loomsim_requests_in_progress"))
                self.assertLessEqual(most, 1, "two big requests ran at once")
                time.sleep(0.01)
            self.assertEqual(first.result[0], 200, first.result)
            self.assertEqual(second.result, (0, "OK " + server.path("sim/94.jpg")))
            samples = gauges_and_counts(server)
            self.assertEqual(metric(samples, "loomsim_requests_total", channel="socket", outcome="ok", kind="ok"), 1)
            self.assertEqual(metric(samples, "loomsim_requests_total", channel="http", outcome="ok", kind="ok"), 1)
            for output, channel in [("93", "http"), ("94", "socket")]:
                self.assertEqual([l.get("channel") for l in lines_for(server, output)], [channel])
        finally:
            server.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
