"""nimbo-sim's timeline (--trace), task statistics (--stats, --stats-json) and progress line, as a
user sees them: the files read back with Python's json module, the progress line under a real
pseudo-terminal.

Run by CTest: trace_test.py NIMBO_SIM PIN_TOGGLE_ELF BRIDGE_ELF [unittest arguments]
"""
import json
import os
import pty
import re
import select
import signal
import subprocess
import sys
import tempfile
import time
import unittest

NIMBO_SIM, PIN_TOGGLE, BRIDGE = sys.argv[1:4]
US = 1e-6
# A task starts at most this long after the tick that activated it (the board's edge tests allow
# the same for the pins the tasks drive).
LATENCY_BOUND_US = 10.0


def run(args, **kw):
    return subprocess.run([NIMBO_SIM, *args], capture_output=True, timeout=120, **kw)


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def slices(trace, tid):
    return [e for e in trace["traceEvents"] if e["ph"] == "X" and e["tid"] == tid]


def track_ids(trace):
    return {e["args"]["name"]: e["tid"] for e in trace["traceEvents"]
            if e["ph"] == "M" and e["name"] == "thread_name"}


def ps(us):
    """Trace microseconds (six decimals) as whole picoseconds."""
    return round(us * 1_000_000)


class Run:
    """One nimbo-sim run with every output in a fresh folder."""

    def __init__(self, image, *extra, trace=True):
        self.dir = tempfile.TemporaryDirectory()
        d = self.dir.name
        self.paths = {k: os.path.join(d, k) for k in ("trace.json", "stats.json", "uart", "vcd",
                                                       "can.log")}
        args = ["--uart", self.paths["uart"], "--vcd", self.paths["vcd"], "--stats",
                "--stats-json", self.paths["stats.json"], "--can-log", self.paths["can.log"]]
        if trace:
            args += ["--trace", self.paths["trace.json"]]
        self.result = run([*args, *extra, image])
        assert self.result.returncode == 0, self.result.stderr.decode()
        self.stats_text = self.result.stderr.decode()
        self.stats = read_json(self.paths["stats.json"])
        self.trace = read_json(self.paths["trace.json"]) if trace else None

    def read(self, name):
        with open(self.paths[name], "rb") as f:
            return f.read()


