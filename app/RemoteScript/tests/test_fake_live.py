# The fake_live.py harness as a child process: a set from a file, "ready", answers over real UDP,
# set changes from stdin, and the ways it ends.

import json
import os
import select
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

from support import CHILD_PROGRAM_SECONDS, HERE, Engine

HARNESS = os.path.join(HERE, "fake_live.py")
# A working harness answers within a tick or two.
WAIT_SECONDS = CHILD_PROGRAM_SECONDS

SET = {
    "tempo": 100,
    "tracks": [
        {"name": "Group", "group": True},
        {"name": "Vox", "clips": [
            {"id": 5, "file": "/audio/vox.wav", "start": 4, "end": 12, "start_marker": 0.5, "warping": True,
             "warp": [[0, 0], [2, 4]], "gain_db": "-3 dB"},
            {"id": 6, "midi": True, "start": 12, "end": 16},
            {"id": "seven", "file": "/audio/vox2.wav", "start": 16, "end": 18, "start_marker": 1.5,
             "gain_db": "-inf dB"},
        ]},
    ],
}

VOX_CLIPS = [
    {"id": "5", "file": "/audio/vox.wav", "start": 4.0, "end": 12.0, "start_marker": 0.5, "warping": True,
     "warp": [[0.0, 0.0], [2.0, 4.0]], "gain_db": "-3 dB"},
    {"id": "seven", "file": "/audio/vox2.wav", "start": 16.0, "end": 18.0, "start_marker": 1.5, "warping": False,
     "warp": [], "gain_db": "-inf dB"},
]


def read_line(stream, seconds):
    readable, _, _ = select.select([stream], [], [], seconds)
    return stream.readline() if readable else b""


class FakeLiveTest(unittest.TestCase):
    def start(self, description, stdin=subprocess.PIPE):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        path = os.path.join(folder.name, "set.json")
        with open(path, "w", encoding="utf-8") as out:
            json.dump(description, out)
        process = subprocess.Popen([sys.executable, HARNESS, path], stdin=stdin, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        self.addCleanup(self.reap, process)
        return process

    @staticmethod
    def reap(process):
        if process.poll() is None:
            process.kill()
        process.wait()
        for stream in (process.stdin, process.stdout, process.stderr):
            if stream is not None:
                stream.close()

    def wait_ready(self, process):
        self.assertEqual(read_line(process.stdout, WAIT_SECONDS), b"ready\n", process.stderr.read1(4096))

    def expect(self, engine, expected):
        """Waits for a message equal to `expected`; a message sent before the change that the
        test waits for may arrive first."""
        seen = []
        for _ in range(int(WAIT_SECONDS / 0.25)):
            for message in engine.received(wait=0.25):
                if message == expected:
                    return
                seen.append(message)
        self.fail("no %r; got %r" % (expected, seen))

    def assertPortFree(self):
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            probe.bind(("127.0.0.1", 47321))
        finally:
            probe.close()

    def test_answers_follow_the_set_and_end_when_stdin_closes(self):
        process = self.start(SET)
        self.wait_ready(process)
        engine = Engine(track="Vox")
        self.addCleanup(engine.close)
        engine.hello()
        self.expect(engine, {"type": "clips", "track": "Vox", "track_index": 1, "tempo": 100.0, "clips": VOX_CLIPS})
        changed = {"tempo": 90.5, "tracks": [{"name": "Vox", "clips": [SET["tracks"][1]["clips"][0]]}]}
        process.stdin.write(json.dumps(changed).encode("utf-8") + b"\n")
        process.stdin.flush()
        self.expect(engine, {"type": "clips", "track": "Vox", "track_index": 0, "tempo": 90.5, "clips": VOX_CLIPS[:1]})
        process.stdin.close()
        self.assertEqual(process.wait(timeout=WAIT_SECONDS), 0)
        self.assertPortFree()

    def test_sigterm_disconnects_and_exits(self):
        process = self.start(SET)
        self.wait_ready(process)
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(timeout=WAIT_SECONDS), 0)
        self.assertIn(b"fake_live: disconnected", process.stderr.read())
        self.assertPortFree()

    def test_stdin_that_is_not_a_pipe_does_not_end_it(self):
        process = self.start(SET, stdin=subprocess.DEVNULL)
        self.wait_ready(process)
        engine = Engine(track="Vox")
        self.addCleanup(engine.close)
        engine.hello()
        self.expect(engine, {"type": "clips", "track": "Vox", "track_index": 1, "tempo": 100.0, "clips": VOX_CLIPS})
        self.assertIsNone(process.poll())
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(timeout=WAIT_SECONDS), 0)

    def test_a_bad_set_description_exits_with_status_2(self):
        for description in (["not", "an", "object"], {"tracks": [{"clips": [{"warp": [[1]]}]}]}):
            with self.subTest(description=description):
                process = self.start(description)
                self.assertEqual(process.wait(timeout=WAIT_SECONDS), 2)


if __name__ == "__main__":
    unittest.main()
