# A small fake of Live's set objects for running the Velk surface outside Live.
#
# It behaves like Live where the surface depends on it:
# - properties are read as attributes; observable ones offer add_<p>_listener,
#   remove_<p>_listener and <p>_has_listener; adding a listener twice or removing one that is not
#   there raises RuntimeError; setting an observable property calls its listeners;
# - a MIDI clip raises on audio-only properties (file_path, warping, warp_markers, gain,
#   gain_display_string); a group track raises on arrangement_clips and its listener;
# - a deleted object raises on every property and listener call and compares equal to None;
# - objects carry `_live_ptr`, Live's handle of the object.
#
# song_from_description() builds a set from the JSON description used by fake_live.py.

import itertools

_pointers = itertools.count(1000)


class LiveError(RuntimeError):
    pass


class _LiveObject(object):
    PROPERTIES = ()  # readable properties
    OBSERVABLE = ()  # properties with listeners
    SETTABLE = ()  # properties that tests may assign (listeners are called)
    UNAVAILABLE = ()  # properties that raise on this kind of object

    def __init__(self, live_ptr=None, **values):
        object.__setattr__(self, "_values", dict(values))
        object.__setattr__(self, "_listeners", dict((prop, []) for prop in self.OBSERVABLE))
        object.__setattr__(self, "_deleted", False)
        object.__setattr__(self, "_live_ptr", next(_pointers) if live_ptr is None else live_ptr)

    # Live objects compare equal to None once the object behind them is gone.
    def __eq__(self, other):
        if other is None:
            return self._deleted
        return self is other

    def __ne__(self, other):
        return not self.__eq__(other)

    __hash__ = object.__hash__

    def _check(self, prop):
        if self._deleted:
            raise LiveError("Trying to access a deleted object")
        if prop in self.UNAVAILABLE:
            raise LiveError("%s is not available for this object" % prop)

    def _listener_method(self, attr):
        for kind in ("add", "remove"):
            prefix, suffix = kind + "_", "_listener"
            if attr.startswith(prefix) and attr.endswith(suffix):
                prop = attr[len(prefix):-len(suffix)]
                if prop in self.OBSERVABLE or prop in self.UNAVAILABLE:
                    return kind, prop
        if attr.endswith("_has_listener"):
            prop = attr[:-len("_has_listener")]
            if prop in self.OBSERVABLE or prop in self.UNAVAILABLE:
                return "has", prop
        return None, None

    def __getattr__(self, attr):
        if attr.startswith("_"):
            raise AttributeError(attr)
        kind, prop = self._listener_method(attr)
        if kind is not None:
            return lambda callback: self._listen(kind, prop, callback)
        if attr in self.PROPERTIES or attr in self.UNAVAILABLE:
            self._check(attr)
            return self._values.get(attr)
        raise AttributeError(attr)

    def __setattr__(self, attr, value):
        if attr not in self.SETTABLE:
            raise AttributeError("%s cannot be set" % attr)
        self._check(attr)
        self._values[attr] = value
        if attr in self.OBSERVABLE:
            self._notify(attr)

    def _listen(self, kind, prop, callback):
        self._check(prop)
        listeners = self._listeners[prop]
        if kind == "has":
            return callback in listeners
        if kind == "add":
            if callback in listeners:
                raise LiveError("Listener already connected")
            listeners.append(callback)
        else:
            if callback not in listeners:
                raise LiveError("Listener not connected")
            listeners.remove(callback)
        return None

    def _notify(self, prop):
        for callback in list(self._listeners.get(prop, ())):
            callback()

    def _delete(self):
        object.__setattr__(self, "_deleted", True)
        for listeners in self._listeners.values():
            del listeners[:]

    def listener_count(self):
        return sum(len(listeners) for listeners in self._listeners.values())


class WarpMarker(object):
    def __init__(self, sample_time, beat_time):
        self.sample_time = sample_time
        self.beat_time = beat_time


class AudioClip(_LiveObject):
    PROPERTIES = ("is_audio_clip", "is_midi_clip", "name", "file_path", "start_time", "end_time",
                  "start_marker", "end_marker", "warping", "warp_markers", "gain",
                  "gain_display_string", "muted")
    OBSERVABLE = ("name", "start_time", "end_time", "start_marker", "end_marker", "warping",
                  "warp_markers", "gain", "muted")
    SETTABLE = ("name", "file_path", "start_time", "end_time", "start_marker", "warping", "muted")

    def __init__(self, file_path, start_time, end_time, start_marker=0.0, warping=False,
                 warp_markers=(), gain_display_string="0 dB", muted=False, name="", live_ptr=None):
        _LiveObject.__init__(self, live_ptr, is_audio_clip=True, is_midi_clip=False, name=name,
                             file_path=file_path, start_time=start_time, end_time=end_time,
                             start_marker=start_marker, end_marker=start_marker + end_time - start_time,
                             warping=warping, warp_markers=tuple(warp_markers), gain=0.4,
                             gain_display_string=gain_display_string, muted=muted)

    def set_warp_markers(self, markers):
        self._values["warp_markers"] = tuple(markers)
        self._notify("warp_markers")

    def set_gain(self, display_string, gain=None):
        self._values["gain_display_string"] = display_string
        if gain is not None:
            self._values["gain"] = gain
        self._notify("gain")


