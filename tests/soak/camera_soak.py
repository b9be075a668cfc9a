#!/usr/bin/env python3
"""The whole camera under crashes: the programs of scripts/run (the streamer, the ISP server, the OSD
program in its test mode and, on a zoom-lens board, the lens-MCU emulator) on the simulated camera
(real clock), each killed with SIGKILL and started again at random times (every 80-140 s), among
light changes, VISCA and IPC traffic, live viewers and the simulators' DSP, statistics, sound and
lens faults. Python 3 standard library; ffprobe judges the video. Run by hand (not in CTest).

    tests/soak/camera_soak.py --seconds 240 --seed 1              # both boards at once, then judged
    tests/soak/camera_soak.py --seconds 1200 --seed 7 --board zoom
    for s in 1 2 3; do tests/soak/camera_soak.py --seconds 1200 --seed $s >/tmp/cs.$s.txt & done; wait

--board fixed ("ORL Fennel"), zoom ("ORL Brisk") or both (the default: two cameras at once, each
under its own root; every run has its own roots, System V keys and ephemeral ports, so runs may go
on side by side). --keep keeps the roots (they are kept anyway when a check fails); --crash-every
LO,HI changes the span between two kills of one program. Builds nothing: the programs come from
the build folder "build" or KAVO_STREAMER, KAVO_ISPSERVER, KAVO_OSD, KAVO_SIM_LENS_MCU,
KAVO_SIM_CAMERA, KAVO_SIM_ALSA.

The outside world (the ISP soak's and the streamer soak's actors where they fit): the scene's light
every 3-8 s; VISCA commands and inquiries of the ISP soak's table; one IPC request at a time to the
streamer ("GetVideoSettings") and to the ISP server (a "ChangeIspSettings" that changes nothing);
live viewers on the port "EnableLiveVideo" gives; a new fault file every few seconds for the DSP's
frames (corrupt, gaps, stalls, failing requests and restarts), its statistics, the sound card
(overruns, a start or prepare that fails once) and the lens MCU; a microphone clock off by one of
DRIFT_PPM (drawn per board). RSS and descriptors of every program are sampled every second.

One program is down at a time: a camera's supervisor kills the program whose turn is next, keeps the
FLV files of a killed streamer as pieces (a new start replaces them), starts it again 0-2 s later
(the faults that act on its start-up or on its check left out meanwhile) and times its recovery,
from its start, against RECOVERY_S (seconds):
  streamer   8: both FLV files have a video tag again;
  ispserver 15: ready (control segment, a new VISCA set), answers an IPC request and a VISCA
             inquiry, and moves the sensor's exposure after a step of the light;
  osd        5: "/tmp/osd" written again;
  lens_mcu  10: "ready", and then the check "lens after a lens-MCU restart": the zoom inquiry (47)
             answers the position the lens really has, and an absolute zoom moves the lens there.
No kill in the last QUIET_S (20 s); then SIGTERM to every program (each must exit 0; the OSD program
ends by it). Judged too: no program ends by itself; every IPC request answered within IPC_TIMEOUT_S
(30 s) and every VISCA exchange answered, unless a kill of its program falls in its window; RSS and descriptors of every
program flat over the second half (of incarnations older than 45 s: the RSS peak of the second half
at most 2 MiB above the first half's in a 20-minute run, 6 MiB in a shorter one; descriptors, each
incarnation's least value over its last third above the most over its first third, added up, at
most 2); every FLV piece decodes in ffprobe without a word, its video and audio timestamps strictly
increasing, its sound lasting to within SILENT_S (5 s) of its video's end. A table of
figures per board ends the report (figures.json and run.json in the soak folder of a kept root);
the exit status is 1 when a check failed.
"""
import argparse
import bisect
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import isp_soak  # noqa: E402 (its import sets the programs' paths and the module path)
from ispserver_harness import VISCA as VISCA_KEY, release_key_files, sem_id  # noqa: E402
from isp_soak import DAYLIGHT, wait_ready  # noqa: E402
from isp_soak_judge import AGC_UNITS  # noqa: E402
from isp_soak_peers import (LensFaults, Sampler, Scene, StatFaults, ViscaActor, camera_show, nibbles,  # noqa: E402
                            write_atomic)
from kavo_ipc_peer import Connection, PeerClosed  # noqa: E402
from kavo_media import parse_flv  # noqa: E402
from kavo_visca_client import ChannelError, ViscaChannel  # noqa: E402
from soak import Program  # noqa: E402
from soak_judge import Verdict  # noqa: E402
from soak_peers import Faults, LiveViewer, Stop  # noqa: E402
from streamer_harness import FIRMWARE_VERSION  # noqa: E402

