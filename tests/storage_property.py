#!/usr/bin/env python3
"""Random storage stacks that know which of their names share storage.

Run by storage_property.sh inside a mount namespace of its own, as root,
on a tmpfs. Each stack is built from its own seed: image files, loop
devices (some from an offset, with a size limit or read-only), partitions,
ext4 and XFS (some with an external journal or log) and btrfs file systems,
a file system mounted again through a second, read-only loop device,
overlays with absolute or relative layers, over overlays or with their
lower folder covered, bind mounts, and FUSE programs: bindfs mirrors,
mergerfs unions, squashfuse and fuse2fs over an image file, and a loop
device over an image seen through a mirror or a union. Every name in it is
recorded with the storage it reads from: pieces (file, first byte, end)
down to the files at the bottom, where a file is known by the one path that
reaches it through no view, a file lies on the whole of its file system's
devices (for a FUSE program over an image, the image), and a file of an
overlay on its layers too.

Then the tool runs on ordered pairs OLD NEW drawn from those names, and
each run is held to two properties:
 (a) NEW's storage overlaps OLD's: the run is refused with status 73 and
     every byte of OLD's storage, read through the files beneath it, is
     unchanged;
 (b) they are apart: the run converts (status 0, NEW holds what the tool
     makes of OLD in a plain file), or says that it cannot tell where the
     way down to either holds a part the tool may not see (an overlay's
     layers, btrfs, FUSE, an external journal or log).
"""
import ctypes
import errno
import hashlib
import os
import random
import resource
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time

MIB = 1 << 20
END = 1 << 62  # a file's storage runs to whatever size it grows to
SAME = "Old and new file are the same: "
UNSURE = "Unable to tell old and new file apart: "
STOP = []  # set by SIGTERM or SIGINT


def stop_here():
    if STOP:
        raise SystemExit(143)


def sh(*args, cwd=None, check=True):
    proc = subprocess.run(
        args, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True
    )
    if check and proc.returncode != 0:
        raise RuntimeError("%s: %s" % (" ".join(args), proc.stdout.strip()))
    return proc.stdout.strip()


# ---------------------------------------------------------------- the stack
#
# stack["files"]: canonical path -> {"image": bool, "hidden": no name but
#   a descriptor reaches it}; only config files and images are recorded,
#   files the tool makes are found by the mount they are in.
# stack["devices"]: path -> {"over": path of file or device, "offset",
#   "size", "ro", "depth": loop devices down to a file, "used": what lies
#   on it, "journal": holds another file system's journal or log, "blind":
#   what the way to the file beneath passes that the tool may not see}
# stack["fs"]: mount point -> {"kind", "devices": [paths], "blind": reason
#   or "", "ro"}; the tmpfs at the root has no device.
#   A FUSE program over an image has the image for its one device.
# stack["views"]: mount point -> {"kind": bind|overlay|fuse|union, "source"
#   (bind, fuse), "lower", "upper" (overlay), "branches" (union), "blind":
#   reason or "", "ro"}
# stack["claimed"], stack["fs_claimed"]: pieces that partition tables and
#   file systems (these alone in the second) hold, where no other may go.
# stack["undo"]: what to undo, in the order it was done.
# stack["servers"]: pid -> the FUSE program serving one of its mounts.
# stack["shown"]: names of images as a FUSE view shows them.
# stack["steps"]: what was done, in words, for the report of a failure.


def new_stack(root):
    return {
        "root": root,
        "files": {},
        "devices": {},
        "fs": {root: {"kind": "tmpfs", "devices": [], "blind": ""}},
        "views": {},
        "steps": [],
        "loops": [],
        "blind": set(),
        "claimed": [],
        "fs_claimed": [],
        "undo": [],
        "reach": {},
        "left": [],
        "count": 0,
        "servers": {},
        "shown": [],
    }


def note_loops(stack):
    """Keeps the list of loop devices this run made where the calling script
    finds it, so that it detaches these, and only these, if the run dies."""
    with open(os.environ["UPLIFT_LOOPS"], "w") as f:
        f.write("".join(d + "\n" for d in stack["loops"]))


def note_servers(stack):
    """Keeps the list of FUSE programs this run started where the calling
    script finds it, so that it ends these, and only these, if the run dies:
    they would keep its mount namespace alive."""
    with open(os.environ["UPLIFT_SERVERS"], "w") as f:
        f.write("".join("%d\n" % pid for pid in stack["servers"]))


def claim(stack, dev, first=0, end=END, by_fs=False):
    stack["claimed"] += extents(stack, dev, first, end)
    if by_fs:
        stack["fs_claimed"] += extents(stack, dev, first, end)


def fresh_name(stack, stem):
    stack["count"] += 1
    return "%s%d" % (stem, stack["count"])


def short(stack, text):
    """Names within the stack as the stack's report gives them: S/..."""
    return text.replace(stack["root"], "S")


def step(stack, text):
    stack["steps"].append(short(stack, text))


def mount_of(stack, path, table):
    """The longest mount point in table that holds path."""
    best = None
    for point in table:
        if path == point or path.startswith(point + "/"):
            if best is None or len(point) > len(best):
                best = point
    return best


def resolve(stack, path, for_write, layers=None, aliases=None, passed=None):
    """The canonical path of the file that path reads (or, for_write, writes),
    and the reasons the tool may not see the way there. The folders of the
    overlays passed on the way go to layers: a file of an overlay lies on
    all of them, since any change copies it up. The overlay files passed go
    to aliases: whatever their layers, two names of one overlay file are one
    file, whose copy up replaces what both show. The second mounts of a file
    system passed go to passed: file systems of their own over the same
    bytes as the first."""
    blind = set()
    while True:
        view = mount_of(stack, path, stack["views"])
        real = mount_of(stack, path, stack["fs"])
        if view is None or (real is not None and len(real) > len(view)):
            return path, blind
        info = stack["views"][view]
        rest = path[len(view):]
        if info["blind"]:
            blind.add(info["blind"])
        if info["kind"] == "overlay" and layers is not None:
            for layer in (info["upper"], info["lower"]):
                layers.append(resolve(stack, layer, False, layers)[0])
        if info["kind"] == "overlay" and aliases is not None:
            aliases.append(view + rest)
        if view in stack["fs"] and passed is not None:
            passed.append(view)
        if info["kind"] in ("bind", "fuse"):
            path = info["source"] + rest
        elif info["kind"] == "union":
            path = in_union(info, rest)
        elif for_write or os.path.lexists(info["upper"] + rest):
            # Opening for writing copies the file up first.
            path = info["upper"] + rest
        else:
            path = info["lower"] + rest


