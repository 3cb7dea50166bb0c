"""Memory of a whole process tree, for the shell's timing scripts."""
import os


def tree_rss(root):
    """Resident memory in KiB of `root` and every process below it."""
    children = {}
    for pid in os.listdir('/proc'):
        if pid.isdigit():
            try:
                with open(f'/proc/{pid}/stat') as f:
                    children.setdefault(int(f.read().rsplit(')', 1)[1].split()[1]), []).append(int(pid))
            except OSError:
                pass
    total, todo = 0, [root]
    while todo:
        pid = todo.pop()
        todo.extend(children.get(pid, []))
        try:
            with open(f'/proc/{pid}/status') as f:
                total += sum(int(l.split()[1]) for l in f if l.startswith('VmRSS:'))
        except OSError:
            pass
    return total