BIN = os.path.join(isp_soak.TREE, "build", "bin")
for _name, _default in (("KAVO_OSD", "kavo_osd_overlay"), ("KAVO_SIM_ALSA", "kavo_sim_alsa")):
    os.environ.setdefault(_name, os.path.join(BIN, _default))
BOARDS = {"fixed": "ORL Fennel", "zoom": "ORL Brisk"}
CRASH_EVERY = (80.0, 140.0)
# A zoom board's ISP server, as it starts, lets 31 frames pass and then waits 5 s for its lens
# start-up (seen 8.5-12.3 s to the exposure on a loaded machine, 3.4-6.8 s on a fixed-lens board).
RECOVERY_S = {"streamer": 8.0, "ispserver": 15.0, "osd": 5.0, "lens_mcu": 10.0}
LENS_CHECK = "lens after a lens-MCU restart"
DRIFT_PPM = (-10000, -100, 0, 100, 10000)
QUIET_S = 20.0
WARMUP_S = 45.0  # an incarnation's first seconds are left out of the trends (a loaded machine's warm-up)
# An IPC answer may wait for a re-initialisation (the streamer's corrupt-frame recovery asks for one,
# and "ResetAllIspSettings" holds the ISP server's IPC thread until it ends), which on a zoom board
# takes as long as a start (up to 15 s seen on a loaded machine): later than this is none.
IPC_TIMEOUT_S = 30.0
SILENT_S = 5.0  # the sound of an FLV piece may end this much before its video (a restart after an overrun)
VISCA_TIMEOUT_S = 40.0  # above the longest bound of the VISCA table (an absolute move)


def exposure(show):
    s = show["sensor"]
    return s["shutter"] * 10 ** (s["agcDb"] / AGC_UNITS / 20)


class SharedFaultFile:
    """A simulator's fault file, written by one or more actors, each keeping its own part; a part
    left out (while a restart or a check must not meet it) is kept for later."""

    def __init__(self, path):
        self.path, self.parts, self.out, self.lock = path, {}, set(), threading.RLock()

    def put(self, who, doc=None):
        with self.lock:
            if doc is not None:
                self.parts[who] = doc["faults"]
            write_atomic(self.path, {"faults": [f for w, part in self.parts.items() if w not in self.out
                                                for f in part]})

    def leave_out(self, who, out):
        with self.lock:
            (self.out.add if out else self.out.discard)(who)
            self.put(who)


class SharedWrite:
    """A fault actor whose files go through a SharedFaultFile (`shared`)."""
    shared = None

    def write(self, doc):
        self.shared.put(type(self).__name__, doc)


class FrameFaults(SharedWrite, Faults):
    pass


class StatisticsFaults(SharedWrite, StatFaults):
    pass


class HeldLensFaults(SharedWrite, LensFaults):
    pass


class SoundFaults(SharedWrite, StatFaults):
    """A new fault file of the simulated sound card every 3-8 s: overruns at a position, some with
    the next start or prepare failing once (EIO), or none."""

    def choose(self):
        r = self.rng
        kind = r.choice(["xrun", "start_eio", "prepare_eio", "none"])
        faults = [] if kind == "none" else [{"xrun": r.randrange(2000, 40000), "times": r.randrange(1, 3)}]
        if kind.endswith("_eio"):
            faults.append({"request": "snd_pcm_" + kind[:-4], "nth": r.randrange(1, 3), "times": 1, "errno": "EIO"})
        return kind, {"faults": faults}


class Requests(threading.Thread):
    """One IPC request at a time to a program (about five a second), on a connection made again
    whenever it breaks; `log` keeps [sent, answered or None, status] (time.monotonic())."""

    def __init__(self, stop, root, target, function):
        super().__init__(daemon=True)
        self.stop, self.root, self.target, self.function = stop, root, target, function
        self.log = []

    def run(self):
        conn = None
        while not self.stop:
            if conn is None:
                try:
                    conn = Connection.connect(self.target, "tcamsoak", root=self.root.dir, timeout=0.5)
                except (OSError, ValueError):
                    self.stop.sleep(0.2)
                    continue
            entry = [time.monotonic(), None, None]
            self.log.append(entry)
            try:
                answer = conn.call(self.function, None, timeout=IPC_TIMEOUT_S)
                entry[1], entry[2] = time.monotonic(), answer.get("statusCode")
            except (OSError, ValueError, PeerClosed, TimeoutError):
                conn.close()
                conn = None
            self.stop.sleep(0.2)
        if conn is not None:
            conn.close()


