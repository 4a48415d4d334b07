# Shared pieces of the surface tests: the import paths, a stand-in engine instance on a real UDP
# socket, and a test case that builds a surface over a fake set with a fake clock.

import json
import os
import select
import socket
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)  # the fake _Framework and livefake
sys.path.insert(1, os.path.dirname(HERE))  # the Velk package

import livefake  # noqa: E402
import Velk  # noqa: E402
from Velk import surface as surface_module  # noqa: E402

SCRIPT = ("127.0.0.1", 47321)
# Generous: only a broken surface makes a test wait this long.
TIMEOUT_TICKS = 200
# The longest a test waits for a child program's work (its start, an answer, its end): it holds on
# a loaded two-core machine beside the sanitizer builds' tests. Waits end on their outcome.
CHILD_PROGRAM_SECONDS = 120.0


class Engine(object):
    """One engine instance as the surface sees it: a socket of its own on 127.0.0.1 that says
    hello and bye and collects the answers."""

    def __init__(self, ident="a1b2c3d4", track="Drums", index=-1):
        self.ident = ident
        self.track = track
        self.index = index
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]

    def close(self):
        self.sock.close()

    def send_raw(self, data):
        self.sock.sendto(data, SCRIPT)

    def send(self, message):
        self.send_raw(json.dumps(message).encode("utf-8"))

    def message(self, kind, **overrides):
        message = {"type": kind, "id": self.ident, "track": self.track, "index": self.index, "port": self.port}
        message.update(overrides)
        return message

    def hello(self, **overrides):
        self.send(self.message("hello", **overrides))

    def bye(self):
        self.send(self.message("bye"))

    def received(self, wait=0.0):
        """Every datagram waiting now (after at most `wait` seconds for the first), decoded."""
        messages = []
        while True:
            readable, _, _ = select.select([self.sock], [], [], wait if not messages else 0)
            if not readable:
                return messages
            data = self.sock.recv(70000)
            messages.append(json.loads(data.decode("utf-8")))


class SurfaceCase(unittest.TestCase):
    """Builds a surface over a fake set; the surface's clock is self.now[0] seconds."""

    def setUp(self):
        self.now = [1000.0]
        saved = surface_module.clock
        surface_module.clock = lambda: self.now[0]
        self.addCleanup(setattr, surface_module, "clock", saved)
        self.surface = None

    def start(self, song):
        self.song = song
        self.live = livefake.CInstance(song)
        self.surface = Velk.create_instance(self.live)
        self.addCleanup(self.surface.disconnect)
        self.assertTrue(self.surface._velk.is_listening(), self.live.log_lines)
        return self.surface

    def engine(self, **kwargs):
        engine = Engine(**kwargs)
        self.addCleanup(engine.close)
        return engine

    def tick(self, count=1):
        for _ in range(count):
            self.surface.update_display()

    def answer(self, engine):
        """Ticks until the engine receives something; returns the one message it got."""
        for _ in range(TIMEOUT_TICKS):
            self.surface.update_display()
            messages = engine.received(wait=0.025)
            if messages:
                self.assertEqual(len(messages), 1, messages)
                return messages[0]
        self.fail("the surface did not answer")

    def assertSilent(self, engine, ticks=3):
        """A few ticks, after which nothing has reached the engine. Sends on 127.0.0.1 are
        delivered before sendto returns, so nothing sent by these ticks can still be on its way."""
        self.tick(ticks)
        self.assertEqual(engine.received(wait=0.05), [])
