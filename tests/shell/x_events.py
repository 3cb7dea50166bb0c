"""What the X server delivered to whom, seen through its RECORD extension:
the desktop tests use it to tell a key press that the window manager never
turned into a close request from a close request that reached the window.

Only key presses and client messages are recorded. The recording runs on a
connection of its own; what arrived is read with take(), which never blocks.
"""
import ctypes
import struct

KEY_PRESS, CLIENT_MESSAGE = 2, 33


class _Range8(ctypes.Structure):
    _fields_ = [("first", ctypes.c_ubyte), ("last", ctypes.c_ubyte)]


class _Range16(ctypes.Structure):
    _fields_ = [("first", ctypes.c_ushort), ("last", ctypes.c_ushort)]


class _ExtRange(ctypes.Structure):
    _fields_ = [("ext_major", _Range8), ("ext_minor", _Range16)]


class _Range(ctypes.Structure):
    _fields_ = [("core_requests", _Range8), ("core_replies", _Range8), ("ext_requests", _ExtRange),
                ("ext_replies", _ExtRange), ("delivered_events", _Range8), ("device_events", _Range8),
                ("errors", _Range8), ("client_started", ctypes.c_int), ("client_died", ctypes.c_int)]


class _InterceptData(ctypes.Structure):
    _fields_ = [("id_base", ctypes.c_ulong), ("server_time", ctypes.c_ulong), ("client_seq", ctypes.c_ulong),
                ("category", ctypes.c_int), ("client_swapped", ctypes.c_int),
                ("data", ctypes.POINTER(ctypes.c_ubyte)), ("data_len", ctypes.c_ulong)]


_Callback = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.POINTER(_InterceptData))
_FROM_SERVER = 0
_ALL_CLIENTS = 3
# Resource ids of one client share the bits above the server's id mask.
_CLIENT_BITS = ~0x1FFFFF & 0xFFFFFFFF


class DeliveredEvents:
    """Records every key press and client message the server delivers from
    now on, with the client that got it."""

    def __init__(self):
        self.x11 = x11 = ctypes.CDLL("libX11.so.6")
        self.xtst = xtst = ctypes.CDLL("libXtst.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
        x11.XFlush.argtypes = x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        xtst.XRecordAllocRange.restype = ctypes.POINTER(_Range)
        xtst.XRecordCreateContext.restype = ctypes.c_ulong
        xtst.XRecordCreateContext.argtypes = [ctypes.c_void_p, ctypes.c_int, ctypes.POINTER(ctypes.c_ulong),
                                              ctypes.c_int, ctypes.POINTER(ctypes.POINTER(_Range)), ctypes.c_int]
        xtst.XRecordEnableContextAsync.argtypes = [ctypes.c_void_p, ctypes.c_ulong, _Callback, ctypes.c_void_p]
        xtst.XRecordProcessReplies.argtypes = [ctypes.c_void_p]
        xtst.XRecordDisableContext.argtypes = xtst.XRecordFreeContext.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
        xtst.XRecordFreeData.argtypes = [ctypes.POINTER(_InterceptData)]

        self.control = x11.XOpenDisplay(None)
        self.data = x11.XOpenDisplay(None)
        if not self.control or not self.data:
            raise OSError("no X display")
        self.atom = lambda name: x11.XInternAtom(self.control, name.encode(), 0)
        self.seen = []  # (event type, receiving client, window, first data word or key code, message type)
        ranges = xtst.XRecordAllocRange()
        ranges.contents.delivered_events.first = KEY_PRESS
        ranges.contents.delivered_events.last = CLIENT_MESSAGE
        clients = ctypes.c_ulong(_ALL_CLIENTS)
        self.context = xtst.XRecordCreateContext(self.control, 0, ctypes.byref(clients), 1, ctypes.byref(ranges), 1)
        x11.XSync(self.control, 0)
        self.callback = _Callback(self._record)
        if not self.context or not xtst.XRecordEnableContextAsync(self.data, self.context, self.callback, None):
            raise OSError("the X server does not record")

    def _record(self, _closure, intercepted):
        d = intercepted.contents
        try:
            if d.category != _FROM_SERVER or d.data_len * 4 < 32:
                return
            raw = bytes(d.data[:32])
            kind = raw[0] & 0x7F
            if kind == KEY_PRESS:
                window = struct.unpack_from("=I", raw, 12)[0]
                self.seen.append((kind, d.id_base & _CLIENT_BITS, window, raw[1], 0))
            elif kind == CLIENT_MESSAGE:
                window, message_type, first = struct.unpack_from("=III", raw, 4)
                self.seen.append((kind, d.id_base & _CLIENT_BITS, window, first, message_type))
        finally:
            self.xtst.XRecordFreeData(intercepted)

    def take(self):
        """What was delivered since the last look."""
        self.xtst.XRecordProcessReplies(self.data)
        seen, self.seen = self.seen, []
        return seen

    def close_requests(self, seen, wid):
        """The window manager's requests, among `seen`, that the window close."""
        protocols, delete = self.atom("WM_PROTOCOLS"), self.atom("WM_DELETE_WINDOW")
        return [e for e in seen if e[0] == CLIENT_MESSAGE and e[2] == int(wid) and e[4] == protocols and
                e[3] == delete]

    @staticmethod
    def key_receivers(seen, keycode=None):
        """The clients (by resource-id base) that got the key presses."""
        return {e[1] for e in seen if e[0] == KEY_PRESS and (keycode is None or e[3] == keycode)}

    @staticmethod
    def client_of(wid):
        return int(wid) & _CLIENT_BITS

    def stop(self):
        self.xtst.XRecordDisableContext(self.control, self.context)
        self.xtst.XRecordFreeContext(self.control, self.context)
        self.x11.XSync(self.control, 0)
        self.x11.XCloseDisplay(self.data)
        self.x11.XCloseDisplay(self.control)
