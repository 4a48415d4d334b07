# Reading the Live set: which track an engine instance sits on, and the "clips" message for it.
#
# Live's objects raise on properties they do not have (a MIDI clip has no file, a group track has
# no arrangement clips, a deleted track has nothing at all), so every read here is guarded: a clip
# that cannot be read completely is left out, a track that cannot be read has no clips.

from __future__ import absolute_import

import math


def _number(value):
    number = float(value)
    if math.isnan(number) or math.isinf(number):
        raise ValueError("not a finite number")
    return number


def _text(value):
    if isinstance(value, bytes):
        return value.decode("utf-8", "replace")
    return str(value)


def track_name(track):
    """The track's name, or None when the track cannot be read (deleted)."""
    try:
        return _text(track.name)
    except Exception:
        return None


def tracks_of(song):
    """The set's tracks (the flat list that includes tracks inside groups), or [] on failure."""
    try:
        return list(song.tracks)
    except Exception:
        return []


def index_of(tracks, track):
    """Position of `track` in `tracks`, or -1. Live's objects compare equal when they stand for
    the same track, so `==` is the test, not identity."""
    for position, candidate in enumerate(tracks):
        try:
            if candidate == track:
                return position
        except Exception:
            continue
    return -1


def tracks_named(tracks, name):
    """[(position, track)] for every track whose name is exactly `name`."""
    return [(position, track) for position, track in enumerate(tracks) if track_name(track) == name]


def clip_id(clip, position):
    """Live's identity of the clip: the handle of the object behind it, stable while the clip
    exists. Where there is none, the clip's position on its track stands in."""
    ptr = getattr(clip, "_live_ptr", None)
    if ptr is None:
        return "pos%d" % position
    return _text(ptr)


def warp_markers(clip):
    """[[file seconds, beat], ...] in Live's order; [] when the markers cannot be read."""
    try:
        return [[_number(marker.sample_time), _number(marker.beat_time)] for marker in clip.warp_markers]
    except Exception:
        return []


def clip_entry(clip, position):
    """The clip object of the "clips" message, or None for a clip that does not sound on its own:
    MIDI clips, muted clips, and clips whose properties cannot be read."""
    try:
        if not clip.is_audio_clip:
            return None
        if getattr(clip, "muted", False):
            return None
        warping = bool(clip.warping)
        return {
            "id": clip_id(clip, position),
            "file": _text(clip.file_path),
            "start": _number(clip.start_time),
            "end": _number(clip.end_time),
            # Beats of the clip when warped, seconds of the file when not: Live's own units.
            "start_marker": _number(clip.start_marker),
            "warping": warping,
            # Only a warped clip's markers mean anything to the engine.
            "warp": warp_markers(clip) if warping else [],
            "gain_db": _text(clip.gain_display_string),
        }
    except Exception:
        return None


def arrangement_clips(track):
    """The track's arrangement clips; [] for tracks without them (group tracks raise)."""
    try:
        return list(track.arrangement_clips)
    except Exception:
        return []


def clips_message(song, track, position):
    """The "clips" message for `track`, which sits at `position` in the set's track list.
    Raises when the set cannot be read at all (tempo or name missing)."""
    name = track_name(track)
    if name is None:
        raise RuntimeError("track unreadable")
    clips = []
    for clip_position, clip in enumerate(arrangement_clips(track)):
        entry = clip_entry(clip, clip_position)
        if entry is not None:
            clips.append(entry)
    return {
        "type": "clips",
        "track": name,
        "track_index": position,
        "tempo": _number(song.tempo),
        "clips": clips,
    }


def ambiguous_message(name):
    return {"type": "ambiguous", "track": name}
