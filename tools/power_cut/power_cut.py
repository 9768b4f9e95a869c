#!/usr/bin/env python3
"""Power-cut trials of `zelhost demo`.

Records the file-system calls of a real demo run with strace (SQLite's own calls included), builds
from the record the states a power cut could leave on the disk, restores each state into the demo
folder, runs `zelhost demo` again to its end and checks what it left.

Persistence model: a write, truncation or directory entry change (creation, rename, link, unlink)
is durable once its file or directory has been flushed (fsync/fdatasync) after it; until then it
may be lost. What was not flushed persists, if at all, in the order it was made per file and per
directory (a prefix of each one's pending calls); nothing is reordered across a flush. A rename
changes its directories in one step, and is durable only once they are flushed. SQLite's shared
memory file (-shm) is rebuilt by SQLite after a crash and is left out.
"""

import argparse
import collections
import hashlib
import json
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import time

UMASK = os.umask(0o022)
os.umask(UMASK)

SYSCALLS = [
    "open", "openat", "creat", "write", "pwrite64", "writev", "pwritev", "pwritev2", "truncate",
    "ftruncate", "fallocate", "rename", "renameat", "renameat2", "link", "linkat", "symlink",
    "symlinkat", "unlink", "unlinkat", "mkdir", "mkdirat", "rmdir", "fsync", "fdatasync", "sync",
    "syncfs", "sync_file_range", "msync", "mmap", "copy_file_range", "sendfile", "close", "dup",
    "dup2", "dup3", "fcntl", "lseek", "clone", "clone3", "fork", "vfork", "chdir", "chmod", "fchmod",
    "fchmodat",
]

# ------------------------------------------------------------------------------------------------
# strace output


def unescape(text):
    """The bytes of a string strace printed with -xx (every byte as \\xHH; a few C escapes)."""
    out = bytearray()
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\\":
            n = text[i + 1]
            if n == "x":
                out.append(int(text[i + 2:i + 4], 16))
                i += 4
                continue
            out.append({"n": 10, "t": 9, "r": 13, "v": 11, "f": 12, "\\": 92, '"': 34}.get(n, ord(n)))
            i += 2
            continue
        out += c.encode()
        i += 1
    return bytes(out)


def split_args(text):
    """Top-level arguments of a call, respecting strings, brackets and fd decorations."""
    args, depth, start, i, quote = [], 0, 0, 0, False
    while i < len(text):
        c = text[i]
        if quote:
            if c == "\\":
                i += 2
                continue
            if c == '"':
                quote = False
        elif c == '"':
            quote = True
        elif c in "[{(<":
            depth += 1
        elif c in "]})>":
            depth -= 1
        elif c == "," and depth == 0:
            args.append(text[start:i].strip())
            start = i + 1
        i += 1
    if text[start:].strip():
        args.append(text[start:].strip())
    return args


FD_RE = re.compile(r'^(-?\d+|AT_FDCWD)(?:<(.*)>)?$', re.S)
STR_RE = re.compile(r'"((?:[^"\\]|\\.)*)"')


def fd_arg(arg):
    m = FD_RE.match(arg)
    if not m:
        return None, None
    fd = -100 if m.group(1) == "AT_FDCWD" else int(m.group(1))
    return fd, (unescape(m.group(2)).decode("utf-8", "replace") if m.group(2) is not None else None)


def str_arg(arg):
    m = STR_RE.match(arg)
    if not m:
        raise ValueError("not a string: " + arg[:80])
    if arg[m.end():].startswith("..."):
        raise ValueError("strace cut a string short: raise -s")
    return unescape(m.group(1))


LINE_RE = re.compile(r'^(\d+)\s+(.*)$', re.S)
CALL_RE = re.compile(r'^(\w+)\((.*)\)\s+=\s+(-?\d+|0x[0-9a-f]+|\?)(?:<(.*?)>)?(.*)$', re.S)


def read_calls(path):
    """(pid, name, args, result) for each completed call, joining split lines of threads."""
    pending = {}
    with open(path, "r", encoding="latin-1") as f:
        for raw in f:
            raw = raw.rstrip("\n")
            m = LINE_RE.match(raw)
            if not m:
                continue
            pid, rest = int(m.group(1)), m.group(2)
            if rest.endswith("<unfinished ...>"):
                pending[pid] = rest[: -len("<unfinished ...>")].rstrip()
                continue
            r = re.match(r'^<\.\.\. (\w+) resumed>(.*)$', rest, re.S)
            if r:
                rest = pending.pop(pid, r.group(1) + "(") + r.group(2)
            c = CALL_RE.match(rest)
            if not c:
                continue
            name, argtext, ret = c.group(1), c.group(2), c.group(3)
            if ret == "?":
                continue
            value = int(ret, 16) if ret.startswith("0x") else int(ret)
            yield pid, name, split_args(argtext), value


