#!/usr/bin/python3
"""Links planted in the shared "/tmp" under the names the programs use there, and FIFOs where a
file the programs write or are given by name can be one: the configuration store's file, its
temporary "/tmp/system.cfg.<pid>" and its lock (through kavo_store_driver, a program that uses the
store), the single-instance locks, the crash dumps, the send-failure dump, the MJPEG temporary,
FLV file destinations, the OSD program's files and the ISP server's model files. A link is refused
with a log line, what it points to is neither created nor written, and no program hangs; another
user's file there is never written into, and nothing another user leaves at a lock's name in
"/tmp" blocks a program.

Environment: KAVO_STORE_DRIVER, KAVO_STREAMER, KAVO_ISPSERVER, KAVO_ISPSERVER_SETTINGS,
KAVO_ISPSERVER_ETC, KAVO_SIM_CAMERA, KAVO_OSD_OVERLAY, KAVO_OSD_FAKE_DSP.
"""
import os
import signal
import socket
import stat
import subprocess
import sys
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "ispserver"))
sys.path.insert(0, os.path.join(HERE, "..", "streamer"))
sys.path.insert(0, os.path.join(HERE, "..", "osd_overlay"))
sys.path.insert(0, os.path.join(HERE, "..", "pylib"))
import osd_harness  # noqa: E402
from ispserver_harness import IspRoot  # noqa: E402
from kavo_ipc_peer import Connection  # noqa: E402
from streamer_harness import Root, Streamer, two_streams, video_frames, wait_frames  # noqa: E402

DRIVER = os.environ.get("KAVO_STORE_DRIVER", "")
STREAMER = os.environ.get("KAVO_STREAMER", "")
ISPSERVER = os.environ.get("KAVO_ISPSERVER", "")
CFG = "/tmp/system.cfg"
VICTIM = "/victim"  # under the root, outside its "/tmp"
PRECIOUS = "precious\n"
REFUSED = "is a link: refused"
LOCKS = "/var/run/kavo"  # the lock files' folder


def lock_folder(root):
    """The lock files' folder as the programs make it, for a test to plant in."""
    os.makedirs(root.path(LOCKS), exist_ok=True)
    os.chmod(root.path(LOCKS), 0o755)


