"""Reads the event log of the fake claude program (FAKE_CLAUDE_LOG)."""
import json


def read_events(path):
    """The events logged so far, in order; none when there is no log yet.

    The fake may be appending a record while we read: only records ended by a
    line feed count. The file is read whole and then split, since iterating
    over it line by line would hand back a record's tail, appended after a
    short read, as a line of its own."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except FileNotFoundError:
        return []
    return [json.loads(line) for line in data.split(b"\n")[:-1] if line.strip()]