# ------------------------------------------------------------------------------------------------
# The file-system model


class Model:
    """Inodes under the demo folder: files (bytes) and folders (name -> inode)."""

    ROOT = 0

    def __init__(self):
        self.kind = {}  # inode -> "f" / "d" / "l"
        self.mode = {}
        self.data = {}  # file inode -> bytearray, symlink inode -> target
        self.entries = {}  # folder inode -> {name: inode}
        self.next = 1

    def new_inode(self, kind, mode):
        ino = self.next
        self.next += 1
        self.kind[ino] = kind
        self.mode[ino] = mode
        if kind == "d":
            self.entries[ino] = {}
        else:
            self.data[ino] = bytearray() if kind == "f" else b""
        return ino

    @staticmethod
    def snapshot(root):
        model = Model()
        model.kind[Model.ROOT] = "d"
        model.mode[Model.ROOT] = 0o755
        model.entries[Model.ROOT] = {}

        def walk(path, ino):
            for name in sorted(os.listdir(path)):
                full = os.path.join(path, name)
                st = os.lstat(full)
                if os.path.islink(full):
                    child = model.new_inode("l", 0o777)
                    model.data[child] = os.readlink(full)
                elif os.path.isdir(full):
                    child = model.new_inode("d", st.st_mode & 0o7777)
                    walk(full, child)
                else:
                    child = model.new_inode("f", st.st_mode & 0o7777)
                    with open(full, "rb") as f:
                        model.data[child] = bytearray(f.read())
                model.entries[ino][name] = child

        walk(root, Model.ROOT)
        return model

    def copy(self):
        other = Model()
        other.kind = dict(self.kind)
        other.mode = dict(self.mode)
        other.data = {k: (bytearray(v) if isinstance(v, bytearray) else v) for k, v in self.data.items()}
        other.entries = {k: dict(v) for k, v in self.entries.items()}
        other.next = self.next
        return other

    def lookup(self, parts):
        ino = Model.ROOT
        for part in parts:
            if self.kind.get(ino) != "d" or part not in self.entries[ino]:
                return None
            ino = self.entries[ino][part]
        return ino

    # Ops: ("w", ino, offset, bytes), ("t", ino, size), ("m", ino, mode),
    # ("e", [(folder, name, ino or None)]). A mode change is the file's own, flushed with it.
    def apply(self, op, registry):
        if op[0] == "m":
            if op[1] not in self.kind:
                self.kind[op[1]], _ = registry[op[1]]
                if self.kind[op[1]] == "d":
                    self.entries[op[1]] = {}
                else:
                    self.data[op[1]] = bytearray()
            self.mode[op[1]] = op[2]
        elif op[0] in ("w", "t"):
            ino = op[1]
            if ino not in self.data:
                self.kind[ino], self.mode[ino] = registry[ino]
                self.data[ino] = bytearray()
            buf = self.data[ino]
            if op[0] == "w":
                end = op[2] + len(op[3])
                if len(buf) < op[2]:
                    buf.extend(bytes(op[2] - len(buf)))
                buf[op[2]:end] = op[3]
            else:
                if len(buf) > op[2]:
                    del buf[op[2]:]
                else:
                    buf.extend(bytes(op[2] - len(buf)))
        else:
            for folder, name, ino in op[1]:
                if folder not in self.entries:
                    self.kind[folder], self.mode[folder] = registry[folder]
                    self.entries[folder] = {}
                if ino is None:
                    self.entries[folder].pop(name, None)
                else:
                    if ino not in self.kind:
                        self.kind[ino], self.mode[ino] = registry[ino]
                        if registry[ino][0] == "d":
                            self.entries[ino] = {}
                        else:
                            self.data[ino] = bytearray()
                    self.entries[folder][name] = ino

    def tree(self, ino=ROOT, prefix=""):
        """{relative path: (kind, mode, content)} of what is reachable, -shm files left out."""
        out = {}
        for name, child in sorted(self.entries[ino].items()):
            path = prefix + name
            kind = self.kind[child]
            if kind == "d":
                out[path] = ("d", self.mode[child], None)
                out.update(self.tree(child, path + "/"))
            elif not name.endswith("-shm"):
                out[path] = (kind, self.mode[child], bytes(self.data[child]) if kind == "f" else self.data[child])
        return out


