#!/usr/bin/python3
"""A stand-in for the desktop's notification service on the session bus.

usage: fake_notifications.py accept|markup|refuse

Owns org.freedesktop.Notifications and prints "ready" once it does. Each Notify
call is printed as one JSON line [app_name, replaces_id, icon, summary, body];
"accept" and "markup" answer it with an id, "refuse" with the D-Bus error
org.freedesktop.DBus.Error.Failed "no notices now". GetCapabilities answers
"body", and "body-markup" too in the "markup" mode. Ends when its input closes.
"""
import json
import sys
import threading

from gi.repository import Gio, GLib

XML = """<node><interface name='org.freedesktop.Notifications'>
<method name='GetCapabilities'><arg type='as' direction='out'/></method><method name='Notify'>
  <arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>
  <arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>
  <arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>
</method></interface></node>"""

mode = sys.argv[1]
calls = 0
loop = GLib.MainLoop()


def on_call(conn, sender, path, iface, method, params, invocation):
    global calls
    if method == "GetCapabilities":
        caps = ["body", "body-markup"] if mode == "markup" else ["body"]
        invocation.return_value(GLib.Variant("(as)", (caps,)))
        return
    calls += 1
    print(json.dumps(list(params.unpack())[:5]), flush=True)
    if mode == "refuse":
        invocation.return_dbus_error("org.freedesktop.DBus.Error.Failed", "no notices now")
    else:
        invocation.return_value(GLib.Variant("(u)", (calls,)))


def on_name(conn, name):
    print("ready", flush=True)


def watch_input():
    sys.stdin.read()
    GLib.idle_add(loop.quit)


bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
node = Gio.DBusNodeInfo.new_for_xml(XML)
bus.register_object("/org/freedesktop/Notifications", node.interfaces[0], on_call, None, None)
Gio.bus_own_name_on_connection(bus, "org.freedesktop.Notifications", Gio.BusNameOwnerFlags.NONE, on_name, None)
threading.Thread(target=watch_input, daemon=True).start()
loop.run()