class StoreTest(unittest.TestCase):
    def setUp(self):
        self.root = Root(fixtures=False)

    def tearDown(self):
        self.root.cleanup()

    def run_driver(self, plant_temp=None):
        """The driver sets k=v; `plant_temp` (a function of the temporary's real path) runs once it
        holds the store, before the set. Exit status and log."""
        p = subprocess.Popen([DRIVER, "k", "v"], env=dict(os.environ, KAVO_ROOT=self.root.dir, KAVO_LOG_STDERR="1"),
                             stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if p.stdout.readline().strip() == "held" and plant_temp is not None:
            plant_temp(self.root.path("%s.%d" % (CFG, p.pid)))
        out, err = p.communicate("go\n", timeout=30)
        return p.returncode, err

    def test_planted_files(self):
        victim = self.root.path(VICTIM)
        lock = self.root.path(LOCKS + "/system.cfg.lock")

        def link_to_victim(path):
            self.root.write(VICTIM, PRECIOUS)
            os.symlink(victim, path)

        def stale_plain_file(path):
            with open(path, "w") as f:
                f.write("stale\n")

        rows = [
            # name, planted at the temporary, planted at the lock, exit, cfg after, victim after, refused
            ("temporary is a link", link_to_victim, None, 2, "a=1\n", PRECIOUS, True),
            ("temporary is a stale plain file", stale_plain_file, None, 0, "a=1\nk=v\n", None, False),
            ("lock is a dangling link", None, victim, 1, "a=1\n", None, True),
        ]
        for name, temp, lock_target, status, cfg, victim_after, refused in rows:
            with self.subTest(name):
                self.reset()
                if lock_target is not None:
                    lock_folder(self.root)
                    os.symlink(lock_target, lock)
                code, log = self.run_driver(temp)
                if victim_after is None:
                    self.assertFalse(os.path.lexists(victim), "the link's target was created")
                else:
                    self.assertEqual(self.read(VICTIM), victim_after, "the link's target was written")
                self.assertEqual(self.read(CFG), cfg)
                self.assertEqual(code, status, log)
                self.assertEqual(REFUSED in log, refused, log)
                tmp = self.root.path("/tmp")
                temporaries = [n for n in os.listdir(tmp) if n.startswith("system.cfg.") and n != "system.cfg.lock"
                               and not os.path.islink(os.path.join(tmp, n))]
                self.assertEqual(temporaries, [], "a temporary was left")

    def reset(self):
        """"/tmp" holding only the file, no victim."""
        tmp = self.root.path("/tmp")
        for n in os.listdir(tmp) + [".." + LOCKS + "/system.cfg.lock"]:
            if os.path.lexists(os.path.join(tmp, n)):
                os.unlink(os.path.join(tmp, n))
        if os.path.lexists(self.root.path(VICTIM)):
            os.unlink(self.root.path(VICTIM))
        self.root.write(CFG, "a=1\n")

    def read(self, camera_path):
        with open(self.root.path(camera_path)) as f:
            return f.read()


class SingleInstanceLockTest(unittest.TestCase):
    """A dangling link at a program's single-instance lock: the program ends at once with the lock
    message, and the link's target does not appear."""

    def test_programs_refuse_a_planted_lock(self):
        rows = [
            # name, lock, start
            ("streamer", "kavo_streamer_gen2_singleton", self.streamer),
            ("ISP server", "kavo_ispserver_singleton", self.ispserver),
        ]
        for name, lock, start in rows:
            with self.subTest(name):
                root, program = start()
                try:
                    target = root.path(VICTIM)
                    lock_folder(root)
                    os.symlink(target, root.path("%s/%s.lock" % (LOCKS, lock)))
                    s = program(root)
                    status = s.wait(60)
                    self.assertFalse(os.path.lexists(target), "the link's target was created")
                    self.assertEqual(status, 255, s.log()[-10:])
                    self.assertTrue(s.has(REFUSED), s.log()[-10:])
                    self.assertTrue(s.has("%s already acquired by someone else" % lock), s.log()[-10:])
                finally:
                    root.cleanup()

    @staticmethod
    def streamer():
        root = Root()
        root.sim({"clock": "virtual"})
        return root, lambda r: Streamer(r, "-d", program=STREAMER)

    @staticmethod
    def ispserver():
        # Without a settings file the server ends at start-up even when the lock is taken.
        root = IspRoot(settings=False)
        return root, lambda r: r.start()

LINK, FIFO, OTHERS = "link", "fifo", "another user's file"
GROUPS, OTHERS_LINK, OTHERS_FIFO = "a group member's file", "another user's link", "another user's fifo"
LINKED_FOLDER, OTHERS_FOLDER = "its folder a link", "its folder another user's"
OTHERS_IN_OURS, OTHERS_FOLDER_IN_OURS = "another user's file in our folder", "its folder another user's, in ours"
OTHERS_LINKED_FOLDER = "its folder another user's link, in ours"
OTHER_UID = 12345
PLANTED = b"the other user's\n"


def plant(root, camera_path, kind):
    """A link to the root's victim, a FIFO, or a name of another user in a folder that others may
    write to, where a file of that name may already lie; or its folder, in the shared "/tmp", a
    link to the root's top (where the victim lies) or another user's folder. The other user's
    file: open for reading."""
    path = root.path(camera_path)
    folder = os.path.dirname(path)
    if os.path.lexists(path):
        os.unlink(path)
    if kind in (LINKED_FOLDER, OTHERS_FOLDER, OTHERS_FOLDER_IN_OURS, OTHERS_LINKED_FOLDER):
        os.chmod(os.path.dirname(folder), 0o1777 if kind in (LINKED_FOLDER, OTHERS_FOLDER) else 0o755)
        if kind in (LINKED_FOLDER, OTHERS_LINKED_FOLDER):
            os.symlink(root.dir, folder)
            return os.lchown(folder, OTHER_UID, OTHER_UID) if kind == OTHERS_LINKED_FOLDER else None
        os.mkdir(folder)
        os.chown(folder, OTHER_UID, OTHER_UID)
    elif kind == OTHERS_IN_OURS:
        os.makedirs(folder, 0o755)
    elif kind not in (LINK, FIFO):
        os.chmod(folder, 0o775 if kind == GROUPS else 0o1777)
        os.chown(folder, 0, OTHER_UID if kind == GROUPS else 0)
    if kind in (LINK, OTHERS_LINK):
        os.symlink(root.path(VICTIM), path)
    elif kind in (FIFO, OTHERS_FIFO):
        os.mkfifo(path)
    else:
        with open(path, "wb") as f:
            f.write(PLANTED)
    if kind not in (LINK, FIFO):
        os.lchown(path, OTHER_UID, OTHER_UID)
    if kind in (OTHERS, GROUPS, OTHERS_FOLDER, OTHERS_IN_OURS, OTHERS_FOLDER_IN_OURS):
        os.chmod(path, 0o666)
        return os.open(path, os.O_RDONLY)
    return None


def mend_folder(root, camera_path):
    """The planted folder of `camera_path` moved aside, a folder of ours in its place."""
    folder = root.path(os.path.dirname(camera_path))
    os.rename(folder, folder + ".planted")
    os.mkdir(folder)


class PlantedNamesTest(unittest.TestCase):
    """Every name of the programs in a shared folder and every file they write or are given by
    name, with a link (to a file the program could write), a FIFO or another user's file planted
    there: the target is untouched, the program goes on or fails as it does when the file cannot be
    opened, and a line says what was refused or made anew."""

    def test_every_name(self):
        rows = [
            # what, name (may hold {pid}), planted, scenario, exit status, the line, how often (None: every try)
            ("streamer's crash dump", "/tmp/crash_kavo_streamer_gen2_{pid}.txt", LINK, self.streamer_crash, -6,
             "crash dump not written: ", 1),
            ("OSD program's crash dump", "/tmp/crash_kavo_osd_overlay_{pid}.txt", LINK, self.osd_crash, -6,
             "crash dump not written: ", 1),
            ("ISP server's crash dump", "/tmp/crash_kavo_ispserver_gen2_{pid}.txt", LINK, self.isp_crash, -6,
             "crash dump not written: ", 1),
            ("send-failure dump", "/tmp/writev_diag_{pid}_{ms}", LINK, self.peer_resets, 0, "is a link: refused", 1),
            ("MJPEG temporary", "/tmp/snapshot.jpg.tmp", LINK, self.streamer_runs, 0, "Unable to produce mjpg", None),
            ("MJPEG temporary", "/tmp/snapshot.jpg.tmp", FIFO, self.streamer_runs, 0, "Unable to produce mjpg", None),
            ("FLV file of the configuration", "/tmp/video1.flv", LINK, self.streamer_runs, 0, "is a link: refused", 1),
            ("FLV file of the configuration", "/tmp/video1.flv", FIFO, self.streamer_runs, 0,
             "is not a regular file: refused", 1),
            ("FLV file of ChangeVideoSettings", "/tmp/video3.flv", FIFO, self.destination_changed, 0,
             "is not a regular file: refused", 1),
            ("OSD test frame", "/tmp/osd.produced", LINK, self.osd_test, 255, "is a link: refused", 1),
            ("OSD calibration picture", "/tmp/debug.pgm", LINK, self.osd_calibration, 255, "Failed to write", 1),
            ("OSD calibration picture", "/tmp/debug.pgm", FIFO, self.osd_calibration, 255, "Failed to write", 1),
            ("FLV file of the configuration", "/tmp/video1.flv", OTHERS, self.streamer_runs, 0,
             "belonged to user %d: made anew" % OTHER_UID, 1),
            ("FLV file of the configuration", "/tmp/video1.flv", GROUPS, self.streamer_runs, 0,
             "belonged to user %d: made anew" % OTHER_UID, 1),
            ("FLV file of the configuration", "/tmp/video1.flv", OTHERS_LINK, self.streamer_runs, 0,
             "belonged to user %d: made anew" % OTHER_UID, 1),
            ("FLV file of the configuration", "/tmp/video1.flv", OTHERS_FIFO, self.streamer_runs, 0,
             "belonged to user %d: made anew" % OTHER_UID, 1),
            ("FLV file in a folder", "/tmp/rec/victim", LINKED_FOLDER, self.destination_in_folder, 0,
             "folder `rec` is a link: refused", None),
            ("FLV file in a folder", "/tmp/rec/video3.flv", OTHERS_FOLDER, self.destination_in_folder, 0,
             "folder `rec` belongs to user %d: refused" % OTHER_UID, None),
            ("MJPEG picture in a folder", "/tmp/rec/victim", LINKED_FOLDER, self.pictures_in_folder, 0,
             "Unable to produce mjpg", None),
            # Another user's step or name in a folder only root may change now: refused all the same.
            ("FLV file in our folder", "/tmp/rec/video3.flv", OTHERS_IN_OURS, self.destination_in_folder, 0,
             "video3.flv belongs to user %d: refused" % OTHER_UID, None),
            ("FLV file in a folder", "/tmp/rec/video3.flv", OTHERS_FOLDER_IN_OURS, self.destination_in_folder, 0,
             "folder `rec` belongs to user %d: refused" % OTHER_UID, None),
            ("MJPEG picture in a folder", "/tmp/rec/victim", OTHERS_LINKED_FOLDER, self.pictures_in_folder, 0,
             "`/tmp/rec/victim` (1: Operation not permitted)", None),
            ("OSD calibration picture", "/tmp/debug.pgm", OTHERS, self.osd_calibration, 255, "Dimensions mismatch", 1),
            ("store's own file", CFG, LINK, self.store_set, 1, "is a link: refused", 1),
            ("register file", "/etc/ispserver/reg_finch.bin", FIFO, self.isp_runs, 0, "reg_finch.bin cannot be opened",
             1),
            ("3D table", "/etc/ispserver/3D_finch.bin", FIFO, self.isp_stopped_starting, 0, "3D_finch cannot be opened",
             1),
        ]
        for what, name, kind, scenario, status, line, times in rows:
            if kind not in (LINK, FIFO, LINKED_FOLDER) and os.geteuid() != 0:
                continue  # another user's name is made as root only
            with self.subTest(what, planted=kind):
                planted, held = [], []

                def plant_here(root, **names):
                    planted.append(name.format(**names))
                    if len(planted) == 1:
                        root.write(VICTIM, PRECIOUS)
                    held.append(plant(root, planted[-1], kind))

                root, code, log = scenario(plant_here, name)
                self.assertTrue(planted, "nothing planted")
                self.assertEqual(code, status, log[-3000:])
                with open(root.path(VICTIM), "rb") as f:
                    self.assertEqual(f.read(), PRECIOUS.encode(), "the link's target was written")
                for camera_path in planted:
                    path = root.path(camera_path)
                    self.assertTrue(os.path.lexists(path), "%s was moved away" % camera_path)
                    if kind == LINK:
                        self.assertEqual(os.readlink(path), root.path(VICTIM), camera_path)
                    elif kind == FIFO:
                        self.assertTrue(stat.S_ISFIFO(os.lstat(path).st_mode), camera_path)
                    else:  # the other user's file kept what it held; ours took its name
                        if held[0] is not None:
                            self.assertEqual(os.pread(held[0], 100, 0), PLANTED, camera_path)
                            os.close(held[0])
                        self.assertEqual(os.lstat(path).st_uid, os.geteuid(), camera_path)
                        self.assertGreater(os.lstat(path).st_size, 1000, camera_path)
                count = log.count(line)
                self.assertEqual(count, times if times is not None else max(count, 1), log[-3000:])

    # ---- the scenarios: each plants through `plant_here` and gives (root, exit status, log) --------

    def streamer_root(self, doc=None):
        root = Root()
        self.addCleanup(root.cleanup)
        root.sim({"clock": "virtual"})
        root.config(doc or two_streams())
        return root

    def streamer(self, root):
        s = Streamer(root, program=STREAMER)
        self.addCleanup(s.kill)
        return s

    def going_on(self, root, s, flv="/tmp/video2.flv"):
        """The streams that the planted name is not about are written, IPC is answered, SIGTERM ends
        the streamer."""
        wait_frames(root.path(flv), len(video_frames(root.path(flv))) + 30, proc=s.proc)
        with Connection.connect("kavo_streamer", "py_client", root.dir) as c:
            self.assertEqual(c.call("GetVideoSettings", timeout=10)["statusCode"], 0)
        return s.stop()

    def streamer_runs(self, plant_here, name):
        root = self.streamer_root()
        plant_here(root)
        s = self.streamer(root)
        s.wait_log("A/V encoding started")
        return root, self.going_on(root, s), "\n".join(s.log())

    def destination_changed(self, plant_here, name, mend=False):
        """With `mend`, the file is tried every second and its planted folder is replaced by one of
        ours once refused: the file comes then."""
        root = self.streamer_root()
        plant_here(root)
        s = self.streamer(root)
        s.wait_log("A/V encoding started")
        with Connection.connect("kavo_streamer", "py_client", root.dir) as c:
            serializer = c.call("GetVideoSettings", timeout=10)["payload"]["video"]["video2"]["avSerializer"]
            uri = "file://" + name + ("?retryInterval=1" if mend else "")
            change = {"video2": {"avSerializer": dict(serializer, destinations=[uri])}}
            self.assertEqual(c.call("ChangeVideoSettings", video=change, timeout=10)["statusCode"], 0)
        if mend:
            s.wait_log(": refused")
            mend_folder(root, name)
            wait_frames(root.path(name), 30, proc=s.proc)
        return root, self.going_on(root, s, "/tmp/video1.flv"), "\n".join(s.log())

    def destination_in_folder(self, plant_here, name):
        return self.destination_changed(plant_here, name, mend=True)

    def pictures_in_folder(self, plant_here, name):
        doc = two_streams()
        doc["video"]["mjpg"]["avSerializer"]["destinations"] = ["file://" + name]
        root = self.streamer_root(doc)
        plant_here(root)
        s = self.streamer(root)
        s.wait_log("Unable to produce mjpg")
        mend_folder(root, name)
        deadline = time.monotonic() + 30
        while not os.path.exists(root.path(name)) and time.monotonic() < deadline:
            time.sleep(0.05)
        return root, self.going_on(root, s), "\n".join(s.log())

    def streamer_crash(self, plant_here, name):
        root = self.streamer_root()
        s = self.streamer(root)
        s.wait_log("A/V encoding started")
        plant_here(root, pid=s.pid)
        os.kill(s.pid, signal.SIGABRT)
        return root, s.wait(30), "\n".join(s.log())

    def peer_resets(self, plant_here, name):
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.bind(("127.0.0.1", 0))
        listener.listen(1)
        listener.settimeout(20)
        doc = two_streams()
        doc["video"]["video2"]["avSerializer"]["destinations"] = ["tcp://127.0.0.1:%d" % listener.getsockname()[1]]
        root = self.streamer_root(doc)
        s = self.streamer(root)
        # The dump's name carries the millisecond of the failure on the monotonic clock: every
        # name of the next 30 s is taken.
        now = int(time.monotonic() * 1000)
        for ms in range(now, now + 30000):
            plant_here(root, pid=s.pid, ms=ms)
        # Reset at once: what the streamer sent meanwhile still fits the socket, and the next
        # frame's writev meets the reset (a backlog's write would fail without a dump).
        peer, _ = listener.accept()
        peer.recv(4096)
        peer.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
        peer.close()
        s.wait_log("writev failed")
        s.wait_log("Unable to open file")
        return root, self.going_on(root, s, "/tmp/video1.flv"), "\n".join(s.log())

    def osd_root(self):
        root = osd_harness.Root()
        self.addCleanup(root.close)
        root.write = lambda camera_path, text: Root.write(root, camera_path, text)
        return root

    def osd_test(self, plant_here, name):
        # The refused name ends the test mode.
        root = self.osd_root()
        plant_here(root)
        code, _, err = osd_harness.run(root, ["--mode=test"], preload=False, timeout=30)
        self.assertIn("Failed to open osd file", err)
        return root, code, err

    def osd_crash(self, plant_here, name):
        root = self.osd_root()
        program = osd_harness.Program(root, ["--mode=test"], preload=False)
        self.addCleanup(program.stop)
        deadline = time.monotonic() + 30
        while not os.path.exists(root.path("/tmp/osd")) and time.monotonic() < deadline:
            time.sleep(0.01)
        plant_here(root, pid=program.proc.pid)
        os.kill(program.proc.pid, signal.SIGABRT)
        program.proc.wait(30)  # ended by the crash handler, not by the SIGTERM of stop()
        return root, program.stop(), program.log()

    def osd_calibration(self, plant_here, name):
        # A few frames, each of them written, then one of another size ends the mode.
        root = self.osd_root()
        plant_here(root)
        a = root.picture(osd_harness.disc_frame([(320.5, 184.5, 50)]))
        b = root.picture(osd_harness.disc_frame([(160.5, 92.5, 25)], size=(184, 320)))
        root.script([{"queries": 6, "pictures": {"0": a, "1": a}}, {"pictures": {"0": b}}])
        code, _, err = osd_harness.run(root, ["--mode=calib"], timeout=30)
        self.assertIn("Dimensions mismatch", err)
        return root, code, err

    def store_set(self, plant_here, name):
        root = Root(fixtures=False)
        self.addCleanup(root.cleanup)
        plant_here(root)
        p = subprocess.run([DRIVER, "k", "v"], input="go\n", capture_output=True, text=True, timeout=30,
                           env=dict(os.environ, KAVO_ROOT=root.dir, KAVO_LOG_STDERR="1"))
        return root, p.returncode, p.stderr

    def isp_root(self):
        root = IspRoot()
        self.addCleanup(root.cleanup)
        root.dsp_up()
        return root

    def isp_runs(self, plant_here, name):
        root = self.isp_root()
        plant_here(root)
        s = root.start()
        root.wait_ready(s)
        return root, s.stop(), "\n".join(s.log())

    def isp_stopped_starting(self, plant_here, name):
        # SIGTERM while start-up reads the model files: the server ends in order.
        root = self.isp_root()
        plant_here(root)
        s = root.start()
        s.wait_log("cannot be opened")
        s.proc.send_signal(signal.SIGTERM)
        code = s.wait(30)
        self.assertTrue(s.has("server stop done"), s.log()[-20:])
        return root, code, "\n".join(s.log())

    def isp_crash(self, plant_here, name):
        root = self.isp_root()
        s = root.start()
        root.wait_ready(s)
        plant_here(root, pid=s.pid)
        os.kill(s.pid, signal.SIGABRT)
        return root, s.wait(30), "\n".join(s.log())


class OtherUsersLockTest(unittest.TestCase):
    """Lock files live in a folder of the system's user alone: nothing that another user leaves or
    holds at the lock names in "/tmp" of earlier builds keeps a program from starting, nor a lock
    file in that folder that another user could open and hold."""

    def test_what_another_user_leaves_at_a_lock_name(self):
        if os.geteuid() != 0:
            self.skipTest("a process of another user is started as root only")
        rows = [
            # lock, what the other user left at "/tmp/<lock>.lock" or holds in the folder, program
            ("system.cfg", "held", self.store_driver),
            ("kavo_streamer_gen2_singleton", "held", lambda root: self.streamer(root, "-d")),
            ("kavo_streamer_gen2_singleton", "empty", lambda root: self.streamer(root, "-d")),
            ("kavo_streamer_gen2_singleton", "fifo", lambda root: self.streamer(root, "-d")),
            ("kavo_streamer_gen2_singleton", "link", lambda root: self.streamer(root, "-d")),
            ("kavo_streamer", "held", self.streamer),  # the IPC endpoint's
            ("kavo_ispserver_singleton", "folder", self.ispserver),
            # A lock file that others may open: a `touch` under umask 022, or one of another user.
            ("kavo_streamer_gen2_singleton", "held in the folder, 0644", lambda root: self.streamer(root, "-d")),
            ("system.cfg", "held in the folder, its own", self.store_driver),
        ]
        for lock, left, program in rows:
            with self.subTest(lock, left=left):
                root = IspRoot() if program == self.ispserver else Root()
                self.addCleanup(root.cleanup)
                # The other user reaches the root's "/tmp" as it would reach the real one.
                os.chmod(root.dir, 0o755)
                os.chmod(root.path("/tmp"), 0o1777)
                path = root.path("/tmp/%s.lock" % lock)
                mine = root.path("%s/%s.lock" % (LOCKS, lock))
                if "in the folder" in left:
                    lock_folder(root)
                    path = mine
                    open(path, "w").close()
                    os.chmod(path, 0o644 if "0644" in left else 0o600)
                    if "own" in left:
                        os.chown(path, OTHER_UID, OTHER_UID)
                if left.startswith("held"):  # a lock file of an earlier build, open to all
                    holder = subprocess.Popen(
                        [sys.executable, "-c", "import fcntl, os, sys\nf = os.open(sys.argv[1], os.O_RDONLY | os.O_CREAT, "
                         "0o644)\nfcntl.flock(f, fcntl.LOCK_EX)\nprint('held', flush=True)\nsys.stdin.read()", path],
                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                        preexec_fn=lambda: (os.setgid(OTHER_UID), os.setuid(OTHER_UID)))
                    self.addCleanup(holder.communicate, "")
                    self.assertEqual(holder.stdout.readline().strip(), "held")
                else:
                    {"empty": lambda: open(path, "w").close(), "fifo": lambda: os.mkfifo(path),
                     "link": lambda: os.symlink(root.path(VICTIM), path), "folder": lambda: os.mkdir(path)}[left]()
                    os.lchown(path, OTHER_UID, OTHER_UID)
                started = time.monotonic()
                code, log = program(root)
                self.assertEqual(code, 0, log)
                self.assertLess(time.monotonic() - started, 30)
                st = os.stat(mine)
                self.assertEqual((st.st_mode & 0o777, st.st_uid), (0o600, 0))
                folder = os.lstat(os.path.dirname(mine))
                self.assertTrue(stat.S_ISDIR(folder.st_mode) and folder.st_mode & 0o022 == 0 and folder.st_uid == 0)

    @staticmethod
    def store_driver(root):
        root.write(CFG, "a=1\n")
        try:
            p = subprocess.run([DRIVER, "k", "v"], input="go\n", capture_output=True, text=True, timeout=30,
                               env=dict(os.environ, KAVO_ROOT=root.dir, KAVO_LOG_STDERR="1"))
        except subprocess.TimeoutExpired:
            return "hung", ""
        return p.returncode, p.stderr

    @staticmethod
    def streamer(root, *args):
        """A dry run ends by itself; a streamer that starts its streams is stopped once it answers."""
        root.sim({"clock": "virtual"})
        root.config(two_streams())
        s = Streamer(root, *args, program=STREAMER)
        if not args:
            s.wait_log("A/V encoding started")
            with Connection.connect("kavo_streamer", "py_client", root.dir) as c:
                c.call("GetVideoSettings", timeout=10)
            return s.stop(), "\n".join(s.log())
        return s.wait(30), "\n".join(s.log())

    @staticmethod
    def ispserver(root):
        root.dsp_up()
        s = root.start()
        root.wait_ready(s)
        return s.stop(), "\n".join(s.log())


if __name__ == "__main__":
    unittest.main()
