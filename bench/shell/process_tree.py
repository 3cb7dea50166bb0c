"""Memory of a whole process tree, for the shell's timing scripts.

WebKit runs each page's web process and the network process as children of
the program's own process, so a program's memory is that of its tree."""
import os


def _children():
    children = {}
    for pid in os.listdir('/proc'):
        if pid.isdigit():
            try:
                with open(f'/proc/{pid}/stat') as f:
                    children.setdefault(int(f.read().rsplit(')', 1)[1].split()[1]), []).append(int(pid))
            except OSError:
                pass
    return children


def _command_line(pid):
    try:
        with open(f'/proc/{pid}/cmdline', 'rb') as f:
            return f.read().replace(b'\0', b' ').decode(errors='replace')
    except OSError:
        return ''


def tree_pids(root):
    """`root` and every process below it."""
    children, found, todo = _children(), [], [root]
    while todo:
        pid = todo.pop()
        found.append(pid)
        todo.extend(children.get(pid, []))
    return found


def tree_rss(root, leave_out=None):
    """Resident memory in KiB of `root` and every process below it.

    A process whose command line holds the text `leave_out` is not counted,
    nor is anything below it (the shell's local service, for one)."""
    children, total, todo = _children(), 0, [root]
    while todo:
        pid = todo.pop()
        if leave_out and pid != root and leave_out in _command_line(pid):
            continue
        todo.extend(children.get(pid, []))
        try:
            with open(f'/proc/{pid}/status') as f:
                total += sum(int(l.split()[1]) for l in f if l.startswith('VmRSS:'))
        except OSError:
            pass
    return total