def disk_tree(root):
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        rel = os.path.relpath(dirpath, root)
        for name in dirnames:
            path = os.path.normpath(os.path.join(rel, name))
            if os.path.islink(os.path.join(dirpath, name)):
                out[path] = ("l", 0o777, os.readlink(os.path.join(dirpath, name)))
            else:
                out[path] = ("d", os.lstat(os.path.join(dirpath, name)).st_mode & 0o7777, None)
        for name in filenames:
            if name.endswith("-shm"):
                continue
            full = os.path.join(dirpath, name)
            path = os.path.normpath(os.path.join(rel, name))
            if os.path.islink(full):
                out[path] = ("l", 0o777, os.readlink(full))
            else:
                with open(full, "rb") as f:
                    out[path] = ("f", os.lstat(full).st_mode & 0o7777, f.read())
    return out


def materialize(tree, root):
    if os.path.lexists(root):
        shutil.rmtree(root)
    os.mkdir(root)
    for path, (kind, mode, content) in sorted(tree.items()):
        full = os.path.join(root, path)
        if kind == "d":
            os.mkdir(full, mode or 0o755)
        elif kind == "l":
            os.symlink(content, full)
        else:
            with open(full, "wb") as f:
                f.write(content)
            os.chmod(full, mode)


def tree_hash(tree):
    h = hashlib.sha256()
    for path, (kind, mode, content) in sorted(tree.items()):
        h.update(f"{path}\0{kind}\0{mode}\0".encode())
        if content is not None:
            h.update(hashlib.sha256(content if isinstance(content, bytes) else content.encode()).digest())
    return h.hexdigest()


# ------------------------------------------------------------------------------------------------
# Turning the calls into ops


