# Velk control surface for Ableton Live.
#
# Live loads this package from "Remote Scripts/Velk" and calls create_instance when the user picks
# "Velk" as a control surface. The surface tells every Velk engine instance in the set which clips
# lie on its track (see surface.py for the conversation, liveset.py for what is read from the set).

from __future__ import absolute_import

from .surface import VelkSurface


def create_instance(c_instance):
    return VelkSurface(c_instance)
