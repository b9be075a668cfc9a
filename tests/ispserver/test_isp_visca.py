#!/usr/bin/python3
"""Process tests of the ISP server's VISCA camera channel: the real server under a test root, and
the VISCA client of tools/ (Python ctypes, no code of the server) as the peer. The zoom-lens board's
inquiries are answered by the lens-MCU emulator on its pseudo-terminal and the simulated GPIO.

Environment: KAVO_ISPSERVER, KAVO_ISPSERVER_SETTINGS (see ispserver_harness), KAVO_SIM_LENS_MCU (the
emulator), KAVO_SIM_BOARDCTL (sets the simulated GPIO inputs).
"""
import json
import os
import signal
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "tools", "visca_client"))
from ispserver_harness import VISCA, IspRoot, _libc, sem_id  # noqa: E402
from kavo_visca_client import ChannelError, ViscaChannel  # noqa: E402

CLIENT = os.path.join(HERE, "..", "..", "tools", "visca_client", "kavo_visca_client.py")
LENS_MCU = os.environ.get("KAVO_SIM_LENS_MCU", "")
BOARDCTL = os.environ.get("KAVO_SIM_BOARDCTL", "")
GETVAL = 12


def h(text):
    return bytes.fromhex(text)


class Base(unittest.TestCase):
    board = "ORL Fennel"

    def before_server(self):
        pass

    def setUp(self):
        self.root = IspRoot(board=self.board)
        self.addCleanup(self.root.cleanup)
        self.root.dsp_up()
        self.before_server()
        self.server = self.root.start()
        self.root.wait_ready(self.server)
        self.channel = ViscaChannel(self.root.dir, timeout=10.0)
        self.addCleanup(self.channel.close)

    def ask(self, text):
        return self.channel.exchange(h(text))

    def wait_log(self, predicate, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate(self.server.log()):
                return True
            time.sleep(0.02)
        return False

    def server_works(self, semid):
        """The channel's request taken and the channel raised: a handler is at work."""
        return _libc.semctl(semid, 1, GETVAL) == 0 and _libc.semctl(semid, 0, GETVAL) == 1

    def wait_server_works(self, semid, timeout=60.0):
        deadline = time.monotonic() + timeout
        while not self.server_works(semid):
            self.assertLess(time.monotonic(), deadline, "the server never took the request")
            time.sleep(0.005)

    def hold_channel(self):
        """A client tool that has taken the channel and keeps it (until it is killed)."""
        holder = subprocess.Popen([sys.executable, CLIENT, "--root", self.root.dir, "--hold", "600"],
                                  stdout=subprocess.PIPE, text=True)
        self.addCleanup(holder.stdout.close)
        self.addCleanup(holder.kill)
        self.assertEqual(holder.stdout.readline().strip(), "holding")
        return holder


class ReplyTest(Base):
    def test_reply_lengths_and_requests_without_reply(self):
        cases = [
            ("81 09 04 47 FF", 8),          # zoom position: value reply
            ("81 09 04 39 FF", 5),          # AE mode: short reply
            ("81 09 06 10 FF", 6),          # pan/tilt mode: pair reply
            ("81 09 06 12 FF", 12),         # pan/tilt position
            ("81 09 04 08 FF", 8),          # focus biases: bias reply
            ("81 09 04 01 FF", 0),          # recognised, answered by no handler
            ("81 09 04 07 FF", 0),
            ("81 09 00 02 FF", 0),          # version inquiry
            ("81 09 00 77 FF", 0),
            ("81 09 04 99 FF", 0),          # unknown code
            ("81 01 04 39 00 FF", 0),       # a command
            ("81 05 04 47 FF", 0),          # neither command nor inquiry
        ]
        for packet, length in cases:
            reply = self.ask(packet)
            self.assertEqual(reply[0], length, packet)
            if length:
                self.assertEqual(len(reply), length, packet)
                self.assertEqual(reply[1:3], h("90 50"), packet)
                self.assertEqual(reply[-1], 0xFF, packet)
        self.assertEqual(self.ask("81 09 04 39 FF"), h("05 90 50 01 FF"))  # full auto by default
        self.assertEqual(self.ask("81 09 06 12 FF"), h("0C 90 50") + bytes(8) + h("FF"))

    def test_lengths_outside_the_work_buffer_are_refused(self):
        for packet in (h("81 09 04"), bytes([0x81, 0x09, 0x04, 0x47]) + bytes(17), bytes(60)):
            self.assertEqual(self.ask(packet.hex()), b"\0", len(packet))
        self.assertTrue(self.wait_log(lambda log: sum("request of 21 bytes refused" in l for l in log) == 1
                                      and sum("request of 60 bytes refused" in l for l in log) == 1))
        # The channel still serves.
        self.assertEqual(self.ask("81 09 04 39 FF")[0], 5)

    def test_the_client_tool(self):
        out = subprocess.run([sys.executable, CLIENT, "--root", self.root.dir, "81 09 04 39 FF"],
                             capture_output=True, text=True, timeout=30)
        self.assertEqual((out.returncode, out.stdout.strip()), (0, "05 90 50 01 FF"), out.stderr)
        out = subprocess.run([sys.executable, CLIENT, "--root", self.root.dir, "81", "01", "04", "39", "03", "FF"],
                             capture_output=True, text=True, timeout=30)
        self.assertEqual((out.returncode, out.stdout.strip()), (0, "00"), out.stderr)
        out = subprocess.run([sys.executable, CLIENT, "--root", self.root.dir, "81 09 FF"],
                             capture_output=True, text=True, timeout=30)
        self.assertEqual(out.returncode, 1)


class AcceptanceTest(Base):
    # (packet, refused), run in order against one server whose 3A step is paused, so that what
    # reaches the simulated DSP or board while a command is served is the command's own: nothing for
    # a refused one, something for each accepted one here. None: a set-up command that sends nothing.
    MATRIX = [
        ("81 01 04 03 00 FF", True),       # red gain under auto white balance
        ("81 01 04 44 00 00 01 02 FF", True),
        ("81 01 04 35 05 FF", False),      # manual white balance
        ("81 01 04 03 00 FF", False),
        ("81 01 04 43 00 00 01 02 FF", False),
        ("81 01 04 35 00 FF", None),       # auto again
        ("81 01 04 04 02 FF", True),
        ("81 01 04 0E 02 FF", False),      # exposure compensation on by default
        ("81 01 04 4E 00 00 00 09 FF", False),
        ("81 01 04 3E 03 FF", False),      # off
        ("81 01 04 0E 00 FF", True),
        ("81 01 04 0E 02 FF", True),
        ("81 01 04 4E 00 00 00 09 FF", True),
        ("81 01 04 3E 03 FF", False),      # 3E is always accepted
        ("81 01 04 3E 02 FF", False),
        ("81 01 04 0E 03 FF", False),
        ("81 01 04 0A 02 FF", True),       # full auto: no manual shutter or gain
        ("81 01 04 0C 02 FF", True),
        ("81 01 04 39 03 FF", None),       # manual
        ("81 01 04 0A 00 FF", None),       # a shutter known, so that the step changes it
        ("81 01 04 0A 02 FF", False),
        ("81 01 04 0C 02 FF", False),
        ("81 01 04 4C 00 00 03 02 FF", False),
        ("81 01 04 39 0A FF", None),       # shutter priority
        ("81 01 04 4A 00 00 01 00 00 FF", False),
        ("81 01 04 0C 03 FF", True),
        ("81 01 04 B1 00 00 01 00 FF", True),  # IR LED level while the LED is automatic
        ("81 01 04 B0 05 FF", None),
        ("81 01 04 B1 00 00 01 00 FF", False),
    ]

    def test_the_acceptance_matrix(self):
        def sent():
            return sum(j.get("pid") == self.server.pid for name in ("iav", "board") for j in self.root.journal(name))
        self.assertEqual(self.ask("81 01 04 DD 02 FF"), b"\0")
        count, quiet = sent(), time.monotonic()
        while time.monotonic() - quiet < 1.0:  # the 3A pass under way ends
            time.sleep(0.05)
            if sent() != count:
                count, quiet = sent(), time.monotonic()
        got = []
        for packet, refused in self.MATRIX:
            before = sent()
            self.assertEqual(self.ask(packet), b"\0", packet)
            got.append((packet, None if refused is None else sent() == before))
        self.assertEqual(got, self.MATRIX)
        self.assertEqual(self.ask("81 09 04 39 FF"), h("05 90 50 02 FF"))  # shutter priority reported

    def test_the_sensor_register_command_reaches_the_driver(self):
        self.assertEqual(self.ask("81 01 04 F9 03 00 01 02 0A 0B 0C 0D FF"), b"\0")
        self.assertEqual(self.ask("81 09 04 F9 03 00 01 02 FF"), h("08 90 50 0A 0B 0C 0D FF"))
        writes = [j for j in self.root.journal() if j.get("req") == "IAV_IOC_SET_SENSOR_REG"
                  and j.get("pid") == self.server.proc.pid]
        self.assertTrue(writes, "no sensor register write in the journal")
        arg = writes[-1]["arg"]
        self.assertEqual((int(str(arg["reg"]), 0), int(str(arg["data"]), 0)), (0x3012, 0xABCD), arg)


class StopTest(Base):
    def test_an_idle_stop_removes_the_set(self):
        self.assertEqual(self.ask("81 09 04 39 FF")[0], 5)
        key = self.root.key(VISCA)
        self.assertNotEqual(sem_id(key), -1)
        self.assertEqual(self.server.stop(), 0)
        self.assertFalse(self.server.has("stopViscaThread"), self.server.log())  # no time-out, no failure
        self.assertEqual(sem_id(key), -1)
        out = subprocess.run(["ipcs", "-s"], capture_output=True, text=True, check=True).stdout
        self.assertNotIn("0x%08x" % key, out)

    def test_a_long_inquiry_ends_at_the_stop(self):
        # The light-sensor cycle waits 3 x 500 ms on the VISCA thread; the stop cuts it short, so
        # the channel is free again well within the stop's bound on it.
        def ask_quietly():
            try:
                self.ask("81 09 04 FD FF")
            except Exception:  # the set may be gone before this client reads: either is fine
                pass
        client = threading.Thread(target=ask_quietly)
        client.start()
        semid = sem_id(self.root.key(VISCA))
        self.wait_server_works(semid)
        time.sleep(0.2)  # past the client's own short hold while it writes
        self.assertTrue(self.server_works(semid))
        self.assertEqual(self.server.stop(), 0)
        client.join(timeout=30)
        self.assertFalse(self.server.has("stayed busy"), self.server.log())
        self.assertFalse(self.server.has("did not leave"), self.server.log())

    def test_a_client_killed_holding_the_channel_does_not_hang_the_stop(self):
        holder = self.hold_channel()
        holder.send_signal(signal.SIGKILL)
        holder.wait()
        t0 = time.monotonic()
        self.assertEqual(self.server.stop(), 0)
        seconds = time.monotonic() - t0
        print("stop with a dead holder: %.2f s" % seconds, file=sys.stderr)
        # Freed by the VISCA thread's look for a dead holder, or given up by the stop after 500 ms.
        self.assertTrue(self.server.has("which is gone: freed")
                        or self.server.has("the channel stayed busy for 500 ms"), self.server.log())
        self.assertFalse(self.server.has("did not leave"), self.server.log())
        self.assertEqual(sem_id(self.root.key(VISCA)), -1)
        self.assertLess(seconds, 30)


# What the simulated DSP's journal carries: sensor gains in 1/2^24 dB (one step of the server's AGC
# table is 0.1496 dB), shutter times in 1/512,000,000 s.
AGC_STEP = 2509323.3
SHUTTER_UNIT = 512000000.0
SET_AGC = "IAV_IOC_VIN_SRC_SET_AGC_INDEX"
SET_SHUTTER = "IAV_IOC_VIN_SRC_SET_SHUTTER_TIME"
DSS_REFUSED = "[GeneralShutter]err_code=DSS."
SLOW_SHUTTER = "81 01 04 4A 00 00 00 00 0A FF"  # 1/10 s: the shutter table's index 8, a slow-shutter one


def nibbles(value, count):
    """`value` as the `count` nibble bytes of a VISCA packet."""
    return " ".join("%02X" % (value >> 4 * i & 15) for i in reversed(range(count)))


def nibble_word(b):
    """The 16-bit value of four nibble bytes of a VISCA reply."""
    return (b[0] << 12) | (b[1] << 8) | (b[2] << 4) | b[3]


@unittest.skipUnless(os.environ.get("KAVO_SIM_CAMERA"), "judged by the simulated DSP's journal")
class ExposureTest(Base):
    """The exposure commands judged by what the sensor was given (the server's shutter and gain
    requests in the simulated DSP's journal), by the exposure inquiries (FB gain index, FC shutter
    index, F8 measured luminance) and by the server's log."""
    TARGET_BASE = 9500  # the fixed-lens board's AE target base
    ZONE = 17 * TARGET_BASE // 128  # how far from its target the AE controller leaves the luminance

    def tearDown(self):
        self.assertFalse(self.server.has("ThreadSanitizer"), "\n".join(self.server.log()[-30:]))

    def before_server(self):
        if self._testMethodName == "test_a_slow_shutter_applies_with_dss_on":
            with open(self.root.path("/usr/etc/kavo_ispserver.json")) as f:
                doc = json.load(f)
            doc["ae"]["dss"]["mode"] = "on"
            self.root.write("/usr/etc/kavo_ispserver.json", json.dumps(doc))

    def value(self, code):
        reply = self.ask("81 09 04 %s FF" % code)
        self.assertEqual(reply[:3], h("08 90 50"), code)
        return nibble_word(reply[3:7])

    def requests(self, req, since):
        return [j for j in self.root.journal()
                if j.get("req") == req and j.get("pid") == self.server.proc.pid and j["seq"] > since]

    def gains(self, since=0):
        """AGC-table steps the sensor was given since journal line `since`."""
        return [round(j["arg"]["value"] / AGC_STEP) for j in self.requests(SET_AGC, since)]

    def shutters(self, since=0):
        """Exposure times (s) the sensor was given since journal line `since`."""
        return [j["arg"]["value"] / SHUTTER_UNIT for j in self.requests(SET_SHUTTER, since)]

    def last_seq(self):
        return max((j.get("seq", 0) for j in self.root.journal()), default=0)

    def count(self, fragment):
        return sum(fragment in line for line in self.server.log())

    def wait_for(self, what, predicate, timeout=10.0):
        deadline = time.monotonic() + timeout
        while not predicate():
            self.assertLess(time.monotonic(), deadline, what)
            time.sleep(0.05)

    def start_in_daylight(self):
        # Once the start-up settings are in force, full auto in daylight holds the gain at its
        # minimum and regulates with the shutter.
        self.wait_for("the sensor's gain at its minimum", lambda: self.gains()[-1:] == [0])

    def ae_mode(self, code, reported):
        self.assertEqual(self.ask("81 01 04 39 %s FF" % code), b"\0")
        self.assertEqual(self.ask("81 09 04 39 FF"), h("05 90 50 %s FF" % reported))
        self.root.wait_aaa_passes(self.server.proc.pid)  # the 3A thread takes the mode at its next pass

    def test_manual_gain_and_shutter_steps(self):
        self.start_in_daylight()
        # Full auto: "gain up" is refused and the sensor's gain left alone.
        seq = self.last_seq()
        self.assertEqual(self.ask("81 01 04 0C 02 FF"), b"\0")
        self.assertEqual(self.gains(seq), [])
        self.assertEqual(self.value("FB"), 0)

        # Manual: 4A with 1/10 s takes the slow-shutter index 8, which without DSS is logged and not
        # applied; one step faster from it gives index 9, applied (the sensor's time just below
        # 1/10 s). From the settings' 1/30 s it would have been 1/31 s.
        self.ae_mode("03", "00")
        shutter = self.value("FC")
        seq = self.last_seq()
        self.assertEqual(self.ask(SLOW_SHUTTER), b"\0")
        self.assertTrue(self.wait_log(lambda log: self.count(DSS_REFUSED) == 1), "no DSS refusal logged")
        self.assertEqual(self.shutters(seq), [])
        self.assertEqual(self.value("FC"), shutter)
        self.assertEqual(self.ask("81 01 04 0A 02 FF"), b"\0")
        times = self.shutters(seq)
        self.assertEqual(len(times), 1, times)
        self.assertTrue(0.09 < times[0] < 0.1, times)
        self.assertEqual(self.value("FC"), 9)
        # Shutter priority takes 4A too, under the same rule.
        self.ae_mode("0A", "02")
        seq = self.last_seq()
        self.assertEqual(self.ask(SLOW_SHUTTER), b"\0")
        self.assertTrue(self.wait_log(lambda log: self.count(DSS_REFUSED) == 2), "no DSS refusal logged")
        self.assertEqual(self.shutters(seq), [])

        # Manual: each gain step moves the sensor's gain by 5 AGC steps (0.75 dB), and FB says so.
        self.ae_mode("03", "00")
        seq = self.last_seq()
        reported = []
        for step in ("02", "02", "03"):
            self.assertEqual(self.ask("81 01 04 0C %s FF" % step), b"\0")
            reported.append(self.value("FB"))
        self.assertEqual(self.gains(seq), [5, 10, 5])
        self.assertEqual(reported, [5, 10, 5])

        # Full auto again: its switch puts the minimum gain back, and "gain up" is refused again.
        seq = self.last_seq()
        self.assertEqual(self.ask("81 01 04 39 00 FF"), b"\0")
        self.wait_for("the full-auto gain", lambda: self.gains(seq) == [0])
        seq = self.last_seq()
        self.assertEqual(self.ask("81 01 04 0C 02 FF"), b"\0")
        self.assertEqual(self.gains(seq), [])
        self.assertEqual(self.value("FB"), 0)
        print("\nmanual gain steps %s; 4A 1/10 s then 0A 02: 1/%.1f s" % (reported, 1 / times[0]), file=sys.stderr)

    def test_a_slow_shutter_applies_with_dss_on(self):
        self.start_in_daylight()
        self.ae_mode("03", "00")
        seq = self.last_seq()
        self.assertEqual(self.ask(SLOW_SHUTTER), b"\0")
        times = self.shutters(seq)
        self.assertEqual(len(times), 1, times)
        self.assertTrue(0.1 <= times[0] < 0.11, times)  # the table's time at or above 1/10 s
        self.assertEqual(self.value("FC"), 8)
        self.assertEqual(self.count(DSS_REFUSED), 0)
        print("\n4A 1/10 s with DSS on: index 8, 1/%.2f s" % (1 / times[0]), file=sys.stderr)

    def settle(self, target, timeout=60.0):
        """Until F8 stays within the AE controller's zone around `target` for ten readings in a row:
        the mean of those readings and the seconds it took."""
        t0 = time.monotonic()
        run, seen = [], []
        while len(run) < 10:
            y = self.value("F8")
            seen.append(y)
            run = run + [y] if abs(y - target) <= self.ZONE else []
            self.assertLess(time.monotonic() - t0, timeout, "not settled on %d: %s" % (target, seen[-20:]))
            time.sleep(0.05)
        return sum(run) / len(run), time.monotonic() - t0

    def exposure(self):
        """The exposure the sensor was last given: time (s) x linear gain."""
        return self.shutters()[-1] * 10 ** (self.gains()[-1] * AGC_STEP / 2 ** 24 / 20)

    def test_the_ae_target_follows_the_level_in_full_auto_only(self):
        def level(n):
            return "81 01 04 3A 00 00 %s FF" % nibbles(n, 2)

        def target(n):
            return self.TARGET_BASE - 7500 + 150 * n
        figures = {}
        for n in (80, 20):
            self.assertEqual(self.ask(level(n)), b"\0")
            y, took = self.settle(target(n))
            figures[n] = (y, took, self.exposure())
        # The sensor's side of it: the exposure it was given moved as the measured luminance did.
        ratio = figures[80][2] / figures[20][2]
        self.assertLess(abs(ratio / (figures[80][0] / figures[20][0]) - 1), 0.15, figures)

        # Shutter priority: its gain loop would raise the gain within a second for the higher
        # target (2 steps a frame), but 3A is ignored there.
        self.ae_mode("0A", "02")
        seq = self.last_seq()
        self.assertEqual(self.ask(level(80)), b"\0")
        t0, deadline = time.monotonic_ns(), time.monotonic() + 120
        while self.root.aaa_passes_since(self.server.proc.pid, t0) < 45:  # 1.5 s of frames, however slow
            self.assertLess(time.monotonic(), deadline, "the 3A thread stopped")
            y = self.value("F8")
            self.assertLess(y, target(20) + 2 * self.ZONE)
            time.sleep(0.05)
        self.assertEqual(self.gains(seq), [])
        self.assertEqual(self.value("FB"), 0)
        # Manual: ignored too; full auto then settles on the target of level 20 again.
        self.ae_mode("03", "00")
        self.assertEqual(self.ask(level(80)), b"\0")
        self.assertEqual(self.ask("81 01 04 39 00 FF"), b"\0")
        y, took = self.settle(target(20))
        levels = "; ".join("level %d: target %d, F8 %.0f after %.1f s, exposure %.2f ms" % (
            n, target(n), figures[n][0], figures[n][1], 1000 * figures[n][2]) for n in (80, 20))
        print("\n%s; exposure ratio %.2f (F8 %.2f, targets %.2f); full auto after 3A 80 in shutter priority "
              "and manual: F8 %.0f after %.1f s" % (levels, ratio, figures[80][0] / figures[20][0],
                                                     target(80) / target(20), y, took), file=sys.stderr)


def start_lens_mcu(test, root, config):
    """The lens-MCU emulator on the root's "/dev/ttyS1", ready before the server opens the line."""
    root.write("/etc/kavo_sim/lens_mcu.json", json.dumps(config))
    mcu = subprocess.Popen([LENS_MCU, "--root", root.dir], stdout=subprocess.PIPE, text=True)

    def stop():
        mcu.terminate()
        mcu.wait(timeout=10)
        mcu.stdout.close()
    test.addCleanup(stop)
    line = mcu.stdout.readline()
    test.assertTrue(line.startswith("ready "), line)
    return mcu


@unittest.skipUnless(LENS_MCU and BOARDCTL, "needs the lens-MCU emulator and the board tool")
class LensTest(Base):
    board = "ORL Quillon"  # a zoom-lens board
    ZOOM = 300

    def before_server(self):
        start_lens_mcu(self, self.root, {"lens": 0, "zoom": self.ZOOM})

    def inputs(self, reset, in0, in1):
        subprocess.run([BOARDCTL, "--root", self.root.dir, "inputs", str(reset), str(in0), str(in1)], check=True,
                       timeout=30)

    def test_the_zoom_inquiry_replies_the_emulators_zoom(self):
        self.assertEqual(self.ask("81 09 04 47 FF"), h("08 90 50 00 01 02 0C FF"))  # 300
        self.assertEqual(self.ask("81 09 04 48 FF")[0], 8)

    def test_video_port_inputs_and_the_reset_button(self):
        self.inputs(0, 1, 0)
        self.assertEqual(self.ask("81 09 04 E0 FF"), h("08 90 50 00 00 00 01 FF"))
        self.inputs(1, 0, 1)
        self.assertEqual(self.ask("81 09 04 E0 FF"), h("08 90 50 00 00 00 02 FF"))
        self.assertEqual(self.ask("81 09 04 F7 FF"), h("08 90 50 00 00 00 01 FF"))

    def test_sensors_and_pan_tilt_through_the_link(self):
        # The emulator's default temperatures and humidity.
        for code, value in (("E1", 45), ("E2", 41), ("E3", 38), ("E5", 33), ("E6", 40)):
            reply = self.ask("81 09 04 %s FF" % code)
            self.assertEqual(reply[:3], h("08 90 50"), code)
            self.assertEqual(nibble_word(reply[3:7]), value, code)
        self.assertEqual(self.ask("81 09 06 12 FF"), h("0C 90 50") + bytes(8) + h("FF"))

    def timed(self, text):
        t0 = time.monotonic()
        reply = self.ask(text)
        return reply, time.monotonic() - t0

    def test_absolute_zoom_and_focus_move_the_emulators_lens(self):
        # 0x0300 is past the lens end: the zoom goes to 607 (0x025F) and the reply says so.
        reply, took = self.timed("81 01 04 47 00 03 00 00 FF")
        self.assertEqual(reply, h("08 90 50 00 02 05 0F FF"))
        self.assertEqual(self.ask("81 09 04 47 FF"), h("08 90 50 00 02 05 0F FF"))
        print("\n47 from zoom %d to 607: %.2f s" % (self.ZOOM, took), file=sys.stderr)
        # In an AF mode 48 does not move the focus but still replies it.
        self.ask("81 01 04 38 02 FF")
        self.assertEqual(self.ask("81 09 04 38 FF"), h("05 90 50 02 FF"))  # the AF mode inquiry
        before = self.ask("81 09 04 48 FF")
        reply = self.ask("81 01 04 48 00 00 01 00 FF")  # 256, far from focus at tele
        self.assertEqual(len(reply), 8)
        self.assertNotEqual(self.ask("81 09 04 48 FF"), h("08 90 50 00 00 01 00 FF"), before)
        # In manual focus it moves.
        self.ask("81 01 04 38 03 FF")
        self.assertEqual(self.ask("81 09 04 38 FF"), h("05 90 50 03 FF"))
        self.assertEqual(self.ask("81 01 04 48 00 00 01 00 FF"), h("08 90 50 00 00 01 00 FF"))
        self.assertEqual(self.ask("81 09 04 48 FF"), h("08 90 50 00 00 01 00 FF"))

    def test_the_lens_reset_holds_the_client_while_it_runs(self):
        slow = ViscaChannel(self.root.dir, timeout=60.0)
        self.addCleanup(slow.close)

        def timed(text):
            t0 = time.monotonic()
            answer = slow.exchange(h(text))
            return answer, time.monotonic() - t0
        # 19 01 (no answer) comes back after its 11 s of waits, 19 02 after 8 s; the 3A step is
        # paused meanwhile and runs again after.
        reply, reset = timed("81 01 04 19 01 FF")
        self.assertEqual(reply, b"\0")
        _, rebias = timed("81 01 04 19 02 FF")
        print("\n19 01 %.1f s, 19 02 %.1f s" % (reset, rebias), file=sys.stderr)
        self.assertGreater(reset, 11.0)
        self.assertGreater(rebias, 8.0)
        self.assertEqual(self.ask("81 09 04 47 FF"), h("08 90 50 00 00 00 00 FF"))  # initialised: zoom 0

    def test_a_stop_cuts_a_calibration_short(self):
        # 38 06 holds the VISCA thread for tens of seconds; a stop ends it at its next wait step. Two
        # seconds after start the auto focus's start-up is still waiting for the lens: a stop ends
        # that wait too.
        result = {}

        def calibrate():
            try:
                result["reply"] = self.ask("81 01 04 38 06 FF")
            except Exception as e:  # the set may be gone before this client reads
                result["error"] = e
        client = threading.Thread(target=calibrate)
        client.start()
        self.wait_server_works(sem_id(self.root.key(VISCA)))
        time.sleep(2.0)
        t0 = time.monotonic()
        self.assertEqual(self.server.stop(), 0)
        seconds = time.monotonic() - t0
        client.join(timeout=30)
        print("\nstop during 38 06: %.2f s" % seconds, file=sys.stderr)
        # Every thread left within its own bound of the stop, or the server would have said so; the
        # calibration it cut short holds the thread for tens of seconds.
        self.assertFalse(self.server.has("did not leave"), self.server.log())
        self.assertFalse(self.server.has("stop timeout"), self.server.log())
        self.assertLess(seconds, 30)


@unittest.skipUnless(LENS_MCU and os.environ.get("KAVO_SIM_CAMERA"),
                     "needs the lens-MCU emulator and the simulated camera")
class LensLineTest(Base):
    """The lens MCU's line broken (the emulator ended) and made again (a new emulator on a new
    pseudo-terminal): while it is gone no zoom is taken as done, once it is back the lens moves."""
    board = "ORL Quillon"
    LOST = "lens MCU line lost"
    BACK = "lens MCU line back"

    def before_server(self):
        self.mcu = start_lens_mcu(self, self.root, {"lens": 0, "zoom": 300})

    def value(self, packet):
        reply = self.ask(packet)
        self.assertEqual(reply[:3], h("08 90 50"), packet)
        return nibble_word(reply[3:7])

    def count(self, fragment):
        return sum(fragment in line for line in self.server.log())

    def zoom_moves(self, stop):
        """The zoom moves to `stop` the emulators were sent (a move carries its focus target too)."""
        head = "81 01 04 47 " + nibbles(stop, 4)
        return [j for j in self.root.journal("lens_mcu") if j.get("dir") == "rx" and j["bytes"].startswith(head)]

    def wait_count(self, fragment, n, timeout):
        deadline = time.monotonic() + timeout
        while self.count(fragment) < n:
            self.assertLess(time.monotonic(), deadline, "\n".join(self.server.log()[-30:]))
            time.sleep(0.02)

    def test_a_broken_line_is_reopened_and_a_zoom_that_missed_it_is_not_taken_as_done(self):
        # The auto focus's start-up takes the lens's positions once; then manual focus, so that only
        # the zoom commands move the lens.
        self.server.wait_log("[af_init]FPosition=", timeout=30)
        self.assertEqual(self.ask("81 01 04 38 03 FF"), b"\0")
        # (how the emulator ends, the zoom its successor starts at, the zoom asked for while the line
        # is gone, the zoom asked for once it is back)
        episodes = [(signal.SIGKILL, 100, 500, 450), (signal.SIGTERM, 200, 50, 350)]
        reported = 300
        figures = []
        for n, (how, fresh, missed, target) in enumerate(episodes, 1):
            self.assertEqual(self.value("81 09 04 47 FF"), reported)
            focus = self.value("81 09 04 48 FF")
            self.mcu.send_signal(how)
            self.mcu.wait(timeout=10)
            if how == signal.SIGKILL:
                # Its link is left to a terminal number the system may give to another test's emulator.
                os.unlink(self.root.path("/dev/ttyS1"))
            time.sleep(0.2)
            # The move cannot reach the lens: neither its reply nor 47 and 48 say it was made.
            self.assertEqual(self.value("81 01 04 47 %s FF" % nibbles(missed, 4)), reported)
            self.assertEqual((self.value("81 09 04 47 FF"), self.value("81 09 04 48 FF")), (reported, focus))
            time.sleep(2.5)  # reopens that fail, logged nowhere
            self.assertEqual((self.count(self.LOST), self.count(self.BACK)), (n, n - 1))

            self.mcu = start_lens_mcu(self, self.root, {"lens": 0, "zoom": fresh})
            t0 = time.monotonic()
            self.wait_count(self.BACK, n, 10)
            back = time.monotonic() - t0
            self.assertEqual(self.value("81 09 04 47 FF"), fresh)  # the new MCU's own position
            self.assertEqual(self.value("81 01 04 47 %s FF" % nibbles(target, 4)), target)
            self.assertEqual(len(self.zoom_moves(target)), 1)
            self.assertEqual(self.root.camera()["lens"]["zoom"], target)
            self.assertEqual(self.value("81 09 04 47 FF"), target)
            self.assertEqual(self.zoom_moves(missed), [])
            figures.append("%s: back %.2f s after the new emulator" % (signal.Signals(how).name, back))
            reported = target
        self.assertEqual((self.count(self.LOST), self.count(self.BACK)), (2, 2))
        print("\nlens line: " + "; ".join(figures), file=sys.stderr)
        self.assertEqual(self.server.stop(), 0)
        self.assertFalse(self.server.has("ThreadSanitizer"), "\n".join(self.server.log()[-30:]))


# A lens-calibration rig: a resolution chart, finer than the test chart, 5 m away under 400 lux.
RIG = {"lux": 400, "kelvin": 5500, "distance": 5, "texture": 1.5}
# A lens unit as assembled: its optics 20 zoom steps past the count's zero, its in-focus positions
# 6 steps above the tables at the wide end and 10 below at tele. The calibration takes them up.
ASSEMBLED = {"lens": 0, "zoomOrigin": 20, "focusOffsetWide": 6, "focusOffsetTele": -10}
# One whose tele end is in focus only past the focus motor's travel (150 steps above the tables):
# no bias makes tele sharp.
BROKEN = {"lens": 0, "zoomOrigin": 20, "focusOffsetWide": 6, "focusOffsetTele": 150}
STOPS = (0, 150, 300, 450, 607)


@unittest.skipUnless(LENS_MCU, "needs the lens-MCU emulator")
class CalibrationBase(Base):
    board = "ORL Quillon"
    optics = ASSEMBLED

    def before_server(self):
        self.root.scene(RIG)
        start_lens_mcu(self, self.root, self.optics)
        self.slow = None

    def blocking(self, text):
        """The reply of a command that holds the VISCA thread, and how long the client waited."""
        if self.slow is None:
            self.slow = ViscaChannel(self.root.dir, timeout=120.0)
            self.addCleanup(self.slow.close)
        t0 = time.monotonic()
        reply = self.slow.exchange(h(text))
        return reply, time.monotonic() - t0

    def blur_at(self, stop):
        """Pixels of blur after an absolute zoom to `stop`, signed (+: focused nearer than the chart)."""
        value = nibbles(stop, 4)
        self.assertEqual(self.ask("81 01 04 47 %s FF" % value), h("08 90 50 %s FF" % value))
        time.sleep(0.3)
        c = self.root.camera()
        lens = c["lens"]
        self.assertEqual(lens["zoom"], stop)
        return (lens["focus"] - lens["focusInfinity"] - lens["focusPerDioptre"] / c["scene"]["distance"]) / \
            lens["depthOfField"]

    def gains(self):
        return self.root.camera()["sensor"]["wb"]

    def focus_path(self, since):
        """The zoom moves and the focus steps the emulator took after CLOCK_MONOTONIC `since`: how the
        searches of a check ran (one that ends by a move to its best position never counts as settled)."""
        moves = []
        for j in self.root.journal("lens_mcu"):
            b = [int(x, 16) for x in j["bytes"].split()]
            if j.get("dir") == "rx" and j.get("t", 0) > since and b[1:4] in ([1, 4, 0x47], [1, 4, 0x48]):
                moves.append(("Z%d" if b[3] == 0x47 else "%d") % nibble_word(b[4:8]))
        return " ".join(moves)


class CalibrationTest(CalibrationBase):
    def test_the_calibration_puts_every_zoom_stop_in_focus_and_paints_green(self):
        self.ask("81 01 04 38 03 FF")  # manual focus: the auto focus would hide what the zoom leaves
        before = [self.blur_at(z) for z in STOPS]
        reply, took = self.blocking("81 01 04 38 06 FF")
        after = [self.blur_at(z) for z in STOPS]
        print("\nblur (px) at zoom %s: before %s, after %s; 38 06 %.1f s" % (
            STOPS, ["%.1f" % b for b in before], ["%.1f" % b for b in after], took), file=sys.stderr)
        self.assertEqual(reply, h("05 90 50 01 FF"), self.server.log()[-20:])
        self.assertEqual(self.gains(), [1024, 3600, 1024])  # the verdict in the picture: green
        self.assertEqual(self.ask("81 09 04 38 FF"), h("05 90 50 06 FF"))  # the calibration's AF mode
        self.assertTrue(all(abs(b) > 5 for b in before), before)
        self.assertTrue(all(abs(b) < 1.5 for b in after), after)
        # The biases found are saved, the zoom's within the reach of the calibration.
        with open(self.root.path("/etc/ispserver/lensbias1.conf")) as f:
            saved = dict(line.strip().split("=") for line in f if "=" in line)
        print("saved %s" % saved, file=sys.stderr)
        self.assertTrue(0 < int(saved["zoom_bias"]) < 50, saved)
        # The correction check focuses at both ends; in a haze that never holds still the focus
        # never settles, and the check fails.
        since = time.monotonic_ns()
        reply, took = self.blocking("81 09 04 F4 FF")
        passes = self.root.aaa_passes_since(self.server.proc.pid, since)
        path = self.focus_path(since)
        self.root.scene(dict(RIG, shimmer=0.5))
        hazy, took_hazy = self.blocking("81 09 04 F4 FF")
        print("F4 %.1f s (%d 3A passes), in haze %.1f s" % (took, passes, took_hazy), file=sys.stderr)
        self.assertEqual(reply, h("05 90 50 01 FF"), path)
        self.assertEqual(hazy, h("05 90 50 00 FF"))


class BrokenLensTest(CalibrationBase):
    optics = BROKEN

    def test_a_lens_that_cannot_be_corrected_fails_the_calibration(self):
        reply, took = self.blocking("81 01 04 38 06 FF")
        print("\n38 06 on a broken lens %.1f s" % took, file=sys.stderr)
        self.assertEqual(reply, h("05 90 50 00 FF"))
        self.assertEqual(self.gains(), [3600, 1024, 1024])  # red
        self.assertTrue(self.server.has("[FindFocusBiasAtTele]can not find good Focus Bias at tele_end in 25 secs"),
                        self.server.log()[-20:])


@unittest.skipUnless(LENS_MCU, "needs the lens-MCU emulator")
class IrSelfCheckTest(Base):
    """F5 switches the filter and the LEDs and judges what the exposure sees: 2 when the LEDs light the
    scene and the filter cuts their light, 1 when the filter lets it through, 0 when the LEDs make
    no difference (daylight). On a board whose LEDs the lens MCU drives, as the check does."""
    board = "ORL Brisk"
    SETTLE = 12  # s for the exposure to settle after a change of light

    def settle(self):
        """SETTLE seconds of 3A passes, however long a loaded machine takes for them."""
        self.root.wait_aaa_passes(self.server.proc.pid, 30 * self.SETTLE, timeout=600)

    def before_server(self):
        self.root.scene({"lux": 1})
        start_lens_mcu(self, self.root, {"lens": 0})

    def check(self):
        slow = ViscaChannel(self.root.dir, timeout=60.0)
        try:
            t0 = time.monotonic()
            reply = slow.exchange(h("81 09 04 F5 FF"))
            took = time.monotonic() - t0
        finally:
            slow.close()
        self.assertEqual(reply[:3], h("05 90 50"))
        return reply[3], took

    def test_the_verdict_follows_the_scene_and_the_filter(self):
        self.settle()
        night, took = self.check()
        # The filter jams open: "in" is taken and it stays out.
        self.root.write("/tmp/kavo_sim/lens_mcu.faults",
                        json.dumps({"faults": [{"mcu": "stuck", "match": "01 04 01 02", "times": 0}]}))
        jammed, _ = self.check()
        self.root.write("/tmp/kavo_sim/lens_mcu.faults", json.dumps({"faults": []}))
        self.root.scene({"lux": 2000})
        self.settle()
        day, _ = self.check()
        print("\nF5 %.1f s: night %d, filter jammed %d, daylight %d" % (took, night, jammed, day), file=sys.stderr)
        self.assertEqual((night, jammed, day), (2, 1, 0))
        self.assertGreater(took, 7.0)
        # The check gives automatic day/night back: at night the filter ends out and the LEDs on.
        self.root.scene({"lux": 1})
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            lens = self.root.camera()["lens"]
            if lens["irCutIn"] == 0 and lens["irLed"] > 0:
                break
            time.sleep(0.5)
        self.assertEqual((lens["irCutIn"], lens["irLed"] > 0), (0, True), lens)


class DeadHolderTest(Base):
    def test_a_holder_that_died_is_freed_and_a_live_one_kept(self):
        # Clients take the channel without undo: one killed before it posts leaves it raised.
        holder = self.hold_channel()
        answered = []

        def ask():
            try:
                answered.append((self.ask("81 09 04 39 FF"), time.monotonic()))
            except ChannelError as e:
                answered.append((str(e), time.monotonic()))
        client = threading.Thread(target=ask)
        client.start()
        time.sleep(1.5)  # the server looks several times while the holder lives
        self.assertEqual(answered, [], "the channel was taken from a live holder")
        holder.kill()
        holder.wait()
        died = time.monotonic()
        client.join(30)
        self.assertEqual(len(answered), 1)
        reply, at = answered[0]
        self.assertEqual(reply, h("05 90 50 01 FF"))
        print("\nanswered %.2f s after the holder died" % (at - died), file=sys.stderr)
        self.assertLess(at - died, 5.0)
        # The line follows the freeing, so the client may have its answer before the line is read.
        self.assertTrue(self.wait_log(lambda log: any("which is gone: freed" in line for line in log)),
                        self.server.log())
        freed = [line for line in self.server.log() if "which is gone: freed" in line]
        self.assertEqual(len(freed), 1, freed)
        self.assertIn("process %d," % holder.pid, freed[0])


if __name__ == "__main__":
    unittest.main()