class Recorder:
    def __init__(self, root, initial):
        self.root = os.path.normpath(root)
        self.vol = initial.copy()  # the file system as the process saw it
        self.registry = {ino: (initial.kind[ino], initial.mode[ino]) for ino in initial.kind}
        self.ops = []  # (op, objects)
        self.flushes = []  # (position in ops, object)
        self.tables = {}  # pid -> fd table {fd: open file [ino, position, append]}
        self.cwd = {}
        self.stdout = []  # (position in ops, text)
        self.problems = []
        self.names = {}  # inode -> the last name it had, for messages
        for ino in initial.kind:
            self.names[ino] = "/".join(path_of(initial, ino))

    def table(self, pid):
        return self.tables.setdefault(pid, {})

    def rel(self, pid, dirfd, dirpath, path):
        path = path.decode("utf-8", "replace") if isinstance(path, bytes) else path
        if not path.startswith("/"):
            base = dirpath if dirfd != -100 else (dirpath or self.cwd.get(pid, os.getcwd()))
            if base is None:
                return None
            path = os.path.join(base, path)
        path = os.path.normpath(path)
        if path == self.root:
            return []
        if not path.startswith(self.root + "/"):
            return None
        return path[len(self.root) + 1:].split("/")

    def emit(self, op, objects):
        if op[0] == "e":
            for folder, name, ino in op[1]:
                if ino is not None:
                    self.names[ino] = self.names.get(folder, ".").lstrip("./") + "/" + name
        self.vol.apply(op, self.registry)
        self.ops.append((op, frozenset(objects)))

    def new_inode(self, kind, mode):
        ino = self.vol.new_inode(kind, mode)
        self.registry[ino] = (kind, mode)
        return ino

    def write(self, table, fd, data, offset=None):
        ofd = table.get(fd)
        if ofd is None:
            return
        ino = ofd[0]
        if offset is None:
            if ofd[2]:
                ofd[1] = len(self.vol.data[ino])
            offset = ofd[1]
            ofd[1] += len(data)
        if data:
            self.emit(("w", ino, offset, data), [ino])

    def call(self, pid, name, args, ret):
        table = self.table(pid)
        if name in ("clone", "clone3", "fork", "vfork"):
            if ret > 0:
                shared = "CLONE_FILES" in " ".join(args)
                self.tables[ret] = table if shared else {k: v for k, v in table.items()}
                self.cwd[ret] = self.cwd.get(pid)
            return
        if ret < 0:
            return
        if name == "chdir":
            self.cwd[pid] = os.path.normpath(str_arg(args[0]).decode())
        elif name in ("open", "openat", "creat"):
            if name == "openat":
                dirfd, dirpath = fd_arg(args[0])
                path, flags, mode = str_arg(args[1]), args[2], args[3] if len(args) > 3 else "0"
            elif name == "open":
                dirfd, dirpath = -100, None
                path, flags, mode = str_arg(args[0]), args[1], args[2] if len(args) > 2 else "0"
            else:
                dirfd, dirpath = -100, None
                path, flags, mode = str_arg(args[0]), "O_CREAT|O_WRONLY|O_TRUNC", args[1]
            parts = self.rel(pid, dirfd, dirpath, path)
            if parts is None:
                return
            ino = self.vol.lookup(parts)
            if ino is None:
                if "O_CREAT" not in flags:
                    self.problems.append("opened a missing file: " + "/".join(parts))
                    return
                parent = self.vol.lookup(parts[:-1])
                ino = self.new_inode("f", int(mode, 8) & 0o7777 & ~UMASK)
                self.emit(("e", [(parent, parts[-1], ino)]), [parent])
            elif "O_TRUNC" in flags and self.vol.kind[ino] == "f":
                self.emit(("t", ino, 0), [ino])
            table[ret] = [ino, 0, "O_APPEND" in flags]
        elif name == "close":
            table.pop(fd_arg(args[0])[0], None)
        elif name in ("dup", "dup2", "dup3"):
            fd = fd_arg(args[0])[0]
            if fd in table:
                table[ret] = table[fd]
        elif name == "fcntl":
            if args[1].startswith("F_DUPFD") and fd_arg(args[0])[0] in table:
                table[ret] = table[fd_arg(args[0])[0]]
        elif name == "lseek":
            fd = fd_arg(args[0])[0]
            if fd in table:
                table[fd][1] = ret
        elif name == "write":
            fd = fd_arg(args[0])[0]
            data = str_arg(args[1])[:ret]
            if fd == 1:
                self.stdout.append((len(self.ops), data.decode("utf-8", "replace")))
            self.write(table, fd, data)
        elif name in ("writev", "pwritev", "pwritev2"):
            fd = fd_arg(args[0])[0]
            data = b"".join(unescape(s) for s in re.findall(r'iov_base="((?:[^"\\]|\\.)*)"', args[1]))[:ret]
            if fd == 1:
                self.stdout.append((len(self.ops), data.decode("utf-8", "replace")))
            self.write(table, fd, data, int(args[3]) if name != "writev" else None)
        elif name == "pwrite64":
            self.write(table, fd_arg(args[0])[0], str_arg(args[1])[:ret], int(args[3]))
        elif name in ("ftruncate", "truncate"):
            if name == "ftruncate":
                ofd = table.get(fd_arg(args[0])[0])
                ino = ofd[0] if ofd else None
            else:
                parts = self.rel(pid, -100, None, str_arg(args[0]))
                ino = self.vol.lookup(parts) if parts is not None else None
            if ino is not None:
                self.emit(("t", ino, int(args[1])), [ino])
        elif name in ("chmod", "fchmod", "fchmodat"):
            if name == "fchmod":
                ofd = table.get(fd_arg(args[0])[0])
                ino, mode = (ofd[0] if ofd else None), args[1]
            else:
                dirfd, dirpath = fd_arg(args[0]) if name == "fchmodat" else (-100, None)
                path = str_arg(args[1] if name == "fchmodat" else args[0])
                mode = args[2] if name == "fchmodat" else args[1]
                parts = self.rel(pid, dirfd, dirpath, path)
                ino = self.vol.lookup(parts) if parts is not None else None
            if ino is not None:
                self.emit(("m", ino, int(mode, 8) & 0o7777), [ino])
        elif name == "fallocate":
            ofd = table.get(fd_arg(args[0])[0])
            if ofd and args[1] == "0":
                size = int(args[2]) + int(args[3])
                if size > len(self.vol.data[ofd[0]]):
                    self.emit(("t", ofd[0], size), [ofd[0]])
        elif name in ("fsync", "fdatasync", "sync_file_range"):
            ofd = table.get(fd_arg(args[0])[0])
            if ofd and name != "sync_file_range":
                self.flushes.append((len(self.ops), ofd[0]))
        elif name in ("sync", "syncfs"):
            self.flushes.append((len(self.ops), None))
        elif name in ("mkdir", "mkdirat"):
            if name == "mkdirat":
                dirfd, dirpath = fd_arg(args[0])
                path, mode = str_arg(args[1]), args[2]
            else:
                dirfd, dirpath, path, mode = -100, None, str_arg(args[0]), args[1]
            parts = self.rel(pid, dirfd, dirpath, path)
            if parts:
                parent = self.vol.lookup(parts[:-1])
                ino = self.new_inode("d", int(mode, 8) & 0o7777 & ~UMASK)
                self.emit(("e", [(parent, parts[-1], ino)]), [parent])
        elif name in ("unlink", "unlinkat", "rmdir"):
            if name == "unlinkat":
                dirfd, dirpath = fd_arg(args[0])
                path = str_arg(args[1])
            else:
                dirfd, dirpath, path = -100, None, str_arg(args[0])
            parts = self.rel(pid, dirfd, dirpath, path)
            if parts:
                parent = self.vol.lookup(parts[:-1])
                self.emit(("e", [(parent, parts[-1], None)]), [parent])
        elif name in ("rename", "renameat", "renameat2", "link", "linkat"):
            if name in ("rename", "link"):
                a = self.rel(pid, -100, None, str_arg(args[0]))
                b = self.rel(pid, -100, None, str_arg(args[1]))
                flags = ""
            else:
                d1, p1 = fd_arg(args[0])
                d2, p2 = fd_arg(args[2])
                a = self.rel(pid, d1, p1, str_arg(args[1]))
                b = self.rel(pid, d2, p2, str_arg(args[3]))
                flags = args[4] if len(args) > 4 else ""
            if a is None and b is None:
                return
            if not a or not b:
                self.problems.append(f"{name} across the demo folder's edge: {a} {b}")
                return
            pa, pb = self.vol.lookup(a[:-1]), self.vol.lookup(b[:-1])
            src = self.vol.lookup(a)
            if name.startswith("link"):
                self.emit(("e", [(pb, b[-1], src)]), [pb])
            elif "RENAME_EXCHANGE" in flags:
                dst = self.vol.lookup(b)
                self.emit(("e", [(pa, a[-1], dst), (pb, b[-1], src)]), [pa, pb])
            elif a != b:
                self.emit(("e", [(pa, a[-1], None), (pb, b[-1], src)]), [pa, pb])
        elif name in ("symlink", "symlinkat"):
            target = str_arg(args[0]).decode()
            if name == "symlinkat":
                dirfd, dirpath = fd_arg(args[1])
                parts = self.rel(pid, dirfd, dirpath, str_arg(args[2]))
            else:
                parts = self.rel(pid, -100, None, str_arg(args[1]))
            if parts:
                parent = self.vol.lookup(parts[:-1])
                ino = self.new_inode("l", 0o777)
                self.vol.data[ino] = target
                self.emit(("e", [(parent, parts[-1], ino)]), [parent])
                self.problems.append("symlink contents are not modelled durably: " + "/".join(parts))
        elif name == "mmap":
            fd = fd_arg(args[4])[0] if len(args) > 4 else -1
            if fd in table and "MAP_SHARED" in args[3] and "PROT_WRITE" in args[2]:
                name = path_of(self.vol, table[fd][0])[-1]
                if not name.endswith("-shm"):
                    self.problems.append("writes through a shared mapping are not modelled: " + name)
        elif name in ("copy_file_range", "sendfile", "msync"):
            self.problems.append(f"{name} is not modelled")


