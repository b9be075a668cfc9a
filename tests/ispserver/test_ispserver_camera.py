#!/usr/bin/python3
"""The real ISP server beside the real streamer on the simulated camera, judged by the simulated
DSP's journal (the requests each process made, in one order) and by the server's log.

BoardJournalTest: one streamer; the server of every board type in turn: its open sequence (the
AR0331's register write, the tile grid, the image-DSP library's requests, the model's colour
tables), then one statistics read per frame and nothing else, the I/O thread's input logs on board 2,
the serial line left alone on the fixed-lens boards, an orderly stop.

ReinitTest: the server with a re-initialisation every four seconds (kavo_isp_reinit_driver) for
KAVO_ISP_SOAK_SECONDS (default 20; the long run under ThreadSanitizer sets 600): every
re-initialisation ends, 3A runs on after each, SIGTERM ends it with 0, and no ThreadSanitizer report.
Prints the figures: missed frames, CPU and RSS of the server.

ExposureVideoTest: the server of board 0 and the streamer run; the scene dims by 4 (the script
written under the root as a person would); ffmpeg's signalstats on the streamer's FLV shows the mean
luma dip and come back within the exposure's tolerance of its level before the step (the band of
scripts/run_summary.py). Prints the figures.

Environment: KAVO_ISPSERVER, KAVO_ISPSERVER_SETTINGS, KAVO_ISPSERVER_ETC, KAVO_SIM_CAMERA,
KAVO_STREAMER, KAVO_ISP_REINIT_DRIVER.
"""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ispserver_harness import IspRoot  # noqa: E402
from streamer_harness import FIRMWARE_VERSION, Streamer, stream, video_frames  # noqa: E402

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts"))
from run_summary import settled_band  # noqa: E402

REINIT_DRIVER = os.environ.get("KAVO_ISP_REINIT_DRIVER", "")
SOAK_SECONDS = int(os.environ.get("KAVO_ISP_SOAK_SECONDS", "20"))

# Board name, type, zoom lens, AR0331, colour-correction 3D table.
BOARDS = [("ORL", 0, False, False, "3D_alder.bin"),
          ("ORL Halden", 1, False, False, "3D_halden.bin"),
          ("ORL Brisk", 2, True, True, "3D.bin"),
          ("ORL Tarrow", 3, True, True, "3D.bin"),
          ("ORL Quillon", 4, True, True, "3D.bin"),
          ("ORL Fennel", 5, False, False, "3D_finch.bin")]

OPEN_ORDER = ["IAV_IOC_VIN_SRC_GET_VIDEO_MODE", "IAV_IOC_IMG_AAA_SETUP_EX", "IAV_IOC_IMG_BLACK_LEVEL_GLOBAL_OFFSET",
              "IAV_IOC_IMG_CHROMA_MEDIAN_FILTER_SETUP", "IAV_IOC_IMG_BAD_PIXEL_CORRECTION",
              "IAV_IOC_IMG_COLOR_CORRECTION", "IAV_IOC_IMG_RGB_TO_YUV_SETUP", "IAV_IOC_VIN_SRC_GET_AGC_INFO",
              "IAV_IOC_VIN_SRC_GET_SHUTTER_INFO", "IAV_IOC_IMG_GET_STATISTICS"]


def fnv(data):
    h = 0xcbf29ce484222325
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return "0x%08x" % h


def camera_root(board):
    """A root for both programs: the server's files and the streamer's camera information."""
    root = IspRoot(board=board)
    root.write("/proc/uptime", "1000.50 250.25\n")
    root.write("/proc/sys/kernel/hostname", "camera-sim\n")
    root.write("/lib/version", FIRMWARE_VERSION)
    root.sim({"clock": "realtime"})
    root.config({"audio": {"enabled": False},
                 "video": {"video1": stream(320, 180, 30, ["file:///tmp/video1.flv"], bitRateVbrMax=400000,
                                            bitRateCbrAvg=400000)}})
    return root