class Visca(ViscaActor):
    """The ISP soak's VISCA requests without its killed holders, under the camera's VISCA lock, on a
    channel opened again after each start of the ISP server. `windows` keeps (sent, ended, ok)."""

    def __init__(self, stop, camera, rng):
        super().__init__(stop, camera.root, rng)
        self.camera = camera
        self.windows = []

    def run(self):
        channel, opened = None, -1
        while not self.stop:
            with self.camera.visca_lock:
                if channel is not None and opened != self.camera.count["ispserver"]:
                    channel.close()
                    channel = None
                if channel is None:
                    try:
                        channel, opened = ViscaChannel(self.root.dir, timeout=VISCA_TIMEOUT_S), \
                            self.camera.count["ispserver"]
                    except ChannelError:
                        pass
                if channel is not None:
                    t = time.monotonic()
                    ok = self.exchange(channel, *self.packet())
                    self.windows.append((t, time.monotonic(), ok))
                    if not ok:
                        channel.close()
                        channel = None
            self.stop.sleep(self.rng.uniform(0.05, 0.5) if channel is not None else 0.5)
        if channel is not None:
            channel.close()


class Camera:
    """One board's camera under its own root, its supervisor (kills, starts, recovery checks) and its
    outside world."""

    def __init__(self, kind, args, rng):
        self.kind, self.board, self.args, self.rng = kind, BOARDS[kind], args, rng
        self.zoom = kind == "zoom"
        self.root = isp_soak.IspRoot(board=self.board)
        self.soak = self.root.path("/soak")
        os.makedirs(os.path.join(self.soak, "pieces"))
        self.names = (["lens_mcu"] if self.zoom else []) + ["streamer", "ispserver", "osd"]
        self.procs, self.pids = {}, {}
        self.count = {n: 0 for n in self.names}
        self.starts = {n: [] for n in self.names}  # time.monotonic() of each start
        self.recoveries = []  # {program, incarnation, killed, started, parts: {part: s or None}}
        self.ended = []  # (program, incarnation, status): ends nobody asked for
        self.pieces = []
        self.notes = []
        self.visca_lock = threading.Lock()
        self.lux_step = 0
        self.camera_tool = os.environ["KAVO_SIM_CAMERA"]
        # The microphone's clock against the video's: within the usual, or a cheap part's 1 %.
        self.drift_ppm = rng.choice(DRIFT_PPM)

    # ---- the programs ---------------------------------------------------------------------------
    def prepare(self):
        r = self.root
        r.write("/proc/uptime", "1000.50 250.25\n")
        r.write("/proc/sys/kernel/hostname", "kavo-sim\n")
        r.write("/lib/version", FIRMWARE_VERSION)
        r.sim({"clock": "realtime"})
        shutil.copyfile(os.path.join(isp_soak.TREE, "kavo_streamer_gen2", "kavo_streamer.json"),
                        r.path("/etc/kavo_streamer.json"))
        os.makedirs(r.path("/tmp/kavo_sim"), exist_ok=True)
        out = subprocess.run([os.environ["KAVO_SIM_ALSA"], "--root", r.dir, "config",
                              json.dumps({"driftPpm": self.drift_ppm})], capture_output=True, text=True)
        if out.returncode != 0 or "=" not in out.stdout:
            raise RuntimeError("sound card configuration failed: %s %s" % (out.stdout, out.stderr))
        key, value = out.stdout.strip().split("=", 1)
        self.env = {"KAVO_LOG_LEVEL": "6", key: value}
        self.scene(DAYLIGHT)

    def scene(self, doc):
        subprocess.run([self.camera_tool, "--root", self.root.dir, "scene", json.dumps(doc)], capture_output=True)

    def start(self, name):
        argv = {"lens_mcu": [os.environ["KAVO_SIM_LENS_MCU"], "--root", self.root.dir],
                "streamer": [os.environ["KAVO_STREAMER"]], "ispserver": [os.environ["KAVO_ISPSERVER"]],
                "osd": [os.environ["KAVO_OSD"], "--mode=test"]}[name]
        n = self.count[name]
        self.starts[name].append(time.monotonic())
        p = Program(argv, self.root, self.env, self.soak, name="%s.%d" % (name, n))
        self.procs[name], self.pids[name] = p, p.pid
        self.count[name] = n + 1
        return p

    def wait(self, test, deadline):
        """Seconds from now until test() holds, or None when the deadline passes first."""
        t0 = time.monotonic()
        while time.monotonic() < deadline:
            if test():
                return time.monotonic() - t0
            time.sleep(0.05)
        return None

    def streamer_writes(self):
        for v in ("video1", "video2"):
            try:
                with open(self.root.path("/tmp/%s.flv" % v), "rb") as f:
                    tags, _ = parse_flv(f.read())
            except (OSError, AssertionError, IndexError, ValueError):
                return False
            if not any(t[0] == 9 for t in tags):
                return False
        return True

    def lens_ready(self, p):
        try:
            with open(p.out_path) as f:
                return f.read().startswith("ready")
        except OSError:
            return False

    def osd_writes(self, since_ns):
        try:
            return os.stat(self.root.path("/tmp/osd")).st_mtime_ns > since_ns
        except OSError:
            return False

    def isp_answers(self, deadline):
        try:
            with Connection.connect("kavo_ispserver", "tcamcheck", root=self.root.dir,
                                    timeout=max(0.1, deadline - time.monotonic())) as conn:
                return "statusCode" in conn.call("ChangeIspSettings", None,
                                                 timeout=max(0.1, deadline - time.monotonic()))
        except (OSError, ValueError, PeerClosed, TimeoutError):
            return False

    def exchange(self, packet, deadline):
        """One VISCA exchange on a channel of its own (the caller holds the VISCA lock): the reply's
        bytes, or None."""
        try:
            ch = ViscaChannel(self.root.dir, timeout=max(0.1, deadline - time.monotonic()))
        except ChannelError:
            return None
        try:
            return ch.exchange(bytes.fromhex(packet))
        except ChannelError:
            return None
        finally:
            ch.close()

    def zoom_answer(self, deadline):
        reply = self.exchange("81 09 04 47 FF", deadline)
        if not reply or len(reply) < 8 or reply[1:3] != b"\x90\x50":
            return None
        return sum((b & 0xF) << s for b, s in zip(reply[3:7], (12, 8, 4, 0)))

    def lens_position(self):
        show = camera_show(self.camera_tool, self.root.dir)
        return show["lens"]["zoom"] if show else None

    def recover(self, name, p, started, stale_set):
        """Seconds from the start to each part of the program's recovery (None: not within twice
        its bound)."""
        deadline = started + 2 * RECOVERY_S[name]

        def part(test, until=deadline):
            return None if self.wait(test, until) is None else time.monotonic() - started
        if name == "streamer":
            return {"frames written": part(self.streamer_writes)}
        if name == "osd":
            ns = time.time_ns() - int((time.monotonic() - started) * 1e9)
            return {"frame written": part(lambda: self.osd_writes(ns))}
        if name == "lens_mcu":
            parts = {"ready": part(lambda: self.lens_ready(p))}
            # The lens check: the zoom inquiry answers where the lens is (a new emulator starts at
            # its configured zoom), an absolute zoom moves it.
            until = deadline + RECOVERY_S[name]
            def near(a, b):  # zoom 0, where a new emulator starts, is a position like any other
                return a is not None and b is not None and abs(a - b) <= 2
            parts[LENS_CHECK + ": 47 answers the lens's position"] = part(
                lambda: near(self.zoom_answer(until), self.lens_position()), until)
            target = 150 if (self.lens_position() or 0) > 300 else 450

            def zoomed():
                # The server reopens a lost line about once a second: a move sent before it has
                # is answered with an error and sent again, as an integrator would.
                if not near(self.lens_position(), target):
                    reply = self.exchange("81 01 04 47 %s FF" % nibbles(target), until)
                    if reply is None or len(reply) < 2 or reply[1] & 0xF0 != 0x50:
                        time.sleep(0.3)
                return near(self.lens_position(), target)
            parts[LENS_CHECK + ": absolute zoom moves the lens"] = part(zoomed, until)
            self.notes.append("lens_mcu %d: 47 answers %s, the lens is at %s, the zoom went to %s" % (
                self.count[name] - 1, self.zoom_answer(until + 5), self.lens_position(), target))
            return parts
        ready = wait_ready(self.root, p, 2 * RECOVERY_S[name], stale_set)
        parts = {"ready": time.monotonic() - started if ready else None}
        parts["IPC answered"] = part(lambda: self.isp_answers(deadline))
        with self.visca_lock:
            parts["VISCA answered"] = part(lambda: self.exchange("81 09 04 39 FF", deadline))
        show = camera_show(self.camera_tool, self.root.dir)
        before = exposure(show) if show else None
        self.lux_step += 1
        self.scene(dict(DAYLIGHT, lux=(150, 1500)[self.lux_step % 2]))

        def moved():
            now = camera_show(self.camera_tool, self.root.dir)
            return now is not None and before is not None and abs(exposure(now) - before) > 0.05 * before
        parts["exposure driven"] = part(moved)
        return parts

    def keep_pieces(self, incarnation):
        for v in ("video1", "video2"):
            src = self.root.path("/tmp/%s.flv" % v)
            if os.path.exists(src):
                dst = os.path.join(self.soak, "pieces", "%s.%03d.flv" % (v, incarnation))
                os.rename(src, dst)
                self.pieces.append(dst)

    def left_out(self, name):
        """The fault actors whose faults stay out from a kill of `name` to the end of its recovery
        check: those that act on its start-up or on what the check asks (a DSP start that fails
        ends a new streamer; the ISP server reads the lens and the statistics as it starts; the
        re-initialisation that the streamer's corrupt-frame recovery asks for moves the zoom to its
        saved place, under the lens check's feet)."""
        return {"streamer": [self.frame_faults, self.sound_faults], "ispserver": [self.stat_faults, self.lens_faults],
                "lens_mcu": [self.lens_faults, self.frame_faults], "osd": []}[name]

    def crash(self, name):
        p = self.procs[name]
        n = self.count[name] - 1
        # No zoom under way when the lens goes, and none from the traffic until the check is done.
        hold = name == "lens_mcu"
        if hold:
            self.visca_lock.acquire()
        try:
            stale = sem_id(self.root.key(VISCA_KEY)) if name == "ispserver" else -1
            for actor in self.left_out(name):
                actor.shared.leave_out(type(actor).__name__, True)
            killed = time.monotonic()
            if p.proc.poll() is None:
                p.proc.send_signal(signal.SIGKILL)
            p.proc.wait()
            if name == "streamer":
                self.keep_pieces(n)
            if name == "lens_mcu":
                # A killed emulator leaves its link to a terminal number the system may give to the
                # emulator of another camera on this machine: the ISP server would reopen that one.
                try:
                    os.unlink(self.root.path("/dev/ttyS1"))
                except FileNotFoundError:
                    pass
            time.sleep(self.rng.uniform(0, 2))
            started = time.monotonic()
            parts = self.recover(name, self.start(name), started, stale)
        finally:
            for actor in self.left_out(name):
                actor.shared.leave_out(type(actor).__name__, False)
            if hold:
                self.visca_lock.release()
        done = [v for v in parts.values() if v is not None]
        self.recoveries.append({"program": name, "incarnation": n + 1, "killed": killed, "started": started,
                                "parts": parts, "recovered": started + (max(done) if len(done) == len(parts)
                                                                        else 2 * RECOVERY_S[name])})

    def supervise(self, end):
        crash_every = self.args.crash_every
        due = {n: time.monotonic() + self.rng.uniform(*crash_every) for n in self.names}
        while time.monotonic() < end:
            for name in self.names:
                p = self.procs[name]
                if p.proc.poll() is not None:
                    self.ended.append((name, self.count[name] - 1, p.proc.returncode))
                    if name == "streamer":
                        self.keep_pieces(self.count[name] - 1)
                    self.start(name)
            name = min(due, key=due.get)
            if due[name] <= time.monotonic():
                self.crash(name)
                due[name] = time.monotonic() + self.rng.uniform(*crash_every)
            time.sleep(0.2)

    # ---- the run --------------------------------------------------------------------------------
    def run(self):
        args, rng = self.args, self.rng
        self.prepare()
        stop = Stop()
        actors = []
        self.dsp = dsp = SharedFaultFile(self.root.path("/tmp/kavo_sim/iav.faults"))
        self.frame_faults = FrameFaults(stop, self.root, random.Random(rng.random()), os.environ["KAVO_SIM_ALSA"],
                                        dict(os.environ, **self.env))
        self.stat_faults = StatisticsFaults(stop, self.root, random.Random(rng.random()))
        self.frame_faults.shared = self.stat_faults.shared = dsp
        self.sound_faults = SoundFaults(stop, self.root, random.Random(rng.random()))
        self.sound_faults.shared = SharedFaultFile(self.root.path("/tmp/kavo_sim/alsa.faults"))
        self.lens_faults = HeldLensFaults(stop, self.root, random.Random(rng.random()))
        self.lens_faults.shared = SharedFaultFile(self.root.path("/tmp/kavo_sim/lens_mcu.faults"))
        self.visca = Visca(stop, self, random.Random(rng.random()))
        self.live_events = []
        self.live = LiveViewer(stop, self.root, random.Random(rng.random()), self.live_events)
        self.scenes = Scene(stop, self.root, self.camera_tool, random.Random(rng.random()))
        self.ipc = {"streamer": Requests(stop, self.root, "kavo_streamer", "GetVideoSettings"),
                    "ispserver": Requests(stop, self.root, "kavo_ispserver", "ChangeIspSettings")}

        t0 = time.monotonic()
        if self.zoom:
            p = self.start("lens_mcu")
            if self.wait(lambda: self.lens_ready(p), t0 + 10) is None:
                return "the lens-MCU emulator did not start"
        self.start("streamer")
        if self.wait(self.streamer_writes, t0 + 60) is None:
            return "the streamer did not start"
        if not wait_ready(self.root, self.start("ispserver"), 60):
            return "the ISP server did not start"
        self.start("osd")
        self.sampler = Sampler(stop, self.pids)
        actors = [self.frame_faults, self.stat_faults, self.sound_faults, self.visca, self.live, self.scenes, self.sampler] + \
            list(self.ipc.values()) + ([self.lens_faults] if self.zoom else [])
        for t in actors:
            t.start()
        self.began = time.monotonic()
        self.supervise(self.began + args.seconds - QUIET_S)
        deadline = self.began + args.seconds
        while time.monotonic() < deadline:
            time.sleep(0.2)
        stop.event.set()
        for t in actors:
            t.join(60)
        self.finished = time.monotonic()
        self.statuses = {}
        for name in reversed(self.names):
            p = self.procs[name]
            if p.proc.poll() is not None:
                self.ended.append((name, self.count[name] - 1, p.proc.returncode))
            self.statuses[name] = p.stop(60)
        self.keep_pieces(self.count["streamer"] - 1)
        return None

    def release(self):
        for p in self.procs.values():
            if p.proc.poll() is None:
                p.kill()
        self.root.remove_objects()
        release_key_files(self.root.dir)




