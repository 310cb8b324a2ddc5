"""The server's file reading and writing against the real server, over both
channels and the catalog: a name that flips between a template and a FIFO
while requests come, a template rewritten in place while it is read, a
catalog answer for a file rewritten with its old time stamps, and what a
server killed outright leaves behind for the next start."""

import fcntl
import json
import mmap
import os
import signal
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import Server, read  # noqa: E402

ITEM = "flip.png;0;1;0"
TIMEOUT = 90  # seconds a request may take on a loaded machine before it counts as blocked


def stopped_promptly(test, server, seconds=30):
    """SIGTERM ends the server within `seconds`, with status 0."""
    os.kill(server.proc.pid, signal.SIGTERM)
    try:
        code = server.proc.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        server.stop()
        test.fail("still running %d s after SIGTERM" % seconds)
    _, log = server.stop()
    test.assertEqual(code, 0, log[-4000:])


class Flipper(threading.Thread):
    """Flips links between their targets until stopped: each flip makes a new
    link and renames it over the name, so the name is always one or the
    other."""

    def __init__(self, links):
        super().__init__(daemon=True)
        self.links = links  # [(link path, [target, target])]
        self.halt = threading.Event()
        self.flips = 0

    def run(self):
        i = 0
        while not self.halt.is_set():
            i += 1
            for link, targets in self.links:
                tmp = link + ".new"
                os.symlink(targets[i % 2], tmp)
                os.replace(tmp, link)
            self.flips += 1
            time.sleep(0.0005)

    def stop(self):
        self.halt.set()
        self.join()
        for link, targets in self.links:
            tmp = link + ".new"
            os.symlink(targets[0], tmp)
            os.replace(tmp, link)


def run_all(jobs):
    """Runs the callables at once; returns the exceptions they raised."""
    errors = []

    def wrap(job):
        try:
            job()
        except Exception as e:  # noqa: BLE001 - reported by the test
            errors.append(e)

    threads = [threading.Thread(target=wrap, args=(j,)) for j in jobs]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return errors


class FlippingLink(unittest.TestCase):
    """A template and a pattern name flipping between a real file and a FIFO
    while socket, HTTP and catalog requests come: no worker or catalog
    thread ever blocks, every answer is right or a clean rejection, and
    SIGTERM still stops the server at once."""

    def test_a_name_that_turns_into_a_fifo_blocks_nothing(self):
        server = Server()
        with open(server.path("sim.ini"), "a") as f:
            f.write("[Server]\nWorkers=2\n")
        server.add_cushion()
        os.mkfifo(server.path("tpl/fifo.dzt"))
        os.mkfifo(server.path("pat/fifo.png"))
        os.symlink("cushion.dzt", server.path("tpl/flip.dzt"))
        os.symlink("woven_check.png", server.path("pat/flip.png"))
        server.start()
        try:
            self.assertEqual(server.send(["1", "0", "flip.dzt", ITEM]), (0, "OK " + server.path("sim/1.jpg")))
            serial = read(server.path("sim/1.jpg"))
            status, _, report = server.request("GET", "/templates/flip.dzt")
            self.assertEqual(status, 200, report)
            report = json.loads(report)
            status, _, preview = server.request("GET", "/templates/flip.dzt/preview.png")
            self.assertEqual(status, 200)

            flipper = Flipper([(server.path("tpl/flip.dzt"), ["cushion.dzt", "fifo.dzt"]),
                               (server.path("pat/flip.png"), ["woven_check.png", "fifo.png"])])
            answers = {"ok": 0, "refused": 0}
            lock = threading.Lock()

            def count(ok):
                with lock:
                    answers["ok" if ok else "refused"] += 1

            def by_socket():
                for n in range(100, 115):
                    p = subprocess.run([os.path.join(harness.BIN, "loomsim-send"), str(n), "0", "flip.dzt", ITEM],
                                       env=server.env, capture_output=True, timeout=TIMEOUT)
                    line = p.stdout.decode("utf-8", "replace").strip()
                    if p.returncode == 0:
                        self.assertEqual(line, "OK " + server.path("sim/%d.jpg" % n))
                        self.assertEqual(read(server.path("sim/%d.jpg" % n)), serial, n)
                        count(True)
                    else:
                        self.assertRegex(line, r"^REJECTED .*(not a regular file|not found)", line)
                        count(False)

            def by_http():
                for n in range(200, 215):
                    status, _, body = server.request("POST", "/render", ("%d 0 flip.dzt %s" % (n, ITEM)).encode(),
                                                     {"Content-Type": "text/plain"}, timeout=TIMEOUT)
                    if status == 200:
                        self.assertEqual(read(server.path("sim/%d.jpg" % n)), serial, n)
                        count(True)
                    else:
                        self.assertIn(status, (404, 422), body)
                        self.assertRegex(json.loads(body)["error"], "(not a regular file|not found)")
                        count(False)

            def by_catalog():
                for _ in range(15):
                    status, _, body = server.request("GET", "/templates/flip.dzt", timeout=TIMEOUT)
                    if status == 200:
                        self.assertEqual(json.loads(body), report)
                    else:
                        self.assertIn(status, (404, 422), body)
                    count(status == 200)
                    status, _, body = server.request("GET", "/templates/flip.dzt/preview.png", timeout=TIMEOUT)
                    if status == 200:
                        self.assertEqual(body, preview)
                    else:
                        self.assertIn(status, (404, 422), body)
                    status, _, body = server.request("GET", "/patterns", timeout=TIMEOUT)
                    self.assertEqual(status, 200, body)
                    flip = [p for p in json.loads(body)["patterns"] if p["name"] == "flip.png"]
                    if flip and "error" not in flip[0]:
                        self.assertEqual((flip[0]["width"], flip[0]["height"]), (128, 128))

            flipper.start()
            try:
                errors = run_all([by_socket, by_http, by_catalog])
            finally:
                flipper.stop()
            self.assertEqual(errors, [])
            self.assertGreater(flipper.flips, 10)
            # Every worker and catalog thread is free again.
            self.assertEqual(server.send(["2", "0", "flip.dzt", ITEM]), (0, "OK " + server.path("sim/2.jpg")))
            status, _, _ = server.request("GET", "/ready", timeout=TIMEOUT)
            self.assertEqual(status, 200)
        except BaseException:
            server.stop()
            raise
        stopped_promptly(self, server)


