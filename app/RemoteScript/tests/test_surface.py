# The Velk surface over a fake Live set, talking to stand-in engine instances over real UDP
# sockets on 127.0.0.1 (the surface binds port 47321).

import json
import math
import re
import socket
import unittest

from support import TIMEOUT_TICKS, SurfaceCase, Velk, livefake, surface_module

AudioClip = livefake.AudioClip
MidiClip = livefake.MidiClip
Track = livefake.Track
WarpMarker = livefake.WarpMarker


def make_set():
    """Tempo 128.5; Drums (warped, MIDI, unwarped with -inf gain, muted), a group, Keys (MIDI
    only), Bass."""
    drums = Track("Drums", [
        AudioClip("/sets/audio/drums.wav", 8.0, 16.0, start_marker=0.5, warping=True,
                  warp_markers=[WarpMarker(0.0, 0.0), WarpMarker(2.0, 4.0), WarpMarker(4.125, 8.0)],
                  gain_display_string="0 dB", live_ptr=11),
        MidiClip(16.0, 20.0, live_ptr=12),
        AudioClip(u"/sets/audio/tambor \u00f1 2.aif", 20.0, 22.5, start_marker=1.25, warping=False,
                  warp_markers=[WarpMarker(0.0, 0.0), WarpMarker(1.0, 2.0)],
                  gain_display_string="-inf dB", live_ptr=13),
        AudioClip("/sets/audio/muted.wav", 30.0, 31.0, muted=True, live_ptr=14),
    ])
    group = livefake.GroupTrack("Pads")
    keys = Track("Keys", [MidiClip(0.0, 4.0, live_ptr=21)])
    bass = Track("Bass", [AudioClip("/sets/audio/bass.wav", 0.0, 4.0, gain_display_string="-6.5 dB", live_ptr=31)])
    return livefake.Song(tempo=128.5, tracks=[drums, group, keys, bass])


DRUMS_CLIPS = [
    {"id": "11", "file": "/sets/audio/drums.wav", "start": 8.0, "end": 16.0, "start_marker": 0.5,
     "warping": True, "warp": [[0.0, 0.0], [2.0, 4.0], [4.125, 8.0]], "gain_db": "0 dB"},
    {"id": "13", "file": u"/sets/audio/tambor \u00f1 2.aif", "start": 20.0, "end": 22.5, "start_marker": 1.25,
     "warping": False, "warp": [], "gain_db": "-inf dB"},
]


def clips_message(track, index, clips, tempo=128.5):
    return {"type": "clips", "track": track, "track_index": index, "tempo": tempo, "clips": clips}


class HelloTest(SurfaceCase):
    def test_hello_is_answered_with_the_clips_of_its_track(self):
        self.start(make_set())
        cases = [
            ("Drums", clips_message("Drums", 0, DRUMS_CLIPS)),
            ("Pads", clips_message("Pads", 1, [])),  # a group track has no clips of its own
            ("Keys", clips_message("Keys", 2, [])),  # MIDI clips are left out
            ("Bass", clips_message("Bass", 3, [
                {"id": "31", "file": "/sets/audio/bass.wav", "start": 0.0, "end": 4.0, "start_marker": 0.0,
                 "warping": False, "warp": [], "gain_db": "-6.5 dB"}])),
        ]
        for position, (name, expected) in enumerate(cases):
            with self.subTest(track=name):
                engine = self.engine(ident="engine%02d" % position, track=name)
                engine.hello()
                self.assertEqual(self.answer(engine), expected)

    def test_every_hello_is_answered_and_nothing_else_without_a_change(self):
        self.start(make_set())
        engine = self.engine()
        for _ in range(3):
            engine.hello()
            self.assertEqual(self.answer(engine), clips_message("Drums", 0, DRUMS_CLIPS))
            self.assertSilent(engine)

    def test_a_track_name_that_is_not_in_the_set_gets_no_answer(self):
        self.start(make_set())
        engine = self.engine(track="Drums ")
        engine.hello()
        self.assertSilent(engine)
        self.assertEqual(self.surface._velk.instance_ids(), [engine.ident])

    def test_answers_go_to_each_instance_of_the_same_track(self):
        self.start(make_set())
        first, second = self.engine(ident="first000"), self.engine(ident="second00")
        first.hello()
        second.hello()
        self.assertEqual(self.answer(first), clips_message("Drums", 0, DRUMS_CLIPS))
        self.assertEqual(second.received(wait=1.0), [clips_message("Drums", 0, DRUMS_CLIPS)])


