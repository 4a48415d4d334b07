# The Velk control surface.
#
# Live calls update_display() about ten times a second on its main thread; everything happens
# there: the non-blocking socket is drained, engine instances are remembered or forgotten, and
# answers are sent. Live's listeners only raise flags, so no work runs inside Live's notifications.
#
# The conversation with the engine instances:
# - "hello" (about once a second per instance): the instance is remembered and answered at once
#   with the "clips" message of its track, or with "ambiguous" when its track name is not unique in
#   the set. At most MAX_INSTANCES are remembered; a hello from a new instance when the table is
#   full pushes out the instance heard from longest ago.
# - "bye", or INSTANCE_TIMEOUT seconds without a "hello": the instance is forgotten.
# - Between hellos, a change that a "clips" message would show (tempo, the track's name, its clips
#   or their properties) sends the instance its new message at the next tick; a message equal to
#   the last one sent is not repeated.
#
# Finding an instance's track: by the name that the instance reports, exactly. One track of that
# name is the instance's track. Several give "ambiguous": the reported track index does not help,
# because a duplicated track carries a copy of the original's instance, index included. No track
# of that name keeps the track found before, as long as it is still in the set: after a rename
# Live tells this surface at once but tells the instance a little later, and the clips message
# with the new name reaches the instance in the meantime.
#
# Nothing raises into Live: every callback catches, logs once per distinct problem, and goes on.

from __future__ import absolute_import

import collections
import time

from _Framework.ControlSurface import ControlSurface

from . import link
from . import liveset

# Seconds on a monotonic clock; replaceable so that silence can be simulated.
clock = time.monotonic

INSTANCE_TIMEOUT = 5.0
MAX_INSTANCES = 256
# While hellos keep pushing instances out of a full table, one log line at most this often says
# how many went.
EVICTION_REPORT_SECONDS = 60.0
# Enough for every instance's hello within one tick; the rest waits in the socket's buffer.
MAX_DATAGRAMS_PER_TICK = 512
# While another program holds the port, binding is retried about every two seconds.
REBIND_TICKS = 20
MAX_DISTINCT_REPORTS = 200

SONG_PROPERTIES = ("tempo", "tracks")
CLIP_PROPERTIES = ("start_time", "end_time", "start_marker", "warping", "warp_markers", "gain", "muted")

_AMBIGUOUS = object()


class _Subscriptions(object):
    """Listeners added to Live objects, so that all of them can be removed again. A property
    that an object does not offer (or that raises) is skipped."""

    def __init__(self):
        self._entries = []

    def add(self, subject, prop, callback):
        try:
            getattr(subject, "add_%s_listener" % prop)(callback)
        except Exception:
            return False
        self._entries.append((subject, prop, callback))
        return True

    def clear(self):
        entries, self._entries = self._entries, []
        for subject, prop, callback in entries:
            try:
                getattr(subject, "remove_%s_listener" % prop)(callback)
            except Exception:
                pass  # the object is gone, and its listeners with it

    def __len__(self):
        return len(self._entries)


class _Instance(object):
    __slots__ = ("ident", "name", "port", "last_seen", "track", "last_sent")

    def __init__(self, ident):
        self.ident = ident
        self.name = ""
        self.port = 0
        self.last_seen = 0.0
        self.track = None  # the Live track found for this instance, or None
        self.last_sent = None  # bytes of the last message sent, or None