# ---- the judge ------------------------------------------------------------------------------------

def overlaps(t0, t1, windows):
    return any(a <= t1 and t0 <= b for a, b in windows)


def settled(samples, starts):
    """The samples of incarnations older than WARMUP_S."""
    return [s for s in samples if s[0] - starts[max(0, bisect.bisect_right(starts, s[0]) - 1)] >= WARMUP_S]


def peak_rise(samples, starts, split):
    """How far the highest RSS after `split` lies above the highest before it (settled samples):
    under load a new incarnation's memory climbs for most of its life to the same ceiling each time,
    which a leak lifts as it goes on."""
    ok = settled(samples, starts)
    before = max((s[1] for s in ok if s[0] < split), default=None)
    after = max((s[1] for s in ok if s[0] >= split), default=None)
    return (after - before if before is not None and after is not None else 0), after or 0


def growth(samples, starts, index, since):
    """What column `index` grew over the samples after `since`: each incarnation's (its first
    WARMUP_S left out, at least 9 samples) least value over its last third above the most over its
    first third (a connection that comes and goes is no growth, whichever third it is away in),
    added up; and the values' range."""
    groups = {}
    for s in samples:
        i = bisect.bisect_right(starts, s[0]) - 1
        if s[0] >= since and i >= 0 and s[0] - starts[i] >= WARMUP_S:
            groups.setdefault(i, []).append(s[index])
    grown, ys = 0, []
    for g in (g for g in groups.values() if len(g) >= 9):
        third = len(g) // 3
        grown += max(0, min(g[-third:]) - max(g[:third]))
        ys += g
    return grown, min(ys, default=0), max(ys, default=0)