class ChangeTest(SurfaceCase):
    def connected(self, name="Drums"):
        self.start(make_set())
        engine = self.engine(track=name)
        engine.hello()
        self.answer(engine)
        return engine

    def drums(self):
        return self.song.tracks[0]

    def test_a_renamed_track_sends_its_new_name_and_keeps_its_instance(self):
        engine = self.connected()
        self.drums().name = "Beats"
        self.assertEqual(self.answer(engine), clips_message("Beats", 0, DRUMS_CLIPS))
        # The instance still reports the old name until Live tells it the new one.
        engine.hello()
        self.assertEqual(self.answer(engine), clips_message("Beats", 0, DRUMS_CLIPS))
        engine.hello(track="Beats")
        self.assertEqual(self.answer(engine), clips_message("Beats", 0, DRUMS_CLIPS))

    def test_a_tempo_change_sends_the_new_tempo_once(self):
        engine = self.connected()
        self.song.tempo = 97.25
        self.assertEqual(self.answer(engine), clips_message("Drums", 0, DRUMS_CLIPS, tempo=97.25))
        self.assertSilent(engine)

    def test_clip_changes_send_the_new_clip_list(self):
        def move(clip):
            clip.start_time, clip.end_time = 40.0, 48.0

        def unwarp(clip):
            clip.warping = False

        def regain(clip):
            clip.set_gain("-12.3 dB")

        def rewarp(clip):
            clip.set_warp_markers([WarpMarker(0.25, 0.0), WarpMarker(2.5, 4.0)])

        def mute(clip):
            clip.muted = True

        cases = [
            ("move", move, lambda c: c[0].update(start=40.0, end=48.0)),
            ("start marker", lambda clip: setattr(clip, "start_marker", 2.0),
             lambda c: c[0].update(start_marker=2.0)),
            ("unwarp", unwarp, lambda c: c[0].update(warping=False, warp=[])),
            ("gain", regain, lambda c: c[0].update(gain_db="-12.3 dB")),
            ("warp markers", rewarp, lambda c: c[0].update(warp=[[0.25, 0.0], [2.5, 4.0]])),
            ("mute", mute, lambda c: c.pop(0)),
        ]
        for name, change, expect in cases:
            with self.subTest(change=name):
                engine = self.connected()
                change(self.drums().arrangement_clips[0])
                expected = json.loads(json.dumps(DRUMS_CLIPS))
                expect(expected)
                self.assertEqual(self.answer(engine), clips_message("Drums", 0, expected))
                self.surface.disconnect()

    def test_added_and_deleted_clips_are_sent_and_watched(self):
        engine = self.connected()
        clip = AudioClip("/sets/audio/fill.wav", 64.0, 65.0, live_ptr=99)
        self.drums().add_clip(clip)
        fill = {"id": "99", "file": "/sets/audio/fill.wav", "start": 64.0, "end": 65.0, "start_marker": 0.0,
                "warping": False, "warp": [], "gain_db": "0 dB"}
        self.assertEqual(self.answer(engine), clips_message("Drums", 0, DRUMS_CLIPS + [fill]))
        clip.start_time = 60.0  # the new clip is watched too
        self.assertEqual(self.answer(engine)["clips"][2]["start"], 60.0)
        self.drums().delete_clip(clip)
        self.assertEqual(self.answer(engine), clips_message("Drums", 0, DRUMS_CLIPS))

    def test_a_track_inserted_before_moves_the_index(self):
        engine = self.connected()
        self.song.add_track(Track("Intro"), position=0)
        self.assertEqual(self.answer(engine), clips_message("Drums", 1, DRUMS_CLIPS))

    def test_changes_elsewhere_send_nothing(self):
        engine = self.connected()
        self.song.tracks[3].arrangement_clips[0].start_time = 2.0  # Bass, another track
        self.song.tracks[2].name = "Piano"
        self.assertSilent(engine)


