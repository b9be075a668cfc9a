#!/usr/bin/env python3
"""Process tests of the streamer's sound: the real kavo_streamer_gen2 on the real-clock simulated DSP
and the simulated sound card (sim/alsa), judged by ffprobe/ffmpeg, the decoded tone, the audio tags'
timestamps and the card's journal. The alignment analysis is av_sync.py's (whose long run is by
hand).

Environment: KAVO_STREAMER (the program), KAVO_SIM_ALSA (the card's tool), KAVO_PYLIB (tests/pylib).
"""
import json
import os
import struct
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.environ.get("KAVO_PYLIB", os.path.join(HERE, "..", "pylib")))
from kavo_ipc_peer import Connection  # noqa: E402
from streamer_harness import Root, Streamer, stream, wait_frames  # noqa: E402
import av_sync  # noqa: E402
from av_sync import (BLOCK, Flv, alsa_card, alsa_journal, card_peak_dbfs, decode,  # noqa: E402
                     frames_per_time_base, judge, mark_alignment, peak_dbfs, probe_audio, time_base_segments,
                     tone_frequency)

SIM_ALSA = os.environ.get("KAVO_SIM_ALSA", "")
SHIPPED = os.path.join(HERE, "..", "..", "kavo_streamer_gen2", "kavo_streamer.json")
FLV = "/tmp/video1.flv"
FLV2 = "/tmp/video2.flv"
NO_MARKS = {"marks": {"enabled": False}}
# Periods of the card's buffer at 44100 Hz: 2.2 s instead of 0.7 s, so that only the overruns a
# test makes happen on a loaded machine.
LONG_BUFFER = 48


def metadata_number(flv, key):
    """A number of the file's onMetaData (AMF0), or None."""
    needle = struct.pack(">H", len(key)) + key.encode() + b"\x00"
    for kind, _, payload in flv.tags:
        if kind == 0x12 and b"onMetaData" in payload and needle in payload:
            at = payload.index(needle) + len(needle)
            return struct.unpack(">d", payload[at:at + 8])[0]
    return None


def uneven_frames(samples, first, last, expected_db, delta=1.5):
    """Frames (by index) of a steady tone whose level strays from the expected one: a block read
    from the wrong place of the capture's buffer shows up as one."""
    out = []
    for j in range(first, last):
        level = peak_dbfs(samples[j * BLOCK:(j + 1) * BLOCK])
        if abs(level - expected_db) > delta:
            out.append((j, round(level, 1)))
    return out


def audio_tag_count(root, path=FLV):
    try:
        return len(Flv(root.path(path)).audio)
    except (FileNotFoundError, AssertionError):
        return 0


def card_tool(root, *args):
    """The card's tool on a running card: faults, overruns."""
    r = subprocess.run([SIM_ALSA, "--root", root.dir] + list(args), capture_output=True, text=True)
    if r.returncode != 0:
        raise AssertionError("kavo_sim_alsa %s: %s" % (" ".join(args), r.stderr))


def audio_packet_dts(path):
    """ffprobe's audio packets of the file: their DTS (ms)."""
    r = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a", "-show_entries", "packet=dts", "-of",
                        "csv=p=0", path], capture_output=True, text=True)
    return [int(x) for x in r.stdout.split() if x.strip().lstrip("-").isdigit()]


def going_back(dts):
    """Where a packet is not after the one before it: (index, previous, this)."""
    return [(i, a, b) for i, (a, b) in enumerate(zip(dts, dts[1:]), 1) if b <= a]