# ------------------------------------------------------------------------------------------------
# Crash states


class Record:
    def __init__(self, recorder, initial):
        self.initial = initial
        self.registry = recorder.registry
        self.ops = recorder.ops
        self.kinds = recorder.vol.kind
        self.flushes = recorder.flushes
        self.phase_at = []  # phase per position in ops
        self.started = None  # first position after the first activity's end was stored
        self.ended = None  # first position after the process's end was printed
        phase, marks, firsts = "reset", collections.deque(recorder.stdout), 0
        for pos in range(len(self.ops) + 1):
            while marks and marks[0][0] <= pos:
                text = marks.popleft()[1]
                for line in text.splitlines():
                    # The second activity begins once the first one's end is stored: from then on
                    # the stored process has done something that a new one would do again.
                    if re.match(r'^\s+\+[\d.]+s  \S+\s+attempt 1 of', line):
                        firsts += 1
                        if firsts == 2 and self.started is None:
                            self.started = pos
                    # Printed once the process's end is stored and notified.
                    if re.match(r'^\s+\+[\d.]+s  process (completed|failed|ended)', line) and self.ended is None:
                        self.ended = pos
                    m = re.match(r'^\s+\+[\d.]+s  (\S+)\s+(attempt \d|rolling back)', line)
                    if m:
                        phase = m.group(1) + (" rollback" if m.group(2) == "rolling back" else "")
                    elif "fetching the upgrade configuration" in line:
                        phase = "fetch"
            self.phase_at.append(phase)
        if self.started is None or self.ended is None:
            raise SystemExit("power_cut: the recorded run's timeline lacks its markers")
        # The store's last commits before the end was printed: the end itself, and the one before.
        wal = [ino for ino, name in recorder.names.items() if name.lstrip("/") == "work/state.db-wal"]
        commits = [p for p, o in self.flushes if o in wal and p <= self.ended]
        self.completion_flush = commits[-1] if commits else self.ended
        self.before_completion = commits[-2] if len(commits) > 1 else 0

    def crash_points(self):
        """(position, pending) at each flush or directory change and at the end: pending maps an
        object to the positions of its calls that were not flushed yet."""
        pending = collections.defaultdict(list)
        flushes = collections.deque(self.flushes)
        points = []
        for pos in range(len(self.ops) + 1):
            barrier = pos == len(self.ops) or (flushes and flushes[0][0] == pos) or self.ops[pos][0][0] == "e"
            if barrier:
                points.append((pos, {o: list(v) for o, v in pending.items() if v}))
            while flushes and flushes[0][0] == pos:
                obj = flushes.popleft()[1]
                if obj is None:
                    pending.clear()
                else:
                    pending.pop(obj, None)
            if pos < len(self.ops):
                for obj in self.ops[pos][1]:
                    pending[obj].append(pos)
        return points

    def state(self, pos, persisted_pending, pending):
        """The tree after a cut at `pos` when of the pending calls only `persisted_pending` made it."""
        lost = set()
        for positions in pending.values():
            lost.update(positions)
        lost -= persisted_pending
        model = self.initial.copy()
        for i in range(pos):
            if i not in lost:
                model.apply(self.ops[i][0], self.registry)
        return model.tree()

    def choices(self, pending, rng, extra):
        """Which pending calls persist: named strategies, then random prefixes per object."""
        objects = sorted(pending)

        def kind(obj):
            return self.kinds.get(obj, "f")

        def persisted(lengths):
            # A prefix of each object's pending calls. A call on two folders (a rename) persists
            # only when both prefixes hold it; where one does not, the other ends before it too.
            lengths = {o: lengths.get(o, 0) for o in objects}
            changed = True
            while changed:
                changed = False
                for o in objects:
                    for i, p in enumerate(pending[o][: lengths[o]]):
                        if any(q != o and q in pending and p in pending[q] and p not in pending[q][: lengths[q]]
                               for q in self.ops[p][1]):
                            lengths[o] = i
                            changed = True
                            break
            return {p for o in objects for p in pending[o][: lengths[o]]}

        full = {o: len(pending[o]) for o in objects}
        yield "all", persisted(full)
        yield "none", set()
        if objects:
            yield "data only", persisted({o: n for o, n in full.items() if kind(o) != "d"})
            yield "entries only", persisted({o: n for o, n in full.items() if kind(o) == "d"})
        for o in objects:
            yield f"all but {o}", persisted({q: n for q, n in full.items() if q != o})
            yield f"only {o}", persisted({o: full[o]})
        for _ in range(extra):
            yield "random prefixes", persisted({o: rng.randint(0, full[o]) for o in objects})


