#!/usr/bin/env python3
# qvlink_test.py - tools/qvlink against the live link in the reference host (ll_run_host):
# replies and exit codes, call with raw JSON, subscriptions, a missing session file; and
# against a server that sends lines no live link should, which qvlink reads past.
#   qvlink_test.py QVLINK LL_RUN_HOST
import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

QVLINK, RUN_HOST = sys.argv[1], sys.argv[2]


class qvlink(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.mods = cls.tmp.name
        cls.session = os.path.join(cls.mods, "livelink.json")
        cls.host = subprocess.Popen([RUN_HOST, cls.mods], stdin=subprocess.PIPE)
        end = time.monotonic() + 20
        while not os.path.exists(cls.session) and time.monotonic() < end and cls.host.poll() is None:
            time.sleep(0.05)
        assert os.path.exists(cls.session), "no session file"

    @classmethod
    def tearDownClass(cls):
        cls.host.stdin.close()
        cls.host.wait(timeout=30)
        cls.tmp.cleanup()

    def run_qvlink(self, *args):
        env = dict(os.environ)
        env.pop("PS3_LIVELINK_FILE", None)
        p = subprocess.run([sys.executable, QVLINK, "--mods", self.mods] + list(args), capture_output=True,
                           text=True, timeout=60, env=env)
        return p.returncode, [json.loads(l) for l in p.stdout.splitlines()], p.stderr

    def test_replies_and_exit_codes(self):
        cases = [
            (["ping"], 0, {"id": 2, "ok": True}),
            (["skater.set", "pos=[1,2]"], 1,
             {"id": 2, "ok": False, "error": "bad_args", "msg": "pos [x,y,z] required"}),
            (["call", '{"op":"nope","id":7}'], 1, {"id": 7, "ok": False, "error": "unknown_op", "msg": "nope"}),
            (["call", '{"op":"ping","id":"x"}'], 0, {"id": -1, "ok": True}),
            (["cam.free", "on=false"], 0, {"id": 2, "ok": True, "free": False}),
        ]
        for args, rc, reply in cases:
            got_rc, lines, err = self.run_qvlink(*args)
            self.assertEqual(got_rc, rc, (args, err))
            self.assertEqual(lines, [reply], args)

    def test_game_operations(self):
        rc, lines, err = self.run_qvlink("skater.set", "pos=[1,2,3]", "yaw_deg=90")
        self.assertEqual(rc, 0, err)
        self.assertEqual([round(x, 4) for x in lines[0]["pos"]], [1, 2, 3])
        rc, lines, err = self.run_qvlink("skater.get")
        self.assertEqual(rc, 0, err)
        self.assertEqual(lines[0]["object"], "0x13E01000")
        self.assertAlmostEqual(lines[0]["yaw_deg"], 90, places=3)

    def test_subscribe_prints_events(self):
        rc, lines, err = self.run_qvlink("subscribe", "skater=60", "--count", "3")
        self.assertEqual(rc, 0, err)
        self.assertEqual(len(lines), 4)
        self.assertEqual(lines[0]["topics"], 1)
        frames = [l["frame"] for l in lines[1:]]
        self.assertTrue(all(l["ev"] == "skater" for l in lines[1:]))
        self.assertEqual(frames, sorted(set(frames)))

    def test_usage_and_session_errors(self):
        p = subprocess.run([sys.executable, QVLINK, "--session", os.path.join(self.mods, "none.json"), "ping"],
                           capture_output=True, text=True, timeout=60,
                           env={k: v for k, v in os.environ.items() if k != "PS3_LIVELINK_FILE"}, cwd=self.mods)
        self.assertEqual(p.returncode, 2)
        self.assertIn("no session file", p.stderr)
        rc, lines, err = self.run_qvlink("call", "[1]")
        self.assertEqual(rc, 2)
        self.assertIn('"op"', err)


class odd_lines(unittest.TestCase):
    """A server that answers the hello, then sends bytes that are not UTF-8, a line that is not
    JSON and a JSON array before the reply: qvlink prints the reply and the events it can read."""

    def serve(self, listener, lines):
        conn, _ = listener.accept()
        with conn:
            f = conn.makefile("rb")
            f.readline()
            conn.sendall(b'{"id":1,"ok":true}\n')
            f.readline()
            conn.sendall(b"".join(lines))
            f.readline()  # until qvlink closes

    def run_against(self, lines, *args):
        with tempfile.TemporaryDirectory() as tmp, socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)
            session = os.path.join(tmp, "livelink.json")
            with open(session, "w") as f:
                json.dump({"host": "127.0.0.1", "port": listener.getsockname()[1], "token": "t"}, f)
            t = threading.Thread(target=self.serve, args=(listener, lines), daemon=True)
            t.start()
            p = subprocess.run([sys.executable, QVLINK, "--session", session] + list(args), capture_output=True,
                               timeout=60)
            t.join(10)
            return p

    def test_lines_that_are_not_utf8_or_json_are_read_past(self):
        odd = [b'{"ev":"log","msg":"a\xffb"}\n', b"\xfe\xff not json\n", b"[1,2]\n"]
        p = self.run_against(odd + [b'{"id":2,"ok":true}\n'], "ping")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout, b'{"id":2,"ok":true}\n')
        self.assertEqual(p.stderr.count(b"skipped a line that is not a JSON object"), 2, p.stderr)

        p = self.run_against([b'{"id":2,"ok":true,"topics":8}\n'] + odd + [b'{"ev":"mod","s":"\xc3"}\n'],
                             "subscribe", "log=true", "--count", "2")
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout.decode().splitlines(),
                         ['{"id":2,"ok":true,"topics":8}', '{"ev":"log","msg":"a\\ufffdb"}',
                          '{"ev":"mod","s":"\\ufffd"}'])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