class PinToggleTrace(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.out = Run(PIN_TOGGLE, "--time", "2050ms")
        cls.tracks = track_ids(cls.out.trace)

    def test_task_slices_follow_their_ticks(self):
        trace = self.out.trace
        ticks = [e for e in slices(trace, self.tracks["exceptions"])
                 if e["name"] == "OS_Timer_Interrupts"]
        tasks = slices(trace, self.tracks["background (tasks)"])
        for name, period_ms, count in (("TASK_100ms", 100, 20), ("TASK_1000ms", 1000, 2)):
            runs = [e for e in tasks if e["name"] == name]
            self.assertEqual(len(runs), count, name)
            for k, r in enumerate(runs, start=1):
                # Tick n (from 1) starts n ms after the first; the task runs after tick k * period.
                tick = ticks[k * period_ms - 1]
                tick_end = tick["ts"] + tick["dur"]
                self.assertGreaterEqual(r["ts"], tick_end, f"{name} run {k}")
                self.assertLess(r["ts"] - tick["ts"], LATENCY_BOUND_US, f"{name} run {k}")

    def test_exception_slices_are_the_ticks_counted(self):
        ticks = slices(self.out.trace, self.tracks["exceptions"])
        self.assertEqual(len(ticks), self.out.stats["systick"]["entries"])
        self.assertTrue(all(e["name"] == "OS_Timer_Interrupts" for e in ticks))
        longest = max(ps(e["dur"]) for e in ticks)
        self.assertEqual(longest * 1e-12, self.out.stats["systick"]["handler_max"])

    def test_trace_spans_the_run(self):
        events = [e for e in self.out.trace["traceEvents"] if e["ph"] == "X"]
        self.assertEqual(min(e["ts"] for e in events), 0)
        end = max(ps(e["ts"] + e["dur"]) for e in events)
        self.assertEqual(end, round(self.out.stats["simulated_time"] * 1e12))

    def test_task_figures_agree_with_the_trace(self):
        trace = self.out.trace
        handlers = [(ps(e["ts"]), ps(e["ts"] + e["dur"]))
                    for e in slices(trace, self.tracks["exceptions"])]
        for task in self.out.stats["tasks"]:
            runs = [e for e in slices(trace, self.tracks["background (tasks)"])
                    if e["name"] == task["name"]]
            self.assertEqual(task["runs"], len(runs))
            cpu = []
            for r in runs:
                a, b = ps(r["ts"]), ps(r["ts"] + r["dur"])
                inside = sum(min(b, he) - max(a, hs) for hs, he in handlers if hs < b and he > a)
                cpu.append(b - a - inside)
            self.assertEqual(round(task["total"] * 1e12), sum(cpu), task["name"])
            self.assertEqual(round(task["longest"] * 1e12), max(cpu), task["name"])
            # Each alarm expiry made its task ready once, and each activation ran.
            self.assertEqual(task["activations"], task["runs"], task["name"])

    def test_stats_json_holds_the_numbers_of_stats(self):
        text, j = self.out.stats_text, self.out.stats
        self.assertIn(f"SysTick taken     {j['systick']['entries']}\n", text)
        self.assertIn(f"cycles            {j['cycles']} ({j['instructions']} instructions)", text)
        self.assertIn(f"stack high-water  {j['stack']['high_water']} of {j['stack']['size']}",
                      text)
        for task in j["tasks"]:
            row = re.search(rf"^  {task['name']} +(\d+) +(\d+) +([\d.]+) +([\d.]+)", text, re.M)
            self.assertIsNotNone(row, task["name"])
            self.assertEqual(int(row[1]), task["activations"])
            self.assertEqual(int(row[2]), task["runs"])
            self.assertAlmostEqual(float(row[3]), task["total"] / US, places=3)
        for pin, edges in j["pins"].items():
            if edges:
                self.assertIn(f"  {pin}: {edges} edges", text)
        self.assertEqual(j["pins"]["PF2"], 20)
        self.assertEqual(j["pins"]["PF1"], 2)
        shares = sum(t["cpu_percent"] for t in j["tasks"]) + j["idle"]["cpu_percent"]
        handler_share = 100 * j["handlers_total"] / j["simulated_time"]
        self.assertAlmostEqual(shares + handler_share, 100.0, places=3)

    def test_tracing_changes_nothing_the_firmware_does(self):
        plain = Run(PIN_TOGGLE, "--time", "2050ms", trace=False)
        self.assertEqual(plain.read("vcd"), self.out.read("vcd"))
        self.assertEqual(plain.stats["cycles"], self.out.stats["cycles"])
        self.assertEqual(plain.stats["systick"], self.out.stats["systick"])


class BridgeTrace(unittest.TestCase):
    FRAMES = ["123#0123456789ABCDEF", "1ABCDE01#R8", "7FF#", "0A0#4E6174697665", "321#0123456789ABCDEF_9"]

    @classmethod
    def setUpClass(cls):
        cls.inject = tempfile.NamedTemporaryFile("w", suffix=".log", delete=False)
        for i, frame in enumerate(cls.FRAMES):
            cls.inject.write(f"(1700000000.{i * 150000:06d}) can0 {frame}\n")
        cls.inject.close()
        cls.out = Run(BRIDGE, "--time", "2300ms", "--inject", cls.inject.name)
        cls.tracks = track_ids(cls.out.trace)

    @classmethod
    def tearDownClass(cls):
        os.unlink(cls.inject.name)

    def test_every_logged_frame_is_once_on_the_bus_track(self):
        bus = slices(self.out.trace, self.tracks["CAN bus (can0 and can1)"])
        good = [e for e in bus if "error" not in e["args"]]
        log = self.out.read("can.log").decode().splitlines()
        self.assertEqual(len(good), len(log))
        self.assertGreaterEqual(len(log), len(self.FRAMES) + 4)  # injected + the bridge's own
        for line, e in zip(log, good):
            stamp, _, frame = line.split()
            ident, _, body = frame.partition("#")
            a = e["args"]
            self.assertEqual(int(a["id"], 16), int(ident, 16), line)
            self.assertEqual(a["extended"], len(ident) == 8, line)
            self.assertEqual(a["remote"], body.startswith("R"), line)
            if not a["remote"]:
                self.assertEqual(a["data"].replace(" ", ""), body.split("_")[0], line)
            # The log is stamped at the end of frame, cut to the microsecond.
            self.assertEqual(int(a["end_of_frame"]), round(float(stamp.strip("()")) * 1e6), line)
            self.assertGreater(e["dur"], a["end_of_frame"] - e["ts"], line)  # + intermission

    def test_uart_track_holds_the_serial_output_line_by_line(self):
        lines = slices(self.out.trace, self.tracks["UART0"])
        text = "".join(e["args"]["text"] for e in lines)
        self.assertEqual(text.encode("latin-1"), self.out.read("uart"))
        self.assertTrue(any("RX from CAN1" in e["args"]["text"] for e in lines))
        # 8N1 at 115200 baud from the board's divisor: 86.8125 us a character.
        for e in lines:
            self.assertAlmostEqual(e["dur"], 86.8125 * len(e["args"]["text"]), delta=0.01)

    def test_bus_counts_in_stats_json(self):
        (bus,) = self.out.stats["buses"]
        log = self.out.read("can.log").decode().splitlines()
        self.assertEqual(bus["frames"], len(log))
        self.assertEqual(bus["ack_errors"] + bus["destroyed"], 0)


class Progress(unittest.TestCase):
    PATTERN = re.compile(rb"nimbo-sim: [\d.]+ of 3600\.000 simulated s \([\d.]+ %\)")

    def test_shown_on_a_terminal(self):
        pid, fd = pty.fork()
        if pid == 0:
            os.execv(NIMBO_SIM, [NIMBO_SIM, "--time", "3600s", "--uart", os.devnull,
                                 "--trace", os.devnull, BRIDGE])
        seen = b""
        deadline = time.monotonic() + 30
        try:
            while time.monotonic() < deadline and not self.PATTERN.search(seen):
                ready, _, _ = select.select([fd], [], [], 0.5)
                if ready:
                    try:
                        seen += os.read(fd, 4096)
                    except OSError:
                        break
        finally:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
            os.close(fd)
        self.assertRegex(seen, self.PATTERN)
        self.assertIn(b"\r", seen)

    def test_never_in_a_file_and_the_run_is_the_same_either_way(self):
        with tempfile.TemporaryDirectory() as d:
            outputs = {}
            for mode in ("--no-progress", "--progress", None):
                uart, vcd = os.path.join(d, "uart"), os.path.join(d, "vcd")
                args = ["--time", "3s", "--uart", uart, "--vcd", vcd, BRIDGE]
                r = run([mode, *args] if mode else args)
                self.assertEqual(r.returncode, 0, r.stderr)
                if mode != "--progress":
                    self.assertEqual(r.stderr, b"", mode)
                with open(uart, "rb") as u, open(vcd, "rb") as v:
                    outputs[mode] = (u.read(), v.read())
            self.assertEqual(outputs["--progress"], outputs["--no-progress"])
            self.assertEqual(outputs[None], outputs["--no-progress"])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], *sys.argv[4:]], verbosity=2)