# ------------------------------------------------------------------------------------------------
# Runs and checks


def run_demo(args, root, options, timeout=300, strace_out=None):
    cmd = [args.zelhost, "demo", "--yes", "--dir", root, "--library", args.library, "--rate", "0",
           "--retry-period", "0"] + options
    if strace_out:
        cmd = ["strace", "-f", "-qq", "-y", "-xx", "-s", str(64 << 20), "-o", strace_out, "-e",
               "trace=" + ",".join(SYSCALLS)] + cmd
    try:
        done = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=timeout,
                              cwd=os.path.dirname(root))
        return done.returncode, done.stdout.decode("utf-8", "replace")
    except subprocess.TimeoutExpired as e:
        return "timeout", (e.stdout or b"").decode("utf-8", "replace")


def port_taken(state, out):
    """Whether the run's server had to leave the port that the restored state names."""
    stored = state.get("work/server-port")
    served = re.search(r"Upgrade server: http://127\.0\.0\.1:(\d+)/", out)
    if stored is None or served is None:
        return False
    try:
        return int(stored[2].decode().strip()) != int(served.group(1))
    except ValueError:
        return False


def sub(tree, prefix):
    return {p[len(prefix):]: v for p, v in tree.items() if p.startswith(prefix)}


def stats_lines(tree):
    entry = tree.get("work/statistics.jsonl")
    if entry is None:
        return 0, True
    lines = entry[2].split(b"\n")
    whole = lines[-1] == b""
    good = 0
    for line in lines[:-1] if whole else lines:
        try:
            if not isinstance(json.loads(line), dict):
                return good, False
            good += 1
        except ValueError:
            return good, False
    return good, whole


class Scenario:
    def __init__(self, name, options):
        self.name = name
        self.options = options


def prepare_references(args, base):
    """The old and the new version's product and settings, and the distribution's SHA-256."""
    refs = {}
    root = os.path.join(base, "ref", "d")
    os.makedirs(os.path.dirname(root), exist_ok=True)
    rc, out = run_demo(args, root, [])
    if rc != 0:
        sys.exit("power_cut: the reference run failed (%s):\n%s" % (rc, out))
    new = disk_tree(root)
    refs["new product"] = sub(new, "product/")
    refs["new settings"] = sub(new, "data/")
    m = re.search(r'"sha256"\s*:\s*"([0-9a-f]{64})"', new["work/config/upgrade.json"][2].decode())
    refs["sha256"] = m.group(1)
    rc, out = run_demo(args, root, ["--fail", "read-config"])
    if rc != 4:
        sys.exit("power_cut: the reference rollback failed (%s):\n%s" % (rc, out))
    old = disk_tree(root)
    refs["old product"] = sub(old, "product/")
    refs["old settings"] = sub(old, "data/")
    shutil.rmtree(os.path.join(base, "ref"))
    return refs


