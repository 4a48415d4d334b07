# A small stand-in for Live's control-surface base class, enough to run the Velk surface outside
# Live: it keeps the c_instance, gives the song, logs through the c_instance, and runs scheduled
# messages from update_display() the way Live's base class does (one tick per call).


class ControlSurface(object):
    def __init__(self, c_instance, *args, **kwargs):
        self._c_instance = c_instance
        self._scheduled_messages = []
        self._disconnected = False

    def song(self):
        return self._c_instance.song()

    def log_message(self, *message):
        self._c_instance.log_message(" ".join(str(part) for part in message))

    def show_message(self, message):
        self._c_instance.show_message(str(message))

    def schedule_message(self, delay_in_ticks, callback, parameter=None):
        self._scheduled_messages.append([delay_in_ticks, callback, parameter])

    def update_display(self):
        due = [entry for entry in self._scheduled_messages if entry[0] <= 0]
        self._scheduled_messages = [entry for entry in self._scheduled_messages if entry[0] > 0]
        for entry in self._scheduled_messages:
            entry[0] -= 1
        for _, callback, parameter in due:
            if parameter is None:
                callback()
            else:
                callback(parameter)

    def disconnect(self):
        self._scheduled_messages = []
        self._disconnected = True