def check_piece(path):
    """(decoded without a word, frames per kind, timestamps that did not increase, seconds of video
    after the last sound, what ffprobe said)."""
    r = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "frame=media_type,pkt_dts", "-of",
                        "compact=p=0", path], capture_output=True, text=True, timeout=1800)
    last, frames, back = {}, {}, 0
    for line in r.stdout.splitlines():
        f = dict(kv.split("=", 1) for kv in line.split("|") if "=" in kv)
        kind, dts = f.get("media_type"), f.get("pkt_dts")
        if kind is None or dts in (None, "N/A"):
            continue
        frames[kind] = frames.get(kind, 0) + 1
        if kind in last and int(dts) <= last[kind]:
            back += 1
        last[kind] = int(dts)
    silent = (last.get("video", 0) - last.get("audio", 0)) / 1000.0  # FLV times are milliseconds
    said = r.stderr.strip()
    return r.returncode == 0 and not said and frames.get("video", 0) > 0, frames, back, silent, said[:300]


def judge(cam, v):
    f = {"board": cam.board, "seconds": round(cam.finished - cam.began), "drift_ppm": cam.drift_ppm}
    # Recoveries: every part within the program's bound (the lens check under its own name).
    f["restarts"], f["worst_recovery_s"] = {}, {}
    for r in cam.recoveries:
        name, bound = r["program"], RECOVERY_S[r["program"]]
        f["restarts"][name] = f["restarts"].get(name, 0) + 1
        worst = f["worst_recovery_s"].get(name, 0.0)
        for part, s in r["parts"].items():
            what = part if part.startswith(LENS_CHECK) else "%s restart: %s" % (name, part)
            v.check(s is not None and s <= bound, "%s: %s within %.0f s (incarnation %d: %s)" % (
                cam.kind, what, bound, r["incarnation"], "never" if s is None else "%.1f s" % s))
            worst = max(worst, s if s is not None else float("inf"))
        f["worst_recovery_s"][name] = worst
    for name, n, status in cam.ended:
        v.check(False, "%s: %s (incarnation %d) ended by itself with %s" % (cam.kind, name, n, status))
    for name, status in cam.statuses.items():
        expected = -signal.SIGTERM if name == "osd" else 0  # the OSD program sets no action for it
        v.check(status == expected, "%s: %s exit status on SIGTERM: %s" % (cam.kind, name, status))

    # Traffic: answered unless a kill of its program falls in its window.
    down = {n: [(r["killed"], r["recovered"] + 1.0) for r in cam.recoveries if r["program"] == n]
            for n in cam.names}
    f["ipc_answered"] = {}
    for name, req in cam.ipc.items():
        lost = [e for e in req.log if e[1] is None and not overlaps(e[0], e[0] + IPC_TIMEOUT_S + 1, down[name])]
        f["ipc_answered"][name] = [sum(1 for e in req.log if e[1] is not None), len(req.log),
                                   round(max((e[1] - e[0] for e in req.log if e[1] is not None), default=0), 2)]
        v.check(not lost, "%s: %d IPC requests to the %s unanswered while it ran (first at %s s)" % (
            cam.kind, len(lost), name, round(lost[0][0] - cam.began, 1) if lost else None))
    failed = [w for w in cam.visca.windows if not w[2] and not overlaps(w[0], w[1] + 1, down["ispserver"])]
    f["visca_answered"] = [sum(1 for w in cam.visca.windows if w[2]), len(cam.visca.windows)]
    v.check(not failed, "%s: %d VISCA exchanges failed while the ISP server ran: %s" % (
        cam.kind, len(failed), [r[4] for r in cam.visca.requests if r[3] is None][:3]))
    f["live_viewers"] = [cam.live.connected, cam.live.bytes]
    headless = [e for e in cam.live_events if "without FLV header" in e[0]]
    v.check(not headless, "%s: %d live views without an FLV header" % (cam.kind, len(headless)))
    f["faults"] = {"dsp_frames": len(cam.frame_faults.log), "statistics": len(cam.stat_faults.log),
                   "lens": len(cam.lens_faults.log), "sound_overruns": cam.frame_faults.xruns,
                   "sound": len(cam.sound_faults.log),
                   "scene": len(cam.scenes.log)}

    # Resources flat over the second half, each incarnation on its own.
    half = (cam.began + cam.finished) / 2
    f["trends"] = {}
    for name in cam.names:
        samples = cam.sampler.samples.get(name, [])
        rss, peak = peak_rise(samples, cam.starts[name], half)
        fds, flo, fhi = growth(samples, cam.starts[name], 2, half)
        f["trends"][name] = {"rss_kib": round(rss), "rss_peak": peak, "fds": round(fds, 1), "fd_range": [flo, fhi]}
        limit = 2048 if cam.args.seconds >= 1200 else 6144
        v.check(rss <= limit, "%s: %s RSS peak of the second half %+.0f KiB over the first's (%d KiB)" % (
            cam.kind, name, rss, peak))
        v.check(fds <= 2.0, "%s: %s descriptors grow over the second half: %+.1f (%d..%d)" % (
            cam.kind, name, fds, flo, fhi))

    # Every FLV piece decodes, its timestamps increasing.
    good = 0
    for path in cam.pieces:
        ok, frames, back, silent, said = check_piece(path)
        good += ok and not back and silent <= SILENT_S
        v.check(silent <= SILENT_S, "%s: %s has no sound for its last %.1f s" % (cam.kind, os.path.basename(path),
                                                                                 silent))
        v.check(ok, "%s: %s does not decode cleanly (%s): %s" % (cam.kind, os.path.basename(path), frames, said))
        v.check(not back, "%s: %s has %d timestamps that do not increase" % (cam.kind, os.path.basename(path), back))
    f["flv_pieces"] = [good, len(cam.pieces)]
    return f