class SurfaceCore(object):
    """All of the surface's state and work, apart from Live's base class.

    `song` returns Live's song; `log` writes one line to Live's log."""

    def __init__(self, song, log):
        self._song = song
        self._log = log
        self._socket = link.ScriptSocket()
        # The instance heard from longest ago first: a hello moves its instance to the end.
        self._instances = collections.OrderedDict()
        self._evicted = 0
        self._next_eviction_report = float("-inf")
        self._song_subscriptions = _Subscriptions()
        self._track_subscriptions = _Subscriptions()
        self._clip_subscriptions = _Subscriptions()
        self._watched_tracks = []
        self._set_changed = False
        self._tracks_changed = True
        self._clips_changed = True
        self._ticks_until_bind = 0
        self._reported = set()
        self._stopped = False

    # --- Live-facing entry points (never raise) --------------------------------------------

    def start(self):
        self._guard("inicio", self._open_socket)
        self._guard("inicio", self._watch_song)

    def tick(self):
        if self._stopped:
            return
        self._guard("tick", self._tick)

    def _tick(self):
        now = clock()
        self._guard("puerto", self._open_socket)
        if self._tracks_changed:
            self._guard("pistas", self._watch_tracks)
        for data, address in self._receive():
            self._guard("mensaje", self._handle, data, address, now)
        self._guard("instancias", self._forget_silent, now)
        if self._evicted:
            self._guard("instancias", self._report_evictions, now)
        if self._set_changed:
            self._set_changed = False
            tracks = liveset.tracks_of(self._song())
            for instance in list(self._instances.values()):
                self._guard("envio", self._answer, instance, tracks, False)
        self._guard("clips", self._watch_clips)

    def stop(self):
        self._stopped = True
        self._song_subscriptions.clear()
        self._track_subscriptions.clear()
        self._clip_subscriptions.clear()
        self._watched_tracks = []
        self._instances.clear()
        self._socket.close()

    # --- what tests and tools may look at ---------------------------------------------------

    def is_listening(self):
        return self._socket.is_open()

    def instance_ids(self):
        return sorted(self._instances)

    def listener_count(self):
        return len(self._song_subscriptions) + len(self._track_subscriptions) + len(self._clip_subscriptions)

    # --- listeners: flags only ------------------------------------------------------------------

    def _on_set_changed(self):
        self._set_changed = True

    def _on_tracks_changed(self):
        self._tracks_changed = True
        self._set_changed = True

    def _on_clips_changed(self):
        self._clips_changed = True
        self._set_changed = True

    # --- work -----------------------------------------------------------------------------------

    def _guard(self, context, function, *args):
        try:
            return function(*args)
        except Exception as error:
            self._report("%s: %s: %s" % (context, type(error).__name__, error))
            return None

    def _report(self, text):
        # A problem that repeats every tick would flood Live's log; each is written once.
        if text in self._reported or len(self._reported) >= MAX_DISTINCT_REPORTS:
            return
        self._reported.add(text)
        self._write(text)

    def _write(self, text):
        try:
            self._log("Velk: " + text)
        except Exception:
            pass

    def _open_socket(self):
        if self._socket.is_open():
            return
        if self._ticks_until_bind > 0:
            self._ticks_until_bind -= 1
            return
        error = self._socket.open()
        if error is None:
            self._report("escuchando en %s:%d" % (link.HOST, link.PORT))
        else:
            self._ticks_until_bind = REBIND_TICKS
            self._report("no se pudo abrir el puerto %d: %s" % (link.PORT, error))

    def _receive(self):
        try:
            return self._socket.receive(MAX_DATAGRAMS_PER_TICK)
        except Exception as error:
            self._report("recepcion: %s" % error)
            return []

    def _watch_song(self):
        self._song_subscriptions.clear()
        song = self._song()
        self._song_subscriptions.add(song, "tempo", self._on_set_changed)
        self._song_subscriptions.add(song, "tracks", self._on_tracks_changed)

    def _watch_tracks(self):
        # Any track's name matters: a rename can make a name unique or ambiguous.
        self._track_subscriptions.clear()
        self._clips_changed = True
        for track in liveset.tracks_of(self._song()):
            self._track_subscriptions.add(track, "name", self._on_set_changed)
        self._tracks_changed = False

    def _watch_clips(self):
        # Clips are watched only on tracks that some instance sits on.
        bound = []
        for instance in self._instances.values():
            track = instance.track
            if track is not None and liveset.index_of(bound, track) < 0:
                bound.append(track)
        if not self._clips_changed and _same_tracks(bound, self._watched_tracks):
            return
        self._clips_changed = False
        self._clip_subscriptions.clear()
        self._watched_tracks = bound
        for track in bound:
            self._clip_subscriptions.add(track, "arrangement_clips", self._on_clips_changed)
            for clip in liveset.arrangement_clips(track):
                if not _is_audio(clip):
                    continue
                for prop in CLIP_PROPERTIES:
                    self._clip_subscriptions.add(clip, prop, self._on_set_changed)

    def _handle(self, data, address, now):
        if address[0] != link.HOST:
            return  # answers go to 127.0.0.1, so they could not reach this sender
        message = link.parse_engine_message(data, address[1])
        if message is None:
            return
        ident = message["id"]
        instance = self._instances.get(ident)
        if message["type"] == "bye":
            if instance is not None and instance.port == message["port"]:
                del self._instances[ident]
            return
        if instance is None:
            if len(self._instances) >= MAX_INSTANCES:
                # Any program on the machine can send hellos with made-up ids. Were new ids turned
                # away, such a flood would lock real engines out; instead the instance heard from
                # longest ago goes. An engine says hello every second: a flood of more ids than the
                # table holds may push it out between two hellos, and its next hello brings it back
                # and is answered at once, as every hello is.
                self._instances.popitem(last=False)
                self._evicted += 1
            instance = _Instance(ident)
            self._instances[ident] = instance
        else:
            self._instances.move_to_end(ident)
        if instance.port != message["port"]:
            instance.port = message["port"]
            instance.last_sent = None
        instance.name = message["track"]
        instance.last_seen = now
        self._answer(instance, liveset.tracks_of(self._song()), True)

    def _report_evictions(self, now):
        # A flood pushes an instance out with every hello; the log gets one line per interval.
        if now < self._next_eviction_report:
            return
        self._write("demasiadas instancias (%d); se olvidaron %d, las que mas tiempo llevaban sin saludar"
                    % (MAX_INSTANCES, self._evicted))
        self._evicted = 0
        self._next_eviction_report = now + EVICTION_REPORT_SECONDS

    def _forget_silent(self, now):
        for ident, instance in list(self._instances.items()):
            if now - instance.last_seen > INSTANCE_TIMEOUT:
                del self._instances[ident]

    def _resolve(self, instance, tracks):
        """(position, track), _AMBIGUOUS, or None when the instance's track is not in the set."""
        named = liveset.tracks_named(tracks, instance.name)
        if len(named) == 1:
            instance.track = named[0][1]
            return named[0]
        if len(named) > 1:
            instance.track = None
            return _AMBIGUOUS
        if instance.track is not None:
            position = liveset.index_of(tracks, instance.track)
            if position >= 0 and liveset.track_name(instance.track) is not None:
                return position, instance.track
            instance.track = None
        return None

    def _answer(self, instance, tracks, always):
        """Sends the instance the message for its track: always on a hello, otherwise only when
        it differs from the last one sent."""
        found = self._resolve(instance, tracks)
        if found is None:
            instance.last_sent = None
            return
        if found is _AMBIGUOUS:
            message = liveset.ambiguous_message(instance.name)
        else:
            message = liveset.clips_message(self._song(), found[1], found[0])
        data = link.encode(message)
        if data is None:
            self._report("el mensaje de la pista \"%s\" no cabe en un datagrama" % instance.name)
            return
        if not always and data == instance.last_sent:
            return
        error = self._socket.send(data, instance.port)
        if error is not None:
            instance.last_sent = None
            self._report("no se pudo enviar al puerto %d: %s" % (instance.port, error))
            return
        instance.last_sent = data


def _is_audio(clip):
    try:
        return bool(clip.is_audio_clip)
    except Exception:
        return False


def _same_tracks(first, second):
    if len(first) != len(second):
        return False
    for a, b in zip(first, second):
        try:
            if not a == b:
                return False
        except Exception:
            return False
    return True


class VelkSurface(ControlSurface):
    """Live's control surface "Velk": a thin shell over SurfaceCore."""

    def __init__(self, c_instance):
        ControlSurface.__init__(self, c_instance)
        self._velk = SurfaceCore(self.song, self._velk_log)
        self._velk.start()

    def _velk_log(self, text):
        log = getattr(self, "log_message", None)
        if log is not None:
            log(text)

    def update_display(self):
        try:
            ControlSurface.update_display(self)
        except Exception as error:
            self._velk._report("update_display: %s" % error)
        self._velk.tick()

    def disconnect(self):
        try:
            self._velk.stop()
        except Exception as error:
            self._velk._report("disconnect: %s" % error)
        try:
            ControlSurface.disconnect(self)
        except Exception as error:
            self._velk._report("disconnect: %s" % error)