class AmbiguityTest(SurfaceCase):
    def test_a_name_shared_by_two_tracks_is_ambiguous_until_it_is_unique(self):
        song = make_set()
        self.start(song)
        song.add_track(Track("Bass", [AudioClip("/sets/audio/bass2.wav", 0.0, 2.0, live_ptr=41)]))
        engine = self.engine(track="Bass")
        engine.hello()
        self.assertEqual(self.answer(engine), {"type": "ambiguous", "track": "Bass"})
        engine.hello()
        self.assertEqual(self.answer(engine), {"type": "ambiguous", "track": "Bass"})
        song.tracks[4].name = "Bass 2"
        message = self.answer(engine)
        self.assertEqual((message["type"], message["track_index"], message["clips"][0]["id"]), ("clips", 3, "31"))

    def test_a_rename_that_duplicates_the_name_makes_it_ambiguous(self):
        song = make_set()
        self.start(song)
        engine = self.engine(track="Bass")
        engine.hello()
        self.assertEqual(self.answer(engine)["type"], "clips")
        song.tracks[2].name = "Bass"
        self.assertEqual(self.answer(engine), {"type": "ambiguous", "track": "Bass"})
        self.assertSilent(engine)


class ForgetTest(SurfaceCase):
    def test_bye_forgets_the_instance(self):
        self.start(make_set())
        engine, other = self.engine(), self.engine(ident="other000")
        engine.hello()
        self.answer(engine)
        # A bye with this id from another socket is not the instance's.
        other.send(other.message("bye", id=engine.ident))
        self.tick(3)
        self.assertEqual(self.surface._velk.instance_ids(), [engine.ident])
        engine.bye()
        self.tick(3)
        self.assertEqual(self.surface._velk.instance_ids(), [])
        self.song.tempo = 90.0
        self.assertSilent(engine)

    def test_silence_forgets_the_instance(self):
        self.start(make_set())
        engine = self.engine()
        engine.hello()
        self.answer(engine)
        self.now[0] += 4.9
        self.song.tempo = 100.0
        self.assertEqual(self.answer(engine)["tempo"], 100.0)
        self.now[0] += 0.2  # 5.1 s after the hello
        self.tick()
        self.assertEqual(self.surface._velk.instance_ids(), [])
        self.song.tempo = 110.0
        self.assertSilent(engine)
        engine.hello()
        self.assertEqual(self.answer(engine)["tempo"], 110.0)


class GarbageTest(SurfaceCase):
    def test_datagrams_that_are_not_engine_messages_are_ignored(self):
        self.start(make_set())
        engine = self.engine()
        good = engine.message("hello")

        def variant(**changes):
            message = dict(good)
            for key, value in changes.items():
                if value is KeyError:
                    del message[key]
                else:
                    message[key] = value
            return json.dumps(message).encode("utf-8")

        garbage = [
            b"", b"\xff\xfe\x00", b"hello", b"{", b"[1, 2]", b"42", b"\"hello\"", b"null",
            b"[" * 30000 + b"]" * 30000, b"{\"a\":" * 10000 + b"1" + b"}" * 10000,
            b"x" * 65000,
            variant(type="HELLO"), variant(type=KeyError), variant(type=None),
            variant(id=KeyError), variant(id=""), variant(id=7), variant(id="x" * 300),
            variant(track=KeyError), variant(track=5), variant(track=None),
            variant(index=KeyError), variant(index=True), variant(index="0"), variant(index=1.5),
            variant(port=KeyError), variant(port=str(engine.port)), variant(port=float(engine.port)),
            variant(port=0), variant(port=70000), variant(port=engine.port + 1),
        ]
        for data in garbage:
            engine.send_raw(data)
        self.assertSilent(engine)
        self.assertEqual(self.surface._velk.instance_ids(), [])
        engine.hello()
        self.assertEqual(self.answer(engine), clips_message("Drums", 0, DRUMS_CLIPS))