def print_table(f):
    print("== %s (%s), %d s" % (f["board"], "zoom" if "lens_mcu" in f["trends"] else "fixed lens", f["seconds"]))
    rows = [("restarts", ", ".join("%s %d" % kv for kv in sorted(f["restarts"].items()))),
            ("worst recovery", ", ".join("%s %s" % (k, "never" if x == float("inf") else "%.1f s" % x)
                                         for k, x in sorted(f["worst_recovery_s"].items()))),
            ("IPC answered", ", ".join("%s %d/%d (slowest %.1f s)" % ((k,) + tuple(x))
                                       for k, x in sorted(f["ipc_answered"].items()))),
            ("VISCA answered", "%d/%d" % tuple(f["visca_answered"])),
            ("live viewers", "%d connected, %d bytes read" % tuple(f["live_viewers"])),
            ("microphone clock", "%+d ppm" % f["drift_ppm"]),
            ("faults and light", ", ".join("%s %d" % kv for kv in sorted(f["faults"].items()))),
            ("FLV pieces decoded", "%d/%d" % tuple(f["flv_pieces"]))]
    for name, t in sorted(f["trends"].items()):
        rows.append(("%s 2nd half" % name, "RSS peak %d KiB (%+d on the 1st half), fds %+.1f (%d..%d)" % (
            t["rss_peak"], t["rss_kib"], t["fds"], t["fd_range"][0], t["fd_range"][1])))
    for k, val in rows:
        print("%-22s %s" % (k, val))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--seconds", type=float, default=240)
    ap.add_argument("--seed", type=int, default=None)
    ap.add_argument("--board", default="both", choices=["both"] + sorted(BOARDS))
    ap.add_argument("--crash-every", default="%g,%g" % CRASH_EVERY, type=lambda s: tuple(map(float, s.split(","))),
                    help="seconds between two kills of one program, LO,HI")
    ap.add_argument("--keep", action="store_true", help="keep the roots")
    args = ap.parse_args()
    if args.seed is None:
        args.seed = random.randrange(1 << 30)
    print("seed:", args.seed, flush=True)
    kinds = sorted(BOARDS) if args.board == "both" else [args.board]
    cams = [Camera(k, args, random.Random(args.seed * len(BOARDS) + sorted(BOARDS).index(k))) for k in kinds]
    errors = {}

    def run(cam):
        print("%s: root %s" % (cam.kind, cam.root.dir), flush=True)
        try:
            errors[cam.kind] = cam.run()
        except Exception as e:  # the run could not go on: judged as a failure, roots kept
            errors[cam.kind] = "%s: %s" % (type(e).__name__, e)
    threads = [threading.Thread(target=run, args=(c,)) for c in cams]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    v = Verdict()
    for cam in cams:
        failed = len(v.failures)
        if errors[cam.kind]:
            v.check(False, "%s: %s" % (cam.kind, errors[cam.kind]))
        else:
            figures = judge(cam, v)
            with open(os.path.join(cam.soak, "figures.json"), "w") as out:
                json.dump(figures, out, indent=1, default=str)
            with open(os.path.join(cam.soak, "run.json"), "w") as out:  # times from the start, for a look
                json.dump({"recoveries": [dict(r, killed=r["killed"] - cam.began, started=r["started"] - cam.began,
                                               recovered=r["recovered"] - cam.began) for r in cam.recoveries],
                           "samples": {n: [(x[0] - cam.began,) + tuple(x[1:]) for x in q]
                                       for n, q in cam.sampler.samples.items()},
                           "starts": {n: [x - cam.began for x in q] for n, q in cam.starts.items()},
                           "unanswered": {n: [e[0] - cam.began for e in q.log if e[1] is None]
                                          for n, q in cam.ipc.items()},
                           "visca_failed": [(w[0] - cam.began, r[0], r[4]) for w, r in
                                            zip(cam.visca.windows, cam.visca.requests) if not w[2]]}, out, indent=1)
            print_table(figures)
        cam.release()
        if len(v.failures) > failed or args.keep:
            print("root kept:", cam.root.dir)
        else:
            shutil.rmtree(cam.root.dir, ignore_errors=True)
    for cam in cams:
        for note in cam.notes:
            print("note: %s: %s" % (cam.kind, note))
    for fail in v.failures:
        print("FAIL:", fail)
    print("verdict:", "pass" if not v.failures else "FAIL (%d checks)" % len(v.failures))
    return 0 if not v.failures else 1


if __name__ == "__main__":
    sys.exit(main())