def variant(server, name, resolution, layer_name, ruler):
    """cushion.json with the header's resolution, the first layer's name and
    the ruler length changed: a template of the same size that differs in
    places megabytes apart (the header, the layers after the pictures, the
    ruler at the end)."""
    with open(os.path.join(harness.SOURCE, "samples", "cushion.json")) as f:
        scene = json.load(f)
    scene["resolution"] = resolution
    scene["layers"][0]["name"] = layer_name
    scene["ruler"]["length"] = ruler
    spec = server.path(name + ".json")
    with open(spec, "w") as f:
        json.dump(scene, f)
    out = server.path(name + ".dzt")
    subprocess.run([os.path.join(harness.BIN, "loomsim-dzt"), "build", spec, out], check=True, env=server.env,
                   stdout=subprocess.DEVNULL)
    return read(out)


def marks(report):
    """What tells the two variants apart in a catalog report."""
    doc = report["document"]
    return report["header"]["resolution"], doc["layers"][0]["name"], doc["rulerScale"]


class TornReads(unittest.TestCase):
    """A template rewritten in place, again and again, while renders and
    catalog reports read it: every answer is one of the two versions that
    were on disk, or "template changed while it was read"; never a mix."""

    def test_a_template_rewritten_while_it_is_read_is_never_served_as_read(self):
        server = Server()
        server.add_cushion()
        a = variant(server, "a", 160, "Backdrop", 50)
        b = variant(server, "b", 150, "Backdrox", 40)
        self.assertEqual(len(a), len(b))
        lo = next(i for i in range(len(a)) if a[i] != b[i])
        hi = next(i for i in reversed(range(len(a))) if a[i] != b[i]) + 1
        self.assertGreater(hi - lo, 1 << 20, "the changes lie megabytes apart")
        live = server.path("tpl/live.dzt")
        with open(live, "wb") as f:
            f.write(a)
        server.start()
        try:
            status, _, body = server.request("GET", "/templates/live.dzt")
            self.assertEqual(status, 200, body)
            mark_a = marks(json.loads(body))
            self.assertEqual(server.send(["1", "0", "live.dzt"])[0], 0)
            with open(live, "r+b") as f:
                f.write(b)
            time.sleep(0.05)
            status, _, body = server.request("GET", "/templates/live.dzt")
            mark_b = marks(json.loads(body))
            self.assertNotEqual(mark_a, mark_b)
            self.assertEqual(server.send(["2", "0", "live.dzt"])[0], 0)
            serial = (read(server.path("sim/1.jpg")), read(server.path("sim/2.jpg")))

            halt = threading.Event()

            def writer():
                # Bursts of whole-version rewrites in place, as an editor
                # saving again and again, with quiet spells between them in
                # which reads can be taken.
                i = 0
                while not halt.is_set():
                    fd = os.open(live, os.O_WRONLY)
                    try:
                        burst = time.time()
                        while not halt.is_set() and time.time() - burst < 0.2:
                            i += 1
                            os.pwrite(fd, (a if i % 2 else b)[lo:hi], lo)
                    finally:
                        os.close(fd)
                    time.sleep(0.1)

            changed = "template changed while it was read"
            seen = {"mix": 0, "ok": 0, "refused": 0}

            def reports():
                for _ in range(150):
                    status, _, body = server.request("GET", "/templates/live.dzt", timeout=TIMEOUT)
                    if status == 200:
                        got = marks(json.loads(body))
                        seen["ok"] += 1
                        if got not in (mark_a, mark_b):
                            seen["mix"] += 1
                    else:
                        self.assertEqual((status, json.loads(body)["error"]), (422, changed + ": live.dzt"))
                        seen["refused"] += 1

            def renders():
                for n in range(100, 160):
                    p = subprocess.run([os.path.join(harness.BIN, "loomsim-send"), str(n), "0", "live.dzt"],
                                       env=server.env, capture_output=True, timeout=TIMEOUT)
                    line = p.stdout.decode("utf-8", "replace").strip()
                    if p.returncode == 0:
                        self.assertIn(read(server.path("sim/%d.jpg" % n)), serial, n)
                    else:
                        self.assertEqual(line, "REJECTED template load failed: " + changed)

            thread = threading.Thread(target=writer, daemon=True)
            thread.start()
            try:
                errors = run_all([reports, renders])
            finally:
                halt.set()
                thread.join()
            self.assertEqual(errors, [])
            self.assertEqual(seen["mix"], 0, "reports of a version that never was on disk: %r" % seen)
        except BaseException:
            server.stop()
            raise
        stopped_promptly(self, server)