class FullTableTest(SurfaceCase):
    """The table of instances is bounded; when it is full, a new hello pushes out the instance heard
    from longest ago, so that made-up ids cannot lock real engines out."""

    def table_of(self, size):
        saved = surface_module.MAX_INSTANCES
        surface_module.MAX_INSTANCES = size
        self.addCleanup(setattr, surface_module, "MAX_INSTANCES", saved)

    def say(self, engine, steps):
        """Sends the steps from the engine's socket ("x" a hello with the id x, "bye:x" a bye) and
        ticks until every hello is answered."""
        hellos = 0
        for step in steps.split():
            if step.startswith("bye:"):
                engine.send(engine.message("bye", id=step[4:]))
            else:
                engine.hello(id=step)
                hellos += 1
        answers = []
        for _ in range(TIMEOUT_TICKS):
            if len(answers) >= hellos:
                break
            self.tick()
            answers.extend(engine.received(wait=0.02))
        self.assertEqual(len(answers), hellos, "every hello is answered")

    def evictions_logged(self):
        return [int(n) for line in self.live.log_lines for n in re.findall(r"se olvidaron (\d+)", line)]

    def test_a_full_table_forgets_the_instance_heard_from_longest_ago(self):
        self.table_of(3)
        cases = [
            # steps, ids kept, evictions per log line
            ("a b c d", "b c d", [1]),
            ("a b c a d", "a c d", [1]),  # a hello keeps its instance fresh
            ("a b c bye:b d", "a c d", []),  # a bye frees a place: nobody is pushed out
            ("a b c d e f a", "a e f", [4]),  # pushed out, and back with its next hello
        ]
        for steps, kept, evictions in cases:
            with self.subTest(steps=steps):
                self.start(make_set())
                engine = self.engine()
                self.say(engine, steps)
                self.assertEqual(self.surface._velk.instance_ids(), kept.split())
                self.assertEqual(self.evictions_logged(), evictions)
                self.surface.disconnect()
                engine.close()

    def test_a_flood_of_ids_keeps_the_table_at_its_bound(self):
        self.start(make_set())
        engine = self.engine()
        limit = surface_module.MAX_INSTANCES
        ids = ["engine%04d" % number for number in range(limit + 40)]
        # In batches, so that the answers fit in the stand-in's receive buffer.
        for first in range(0, len(ids), 32):
            self.say(engine, " ".join(ids[first:first + 32]))
        self.assertEqual(self.surface._velk.instance_ids(), ids[40:])
        # One pushed out comes back in the place of the oldest.
        self.say(engine, ids[0])
        self.assertEqual(self.surface._velk.instance_ids(), [ids[0]] + ids[41:])

    def test_evictions_are_logged_at_most_once_an_interval(self):
        self.table_of(3)
        self.start(make_set())
        engine = self.engine()
        self.say(engine, "a b c d e f g h i j")
        self.assertEqual(self.evictions_logged(), [7])
        self.now[0] += surface_module.EVICTION_REPORT_SECONDS / 2
        self.say(engine, "k l m n o")
        self.assertEqual(self.evictions_logged(), [7])
        self.now[0] += surface_module.EVICTION_REPORT_SECONDS / 2
        self.tick()
        self.assertEqual(self.evictions_logged(), [7, 5])
        self.tick(3)
        self.assertEqual(self.evictions_logged(), [7, 5])