class Base(unittest.TestCase):
    def setUp(self):
        self.root = Root(prefix="ka.")
        self.root.sim({"clock": "realtime", "journalFrames": False})
        self.procs = []
        self.clients = []

    def tearDown(self):
        for c in self.clients:
            c.close()
        for p in self.procs:
            p.kill()
        self.root.cleanup()

    def start(self, card, audio, width=320, height=180, root=None, second=False):
        """The streamer with one H.264 stream to FLV (a second, smaller one to FLV2 with `second`), on
        the card `card` with the audio node `audio`."""
        root = root or self.root
        env = alsa_card(SIM_ALSA, root, card)
        video = {"video1": stream(width, height, 30, ["file://" + FLV], bitRateVbrMax=300000, bitRateCbrAvg=300000,
                                  N=30)}
        if second:
            video["video2"] = stream(160, 120, 30, ["file://" + FLV2], bitRateVbrMax=100000, bitRateCbrAvg=100000, N=30)
        root.config({"audio": audio, "video": video})
        s = Streamer(root, env=env, level=7)
        self.procs.append(s)
        s.wait_log("A/V encoding started", timeout=60)
        return s

    def client(self):
        c = Connection.connect("kavo_streamer", "py_audio", self.root.dir)
        self.clients.append(c)
        return c

    def wait_audio(self, s, count, timeout=30, root=None, path=FLV):
        deadline = time.monotonic() + timeout
        while audio_tag_count(root or self.root, path) < count:
            self.assertIsNone(s.proc.poll(), "the streamer ended")
            self.assertLess(time.monotonic(), deadline, "fewer than %d audio tags" % count)
            time.sleep(0.05)

    def finish(self, s, root=None):
        """Stops the streamer; the file is whole and decodes without a word."""
        self.assertEqual(s.stop(), 0)
        path = (root or self.root).path(FLV)
        flv = Flv(path)
        self.assertEqual(flv.trailing, 0)
        self.assertEqual(judge(path, "0"), (0, ""))
        return flv

    def check_time_base(self, flv, rate, restarts=0, block=BLOCK, step_ms=6):
        """The audio tags follow the capture's time base: runs of frames_per_time_base frames, each
        stamped base + (k x block x 1000 + rate / 2) / rate, the next base taken again within a few
        ms of where the old one would have gone; `restarts` runs cut short by an overrun."""
        runs, errors = time_base_segments(flv.audio, rate, block)
        self.assertEqual(errors, [])
        per = frames_per_time_base(rate, block)
        self.assertEqual(sum(r["end"] == "restart" for r in runs), restarts, runs)
        for r in runs:
            if r["end"] == "reanchor":
                self.assertEqual(r["length"], per, runs)
                self.assertLessEqual(abs(r["step"]), step_ms, runs)
        return runs


class AacTest(Base):
    def test_shipped_audio_in_the_flv_follows_the_volume(self):
        with open(SHIPPED) as f:
            audio = json.load(f)["audio"]
        self.assertTrue(audio["enabled"])
        self.assertEqual((audio["sampleRate"], audio["channels"], audio["bitRate"], audio["volume"]),
                         (11025, 1, 32000, 50))
        s = self.start(NO_MARKS, audio)
        client = self.client()
        # Volume phases of 17 audio frames each (1.6 s): the shipped 50 %, then changes, then the
        # saved default. A phase's frames are those written from the answer to its change up to the
        # asking for the next one, counted in the file: each change falls between, however late a
        # loaded machine writes or answers.
        phase = 17
        phases = [(50, 15)]
        self.wait_audio(s, 1)
        spans = [[audio_tag_count(self.root)]]
        self.wait_audio(s, spans[-1][0] + phase)
        for percent, value in ((100, 31), (0, 0), (25, 7), (None, 15)):
            spans[-1].append(audio_tag_count(self.root))
            if percent is None:
                r = client.call("ResetVideoSettings", timeout=10)
                percent = 50
            else:
                r = client.call("ChangeVideoSettings", audio={"volume": percent}, timeout=10)
            self.assertEqual(r["statusCode"], 0, r)
            # The settings document stores 0 % as 1 % (its rule); the element still goes to 0.
            self.assertEqual(r["payload"]["audio"]["volume"], max(percent, 1))
            spans.append([audio_tag_count(self.root)])
            phases.append((percent, value))
            if percent == 25:
                # A change that leaves the volume unset does not touch the element.
                self.wait_audio(s, spans[-1][0] + 5)
                r = client.call("ChangeVideoSettings", video={"video1": {"bitRateVbrMax": 250000}}, timeout=10)
                self.assertEqual((r["statusCode"], r["payload"]["audio"]["volume"]), (0, 25), r)
            self.wait_audio(s, spans[-1][0] + phase)
        spans[-1].append(audio_tag_count(self.root))
        flv = self.finish(s)

        path = self.root.path(FLV)
        self.assertEqual(probe_audio(path),
                         {"codec_name": "aac", "profile": "LC", "sample_rate": "11025", "channels": 1})
        self.assertEqual(flv.audio_config, [b"\x15\x08"])
        self.assertEqual(metadata_number(flv, "audioBandwidth"), 32000.0)
        samples, err = decode(path)
        self.assertEqual(err, "")
        self.assertEqual(len(samples), BLOCK * len(flv.audio))
        writes = [j["value"] for j in alsa_journal(self.root) if j.get("req") == "write"]
        self.assertEqual(writes, [v for _, v in phases])
        # The change reaches the samples captured after it; the coder's delay is under two frames.
        for (first, end), (percent, value) in zip(spans, phases):
            part = samples[(first + 5) * BLOCK:(end - 1) * BLOCK]
            self.assertGreater(len(part), 8 * BLOCK, "phase %d%%" % percent)
            if value == 0:
                self.assertLessEqual(max(abs(x) for x in part), 2, "volume 0 mutes")
                continue
            expected = card_peak_dbfs(-20, value)
            self.assertAlmostEqual(peak_dbfs(part), expected, delta=1.0, msg="volume %d%%" % percent)
            self.assertEqual(uneven_frames(samples, first + 5, end - 1, expected), [])
            self.assertAlmostEqual(tone_frequency(part, 11025), 1000.0, delta=2.0, msg="volume %d%%" % percent)
        self.check_time_base(flv, 11025)
        self.assertTrue(s.has("PCM configured at 11025Hz with 1 channels having 16 bits/sample"))
        self.assertTrue(s.has("AAC encoding library initialized: "))