def in_union(info, rest):
    """Where a name of a union leads: to the first branch that has it, and a
    file yet to be made to the first branch (it is mounted with
    category.create=ff), which is written in place, never copied."""
    for branch in info["branches"]:
        if os.path.lexists(branch + rest):
            return branch + rest
    return info["branches"][0] + rest


def views_passed(stack, path):
    """The kinds of view (bind, overlay, fuse, union) that reading path goes
    through."""
    kinds = set()
    while True:
        view = mount_of(stack, path, stack["views"])
        real = mount_of(stack, path, stack["fs"])
        if view is None or (real is not None and len(real) > len(view)):
            return kinds
        info = stack["views"][view]
        kinds.add(info["kind"])
        rest = path[len(view):]
        if info["kind"] in ("bind", "fuse"):
            path = info["source"] + rest
        elif info["kind"] == "union":
            path = in_union(info, rest)
        elif os.path.lexists(info["upper"] + rest):
            path = info["upper"] + rest
        else:
            path = info["lower"] + rest


def extents(stack, name, first=0, end=END):
    """The (file, first, end) pieces that bytes first..end of a device or a
    file read from."""
    device = stack["devices"].get(name)
    if device is None:
        # A file seen through a view lies in the file beneath.
        return [(resolve(stack, name, False)[0], first, end)]
    start = device["offset"] + first
    stop = min(device["offset"] + device["size"], device["offset"] + end)
    return extents(stack, device["over"], start, stop)


def chain(stack, pieces, layers=()):
    """Every piece the given pieces (and the folders of layers) depend on: a
    file lies on the whole of its file system's devices, and those in turn
    on what is beneath them; and the file systems passed, by mount point."""
    out = list(pieces)
    blind = set()
    systems = set()
    todo = [p[0] for p in pieces] + list(layers)
    seen = set()
    while todo:
        name = todo.pop()
        if name in seen:
            continue
        seen.add(name)
        point = mount_of(stack, name, stack["fs"])
        if point is None:
            continue
        fs = stack["fs"][point]
        systems.add(point)
        if fs["blind"]:
            blind.add(fs["blind"])
        for dev in fs["devices"]:
            blind |= device_blind(stack, dev)
            for piece in extents(stack, dev):
                out.append(piece)
                todo.append(piece[0])
    return out, blind, systems


def device_blind(stack, name):
    """What the way from a device down to the file beneath passes that the
    tool may not see: a loop device over a file that a FUSE view shows."""
    out = set()
    while name in stack["devices"]:
        out |= stack["devices"][name].get("blind", set())
        name = stack["devices"][name]["over"]
    return out


def direct(stack, name, for_write, layers, aliases, passed):
    if name in stack["devices"]:
        return extents(stack, name), device_blind(stack, name)
    path, blind = resolve(stack, name, for_write, layers, aliases, passed)
    return [(path, 0, END)], blind


def devices_of(stack, point):
    return [p for dev in stack["fs"][point]["devices"] for p in extents(stack, dev)]


def overlaps(left, right):
    return any(
        a[0] == b[0] and a[1] < b[2] and b[1] < a[2] for a in left for b in right
    )


def relation(stack, old, new):
    """Whether OLD and NEW share storage, the pieces of OLD's storage, and
    what on either side the tool may not see."""
    old_layers, new_layers, old_aliases, new_aliases = [], [], [], []
    old_passed, new_passed = [], []
    old_direct, old_blind = direct(stack, old, False, old_layers, old_aliases, old_passed)
    new_direct, new_blind = direct(stack, new, True, new_layers, new_aliases, new_passed)
    old_chain, old_more, _ = chain(stack, old_direct, old_layers + old_passed)
    new_chain, new_more, _ = chain(stack, new_direct, new_layers + new_passed)
    # Two file systems whose bytes overlap share all they hold: a write to
    # one changes what the other stands on, whichever file it goes to. One
    # file system mounted twice, over the very same bytes, is one file
    # system, in which two files stay two, as on one mount. Each side counts
    # the file systems its read or write goes through, not the other layers
    # of an overlay.
    read = chain(stack, old_direct, old_passed)[2]
    written = chain(stack, new_direct, new_passed)[2]
    crossed = any(
        overlaps(devices_of(stack, a), devices_of(stack, b)) and
        sorted(devices_of(stack, a)) != sorted(devices_of(stack, b))
        for a in read for b in written if a != b)
    shared = overlaps(old_chain, new_direct) or overlaps(old_direct, new_chain) or \
        bool(set(old_aliases) & set(new_aliases)) or crossed
    if new in stack["devices"] and stack["devices"][new].get("journal"):
        new_blind = new_blind | {"an external journal or log as NEW"}
    return shared, old_chain, old_blind | old_more | new_blind | new_more


# ------------------------------------------------------------ building it