class CatalogKeys(unittest.TestCase):
    """The catalog's cached answers follow the file itself: a same-size
    rewrite with the old modification time put back (cp -p, rsync -t) gives
    the new report and preview."""

    def test_a_same_size_rewrite_with_the_old_time_is_seen(self):
        server = Server()
        server.add_cushion()
        a = variant(server, "a", 160, "Backdrop", 50)
        b = variant(server, "b", 150, "Backdrox", 40)
        live = server.path("tpl/live.dzt")
        with open(live, "wb") as f:
            f.write(a)
        old = os.stat(live)
        os.utime(live, ns=(old.st_atime_ns, old.st_mtime_ns - 10 * 10**9))
        old = os.stat(live)
        server.start()
        try:
            for _ in range(2):  # the second one from the cache
                status, _, body = server.request("GET", "/templates/live.dzt")
                self.assertEqual(marks(json.loads(body))[1:], ("Backdrop", 1.0 / 20))
            with open(live, "r+b") as f:
                f.write(b)
            os.utime(live, ns=(old.st_atime_ns, old.st_mtime_ns))
            status, _, body = server.request("GET", "/templates/live.dzt")
            self.assertEqual(marks(json.loads(body))[1], "Backdrox")
            # Written through a shared mapping, which may move no time stamp
            # at all: while the file is young its bytes decide.
            with open(live, "r+b") as f:
                with mmap.mmap(f.fileno(), 0) as m:
                    at = m.find(b"Backdrox")
                    self.assertGreaterEqual(at, 0, "the layer name is in the file")
                    m[at + 7:at + 8] = b"z"
            status, _, body = server.request("GET", "/templates/live.dzt")
            self.assertEqual(marks(json.loads(body))[1], "Backdroz")
            # A renamed-over file of the same size and times is another file.
            with open(server.path("tpl/other.dzt"), "wb") as f:
                f.write(a)
            os.utime(server.path("tpl/other.dzt"), ns=(old.st_atime_ns, old.st_mtime_ns))
            os.replace(server.path("tpl/other.dzt"), live)
            status, _, body = server.request("GET", "/templates/live.dzt")
            self.assertEqual(marks(json.loads(body))[1], "Backdrop")
        except BaseException:
            server.stop()
            raise
        stopped_promptly(self, server)

    def test_template_reads_are_capped_like_renders(self):
        server = Server()
        server.add_cushion()
        big = server.path("tpl/big.dzt")
        with open(big, "wb") as f:
            f.truncate((1 << 30) + 1)  # sparse: one byte over the cap
        server.start()
        try:
            started = time.time()
            status, _, body = server.request("GET", "/templates/big.dzt")
            self.assertEqual((status, json.loads(body)["error"]),
                             (422, "template could not be read: larger than 1073741824 bytes: big.dzt"))
            status, _, body = server.request("GET", "/templates/big.dzt/preview.png")
            self.assertEqual(status, 422, body)
            self.assertLess(time.time() - started, 60, "refused before reading")
        except BaseException:
            server.stop()
            raise
        stopped_promptly(self, server)