class BrokenSetTest(SurfaceCase):
    def test_unreadable_clips_are_left_out(self):
        song = make_set()
        drums = song.tracks[0]
        gone = AudioClip("/sets/audio/gone.wav", 50.0, 51.0)
        drums.add_clip(gone)
        gone._delete()  # Live raises on every property of a clip that no longer exists
        drums.add_clip(AudioClip("/sets/audio/nan.wav", float("nan"), 51.0))
        drums.add_clip(AudioClip("/sets/audio/inf.wav", 50.0, float("inf")))
        self.start(song)
        engine = self.engine()
        engine.hello()
        self.assertEqual(self.answer(engine), clips_message("Drums", 0, DRUMS_CLIPS))

    def test_a_deleted_track_is_forgotten_without_errors(self):
        self.start(make_set())
        engine = self.engine()
        engine.hello()
        self.answer(engine)
        self.song.delete_track(self.song.tracks[0])
        self.assertSilent(engine)
        engine.hello()
        self.assertSilent(engine)

    def test_an_unreadable_set_is_logged_once_and_survived(self):
        song = make_set()
        self.start(song)
        song._values["tempo"] = float("nan")
        engine = self.engine()
        for _ in range(3):
            engine.hello()
            self.assertSilent(engine)
        problems = [line for line in self.live.log_lines if "envio" in line or "mensaje" in line]
        self.assertEqual(len(problems), 1, self.live.log_lines)
        song.tempo = 120.0
        engine.hello()
        self.assertEqual(self.answer(engine)["tempo"], 120.0)

    def test_messages_up_to_the_datagram_limit_are_sent_whole(self):
        song = make_set()
        self.start(song)
        markers = [WarpMarker(k * 0.5, k * 1.0) for k in range(20)]

        def add_clips(track, count):
            for k in range(count):
                track.add_clip(AudioClip("/sets/audio/long name number %04d.wav" % k, 4.0 * k, 4.0 * k + 4.0,
                                         warping=True, warp_markers=markers))

        medium, huge = Track("Medium"), Track("Huge")
        add_clips(medium, 60)  # well above macOS's default datagram limit of 9,216 bytes
        add_clips(huge, 800)  # above what one datagram can carry
        song.add_track(medium)
        song.add_track(huge)
        engine = self.engine(track="Medium")
        engine.hello()
        message = self.answer(engine)
        self.assertEqual(len(message["clips"]), 60)
        self.assertGreater(len(json.dumps(message)), 9216)
        big = self.engine(ident="bigbig00", track="Huge")
        big.hello()
        self.assertSilent(big)
        self.assertTrue(any("no cabe" in line for line in self.live.log_lines), self.live.log_lines)


class LifecycleTest(SurfaceCase):
    def test_disconnect_closes_the_socket_and_removes_every_listener(self):
        song = make_set()
        self.start(song)
        engine = self.engine()
        engine.hello()
        self.answer(engine)
        objects = song.all_objects()
        drums_clips = song.tracks[0].arrangement_clips
        self.assertGreater(song.listener_count(), 0)
        self.assertGreater(drums_clips[0].listener_count(), 0)
        self.surface.disconnect()
        self.assertEqual([o.listener_count() for o in objects], [0] * len(objects))
        self.assertFalse(self.surface._velk.is_listening())
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            probe.bind(("127.0.0.1", 47321))  # free again
        finally:
            probe.close()

    def test_a_taken_port_is_retried_until_free(self):
        holder = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        holder.bind(("127.0.0.1", 47321))
        song = make_set()
        self.live = livefake.CInstance(song)
        self.surface = Velk.create_instance(self.live)
        self.addCleanup(self.surface.disconnect)
        self.song = song
        self.assertFalse(self.surface._velk.is_listening())
        self.tick(5)
        holder.close()
        for _ in range(surface_module.REBIND_TICKS + 2):
            self.tick()
        self.assertTrue(self.surface._velk.is_listening())
        self.assertEqual(len([line for line in self.live.log_lines if "47321" in line]), 2, self.live.log_lines)
        engine = self.engine()
        engine.hello()
        self.assertEqual(self.answer(engine), clips_message("Drums", 0, DRUMS_CLIPS))

    def test_callbacks_of_the_base_class_still_run(self):
        self.start(make_set())
        calls = []
        self.surface.schedule_message(1, calls.append, "later")
        self.tick(3)
        self.assertEqual(calls, ["later"])


if __name__ == "__main__":
    unittest.main()
