#!/usr/bin/env python3
"""Runs the Velk control surface against a fake Live set, outside Live.

    python3 fake_live.py SET.json

SET.json describes the set:

    {
      "tempo": 120,                      beats per minute (default 120)
      "tracks": [                        in Live's order; the position is the track index
        {
          "name": "Drums",               the track name
          "group": false,                true: a group track (no arrangement clips at all)
          "clips": [                     the track's arrangement clips, in order
            {
              "id": 7,                   Live's handle of the clip (sent as the text "7");
                                         default: a number chosen by the fake
              "midi": false,             true: a MIDI clip (the surface leaves it out); only
                                         "id", "start" and "end" apply to it
              "file": "/abs/kick.wav",   the audio file (default "")
              "start": 0, "end": 8,      position on the arrangement, in beats (default 0)
              "start_marker": 0,         beats of the clip when warped, file seconds when not
              "warping": true,           default false
              "warp": [[0, 0], [1, 4]],  warp markers [file seconds, beat] (default none)
              "gain_db": "-6.5 dB",      the gain as Live displays it (default "0 dB")
              "muted": false             default false
            }
          ]
        }
      ]
    }

The program builds the set, creates the surface through the package's create_instance, prints
"ready" on stdout once the surface listens on 127.0.0.1:47321, and then calls update_display()
every 100 ms, as Live does. While it runs, each line on stdin that holds a JSON set description
replaces the set's tempo and tracks (tracks and clips are created anew, like a changed set); a
line that is not valid JSON is reported on stderr and ignored.

It ends on SIGTERM or SIGINT, or when stdin reaches its end if stdin is a pipe or socket (so it
ends with the process that started it); it calls disconnect() on the surface and writes
"fake_live: disconnected" to stderr before exiting. Live's log lines go to stderr. While another
program holds the port, the surface retries about every 2 s and "ready" waits for it.
Exit status: 0, or 2 for a bad command line or set description.
"""

import json
import os
import select
import signal
import stat
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# The fake _Framework and set objects live beside this file, the Velk package one folder up.
sys.path.insert(0, HERE)
sys.path.insert(1, os.path.dirname(HERE))

import livefake  # noqa: E402
import Velk  # noqa: E402

TICK_SECONDS = 0.1

_stopping = False


def _stop(signum, frame):
    global _stopping
    _stopping = True


def _stdin_is_pipe():
    try:
        mode = os.fstat(sys.stdin.fileno()).st_mode
    except (OSError, ValueError, AttributeError):
        return False
    return stat.S_ISFIFO(mode) or stat.S_ISSOCK(mode)


def _log(text):
    sys.stderr.write(text + "\n")
    sys.stderr.flush()


def _apply(song, line):
    try:
        description = json.loads(line)
        if not isinstance(description, dict):
            raise ValueError("not a JSON object")
        replacement = livefake.song_from_description(description)
    except (ValueError, TypeError, AttributeError, KeyError, IndexError) as error:
        _log("fake_live: ignored stdin line: %s" % error)
        return
    song.tempo = replacement.tempo
    song.replace_tracks(replacement.tracks)


def main(argv):
    if len(argv) != 2:
        _log("usage: fake_live.py SET.json")
        return 2
    try:
        with open(argv[1], "r", encoding="utf-8") as source:
            description = json.load(source)
        if not isinstance(description, dict):
            raise ValueError("the set description must be a JSON object")
        song = livefake.song_from_description(description)
    except (OSError, ValueError, TypeError, AttributeError, KeyError, IndexError) as error:
        _log("fake_live: cannot read %s: %s" % (argv[1], error))
        return 2

    signal.signal(signal.SIGTERM, _stop)
    signal.signal(signal.SIGINT, _stop)

    watch_stdin = _stdin_is_pipe()
    stdin_fd = sys.stdin.fileno() if watch_stdin else None
    pending = b""

    surface = Velk.create_instance(livefake.CInstance(song, echo=_log))
    announced = False
    try:
        next_tick = time.monotonic()
        while not _stopping:
            if not announced and surface._velk.is_listening():
                sys.stdout.write("ready\n")
                sys.stdout.flush()
                announced = True
            wait = max(0.0, next_tick - time.monotonic())
            readable = []
            if stdin_fd is not None:
                try:
                    readable, _, _ = select.select([stdin_fd], [], [], wait)
                except InterruptedError:
                    continue
            else:
                time.sleep(wait)
            if readable:
                chunk = os.read(stdin_fd, 65536)
                if not chunk:
                    break  # the starting process is gone
                pending += chunk
                while b"\n" in pending:
                    line, pending = pending.split(b"\n", 1)
                    if line.strip():
                        _apply(song, line.decode("utf-8", "replace"))
            if time.monotonic() >= next_tick:
                surface.update_display()
                next_tick += TICK_SECONDS
                if next_tick < time.monotonic():
                    next_tick = time.monotonic() + TICK_SECONDS
    finally:
        surface.disconnect()
        _log("fake_live: disconnected")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