def leftovers(server):
    found = []
    for folder in ("sim", "zoom"):
        found += [folder + "/" + n for n in os.listdir(server.path(folder)) if n.endswith(".tmp")]
    found += ["run/" + n for n in os.listdir(server.path("run")) if n.startswith("dzt") and n.endswith(".TMP")]
    return sorted(found)


class Leftovers(unittest.TestCase):
    """A server killed outright (SIGKILL) during renders leaves nothing the
    next start does not remove; the start removes only our own leftovers:
    regular files of ours by exactly our names, never through a link, never
    one a living program holds."""

    def test_a_start_after_kills_leaves_no_leftovers_and_only_ours_go(self):
        server = Server(env={"LOOMSIM_THREADS": "1"})
        with open(server.path("sim.ini"), "a") as f:
            f.write("[Server]\nWorkers=2\n")
        server.add_cushion()
        subprocess.run([os.path.join(harness.BIN, "loomsim-dzt"), "bench-scene", "reference",
                        server.path("tpl/big.dzt"), "0.5"], check=True, env=server.env, stdout=subprocess.DEVNULL)
        try:
            for kill in range(6):
                server.start()
                senders = [subprocess.Popen([os.path.join(harness.BIN, "loomsim-send"), "%d%d" % (kill, n),
                                             str(n % 2), "big.dzt"], env=server.env, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL) for n in range(4)]
                time.sleep(0.2 + 0.15 * kill)
                os.kill(server.proc.pid, signal.SIGKILL)
                server.proc.wait(timeout=30)
                for s in senders:
                    s.wait(timeout=TIMEOUT)
                server.stderr.close()

            # Planted: ours, to go, and look-alikes that must stay.
            outside = server.path("outside.txt")
            with open(outside, "w") as f:
                f.write("keep")
            ours = ["sim/.7.jpg.0123abcd.tmp", "zoom/.x.y.jpg.deadbeef.tmp", "run/dztABC12.TMP"]
            kept = ["sim/.8.jpg.tmp", "sim/.9.jpg.0123ABCD.tmp", "sim/7.jpg.0123abcd.tmp", "run/dztabc12.TMP",
                    "run/dztABC123.TMP", "sim/.10.jpg.01234567.tmp.x"]
            for rel in ours + kept:
                with open(server.path(rel), "w") as f:
                    f.write("x")
            os.symlink(outside, server.path("sim/.11.jpg.01234567.tmp"))
            os.mkfifo(server.path("sim/.12.jpg.01234567.tmp"))
            os.mkdir(server.path("run/dztFFFFF.TMP"))
            kept += ["sim/.11.jpg.01234567.tmp", "sim/.12.jpg.01234567.tmp", "run/dztFFFFF.TMP"]
            # One held by a living writer.
            held = server.path("sim/.13.jpg.00000000.tmp")
            holder = open(held, "w")
            fcntl.flock(holder, fcntl.LOCK_EX)
            kept.append("sim/.13.jpg.00000000.tmp")
            if os.geteuid() == 0:  # a file of another user's
                with open(server.path("sim/.14.jpg.00000001.tmp"), "w") as f:
                    f.write("x")
                os.chown(server.path("sim/.14.jpg.00000001.tmp"), 65534, 65534)
                kept.append("sim/.14.jpg.00000001.tmp")

            server.start()
            holder.close()
            self.assertEqual(server.send(["1", "0", "cushion.dzt"])[0], 0)
            remaining = leftovers(server)
            for rel in ours:
                self.assertNotIn(rel, remaining)
            for rel in kept:
                self.assertTrue(os.path.lexists(server.path(rel)), rel)
            self.assertEqual(read(outside), b"keep")
            # Nothing else of ours is left from the kills.
            planted = set(ours + kept)
            self.assertEqual([r for r in remaining if r not in planted], [])
        except BaseException:
            server.stop()
            raise
        stopped_promptly(self, server)


if __name__ == "__main__":
    unittest.main()
