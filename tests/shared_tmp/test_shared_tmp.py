#!/usr/bin/python3
"""Links planted in the shared "/tmp" under the names the programs use there: the configuration
store's temporary "/tmp/system.cfg.<pid>" and its lock "/tmp/system.cfg.lock" (through
kavo_store_driver, a program that uses the store), the single-instance locks of the streamer and
the ISP server. A link is refused with a log line and what it points to is neither created nor
written.

Environment: KAVO_STORE_DRIVER, KAVO_STREAMER, KAVO_ISPSERVER, KAVO_ISPSERVER_SETTINGS.
"""
import os
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "ispserver"))
sys.path.insert(0, os.path.join(HERE, "..", "streamer"))
from ispserver_harness import IspRoot  # noqa: E402
from streamer_harness import Root, Streamer  # noqa: E402

DRIVER = os.environ.get("KAVO_STORE_DRIVER", "")
STREAMER = os.environ.get("KAVO_STREAMER", "")
ISPSERVER = os.environ.get("KAVO_ISPSERVER", "")
CFG = "/tmp/system.cfg"
VICTIM = "/victim"  # under the root, outside its "/tmp"
PRECIOUS = "precious\n"
REFUSED = "is a link: refused"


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
        lock = self.root.path(CFG + ".lock")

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
        for n in os.listdir(tmp):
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
                    os.symlink(target, root.path("/tmp/%s.lock" % lock))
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


if __name__ == "__main__":
    unittest.main()