def make_image(stack, rng, folder, size):
    path = "%s/%s.img" % (folder, fresh_name(stack, "image"))
    with open(path, "wb") as f:
        f.truncate(size)
    stack["files"][path] = {"image": True}
    step(stack, "image %s of %d MiB" % (path, size // MIB))
    return path


def make_config(stack, folder):
    name = fresh_name(stack, "c")
    path = "%s/%s.cnf" % (folder, name)
    with open(path, "w") as f:
        f.write("%s;%s\n" % (name, folder.rsplit("/", 1)[-1]))
    stack["files"][path] = {"image": False}
    return path


def size_of(stack, name):
    if name in stack["devices"]:
        return stack["devices"][name]["size"]
    return os.path.getsize(name)


def attach(stack, rng, over):
    """A loop device over a file or device, now and then from an offset,
    with a size limit or read-only."""
    total = size_of(stack, over)
    offset = 0
    limit = 0
    args = ["losetup", "-f", "--show"]
    roll = rng.random()
    if roll < 0.3 and total > 64 * MIB:
        offset = rng.choice([1, 2, 4, 8]) * MIB
    if rng.random() < 0.3 and total - offset > 40 * MIB:
        limit = (total - offset) - rng.choice([1, 3, 8]) * MIB
    ro = rng.random() < 0.15
    if offset:
        args += ["--offset", str(offset)]
    if limit:
        args += ["--sizelimit", str(limit)]
    if ro:
        args.append("--read-only")
    dev = sh(*(args + [over]))
    stack["loops"].append(dev)
    stack["undo"].append(("loop", dev))
    note_loops(stack)
    # Over a read-only device the loop device takes no writes either, even
    # where the kernel does not call it read-only.
    with open("/sys/block/%s/ro" % os.path.basename(dev)) as f:
        ro = f.read().strip() == "1" or stack["devices"].get(over, {}).get("ro", False)
    size = limit if limit else total - offset
    stack["devices"][dev] = {
        "over": over,
        "offset": offset,
        "size": size,
        "ro": ro,
        "used": "",
        "depth": stack["devices"].get(over, {}).get("depth", 0) + 1,
        "blind": set() if over in stack["devices"] else resolve(stack, over, False)[1],
    }
    if over in stack["devices"] and not stack["devices"][over]["used"]:
        stack["devices"][over]["used"] = "loop"
    step(
        stack,
        "%s over %s%s%s%s"
        % (
            dev,
            over,
            " from byte %d" % offset if offset else "",
            ", %d bytes" % limit if limit else "",
            ", read-only" if ro else "",
        ),
    )
    return dev


def partition(stack, rng, dev):
    """Two partitions in a partition table of the old kind, written here."""
    sectors = stack["devices"][dev]["size"] // 512
    first = 2048
    span = sectors - first
    cut = first + max(2048, span * rng.randint(1, 7) // 8 // 2048 * 2048)
    cut = min(cut, sectors - 2048)
    rows = [(first, cut - first), (cut, sectors - cut)]
    table = bytearray(66)
    for i, (start, count) in enumerate(rows):
        table[16 * i: 16 * i + 16] = struct.pack("<B3sB3sII", 0, b"\0\0\0", 0x83, b"\0\0\0", start, count)
    table[64:66] = b"\x55\xaa"
    fd = os.open(dev, os.O_WRONLY)
    try:
        os.pwrite(fd, bytes(table), 446)
        os.fsync(fd)
    finally:
        os.close(fd)
    stack["undo"].append(("partitions", dev))
    fail = subprocess.run(["partx", "-a", dev], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    if fail.returncode != 0:
        # The device number may still carry partitions another run left.
        stack["undo"].pop()
        step(stack, "no partitions on %s: %s" % (dev, fail.stdout.strip()))
        return []
    claim(stack, dev, 0, first * 512)
    stack["devices"][dev]["used"] = "partitions"
    out = []
    for i, (start, count) in enumerate(rows):
        part = "%sp%d" % (dev, i + 1)
        for _ in range(50):
            if os.path.exists(part):
                break
            time.sleep(0.02)
        stack["devices"][part] = {
            "over": dev,
            "offset": start * 512,
            "size": count * 512,
            "ro": stack["devices"][dev]["ro"],
            "used": "",
            "depth": stack["devices"][dev]["depth"],
        }
        out.append(part)
    step(stack, "%s: partitions %s" % (dev, ", ".join(
        "%sp%d from sector %d, %d sectors" % (dev, i + 1, s, c) for i, (s, c) in enumerate(rows))))
    return out


FS_NEEDS = {"ext4": 8 * MIB, "xfs": 300 * MIB, "btrfs": 110 * MIB}


def make_fs(stack, rng, dev, kind, journal=None):
    point = "%s/%s" % (stack["root"], fresh_name(stack, kind))
    os.mkdir(point)
    ro = stack["devices"][dev]["ro"]
    target = dev
    if ro:
        # A read-only loop device: the file system is made through a second,
        # writable one over the same storage, and mounted from the first.
        info = stack["devices"][dev]
        target = sh("losetup", "-f", "--show", "--offset", str(info["offset"]),
                    "--sizelimit", str(info["size"]), info["over"])
        stack["loops"].append(target)
        stack["undo"].append(("loop", target))
        note_loops(stack)
    claim(stack, dev, by_fs=True)
    if journal:
        claim(stack, journal, by_fs=True)
    if kind == "ext4":
        args = ["mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0"]
        if journal:
            sh("mkfs.ext4", "-q", "-F", "-O", "journal_dev", "-b", "4096", journal)
            args += ["-b", "4096", "-J", "device=" + journal]
        sh(*(args + [target]))
    elif kind == "xfs":
        log = ["-l", "logdev=%s,size=64m" % journal] if journal else []
        sh(*(["mkfs.xfs", "-q", "-f"] + log + [target]))
    else:
        sh("mkfs.btrfs", "-q", "-f", target)
    if target != dev:
        sh("losetup", "-d", target)
        stack["loops"].remove(target)
        stack["undo"].remove(("loop", target))
        note_loops(stack)
        # Let the kernel drop what it cached of the writable twin.
        sh("blockdev", "--flushbufs", dev)
    options = "noatime" + (",ro" if ro else "")
    if journal:
        options += (",journal_path=" if kind == "ext4" else ",logdev=") + journal
    sh("mount", "-o", options, dev, point)
    stack["undo"].append(("mount", point))
    devices = [dev] + ([journal] if journal else [])
    blind = ""
    if kind == "btrfs":
        blind = "btrfs on a loop device"
    elif journal:
        blind = "an external journal or log"
    stack["fs"][point] = {"kind": kind, "devices": devices, "blind": blind, "ro": ro}
    for d in devices:
        stack["devices"][d]["used"] = kind
    if journal:
        stack["devices"][journal]["journal"] = True
    if blind:
        stack["blind"].add(blind)
    step(stack, "%s on %s%s mounted at %s%s" % (
        kind, dev, " with its %s on %s" % ("journal" if kind == "ext4" else "log", journal) if journal else "",
        point, " read-only" if ro else ""))
    if not ro:
        os.mkdir(point + "/d")
        make_config(stack, point)
        make_config(stack, point + "/d")
    return point


def writable_folders(stack):
    """Folders on file systems of the stack where files may be made."""
    out = [stack["root"] + "/base"]
    for point, fs in stack["fs"].items():
        if point != stack["root"] and not fs.get("ro"):
            out.append(point)
    return out


def make_overlay(stack, rng):
    """An overlay of a lower folder (of a file system, a view or another
    overlay's merged folder) and an upper folder, with absolute or relative
    layer names."""
    lowers = [p + "/d" for p in stack["fs"] if p != stack["root"] and os.path.isdir(p + "/d")]
    lowers += [p for p, v in stack["views"].items() if v["kind"] == "overlay"]
    lowers.append(stack["root"] + "/base")
    lower = rng.choice(lowers)
    home = rng.choice([f for f in writable_folders(stack)])
    name = fresh_name(stack, "ovl")
    folder = "%s/%s" % (home, name)
    os.mkdir(folder)
    for sub in ("upper", "work", "merged"):
        os.mkdir(folder + "/" + sub)
    relative = rng.random() < 0.4
    covered = not relative and rng.random() < 0.3
    blind = []
    if mount_of(stack, lower, stack["views"]) is not None and \
            stack["views"][mount_of(stack, lower, stack["views"])]["kind"] == "overlay":
        blind.append("an overlay over an overlay")
    if covered:
        # A lower folder of its own, covered by another mount once the
        # overlay stands: its name now leads elsewhere.
        lower = folder + "/lower"
        os.mkdir(lower)
        hidden = make_config(stack, lower)
    if relative:
        blind.append("an overlay with relative layers")
        low = os.path.relpath(lower, folder)
        sh("mount", "-t", "overlay", "overlay", "-o",
           "lowerdir=%s,upperdir=upper,workdir=work" % low, "merged", cwd=folder)
    else:
        sh("mount", "-t", "overlay", "overlay", "-o",
           "lowerdir=%s,upperdir=%s/upper,workdir=%s/work" % (lower, folder, folder),
           folder + "/merged")
    merged = folder + "/merged"
    stack["undo"].append(("mount", merged))
    # A layer's name is no proof of what it led to when the overlay was
    # made, so the tool takes what any overlay lies in for unseen.
    blind.append("an overlay")
    if covered:
        blind.append("an overlay whose layer folder is covered")
        # The file stays readable for the checks through a descriptor.
        fd = os.open(hidden, os.O_RDONLY)
        stack["reach"][hidden] = "/proc/self/fd/%d" % fd
        stack["files"][hidden]["hidden"] = True
        sh("mount", "-t", "tmpfs", "-o", "size=1m", "cover", lower)
        stack["undo"].append(("mount", lower))
    blind = ", ".join(blind)
    stack["views"][merged] = {"kind": "overlay", "lower": lower, "upper": folder + "/upper", "blind": blind}
    if blind:
        stack["blind"].add(blind)
    step(stack, "overlay at %s of lower %s, upper %s/upper%s%s" % (
        merged, lower, folder, ", layers named relative to " + folder if relative else "",
        ", the lower folder then covered by a tmpfs" if covered else ""))
    # A file of its own, copied up from the start.
    make_config(stack, folder + "/upper")
    return merged


def serve(stack, args, point, cwd=None):
    """Starts a FUSE program in the foreground, so that its pid is known, and
    waits until its mount at point stands; teardown unmounts it and then
    waits for the program to end."""
    proc = subprocess.Popen(args, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    stack["servers"][proc.pid] = proc
    stack["undo"].append(("server", proc.pid))
    note_servers(stack)
    for _ in range(250):
        if proc.poll() is not None:
            raise RuntimeError("%s: status %d" % (" ".join(args), proc.returncode))
        if os.path.ismount(point):
            stack["undo"].append(("mount", point))
            return
        time.sleep(0.02)
    raise RuntimeError("%s: no mount after 5 s" % " ".join(args))


def sources(stack):
    """Folders that a view may show: a file system's folder, a view, and the
    stack's folder on the tmpfs."""
    out = [p + "/d" for p in stack["fs"] if p != stack["root"] and os.path.isdir(p + "/d")]
    out += list(stack["views"])
    out.append(stack["root"] + "/base")
    return out


def make_bind(stack, rng, fuse, source=None):
    source = source or rng.choice(sources(stack))
    point = "%s/%s" % (stack["root"], fresh_name(stack, "mirror" if fuse else "bind"))
    os.mkdir(point)
    if fuse:
        serve(stack, ["bindfs", "-f", "--no-allow-other", source, point], point)
    else:
        sh("mount", "--bind", source, point)
        stack["undo"].append(("mount", point))
    kind = "fuse" if fuse else "bind"
    blind = "a FUSE mirror" if fuse else ""
    stack["views"][point] = {"kind": kind, "source": source, "blind": blind,
                             "ro": read_only(stack, source)}
    if blind:
        stack["blind"].add(blind)
    step(stack, "%s of %s at %s" % ("bindfs mirror" if fuse else "bind mount", source, point))
    return point


def make_union(stack, rng, first=None):
    """A mergerfs union of a folder and a folder of its own that holds a
    config file: it numbers its files by a scheme of its own, and writes
    each file where it lies, a new one in the first branch."""
    first = first or rng.choice([f for f in sources(stack) if not read_only(stack, f)])
    home = rng.choice(writable_folders(stack))
    second = "%s/%s" % (home, fresh_name(stack, "branch"))
    os.mkdir(second)
    make_config(stack, second)
    branches = [first, second] if rng.random() < 0.7 else [second, first]
    point = "%s/%s" % (stack["root"], fresh_name(stack, "union"))
    os.mkdir(point)
    # It makes no file on a branch with less than minfreespace free, 4 GiB
    # by default: all of the stack's tmpfs.
    serve(stack, ["mergerfs", "-f", "-o", "category.create=ff,cache.files=off,minfreespace=0",
                  ":".join(branches), point], point)
    blind = "a FUSE union"
    stack["views"][point] = {"kind": "union", "branches": branches, "blind": blind, "ro": False}
    stack["blind"].add(blind)
    step(stack, "mergerfs union of %s at %s" % (" and ".join(branches), point))
    return point


def make_fuse_image(stack, rng, kinds):
    """A FUSE program that serves a file system held in an image file:
    squashfuse, or fuse2fs given the image by a name relative to where it
    runs. Both read-only: a FUSE program writes its image when it likes, and
    cannot be frozen. Its files lie in the whole image."""
    kind = rng.choice(kinds)
    home = rng.choice(writable_folders(stack))
    name = fresh_name(stack, kind)
    point = "%s/%s" % (stack["root"], name)
    content = "%s/%s.content" % (stack["root"], name)
    os.mkdir(point)
    os.mkdir(content)
    files = []
    for _ in range(2):
        made = make_config(stack, content)
        del stack["files"][made]
        files.append(os.path.basename(made))
    if kind == "squashfuse":
        image = "%s/%s.sqfs" % (home, fresh_name(stack, "image"))
        sh("mksquashfs", content, image, "-quiet", "-noappend", "-no-progress")
        serve(stack, ["squashfuse", "-f", image, point], point)
    else:
        image = "%s/%s.img" % (home, fresh_name(stack, "image"))
        with open(image, "wb") as f:
            f.truncate(8 * MIB)
        sh("mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", "-d", content, image)
        serve(stack, ["fuse2fs", os.path.basename(image), point, "-o", "ro", "-f"], point,
              cwd=home)
    shutil.rmtree(content)
    stack["files"][image] = {"image": True, "held": kind}
    for f in files:
        stack["files"]["%s/%s" % (point, f)] = {"image": False}
    blind = "a FUSE file system"
    stack["fs"][point] = {"kind": kind, "devices": [image], "blind": blind, "ro": True}
    stack["blind"].add(blind)
    step(stack, "%s over %s%s at %s, read-only" % (
        kind, image, " (named relative to its folder)" if kind == "fuse2fs" else "", point))


def make_fuse_loop(stack, rng, union):
    """An image in a folder of its own, seen through a bindfs mirror or a
    mergerfs union, and a loop device over the image by the name the view
    gives it: the loop device lies in the image beneath."""
    home = rng.choice(writable_folders(stack))
    folder = "%s/%s" % (home, fresh_name(stack, "shown"))
    os.mkdir(folder)
    image = make_image(stack, rng, folder, rng.choice([24, 130]) * MIB)
    point = make_union(stack, rng, folder) if union else make_bind(stack, rng, True, folder)
    shown = "%s/%s" % (point, os.path.basename(image))
    stack["shown"].append(shown)
    return attach(stack, rng, shown)


def make_twin(stack, rng, point):
    """The file system at point mounted a second time, read-only, through a
    read-only loop device of its own over the same bytes: one storage under
    two device numbers."""
    fs = stack["fs"][point]
    info = stack["devices"][fs["devices"][0]]
    sh("fsfreeze", "-f", point)
    sh("fsfreeze", "-u", point)
    settle(stack)
    dev = sh("losetup", "-f", "--show", "--read-only", "--offset", str(info["offset"]),
             "--sizelimit", str(info["size"]), info["over"])
    stack["loops"].append(dev)
    stack["undo"].append(("loop", dev))
    note_loops(stack)
    stack["devices"][dev] = dict(info, ro=True, used=fs["kind"])
    twin = "%s/%s" % (stack["root"], fresh_name(stack, "twin"))
    os.mkdir(twin)
    options = "ro,noatime," + ("noload" if fs["kind"] == "ext4" else "norecovery,nouuid")
    sh("mount", "-o", options, dev, twin)
    stack["undo"].append(("mount", twin))
    stack["views"][twin] = {"kind": "bind", "source": point, "blind": "", "ro": True}
    # Its names lead to the files of the first mount; as a file system of
    # its own it stands on its own device.
    stack["fs"][twin] = {"kind": fs["kind"], "devices": [dev], "blind": "", "ro": True}
    step(stack, "%s read-only over %s as %s, and the %s on it mounted again at %s" % (
        dev, info["over"], fs["devices"][0], fs["kind"], twin))


def twinnable(stack):
    """File systems that a second loop device over the same file can show
    again: one device right over a file, no journal elsewhere, no twin yet."""
    out = []
    for point, fs in stack["fs"].items():
        if fs["kind"] in ("ext4", "xfs") and len(fs["devices"]) == 1 and not fs.get("ro"):
            info = stack["devices"][fs["devices"][0]]
            if info["over"] in stack["files"] and not any(
                    v.get("ro") and v["source"] == point for v in stack["views"].values()):
                out.append(point)
    return out


def free_devices(stack, least):
    """Devices that nothing lies on yet, in whole or in part: a read-only one
    only where it lies right over a file, which a writable twin can reach."""
    # In the order they were made: their numbers differ from run to run.
    return list(
        d for d, info in stack["devices"].items()
        if not info["used"] and info["size"] >= least
        and not overlaps(extents(stack, d), stack["claimed"])
        and (not info["ro"] or info["over"] in stack["files"])
    )


def build(stack, rng, tools):
    root = stack["root"]
    os.mkdir(root + "/base")
    make_config(stack, root + "/base")
    make_config(stack, root + "/base")
    # One or two images at the bottom, big enough for what may go in them.
    for _ in range(rng.choice([1, 2])):
        make_image(stack, rng, root, rng.choice([24, 130, 320, 700]) * MIB)
    for _ in range(rng.randint(4, 8)):
        stop_here()
        ops = []
        # An image a FUSE program serves is left to it.
        images = [f for f, i in stack["files"].items() if i["image"] and not i.get("held")]
        loopable = images + [d for d, i in stack["devices"].items() if i["depth"] < 3]
        if loopable:
            ops += ["loop"] * 3
        if [d for d in free_devices(stack, 32 * MIB) if d in stack["loops"] and not stack["devices"][d]["ro"]]:
            ops.append("partition")
        if free_devices(stack, 8 * MIB):
            ops += ["fs"] * 3
        if len(stack["fs"]) > 1:
            ops += ["image", "overlay", "bind"] + (["fuse"] if tools["bindfs"] else [])
            ops += ["union"] if tools["mergerfs"] else []
        fuse_images = [k for k in ("squashfuse", "fuse2fs") if tools[k]]
        if fuse_images:
            ops.append("fuseimage")
        if tools["bindfs"] or tools["mergerfs"]:
            ops.append("fuseloop")
        if twinnable(stack):
            ops.append("twin")
        op = rng.choice(ops)
        if op == "loop":
            attach(stack, rng, rng.choice(loopable))
        elif op == "partition":
            partition(stack, rng, rng.choice(
                [d for d in free_devices(stack, 32 * MIB) if d in stack["loops"] and not stack["devices"][d]["ro"]]))
        elif op == "fs":
            dev = rng.choice(free_devices(stack, 8 * MIB))
            size = stack["devices"][dev]["size"]
            kinds = [k for k, least in FS_NEEDS.items() if size >= least]
            kind = rng.choice(kinds)
            # Now and then the journal (ext4) or log (XFS) on a device of
            # its own: 64 MiB at least for XFS.
            journal = None
            spare = [d for d in free_devices(stack, 4 * MIB if kind == "ext4" else 66 * MIB)
                     if d != dev and not stack["devices"][d]["ro"]
                     and not overlaps(extents(stack, d), extents(stack, dev))]
            if kind in ("ext4", "xfs") and spare and not stack["devices"][dev]["ro"] and rng.random() < 0.4:
                journal = rng.choice(spare)
            make_fs(stack, rng, dev, kind, journal)
        elif op == "image":
            folder = rng.choice(writable_folders(stack))
            make_image(stack, rng, folder, rng.choice([24, 130]) * MIB)
        elif op == "overlay":
            make_overlay(stack, rng)
        elif op == "twin":
            make_twin(stack, rng, rng.choice(twinnable(stack)))
        elif op == "union":
            make_union(stack, rng)
        elif op == "fuseimage":
            make_fuse_image(stack, rng, fuse_images)
        elif op == "fuseloop":
            union = tools["mergerfs"] and (not tools["bindfs"] or rng.random() < 0.5)
            make_fuse_loop(stack, rng, union)
        else:
            make_bind(stack, rng, op == "fuse")


def teardown(stack):
    """Undoes what was built, last first: a loop device over a file goes
    before the mount that holds the file, partitions before their device.
    Whatever cannot be undone is left listed."""
    for reach in stack["reach"].values():
        os.close(int(reach.rsplit("/", 1)[1]))
    stack["reach"] = {}
    while stack["undo"]:
        kind, name = stack["undo"][-1]
        if kind == "server":
            # Its mount, undone just before, ends it.
            proc = stack["servers"][name]
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
            del stack["servers"][name]
            note_servers(stack)
            stack["undo"].pop()
            continue
        if kind == "mount":
            command = ["umount", name]
        elif kind == "partitions":
            command = ["partx", "-d", name]
        else:
            command = ["losetup", "-d", name]
        done = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
        if not done and kind == "mount":
            done = subprocess.run(["umount", "-l", name], stderr=subprocess.DEVNULL).returncode == 0
        if not done:
            stack["left"].append("%s %s" % (kind, name))
        elif kind == "loop":
            stack["loops"].remove(name)
            note_loops(stack)
        stack["undo"].pop()


# --------------------------------------------------------------- the pairs


def read_only(stack, path):
    view = mount_of(stack, path, stack["views"])
    return view is not None and stack["views"][view].get("ro", False)


def fs_read_only(stack, path):
    """Whether the file system path lies on, past every view, is mounted
    read-only."""
    point = mount_of(stack, resolve(stack, path, True)[0], stack["fs"])
    return point is not None and bool(stack["fs"][point].get("ro"))


def names(stack):
    """Config files by every name that reaches them, images, devices, and
    names of files to be made."""
    configs = [f for f, i in stack["files"].items() if not i["image"] and not i.get("hidden")]
    seen = []
    for point, info in stack["views"].items():
        for top, _, files in os.walk(point):
            seen += [os.path.join(top, f) for f in files if f.endswith(".cnf")]
    olds = sorted(set(configs + seen))
    news = [n for n in olds if not read_only(stack, n) and not fs_read_only(stack, n)]
    news += [f for f, i in stack["files"].items() if i["image"]]
    news += stack["shown"]
    news += [d for d, i in stack["devices"].items() if not i["ro"]]
    for folder in writable_folders(stack) + [p for p, v in stack["views"].items() if not v.get("ro")]:
        news.append("%s/%s.cnf" % (folder, "made"))
    # Once each, in an order that does not depend on the devices' numbers.
    return olds, list(dict.fromkeys(news))


LIBC = ctypes.CDLL(None, use_errno=True)


def syncfs(point):
    fd = os.open(point, os.O_RDONLY | os.O_DIRECTORY)
    try:
        if LIBC.syncfs(fd) != 0:
            raise RuntimeError("syncfs %s: %s" % (point, os.strerror(ctypes.get_errno())))
    finally:
        os.close(fd)


def settle(stack):
    """Writes what the caches of the stack's file systems and devices hold
    down to the files at the bottom: each mount and device of its own,
    the last made first, since each lies on what was made before it; twice,
    for what the first round wrote into a device made after the mount it
    lies under. Only its own: a global sync waits on every file system of
    the machine, and a write that reaches a frozen one holds them all."""
    for _ in range(2):
        for kind, name in reversed(stack["undo"]):
            if kind == "mount":
                syncfs(name)
            elif kind == "loop":
                sh("blockdev", "--flushbufs", name)
            elif kind == "partitions":
                for part in ("%sp1" % name, "%sp2" % name):
                    if os.path.exists(part):
                        sh("blockdev", "--flushbufs", part)


def freeze(stack, new):
    """Freezes every file system of the stack that a write to NEW does not
    pass through, innermost first, and gives the frozen ones and the pieces
    that those left running may write to by themselves (a log, a
    superblock): file systems write to their devices long after a sync, and
    these bytes must stay put while the tool runs for a change in them to
    mean a thing. A write that reached a frozen file system would wait for
    it, and every sync on the machine with it."""
    layers = []
    passed = []
    pieces = direct(stack, new, True, layers, [], passed)[0]
    running = chain(stack, pieces, layers + passed)[2]
    settle(stack)
    frozen = []
    try:
        for each in reversed(list(stack["fs"])):
            fs = stack["fs"][each]
            if each not in running and fs["devices"] and not fs.get("ro"):
                sh("fsfreeze", "-f", each)
                frozen.append(each)
    except RuntimeError:
        thaw(frozen)
        raise
    # What the freezes wrote may still sit in the cache of a device over a
    # device.
    settle(stack)
    noisy = chain(stack, [], list(running))[0]
    return frozen, noisy


def thaw(frozen):
    for point in reversed(frozen):
        subprocess.run(["fsfreeze", "-u", point], stderr=subprocess.DEVNULL)


def thaw_later(frozen, seconds):
    """Should anything still wait on a frozen file system after this long,
    thaws them all at once, each on its own: a wait there holds up every
    sync on the machine."""
    def thaw_all():
        for point in frozen:
            subprocess.Popen(["fsfreeze", "-u", point], stderr=subprocess.DEVNULL)
    timer = threading.Timer(seconds, thaw_all)
    timer.daemon = True
    timer.start()
    return timer


def without(pieces, noisy):
    """The pieces with the ranges of noisy cut out."""
    out = []
    for name, first, end in pieces:
        parts = [(first, end)]
        for other, a, b in noisy:
            if other != name:
                continue
            parts = [q for p in parts for q in ((p[0], min(p[1], a)), (max(p[0], b), p[1])) if q[0] < q[1]]
        out += [(name, a, b) for a, b in parts]
    return out


def digest(stack, pieces):
    """SHA-256 of the bytes of each piece, holes skipped."""
    return {p: digest_one(stack["reach"].get(p[0], p[0]), p[1], p[2]) for p in set(pieces)}


def digest_one(name, first, end):
    """Bytes first..end of a file: the data between its holes, each run of
    1 MiB at most kept with its offset unless it is all zero."""
    h = hashlib.sha256()
    fd = os.open(name, os.O_RDONLY)
    try:
        stop = min(end, os.fstat(fd).st_size)
        pos = first
        while pos < stop:
            try:
                data = max(os.lseek(fd, pos, os.SEEK_DATA), pos)
                hole = min(os.lseek(fd, data, os.SEEK_HOLE), stop)
            except OSError as e:
                if e.errno == errno.ENXIO:  # no data after pos
                    break
                data, hole = pos, stop  # no holes known here: read it all
            while data < hole:
                chunk = os.pread(fd, min(MIB, hole - data), data)
                if not chunk:
                    break
                if chunk.count(0) != len(chunk):
                    h.update(struct.pack("<QQ", data, len(chunk)))
                    h.update(chunk)
                data += len(chunk)
            pos = hole
    finally:
        os.close(fd)
    return h.hexdigest()


def changed(before, after):
    return ", ".join("%s bytes %d to %s" % (p[0], p[1], "its end" if p[2] == END else p[2])
                     for p in sorted(before) if before[p] != after.get(p))


def read_bytes(path, count):
    fd = os.open(path, os.O_RDONLY)
    try:
        return os.pread(fd, count, 0)
    finally:
        os.close(fd)


def limit_files():
    # A run that feeds on its own output stops at this size, not at a full
    # tmpfs.
    resource.setrlimit(resource.RLIMIT_FSIZE, (64 * MIB, 64 * MIB))


def run_tool(binary, old, new):
    try:
        proc = subprocess.run([binary, old, new], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              stdin=subprocess.DEVNULL, timeout=10, preexec_fn=limit_files)
        return proc.returncode, proc.stdout.decode(errors="replace"), proc.stderr.decode(errors="replace")
    except subprocess.TimeoutExpired:
        return "timeout", "", ""


def held(stack, name):
    """Whether a mounted file system holds the device, which then takes no
    writes from anyone else (EBUSY)."""
    return name in stack["devices"] and stack["devices"][name]["used"] in FS_NEEDS


def blocked(stack, name):
    """Whether a device lies over one that a mounted file system holds: the
    kernel takes its writes into its cache and then drops them."""
    below = stack["devices"].get(name, {}).get("over")
    while below in stack["devices"]:
        if held(stack, below):
            return True
        below = stack["devices"][below]["over"]
    return False


def structural(stack, new):
    """Whether writing NEW changes what the rest of the stack stands on."""
    if new in stack["devices"]:
        info = stack["devices"][new]
        return bool(info["used"]) or any(d["over"] == new for d in stack["devices"].values())
    new = resolve(stack, new, True)[0]
    return new in stack["files"] and stack["files"][new]["image"]


def check_pair(stack, binary, ref, old, new, label):
    """Runs the tool on OLD NEW and returns the failures against what the
    stack says of them."""
    shared, old_chain, blind = relation(stack, old, new)
    with open(old, "rb") as f:
        before = f.read()
    # What the tool makes of OLD's bytes, converted in a plain file.
    with open(ref + "/in", "wb") as f:
        f.write(before)
    subprocess.run([binary, ref + "/in", ref + "/out"], check=True)
    with open(ref + "/out", "rb") as f:
        expected = f.read()
    # Overlays and FUSE show a file under numbers of their own: there two
    # files that agree in their bytes may be refused as one ("the bytes
    # decide"), though they are two.
    lookalike = (
        not shared and new not in stack["devices"] and os.path.isfile(new)
        and {"overlay", "fuse"} & (views_passed(stack, old) | views_passed(stack, new))
        and os.path.getsize(new) == len(before) and read_bytes(new, len(before) + 1) == before)
    # Where they share storage, every byte of OLD's storage that holds
    # still is compared; otherwise OLD's own bytes.
    pieces = [(resolve(stack, old, False)[0], 0, END)]
    # And what OLD's own name shows, which an overlay's copy up may change.
    seen = [(old, 0, END)]
    frozen = []
    guard = None
    try:
        if shared:
            frozen, noisy = freeze(stack, new)
            guard = thaw_later(frozen, 40)
            pieces = without(old_chain, noisy)
        pieces += seen
        bytes_before = digest(stack, pieces)
        status, out, err = run_tool(binary, old, new)
        settle(stack)
        bytes_after = digest(stack, pieces)
    finally:
        if guard:
            guard.cancel()
        thaw(frozen)
    problems = []
    if err:
        problems.append("standard error: %r" % err[:200])
    if shared:
        if status != 73 or out not in (SAME + new + "\n", UNSURE + new + "\n"):
            problems.append("shared storage, yet status %s and %r" % (status, out[:200]))
        if bytes_after != bytes_before:
            problems.append("the old file's storage changed: " + changed(bytes_before, bytes_after))
    else:
        if status == 0:
            got = read_bytes(new, len(expected) + (0 if new in stack["devices"] else 1))
            if got != expected:
                problems.append("status 0 but NEW holds %r, not %r" % (got[:80], expected[:80]))
        elif status == 73 and out == UNSURE + new + "\n" and blind:
            pass
        elif status == 73 and out in (SAME + new + "\n", UNSURE + new + "\n") and lookalike:
            pass
        elif status == 255 and not out and held(stack, new):
            pass  # the kernel lets no one write to a device a mount holds
        else:
            problems.append("apart (%s), yet status %s and %r" % (
                "the tool may not see: " + ", ".join(sorted(blind)) if blind else "all of it visible",
                status, out[:200]))
        if bytes_after != bytes_before:
            problems.append("the old file changed: " + changed(bytes_before, bytes_after))
    verdict = "shared" if shared else "apart, the same bytes" if lookalike else "apart"
    summary = "%s: %s%s, status %s %s" % (
        label, verdict, " (may not see: %s)" % ", ".join(sorted(blind)) if blind else "",
        status, out.strip()[:120])
    return [short(stack, p) for p in problems], short(stack, summary), status


def pick_pairs(stack, rng, count):
    olds, news = names(stack)
    pairs = []
    for _ in range(count * 4):
        if len(pairs) >= count:
            break
        old = rng.choice(olds)
        if rng.random() < 0.5:
            # Half the time a NEW that shares storage with OLD, where any does.
            sharing = [n for n in news if n != old and relation(stack, old, n)[0]]
            if sharing:
                new = rng.choice(sharing)
            else:
                new = rng.choice(news)
        else:
            new = rng.choice(news)
        if (old, new) in pairs or old == new:
            continue
        # Where writes would vanish, or a file system may write over the
        # first bytes through another device, only a refusal can be judged.
        if new in stack["devices"] and not relation(stack, old, new)[0] and (
                blocked(stack, new) or
                (not held(stack, new) and overlaps(extents(stack, new, 0, 4096), stack["fs_claimed"]))):
            continue
        pairs.append((old, new))
    # Writes that change what the stack stands on come last, one at most.
    safe = [p for p in pairs if relation(stack, *p)[0] or not structural(stack, p[1])]
    risky = [p for p in pairs if p not in safe]
    return safe + risky[:1]


def have(tool):
    return any(os.access(os.path.join(d, tool), os.X_OK) for d in os.environ.get("PATH", "").split(":"))


def one_stack(binary, seed, pairs_per_stack, top):
    rng = random.Random(seed)
    root = "%s/s%d" % (top, seed)
    os.mkdir(root)
    stack = new_stack(root)
    failures = []
    log = []
    ref = root + "/ref"
    try:
        try:
            tools = {t: have(t) for t in ("bindfs", "mergerfs", "squashfuse", "fuse2fs")}
            tools["squashfuse"] = tools["squashfuse"] and have("mksquashfs")
            build(stack, rng, tools)
        except (OSError, RuntimeError) as e:
            failures.append(("building the stack", [str(e)]))
            return stack, log, failures
        os.mkdir(ref)
        for i, (old, new) in enumerate(pick_pairs(stack, rng, pairs_per_stack)):
            stop_here()
            label = "pair %d %s -> %s" % (i + 1, short(stack, old), short(stack, new))
            try:
                problems, summary, status = check_pair(stack, binary, ref, old, new, label)
            except (OSError, RuntimeError, subprocess.SubprocessError) as e:
                # What a run before left behind can break the next one.
                failures.append((label, ["checking it failed: %s" % short(stack, str(e))]))
                break
            log.append(summary)
            if problems:
                failures.append((summary, problems))
                if structural(stack, new) or status != 73:
                    break
    finally:
        teardown(stack)
        if not stack["left"]:
            shutil.rmtree(root, ignore_errors=True)
    return stack, log, failures


def main():
    args = sys.argv[1:]
    binary = os.path.abspath(args[0])
    seed = None
    stacks = None
    verbose = False
    i = 1
    while i < len(args):
        if args[i] == "--seed":
            seed = int(args[i + 1])
            i += 2
        elif args[i] == "--verbose":
            verbose = True
            i += 1
        elif args[i] == "--stacks":
            stacks = int(args[i + 1])
            i += 2
        else:
            sys.exit("usage: storage_property.sh BIN [--seed N] [--stacks N] [--verbose]")
    if seed is None and os.environ.get("UPLIFT_SEED"):
        seed = int(os.environ["UPLIFT_SEED"])
    if stacks is None:
        stacks = int(os.environ.get("UPLIFT_STACKS", "1" if seed is not None else "20"))
    if seed is None:
        seed = int.from_bytes(os.urandom(3), "little")
    top = os.environ["UPLIFT_WORK"]
    print("seed %d, %d stacks (stack k replays with --seed %d+k --stacks 1)" % (seed, stacks, seed), flush=True)
    # Told to stop, the run stops between two steps, never between making a
    # device and noting it, and takes the stack down.
    for number in (signal.SIGTERM, signal.SIGINT):
        signal.signal(number, lambda *_: STOP.append(True))
    failed = 0
    started = time.time()
    for k in range(stacks):
        stack_seed = seed + k
        stack, log, failures = one_stack(binary, stack_seed, 5, top)
        blind = ", ".join(sorted(stack["blind"])) or "nothing"
        state = "FAIL" if failures else "ok"
        print("stack %d: %s, %d steps, %d pairs, may not see: %s" % (
            stack_seed, state, len(stack["steps"]), len(log), blind), flush=True)
        for left in stack["left"]:
            print("  could not undo: " + left)
        if failures:
            failed += 1
        if failures or verbose:
            print("  the stack, built in S=%s:" % stack["root"])
            for line in stack["steps"]:
                print("    " + line)
            print("  the pairs:")
            for line in log:
                print("    " + line)
            for summary, problems in failures:
                print("  FAIL: " + summary)
                for p in problems:
                    print("    " + p)
            if failures:
                print("  replay: tests/storage_property.sh BIN --seed %d" % stack_seed, flush=True)
    print("%d of %d stacks failed, %.0f s" % (failed, stacks, time.time() - started))
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