def proc_stat(pid):
    """CPU seconds (user + system) and resident kB of a running process."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    rss = 0
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
    return cpu, rss


class Base(unittest.TestCase):
    def setUp(self):
        self.root = camera_root("ORL")
        self.streamer = Streamer(self.root)
        self.streamer.wait_log("A/V encoding started")

    def tearDown(self):
        status = self.streamer.stop()
        self.root.cleanup()
        self.assertEqual(status, 0)

    def lines_of(self, pid):
        return [j for j in self.root.journal() if j.get("pid") == pid]

    def check_statistics(self, reads, minimum):
        """Each frame read once, in order (a frame the reader fell behind on counted as missed)."""
        self.assertGreaterEqual(len(reads), minimum)
        for a, b in zip(reads, reads[1:]):
            self.assertEqual(b["arg"]["frame"] - a["arg"]["frame"], 1 + b["arg"]["missed"], b)


class BoardJournalTest(Base):
    def test_every_board(self):
        for name, model, zoom, ar0331, table in BOARDS:
            with self.subTest(board=name):
                self.root.set_board(name)
                s = self.root.start(level=7)
                try:
                    self.root.wait_ready(s, timeout=40)
                    if model == 2:
                        # The trigger levels are 0 until settings set them.
                        self.root.write("/proc/gpio/vport_in1", "0\n")
                        s.wait_log("GPIO /proc/gpio/vport_in1 triggered!(0 == 0)", timeout=10)
                        self.root.write("/proc/gpio/vport_in1", "1\n")
                        s.wait_log("GPIO /proc/gpio/vport_in1 ceased!(1 != 0)", timeout=10)
                    # Twenty statistics reads however slow the machine (a sanitizer build under load).
                    deadline = time.monotonic() + 60
                    while time.monotonic() < deadline and sum(
                            1 for j in self.lines_of(s.pid)
                            if j.get("req") == "IAV_IOC_IMG_GET_STATISTICS" and j.get("rc") == 0) < 21:
                        time.sleep(0.2)
                    fds = [os.readlink("/proc/%d/fd/%s" % (s.pid, fd)) for fd in os.listdir("/proc/%d/fd" % s.pid)]
                    if not zoom:
                        self.assertFalse([f for f in fds if "tty" in f or "pts" in f], fds)
                finally:
                    self.assertEqual(s.stop(), 0, "\n".join(s.log()[-20:]))
                self.assertEqual([m for m in s.messages() if m][-1], "server stop done")
                # No lens MCU answers here: a zoom-lens board tries its line and says so.
                self.assertEqual(s.has("[openUART2FE]err_code=-1."), zoom)
                # Only board 3's pan/tilt thread outlives its stop: nothing posts its semaphore.
                self.assertEqual(sum("stop timeout" in m for m in s.log()), model == 3, "\n".join(s.log()))
                self.check_board(self.lines_of(s.pid), model, ar0331, table)

    def check_board(self, lines, model, ar0331, table):
        requests = [j for j in lines if j.get("req", "").startswith("IAV_IOC_")]
        names = [j["req"] for j in requests]
        # The open sequence in its order; every image-DSP library request reached the driver (its
        # hooks were registered first) and was taken.
        at = [names.index(n) for n in OPEN_ORDER]
        self.assertEqual(at, sorted(at), names[:40])
        for j in requests[:names.index("IAV_IOC_IMG_GET_STATISTICS")]:
            self.assertEqual(j["rc"], 0, j)
        registers = [j for j in requests if j["req"] == "IAV_IOC_SET_SENSOR_REG"]
        if ar0331:
            # The open's write first; the settings pass's wide dynamic range writes follow.
            self.assertGreaterEqual(len(registers), 1)
            self.assertEqual((registers[0]["node"], registers[0]["arg"]["reg"], registers[0]["arg"]["data"]),
                             ("/dev/ambad", "0x00002420", "0x00000000"))
            self.assertLess(requests.index(registers[0]), names.index("IAV_IOC_VIN_SRC_GET_VIDEO_MODE"))
        else:
            self.assertEqual(registers, [])
        tiles = requests[names.index("IAV_IOC_IMG_AAA_SETUP_EX")]["arg"]
        self.assertEqual((tiles["awbCols"], tiles["awbRows"], tiles["afCols"], tiles["afRows"]), (12, 8, 8, 5))
        with open(self.root.path("/etc/ispserver/" + table), "rb") as f:
            lut = f.read()[128:128 + 16384]
        colour = [j for j in requests if j["req"] == "IAV_IOC_IMG_COLOR_CORRECTION"]
        self.assertEqual(colour[-1]["arg"]["lut3d"]["fnv"], fnv(lut))
        self.assertEqual(any(j["req"] == "IAV_IOC_IMG_LOCAL_EXPOSURE" for j in requests), model in (0, 1, 5))
        # Then 3A: one statistics read per pass, beside the settings pass (picture, sensor, zoom and
        # mirror requests) and the noise reduction every 61st pass; no device set-up any more.
        first = names.index("IAV_IOC_IMG_GET_STATISTICS")
        others = {n for n in names[first:] if not (n.startswith("IAV_IOC_IMG_") or n.startswith("IAV_IOC_VIN_SRC_SET_")
                                                   or n in ("IAV_IOC_SET_DIGITAL_ZOOM_EX", "IAV_IOC_SET_SENSOR_REG"))}
        self.assertEqual(others, set())
        reads = [j for j in requests[first:] if j["req"] == "IAV_IOC_IMG_GET_STATISTICS" and j["rc"] == 0]
        self.check_statistics(reads, 20)


class ReinitTest(Base):
    @staticmethod
    def reinits(s):
        return sum(1 for m in s.messages() if m == "ISP Server re-init done.")

    def statistics_reads(self, s):
        return [j for j in self.lines_of(s.pid) if j.get("req") == "IAV_IOC_IMG_GET_STATISTICS" and j.get("rc") == 0]

    def test_reinitialisations_beside_the_streamer(self):
        self.root.set_board("ORL Fennel")
        # A re-initialisation takes a few seconds now (the settings pass waits for the mirror and the
        # exposure bounds), so they are asked for every four.
        s = Streamer(self.root, "4000", program=REINIT_DRIVER, level=6)
        self.root.procs.append(s)
        try:
            self.root.wait_ready(s, timeout=40)
            cpu0, _ = proc_stat(s.pid)
            t0 = time.monotonic()
            time.sleep(SOAK_SECONDS)
            # And on until the run holds what is judged below: on a loaded machine the
            # re-initialisations and the 3A passes take longer.
            deadline = time.monotonic() + 600
            while (self.reinits(s) < SOAK_SECONDS // 4 - 2 or len(self.statistics_reads(s)) < SOAK_SECONDS * 10) \
                    and time.monotonic() < deadline:
                time.sleep(0.5)
            cpu1, rss = proc_stat(s.pid)
            seconds = time.monotonic() - t0
        finally:
            status = s.stop(timeout=60)
        log = "\n".join(s.log()[-30:])
        self.assertEqual(status, 0, log)
        self.assertFalse(s.has("ThreadSanitizer"), log)
        done = self.reinits(s)
        self.assertGreaterEqual(done, SOAK_SECONDS // 4 - 2, log)
        self.assertFalse(s.has("AAAThread start timeout"), log)
        lines = self.lines_of(s.pid)
        reads = self.statistics_reads(s)
        # Every re-initialisation sets the tiles again, and 3A goes on after the last.
        setups = [j["seq"] for j in lines if j.get("req") == "IAV_IOC_IMG_AAA_SETUP_EX"]
        self.assertEqual(len(setups), done + 1)
        self.assertTrue([j for j in reads if j["seq"] > setups[-1]])
        # Each one forgets the mirror last sent, so that its settings pass sends the mirror again.
        mirrors = [j for j in lines if j.get("req") == "IAV_IOC_VIN_SRC_SET_MIRROR_MODE"]
        self.assertGreaterEqual(len(mirrors), done + 1)
        self.check_statistics(reads, SOAK_SECONDS * 10)
        frames = reads[-1]["arg"]["frame"] - reads[0]["arg"]["frame"] + 1
        missed = sum(j["arg"]["missed"] for j in reads[1:])
        print("\n%d s, %d re-initialisations: %d statistics reads over %d frames, %d missed; "
              "server CPU %.1f %%, RSS %d kB" % (seconds, done, len(reads), frames, missed,
                                                100 * (cpu1 - cpu0) / seconds, rss), file=sys.stderr)


def luma_means(path):
    """YAVG of each decoded frame (ffmpeg signalstats)."""
    r = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", path, "-vf",
                        "signalstats,metadata=mode=print:file=-", "-f", "null", "-"],
                       capture_output=True, text=True, check=True)
    return [float(line.split("=", 1)[1]) for line in r.stdout.splitlines()
            if line.startswith("lavfi.signalstats.YAVG=")]


class ExposureVideoTest(Base):
    def run_for(self, s, path, frames):
        """Until the server has begun `frames` 3A passes and the file holds `frames` more frames: the
        seconds of the loop, which a loaded machine may stretch but not shorten."""
        since, held = time.monotonic_ns(), len(video_frames(path))
        deadline = time.monotonic() + 600
        while self.root.aaa_passes_since(s.pid, since) < frames or len(video_frames(path)) < held + frames:
            self.assertLess(time.monotonic(), deadline, "the server or the streamer stopped")
            time.sleep(0.5)

    def test_dimmed_scene_comes_back(self):
        self.root.write("/etc/kavo_sim/scene.json", '{"lux": 400, "kelvin": 5500}')
        s = self.root.start(level=6)
        path = self.root.path("/tmp/video1.flv")
        try:
            self.root.wait_ready(s, timeout=40)
            self.run_for(s, path, 30 * 10)  # settled on the first light
            stepped = len(video_frames(path))  # the frames written before the step
            self.root.write("/etc/kavo_sim/scene.json.new", '{"lux": 100, "kelvin": 5500}')
            os.rename(self.root.path("/etc/kavo_sim/scene.json.new"), self.root.path("/etc/kavo_sim/scene.json"))
            self.run_for(s, path, 30 * 12)
        finally:
            status = s.stop(timeout=60)
        self.assertEqual(status, 0, "\n".join(s.log()[-20:]))
        self.assertFalse(s.has("ThreadSanitizer"), "\n".join(s.log()[-30:]))
        y = luma_means(path)
        self.assertGreater(len(y), 30 * 20)
        if os.environ.get("KAVO_TRACE_LUMA"):
            print(" ".join("%.0f" % v for v in y[::15]), file=sys.stderr)
        low = min(range(stepped, len(y)), key=lambda i: y[i])  # the dip comes after the step
        before = sum(y[low - 120:low - 30]) / 90
        after = sum(y[-60:]) / 60
        floor, ceiling = settled_band(before)
        back = next(i for i in range(low, len(y)) if floor <= y[i] <= ceiling)
        print("\nmean luma before the step %.1f, dip %.1f (%.0f %%), back within %.1f .. %.1f after %.1f s, "
              "last 2 s %.1f (%+.1f %%)" % (before, y[low], 100 * y[low] / before, floor, ceiling, (back - low) / 30.0,
                                              after, 100 * (after - before) / before), file=sys.stderr)
        self.assertLess(y[low], 0.85 * before, "the dip shows")
        self.assertTrue(floor <= after <= ceiling, (before, after))


if __name__ == "__main__":
    unittest.main()