class MidiClip(_LiveObject):
    PROPERTIES = AudioClip.PROPERTIES
    OBSERVABLE = ("name", "start_time", "end_time", "start_marker", "end_marker", "muted")
    SETTABLE = ("name", "start_time", "end_time", "start_marker", "muted")
    UNAVAILABLE = ("file_path", "warping", "warp_markers", "gain", "gain_display_string")

    def __init__(self, start_time, end_time, name="", live_ptr=None):
        _LiveObject.__init__(self, live_ptr, is_audio_clip=False, is_midi_clip=True, name=name,
                             start_time=start_time, end_time=end_time, start_marker=0.0,
                             end_marker=end_time - start_time, muted=False)


class Track(_LiveObject):
    PROPERTIES = ("name", "arrangement_clips", "is_foldable", "has_audio_input")
    OBSERVABLE = ("name", "arrangement_clips")
    SETTABLE = ("name",)

    def __init__(self, name, clips=(), live_ptr=None):
        _LiveObject.__init__(self, live_ptr, name=name, arrangement_clips=tuple(clips),
                             is_foldable=False, has_audio_input=True)

    def add_clip(self, clip):
        self._check("arrangement_clips")
        self._values["arrangement_clips"] = self._values["arrangement_clips"] + (clip,)
        self._notify("arrangement_clips")

    def delete_clip(self, clip):
        self._check("arrangement_clips")
        self._values["arrangement_clips"] = tuple(c for c in self._values["arrangement_clips"] if c is not clip)
        clip._delete()
        self._notify("arrangement_clips")


class GroupTrack(_LiveObject):
    PROPERTIES = ("name", "is_foldable", "has_audio_input")
    OBSERVABLE = ("name",)
    SETTABLE = ("name",)
    UNAVAILABLE = ("arrangement_clips",)

    def __init__(self, name, live_ptr=None):
        _LiveObject.__init__(self, live_ptr, name=name, is_foldable=True, has_audio_input=False)


class Song(_LiveObject):
    PROPERTIES = ("tempo", "tracks")
    OBSERVABLE = ("tempo", "tracks")
    SETTABLE = ("tempo",)

    def __init__(self, tempo=120.0, tracks=()):
        _LiveObject.__init__(self, None, tempo=tempo, tracks=tuple(tracks))

    def add_track(self, track, position=None):
        tracks = list(self._values["tracks"])
        tracks.insert(len(tracks) if position is None else position, track)
        self._values["tracks"] = tuple(tracks)
        self._notify("tracks")

    def delete_track(self, track):
        self._values["tracks"] = tuple(t for t in self._values["tracks"] if t is not track)
        for clip in self._clips_of(track):
            clip._delete()
        track._delete()
        self._notify("tracks")

    def replace_tracks(self, tracks):
        old = self._values["tracks"]
        self._values["tracks"] = tuple(tracks)
        for track in old:
            if track not in self._values["tracks"]:
                for clip in self._clips_of(track):
                    clip._delete()
                track._delete()
        self._notify("tracks")

    @staticmethod
    def _clips_of(track):
        try:
            return list(track.arrangement_clips)
        except LiveError:
            return []

    def all_objects(self):
        """The song, its tracks and their clips: everything that may carry listeners."""
        objects = [self]
        for track in self._values["tracks"]:
            objects.append(track)
            objects.extend(self._clips_of(track))
        return objects


class CInstance(object):
    """What Live hands to create_instance: gives the song and takes log lines."""

    def __init__(self, song, echo=None):
        self._song = song
        self.log_lines = []
        self._echo = echo

    def song(self):
        return self._song

    def log_message(self, text):
        self.log_lines.append(text)
        if self._echo is not None:
            self._echo(text)

    def show_message(self, text):
        self.log_message(text)


def clip_from_description(description):
    if description.get("midi"):
        return MidiClip(float(description.get("start", 0)), float(description.get("end", 0)),
                        live_ptr=description.get("id"))
    markers = [WarpMarker(float(pair[0]), float(pair[1])) for pair in description.get("warp", [])]
    return AudioClip(file_path=description.get("file", ""),
                     start_time=float(description.get("start", 0)),
                     end_time=float(description.get("end", 0)),
                     start_marker=float(description.get("start_marker", 0)),
                     warping=bool(description.get("warping", False)),
                     warp_markers=markers,
                     gain_display_string=description.get("gain_db", "0 dB"),
                     muted=bool(description.get("muted", False)),
                     live_ptr=description.get("id"))


def track_from_description(description):
    if description.get("group"):
        return GroupTrack(description.get("name", ""))
    return Track(description.get("name", ""),
                 [clip_from_description(clip) for clip in description.get("clips", [])])


def song_from_description(description):
    return Song(tempo=float(description.get("tempo", 120)),
                tracks=[track_from_description(track) for track in description.get("tracks", [])])