class RateTest(Base):
    def test_a_granted_rate_other_than_asked_is_written_back(self):
        card = dict(NO_MARKS, rates=[22050], tone={"frequency": [1000, 1500], "level": -20})
        s = self.start(card, {"enabled": True, "channels": 2, "sampleRate": 44100, "bitRate": 64000, "volume": 100},
                       second=True)
        got = self.client().call("GetVideoSettings", timeout=10)
        self.assertEqual(got["statusCode"], 0)
        self.assertEqual(got["payload"]["audio"]["sampleRate"], 22050)
        self.assertEqual(got["payload"]["video"]["audioSampleRate"], 22050)
        self.wait_audio(s, 60)
        self.wait_audio(s, 60, path=FLV2)
        flv = self.finish(s)
        self.assertTrue(s.has("PCM configured at 22050Hz with 2 channels having 16 bits/sample"))
        path = self.root.path(FLV)
        self.assertEqual(probe_audio(path),
                         {"codec_name": "aac", "profile": "LC", "sample_rate": "22050", "channels": 2})
        for channel, frequency in ((0, 1000.0), (1, 1500.0)):
            samples, err = decode(path, channel)
            self.assertEqual(err, "")
            part = samples[10 * BLOCK:-BLOCK]
            self.assertAlmostEqual(tone_frequency(part, 22050), frequency, delta=2.0)
            self.assertAlmostEqual(peak_dbfs(part), -20.0, delta=1.0)
            # The 16000-frame buffer wraps inside a block every 16th frame or so.
            self.assertEqual(uneven_frames(samples, 10, len(flv.audio) - 1, -20.0), [])
        self.check_time_base(flv, 22050)
        # The second stream carries the same sound, frame for frame, up to the stop; each stream has its
        # own time zero and leaves out the sound from before it, so one of them may begin it later.
        flvs = [Flv(self.root.path(f)) for f in (FLV, FLV2)]
        self.assertEqual(flvs[1].audio_config, flvs[0].audio_config)
        first, second = ([p for kind, _, p in f.tags if kind == 8 and p[1] == 1] for f in flvs)
        n = min(len(first), len(second))
        self.assertGreaterEqual(n, 60)
        self.assertEqual(second[-n:], first[-n:])

    def test_sbr_mode_hands_the_encoder_two_blocks_per_frame(self):
        card = dict(NO_MARKS, rates=[44100])
        s = self.start(card, {"enabled": True, "mode": 1, "channels": 1, "sampleRate": 44100, "bitRate": 32000,
                              "volume": 100})
        self.wait_audio(s, 40)
        flv = self.finish(s)
        path = self.root.path(FLV)
        probe = probe_audio(path)
        # The sequence header signals SBR implicitly, so ffmpeg reckons with parametric stereo and
        # may give a mono stream two channels: only the first one is judged.
        self.assertEqual(probe["codec_name"], "aac")
        samples, err = decode(path)
        self.assertEqual(err, "")
        rate = int(probe["sample_rate"])
        part = samples[len(samples) // 4:-len(samples) // 8]
        self.assertAlmostEqual(tone_frequency(part, rate), 1000.0, delta=2.0)
        self.assertAlmostEqual(peak_dbfs(part), -20.0, delta=1.5)
        # One frame per 2048 captured samples, stamped at that pace.
        self.check_time_base(flv, 44100, block=2048)


class OverrunTest(Base):
    def test_an_overrun_restarts_the_capture_and_the_time_base(self):
        rate = 44100
        card = {"rates": [rate], "periods": LONG_BUFFER, "tone": av_sync.TONE,
                "marks": dict(av_sync.MARK, enabled=True, origin="video")}
        # The first start overruns once 3 s have been captured.
        self.root.write("/tmp/kavo_sim/alsa.faults", json.dumps({"faults": [{"xrun": 3 * rate, "times": 1}]}))
        s = self.start(card, {"enabled": True, "channels": 1, "sampleRate": rate, "bitRate": 32000, "volume": 100})
        s.wait_log("Recover from EPIPE", timeout=30)
        at = audio_tag_count(self.root)
        self.wait_audio(s, at + int(4 * rate / BLOCK))
        flv = self.finish(s)
        self.assertEqual(sum("Recover from EPIPE" in line for line in s.log()), 1)
        journal = alsa_journal(self.root)
        self.assertEqual([j["cause"] for j in journal if j.get("req") == "xrun"], ["fault"])
        self.assertEqual(sum(j.get("req") == "start" and j.get("rc") == 0 for j in journal), 2)
        runs = self.check_time_base(flv, rate, restarts=1)
        restart = [r for r in runs if r["end"] == "restart"][0]
        # Counted from 0 again after the recovery: the runs after it are whole time bases again.
        after = runs[runs.index(restart) + 1:]
        self.assertTrue(after)
        self.assertGreater(restart["length"], 2.5 * rate / BLOCK)
        self.assertLess(restart["length"], 3.1 * rate / BLOCK)
        # The sound after the restart still meets its pictures.
        cut = flv.audio[restart["start"] + restart["length"]]
        pairs, missing = mark_alignment(self.root, self.root.path(FLV), rate, avoid=[cut])
        self.assertEqual(missing, [])
        self.assertGreaterEqual(len([v for v, _ in pairs if v > cut]), 2, pairs)
        frame_ms = BLOCK * 1000.0 / rate
        self.assertEqual([e for _, e in pairs if abs(e) > frame_ms], [], pairs)


class NoVolumeTest(Base):
    def test_without_the_volume_element_audio_is_off_and_video_goes_on(self):
        s = self.start({"volume": {"present": False}},
                       {"enabled": True, "channels": 1, "sampleRate": 11025, "bitRate": 32000, "volume": 50})
        wait_frames(self.root.path(FLV), 45, proc=s.proc)
        self.assertTrue(s.has("snd_ctl_elem_info failed. Error: -2 "))
        self.assertTrue(s.has("Audio setup failed. Permanently closing the audio track"))
        flv = self.finish(s)
        self.assertEqual(flv.audio, [])
        self.assertGreaterEqual(len(flv.video), 45)
        self.assertIsNone(probe_audio(self.root.path(FLV)))
        self.assertEqual(metadata_number(flv, "audioBandwidth"), 0.0)
        # The microphone was never opened.
        self.assertEqual([j for j in alsa_journal(self.root) if j.get("dev") == "pcm"], [])


class AvSyncTest(Base):
    # (mode, rate, channels): AAC-LC as shipped, SBR, SBR with parametric stereo.
    MODES = ((0, 11025, 1), (1, 44100, 1), (3, 44100, 2))

    def played(self, root, name, rate, block):
        """The file's sound as ffmpeg plays it: whole, its first tags one frame apart like the rest, and
        each mark (no lag taken off) within one frame of its picture. The offsets, in ms."""
        path = root.path(name)
        flv = Flv(path)
        self.assertEqual((flv.trailing, judge(path, "0")), (0, (0, "")), name)
        if name == FLV:  # recorded from the capture's start: its time bases are whole
            self.check_time_base(flv, rate, block=block)
        frame_ms = block * 1000.0 / rate
        self.assertEqual([b - a for a, b in zip(flv.audio[:3], flv.audio[1:4]) if abs(b - a - frame_ms) > 1], [],
                         "%s: first audio tags at %s" % (name, flv.audio[:4]))
        pairs, missing = mark_alignment(root, path, rate, block=block)
        self.assertEqual(missing, [], name)
        self.assertGreaterEqual(len(pairs), 4, name)
        self.assertEqual([(v, e) for v, e in pairs if abs(e) > frame_ms], [], name)
        return [e for _, e in pairs]

    def test_marks_as_played_meet_their_pictures_in_every_mode(self):
        seconds = 8
        runs = {}
        # Side by side: a recording joined by a second file half way (a settings change), then the
        # streamer again on the same root. A fast sample clock makes the time base re-anchor.
        for mode, rate, channels in self.MODES:
            root = Root(prefix="ka.")
            self.addCleanup(root.cleanup)
            root.sim({"clock": "realtime", "journalFrames": False})
            card = {"rates": [rate], "periods": LONG_BUFFER, "driftPpm": 200, "tone": av_sync.TONE,
                    "marks": dict(av_sync.MARK, enabled=True, origin="video")}
            audio = {"enabled": True, "mode": mode, "channels": channels, "sampleRate": rate, "bitRate": 32000,
                     "volume": 100}
            block = 2048 if mode else BLOCK
            runs[mode] = (root, card, audio, rate, block, int(seconds * rate / block))
        streamers = {mode: self.start(r[1], r[2], root=r[0]) for mode, r in runs.items()}
        for mode, (root, _, _, _, _, tags) in runs.items():
            self.wait_audio(streamers[mode], tags, timeout=seconds + 30, root=root)
            with Connection.connect("kavo_streamer", "py_audio", root.dir) as c:
                serializer = c.call("GetVideoSettings", timeout=10)["payload"]["video"]["video1"]["avSerializer"]
                joined = dict(serializer, destinations=serializer["destinations"] + ["file:///tmp/joined.flv"])
                self.assertEqual(c.call("ChangeVideoSettings", video={"video1": {"avSerializer": joined}},
                                        timeout=10)["statusCode"], 0)
        offsets = {mode: [] for mode in runs}
        for mode, (root, card, audio, rate, block, tags) in runs.items():
            self.wait_audio(streamers[mode], tags, timeout=seconds + 30, root=root, path="/tmp/joined.flv")
            self.assertEqual(streamers[mode].stop(), 0)
            for name in (FLV, "/tmp/joined.flv"):
                offsets[mode] += self.played(root, name, rate, block)
            streamers[mode] = self.start(card, audio, root=root)
        for mode, (root, _, _, rate, block, tags) in runs.items():
            self.wait_audio(streamers[mode], tags, timeout=seconds + 30, root=root)
            self.assertEqual(streamers[mode].stop(), 0)
            offsets[mode] += self.played(root, FLV, rate, block)
            print("\nmode %d: %d marks, audio - video from %.2f to %.2f ms"
                  % (mode, len(offsets[mode]), min(offsets[mode]), max(offsets[mode])))


class RestartTest(Base):
    RATE = 11025
    AUDIO = {"enabled": True, "channels": 1, "sampleRate": RATE, "bitRate": 32000, "volume": 100}

    def wait_sound_back(self, s, seconds):
        """The sound comes back within `seconds`: a second of audio tags more than now."""
        self.wait_audio(s, audio_tag_count(self.root) + self.RATE // BLOCK, timeout=seconds)

    def test_one_failed_start_after_an_overrun_is_tried_again(self):
        # The first start overruns after 2 s; the restart after it fails once.
        self.root.write("/tmp/kavo_sim/alsa.faults", json.dumps({"faults": [
            {"xrun": 2 * self.RATE, "times": 1}, {"request": "snd_pcm_start", "nth": 2, "times": 1, "errno": "EIO"}]}))
        s = self.start(NO_MARKS, self.AUDIO)
        s.wait_log("snd_pcm_start failed. Error: -5 ", timeout=30)
        # Tried again about a second later: the sound is back within 4 s and stays.
        self.wait_sound_back(s, 4)
        self.wait_sound_back(s, 4)
        flv = self.finish(s)
        starts = [j for j in alsa_journal(self.root) if j.get("req") == "start"]
        self.assertEqual([j["rc"] for j in starts], [0, -5, 0])
        self.assertGreaterEqual(starts[2]["t"] - starts[1]["t"], 0.9e9)
        self.assertLess(starts[2]["t"] - starts[1]["t"], 2.5e9)
        self.assertEqual(sum("snd_pcm_start failed" in line for line in s.log()), 1)
        self.assertTrue(s.has("Audio capture works again after 1 failures"))
        dts = audio_packet_dts(self.root.path(FLV))
        self.assertEqual(len(dts), len(flv.audio))
        self.assertEqual(going_back(dts), [])
        # The only gap in the sound is the restart's: the overrun and the paced second attempt.
        gaps = [b - a for a, b in zip(dts, dts[1:])]
        self.assertLess(max(gaps), 2500, gaps)
        self.assertEqual(sum(g > 200 for g in gaps), 1, gaps)

    def test_a_device_gone_for_seconds_is_logged_when_it_goes_and_comes_back(self):
        s = self.start(NO_MARKS, self.AUDIO)
        self.wait_sound_back(s, 30)
        # Gone: every recovery (its prepare) fails with ENODEV until the faults are taken away.
        gone = 4
        card_tool(self.root, "faults", json.dumps({"faults": [
            {"request": "snd_pcm_prepare", "times": 1000000, "errno": "ENODEV"}]}))
        card_tool(self.root, "xrun")
        s.wait_log("snd_pcm_recover failed. Error: -19 ", timeout=10)
        time.sleep(gone)
        card_tool(self.root, "faults", "")
        self.wait_sound_back(s, 4)
        self.finish(s)
        log = s.log()
        self.assertEqual(sum("snd_pcm_recover failed" in line for line in log), 1, log[-20:])
        self.assertEqual(sum("Recover from EPIPE" in line for line in log), 1)
        back = [line for line in log if "Audio capture works again after" in line]
        self.assertEqual(len(back), 1, log[-20:])
        # One failure when it went, then one attempt a second.
        failures = int(back[0].rsplit("after ", 1)[1].split()[0])
        self.assertGreaterEqual(failures, gone)
        self.assertLessEqual(failures, gone + 3)
        prepares = [j for j in alsa_journal(self.root) if j.get("req") == "prepare" and j.get("rc") == -19]
        self.assertEqual(len(prepares), failures)
        self.assertEqual(going_back(audio_packet_dts(self.root.path(FLV))), [])


class DriftTest(Base):
    def test_stamps_never_go_back_with_the_microphone_off_the_clock(self):
        rate, seconds = 44100, 24
        drifts = (10000, -10000, 100)
        frame_ms = BLOCK * 1000.0 / rate
        roots, streamers = {}, {}
        # Side by side: each runs past two re-anchorings of its time base.
        for ppm in drifts:
            root = roots[ppm] = Root(prefix="ka.")
            self.addCleanup(root.cleanup)
            root.sim({"clock": "realtime", "journalFrames": False})
            card = {"rates": [rate], "periods": LONG_BUFFER, "driftPpm": ppm, "tone": av_sync.TONE,
                    "marks": dict(av_sync.MARK, enabled=True, origin="video")}
            streamers[ppm] = self.start(card, {"enabled": True, "channels": 1, "sampleRate": rate, "bitRate": 32000,
                                               "volume": 100}, root=root)
        for ppm in drifts:
            self.wait_audio(streamers[ppm], int(seconds * rate / BLOCK), timeout=seconds + 30, root=roots[ppm])
        status = {ppm: streamers[ppm].stop() for ppm in drifts}
        for ppm in drifts:
            with self.subTest(ppm=ppm):
                self.assertEqual(status[ppm], 0)
                path = roots[ppm].path(FLV)
                flv = Flv(path)
                self.assertEqual(flv.trailing, 0)
                dts = audio_packet_dts(path)
                self.assertEqual(len(dts), len(flv.audio))
                self.assertEqual(going_back(dts), [])
                self.assertEqual(sum(j.get("req") == "xrun" for j in alsa_journal(roots[ppm])), 0)
                self.assertEqual(judge(path, "0"), (0, ""))
                if ppm == 100:
                    self.check_time_base(flv, rate)
                # The sound stays with its pictures within what the drift gathers in one time base.
                pairs, missing = mark_alignment(roots[ppm], path, rate)
                self.assertEqual(missing, [])
                self.assertGreaterEqual(len(pairs), seconds - 4)
                bound = abs(ppm) * 1e-6 * 11200 + frame_ms
                self.assertEqual([(v, e) for v, e in pairs if abs(e) > bound], [], pairs)


if __name__ == "__main__":
    unittest.main()
