# The UDP side of the surface: one non-blocking socket on 127.0.0.1:47321, polled from Live's
# display timer, and the validation of what the engine instances send to it.
#
# Every engine instance sends, from its own socket, one JSON object per datagram:
#   {"type": "hello" | "bye", "id": text, "track": text, "index": integer, "port": integer}
# "hello" arrives about once a second, "bye" once when the instance goes. Answers go to 127.0.0.1
# at "port", which is also the port the instance sends from.
#
# Nothing here raises into Live: socket errors become return values.

from __future__ import absolute_import

import errno
import json
import socket

HOST = "127.0.0.1"
PORT = 47321

# The engine reads at most 65,535 bytes of a datagram; IPv4 UDP carries at most 65,507.
MAX_DATAGRAM = 65507
RECEIVE_SIZE = 65535

# macOS limits UDP datagrams to the send buffer size, which defaults to 9,216 bytes; a track with a
# few dozen clips needs more, so the send buffer is raised to hold the largest datagram.
SEND_BUFFER = 256 * 1024

# Limits on what one engine message may carry; longer texts are not names Live would give.
MAX_ID_LENGTH = 256
MAX_TRACK_NAME_LENGTH = 4096


def encode(message):
    """One message as the bytes of one datagram: compact UTF-8 JSON, no framing.

    Returns None for a message that JSON cannot carry (a NaN or infinite number) or that does
    not fit in one datagram."""
    try:
        text = json.dumps(message, ensure_ascii=False, allow_nan=False, separators=(",", ":"))
    except (TypeError, ValueError):
        return None
    data = text.encode("utf-8")
    if len(data) > MAX_DATAGRAM:
        return None
    return data


def _is_integer(value):
    # bool is an int in Python, but true/false is not a port or an index.
    return isinstance(value, int) and not isinstance(value, bool)


def _is_text(value, limit):
    return isinstance(value, str) and len(value) <= limit


def parse_engine_message(data, source_port):
    """Validates one datagram from an engine instance.

    Returns a dict {"type", "id", "track", "index", "port"} for a well-formed "hello" or "bye",
    None for anything else: bytes that are not UTF-8 JSON, values that are not objects, missing
    or mistyped fields, a port outside 1..65535, or a port that is not the one the datagram came
    from (answers must go back to the socket that asked, not to a port someone else names)."""
    try:
        message = json.loads(data.decode("utf-8"))
    except Exception:  # invalid UTF-8 or JSON, or nesting deep enough to exhaust the stack
        return None
    if not isinstance(message, dict):
        return None
    kind = message.get("type")
    if kind not in ("hello", "bye"):
        return None
    ident = message.get("id")
    track = message.get("track")
    index = message.get("index")
    port = message.get("port")
    if not _is_text(ident, MAX_ID_LENGTH) or not ident:
        return None
    if not _is_text(track, MAX_TRACK_NAME_LENGTH):
        return None
    if not _is_integer(index) or not _is_integer(port):
        return None
    if port < 1 or port > 65535 or port != source_port:
        return None
    return {"type": kind, "id": ident, "track": track, "index": index, "port": port}


class ScriptSocket(object):
    """The surface's UDP socket. open() may fail (another surface holds the port); the caller
    retries later."""

    def __init__(self):
        self._socket = None

    def is_open(self):
        return self._socket is not None

    def open(self):
        """Binds 127.0.0.1:47321 without blocking. Returns None on success, else the error text."""
        if self._socket is not None:
            return None
        sock = None
        try:
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.setblocking(False)
            try:
                if sock.getsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF) < SEND_BUFFER:
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, SEND_BUFFER)
            except (OSError, ValueError):
                pass  # large messages may then fail to send; each failure is reported
            sock.bind((HOST, PORT))
        except (OSError, ValueError) as error:
            if sock is not None:
                try:
                    sock.close()
                except OSError:
                    pass
            return str(error)
        self._socket = sock
        return None

    def close(self):
        sock = self._socket
        self._socket = None
        if sock is not None:
            try:
                sock.close()
            except OSError:
                pass

    def receive(self, limit):
        """Reads up to `limit` waiting datagrams. Returns a list of (bytes, source address)."""
        received = []
        sock = self._socket
        if sock is None:
            return received
        for _ in range(limit):
            try:
                data, address = sock.recvfrom(RECEIVE_SIZE)
            except (BlockingIOError, InterruptedError):
                break
            except OSError as error:
                # Some systems report an earlier send to a closed port here; that datagram is
                # gone, the next one may be fine.
                if error.errno in (errno.EAGAIN, errno.EWOULDBLOCK):
                    break
                continue
            received.append((data, address))
        return received

    def send(self, data, port):
        """Sends one datagram to 127.0.0.1:port. Returns None on success, else the error text."""
        sock = self._socket
        if sock is None:
            return "socket cerrado"
        try:
            sock.sendto(data, (HOST, port))
        except (OSError, ValueError, OverflowError) as error:
            return str(error)
        return None