def check(refs, expect_new, expected_rc, crash, after, rc, out, pos, record, base_stats):
    """The invariants; a list of what is wrong."""
    wrong = []
    versions = (refs["old product"], refs["new product"])
    cut_product = sub(crash, "product/")
    if "product" in crash and cut_product not in versions:
        wrong.append("after the cut the product folder is neither version, or a file is not whole")
    for name in ("settings.conf", "settings.json"):
        entry = crash.get("data/" + name)
        wholes = [r.get(name) for r in (refs["old settings"], refs["new settings"]) if r.get(name)]
        if entry is not None and entry not in wholes:
            wrong.append(f"after the cut data/{name} is not whole ({len(entry[2])} bytes)")
    download = crash.get("work/downloads/distribution.pkg")
    if download is not None and hashlib.sha256(download[2]).hexdigest() != refs["sha256"]:
        wrong.append("after the cut the verified download's name holds %d bytes that do not match" %
                     len(download[2]))

    if rc != expected_rc:
        wrong.append(f"the run after the cut ended with {rc}, not {expected_rc}")
    want = "new" if expect_new else "old"
    if sub(after, "product/") != refs[want + " product"]:
        wrong.append(f"the product folder does not hold the {want} version")
    settings = sub(after, "data/")
    if settings != refs[want + " settings"]:
        wrong.append(f"the settings are not the {want} ones: {sorted(settings)}")
    # One record per completed process: the cut-off process's, if its end was stored before the
    # cut, and the one this run ended.
    s1, whole1 = stats_lines(after)
    continued = "a stored process was cut off: continuing it" in out
    if not whole1 or "work/statistics.jsonl" not in after:
        wrong.append("statistics.jsonl holds a line that is not a whole record")
    elif continued and s1 != base_stats + 1:
        wrong.append(f"{s1 - base_stats} statistics records for the one process that was cut off and continued")
    elif not continued and pos > record.completion_flush and s1 != base_stats + 2:
        wrong.append(f"{s1 - base_stats} statistics records, not 2, for the completed process and the new one")
    elif not continued and pos <= record.started and s1 != base_stats + 1:
        wrong.append(f"{s1 - base_stats} statistics records, not 1, for a process begun after the cut")
    elif not continued and record.started < pos <= record.before_completion and s1 != base_stats + 1:
        wrong.append(f"{s1 - base_stats} statistics records, not 1, after the stored process was lost")
    if not continued and record.started < pos <= record.before_completion:
        wrong.append("the stored process was lost: the run after the cut began a new one")
    return wrong


def run_scenario(args, scenario, refs, rng, budget, log):
    base = os.path.join(args.work, scenario.name.replace(" ", "-"))
    if os.path.lexists(base):
        shutil.rmtree(base)
    root = os.path.join(base, "d")
    os.makedirs(base)
    rc, out = run_demo(args, root, [])
    if rc != 0:
        sys.exit(f"power_cut: {scenario.name}: the setup run failed ({rc}):\n{out}")
    os.sync()
    initial = Model.snapshot(root)
    base_stats = stats_lines(initial.tree())[0]
    trace = os.path.join(base, "record.strace")
    expected_rc, out = run_demo(args, root, scenario.options, strace_out=trace)
    if expected_rc not in (0, 4):
        sys.exit(f"power_cut: {scenario.name}: the recorded run ended with {expected_rc}:\n{out}")
    recorder = Recorder(root, initial)
    for call in read_calls(trace):
        recorder.call(*call)
    if recorder.problems:
        sys.exit(f"power_cut: {scenario.name}: the record cannot be modelled: {recorder.problems[:5]}")
    final = recorder.vol.tree()
    actual = disk_tree(root)
    actual.pop("work/zelhost.lock", None)
    final.pop("work/zelhost.lock", None)
    if final != actual:
        diff = sorted(p for p in set(final) | set(actual) if final.get(p) != actual.get(p))
        sys.exit(f"power_cut: {scenario.name}: the model of the record differs from the disk: {diff[:8]}")
    record = Record(recorder, initial)
    os.remove(trace)

    candidates = collections.defaultdict(list)
    for pos, pending in record.crash_points():
        for strategy, persisted in record.choices(pending, rng, args.random_choices):
            candidates[record.phase_at[pos]].append((pos, strategy, persisted, pending))
    phases = list(candidates)
    for phase in phases:
        rng.shuffle(candidates[phase])
    seen, tried, violations, per_phase = set(), 0, [], collections.Counter()
    expect_new = expected_rc == 0
    # Round-robin over the phases, so that a short series still crosses every activity.
    while tried < budget and any(candidates.values()):
        for phase in phases:
            if tried >= budget or not candidates[phase]:
                continue
            pos, strategy, persisted, pending = candidates[phase].pop()
            state = record.state(pos, persisted, pending)
            key = tree_hash(state)
            if key in seen:
                continue
            seen.add(key)
            for _ in range(5):
                materialize(state, root)
                rc, out = run_demo(args, root, scenario.options, timeout=args.timeout)
                # Another program on the machine holding the stored port would fail the continued
                # download for a reason of its own: run the state again.
                if not port_taken(state, out):
                    break
            else:
                sys.exit(f"power_cut: the demo server's port stays taken by another program")
            after = disk_tree(root)
            wrong = check(refs, expect_new, expected_rc, state, after, rc, out, pos, record, base_stats)
            tried += 1
            per_phase[phase] += 1
            if wrong:
                where = f"{scenario.name}: cut after call {pos} of {len(record.ops)} in {phase} ({strategy})"
                lost = sorted({recorder.names.get(o, "?").lstrip("/") or "." for o, v in pending.items()
                               if set(v) - persisted})
                violations.append((where, wrong, lost))
                log(f"VIOLATION {where}: " + "; ".join(wrong) + f"\n    not flushed and lost: {lost}")
                if args.keep_failures:
                    keep = os.path.join(args.work, f"failure-{len(violations)}-{scenario.name.replace(' ', '-')}")
                    materialize(state, keep)
                    with open(keep + ".log", "w") as f:
                        f.write(out)
    shutil.rmtree(base)
    return tried, violations, per_phase, len(record.ops)


def path_of(model, ino):
    """A name of an inode in the model, for messages."""
    def walk(folder, prefix):
        for name, child in model.entries[folder].items():
            if child == ino:
                return prefix + [name]
            if model.kind[child] == "d":
                found = walk(child, prefix + [name])
                if found:
                    return found
        return None
    if ino == Model.ROOT:
        return ["."]
    return walk(Model.ROOT, []) or [f"(inode {ino}, gone)"]


SCENARIOS = {
    "upgrade": [],
    "fail download": ["--fail", "download"],
    "fail install": ["--fail", "install"],
    "fail migrate": ["--fail", "migrate"],
    "fail finish": ["--fail", "finish"],
    "fail read-config": ["--fail", "read-config"],
    "fail ask-user": ["--fail", "ask-user"],
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--zelhost", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--states", type=int, default=100, help="states tried per scenario")
    parser.add_argument("--scenarios", default=",".join(SCENARIOS), help="comma-separated: " + ", ".join(SCENARIOS))
    parser.add_argument("--min-states", type=int, default=0, help="fail when fewer states were tried")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--random-choices", type=int, default=2, help="random prefix choices per crash point")
    parser.add_argument("--timeout", type=int, default=120, help="seconds for one run after a cut")
    parser.add_argument("--work", default=None, help="scratch folder (default: a new one under /tmp)")
    parser.add_argument("--keep-failures", action="store_true", help="keep each violating state in the scratch folder")
    args = parser.parse_args()
    args.zelhost = os.path.abspath(args.zelhost)
    args.library = os.path.abspath(args.library)
    if shutil.which("strace") is None:
        sys.exit("power_cut: strace is missing (tools/install-deps.sh installs it)")
    if args.work is None:
        args.work = tempfile.mkdtemp(prefix="power-cut-")
    args.work = os.path.abspath(args.work)
    os.makedirs(args.work, exist_ok=True)
    rng = random.Random(args.seed)
    started = time.monotonic()

    def log(text):
        print(text, flush=True)

    refs = prepare_references(args, args.work)
    total, violations, phases = 0, [], collections.Counter()
    for name in [n.strip() for n in args.scenarios.split(",") if n.strip()]:
        if name not in SCENARIOS:
            sys.exit(f"power_cut: unknown scenario '{name}'")
        tried, found, per_phase, calls = run_scenario(args, Scenario(name, SCENARIOS[name]), refs, rng,
                                                      args.states, log)
        log(f"{name}: {calls} recorded calls, {tried} states tried, {len(found)} violations")
        total += tried
        violations += found
        phases.update(per_phase)
    if not args.keep_failures:
        shutil.rmtree(args.work, ignore_errors=True)
    log("states per phase: " + ", ".join(f"{p} {n}" for p, n in sorted(phases.items())))
    log(f"states tried: {total}")
    log(f"violations: {len(violations)}")
    log(f"time: {time.monotonic() - started:.0f} s")
    if violations or total < args.min_states:
        if total < args.min_states:
            log(f"power_cut: fewer states than the {args.min_states} asked for")
        sys.exit(1)


if __name__ == "__main__":
    main()
