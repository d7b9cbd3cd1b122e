#!/usr/bin/env bash
# Storage that device and node numbers do not tell apart: loop devices,
# partitions, mounted ext4 and btrfs images, overlays, FUSE mirrors and
# mapped devices, with the old file on one name of the storage and the new
# file on another. The tool refuses, or says it cannot tell, and leaves
# every byte of that storage as it was. Loop devices and mounts are the
# machine's, not the run's: run it beside nothing else that makes them
# (ctest gives it the lock that storage_property takes too).
#
# usage: bash tests/hostile/storage.sh path/to/upliftSet [sanitized]
# Cases that mount or set up devices need root and are skipped without it.
# With "sanitized", a probe that fails in the sanitizers' own start-up may
# end the run with status 1.
set -u
. "$(dirname "$0")/lib.sh"

echo "# storage that device and node numbers do not tell apart"
# probes_fail OLD NEW DISK: OLD and NEW are the same storage, and each call
# that learns what a device is (a name in /sys, a file of the kernel's, the
# loop device's own status, the file system's kind) fails in turn, as each
# row of the table says. A probe that fails must stop the run, never let it
# take the two for different storage: DISK, which holds both, keeps its bytes.
# Only ENOENT says a name is absent, and even then the tool asks a second
# way before it takes a device for a plain disk; a row with a third word,
# CALL:ERROR, fails every such call as well, so that both ways fail at once.
probes_fail() {
    local call error also when count
    cp "$3" "$work/saved-disk"
    while read -r call error also; do
        $tracer -f -o "$work/trace" -e trace="$call" "$bin" "$1" "$2" >/dev/null
        count=$(grep -c "^[0-9]* *$call(" "$work/trace")
        [ "$count" -gt 0 ] || fail "no $call call to fail"
        for ((when = 1; when <= count; when++)); do
            runner="$tracer -f -o /dev/null -e inject=$call:error=$error:when=$when \
                ${also:+-e inject=${also%%:*}:error=${also#*:}}" launch "$1" "$2"
            [ -s "$stdout" ] || [[ $got != 66 && $got != 73 ]] || got=quiet
            case $got in
            quiet) [ -s "$stderr" ] && fail "stderr was '$(head -c 300 "$stderr")'" ;;
            66) expect 66 "Unable to read from file: $1"$'\n' ;;
            73) expect 73 "$(refusal "$2")"$'\n' ;;
            127) [ -s "$stderr" ] || fail "status 127 without the loader's word" ;;
            # The sanitizers' runtime reads files of the kernel's as it starts.
            1) [ -n "$sanitized" ] && [ -s "$stderr" ] || fail "exit status 1 with $call call $when" ;;
            *) fail "exit status $got with $call call $when failing with $error${also:+ and every $also}" ;;
            esac
            cmp -s "$3" "$work/saved-disk" || fail "$3 changed with $call call $when failing with $error${also:+ and every $also}"
            cp "$work/saved-disk" "$3"
        done
    done <<'END'
access   ENOENT
access   EACCES
access   EIO
openat   ENOENT
openat   EACCES
read     EIO
ioctl    EIO
ioctl    ENOTTY
ioctl    ENXIO
fstatfs  EIO
access   EACCES  ioctl:ENOTTY
END
}

begin "a loop device, by two nodes and by the file behind it"
if needs_root; then
    printf %s "$before" >image
    truncate -s 64K image
    cp image saved
    if attach image; then
        # A second node of the same device is the same storage too.
        mknod twin b "0x$(stat -c %t "$loopdev")" "0x$(stat -c %T "$loopdev")"
        for pair in "$loopdev $loopdev" "$loopdev twin" "$loopdev image" "image $loopdev"; do
            set -- $pair
            run 73 "${same}$2"$'\n' "$1" "$2"
        done
        # A loop device over this one reaches the same bytes.
        lower=$loopdev
        if attach "$lower"; then
            run 73 "${same}$loopdev"$'\n' "$lower" "$loopdev"
            run 73 "${same}$loopdev"$'\n' image "$loopdev"
            detach
        fi
        loopdev=$lower
        if need strace; then
            probes_fail image "$loopdev" image
            probes_fail "$loopdev" image image
        fi
        detach
        cmp -s image saved || fail "the image changed"
    fi
fi
end

# Three loop devices over a file are followed down to it; a fourth is
# deeper than the tool looks, and it stops rather than guess.
begin "loop devices stacked over a file"
if needs_root; then
    printf %s "$before" >image
    truncate -s 64K image
    cp image saved
    under=image
    for depth in 1 2 3 4; do
        attach "$under" || break
        stack="$loopdev $stack"
        under=$loopdev
        loopdev=
        if [ "$depth" -lt 4 ]; then
            run 73 "${same}$under"$'\n' image "$under"
        else
            run 73 "${unsure}$under"$'\n' image "$under"
            run 73 "${unsure}image"$'\n' "$under" image
        fi
    done
    for device in $stack; do losetup -d "$device"; done
    stack=
    cmp -s image saved || fail "the image changed"
fi
end

# Other programs take loop devices down at any time, also while the tool
# asks each one which file it keeps: one bound when the scan found it, and
# whose folder in /sys, or whose file and size, are gone by the time it is
# asked, holds no file, and is no reason to refuse. The old file here is
# one that cannot be read (66) and the new file an existing one, whose
# check scans every loop device. Beside stacks of loop devices attached and
# taken down top first, over and over, every run gives that one answer;
# and a free loop device seen bound at the first look and then not opened,
# as one being taken down is seen, by strace's fault injection.
begin "loop devices taken down while conversions scan them"
if needs_root && need losetup; then
    truncate -s 1M image
    printf 'keep\n' >kept
    : >"$work/churned"
    # It goes on while this file is there, and so stops too when the whole
    # run is ended and its folder removed.
    : >"$work/churning"
    (
        while [ -e "$work/churning" ]; do
            under=image
            taken=
            for depth in 1 2 3; do
                dev=$(losetup -f --show "$under" 2>/dev/null) || break
                echo "$dev" >>"$work/churned"
                taken="$dev $taken"
                under=$dev
            done
            for dev in $taken; do losetup -d "$dev"; done
        done
    ) &
    churn=$!
    odd=0
    for ((i = 0; i < 2000; i++)); do
        "$bin" /proc/self/mem kept >"$stdout" 2>"$stderr"
        got=$?
        if [ "$got" -ne 66 ] || [ "$(cat "$stdout")" != "Unable to read from file: /proc/self/mem" ]; then
            [ "$odd" -eq 0 ] && expect 66 $'Unable to read from file: /proc/self/mem\n'
            odd=$((odd + 1))
        fi
    done
    rm "$work/churning"
    wait "$churn"
    [ "$odd" -eq 0 ] || fail "$odd of 2000 runs gave another answer"
    has kept 'keep\n'
    # What the churn left attached, should it have stopped half-way.
    tac "$work/churned" | awk '!seen[$0]++' | while read -r dev; do
        back=$(losetup -n -O BACK-FILE "$dev" 2>/dev/null) || continue
        [ "$back" = "$PWD/image" ] || grep -qxF -- "$back" "$work/churned" || continue
        losetup -d "$dev"
    done
fi
end
begin "a loop device taken down as the tool asks it which file it keeps"
if needs_root && need losetup && need strace; then
    printf 'keep\n' >kept
    free=$(losetup -f)
    folder=/sys/block/${free#/dev/}/loop
    # Each look at its loop folder in turn, the device the scan then opens
    # failing as one being taken down fails.
    $tracer -f -o "$work/trace" -P "$folder" -e trace=access "$bin" /proc/self/mem kept >/dev/null
    count=$(grep -c "^[0-9]* *access(\"$folder\"" "$work/trace")
    [ "$count" -gt 0 ] || fail "no look at $folder"
    for ((when = 1; when <= count; when++)); do
        runner="$tracer -f -o /dev/null -P $folder -P $free \
            -e inject=access:retval=0:when=$when -e inject=openat:error=ENXIO" \
            run 66 $'Unable to read from file: /proc/self/mem\n' /proc/self/mem kept
    done
    has kept 'keep\n'
fi
end

# The name the kernel gives for a deleted backing file leads to another
# file: the device itself, asked, shows that this is not its file.
begin "a loop device whose file was deleted, and a file of the name the kernel gives"
if needs_root; then
    printf %s "$before" >image
    truncate -s 64K image
    cp image saved
    if attach image; then
        rm image
        cp saved "image (deleted)"
        run 0 "" "$loopdev" "image (deleted)"
        head -c 5 "image (deleted)" | cmp -s - <(printf 'a//b\n') || fail "the file lacks the text"
        detach
    fi
fi
end

begin "a loop device over a file whose name holds a line feed"
if needs_root; then
    name=$'line\nfeed'
    printf %s "$before" >"$name"
    truncate -s 64K "$name"
    cp "$name" saved
    # The first line of the name names another file.
    cp saved line
    if attach "$name"; then
        run 73 "${same}$loopdev"$'\n' "$name" "$loopdev"
        detach
        cmp -s "$name" saved || fail "the file changed"
    fi
fi
end

begin "a partition and its whole disk"
if needs_root && need partx; then
    # One partition from sector 2048 to 6143, in a partition table of the
    # old kind, written here so no partitioning tool is needed, ...
    truncate -s 4M disk
    printf '\x83\x00\x00\x00\x00\x08\x00\x00\x00\x10\x00\x00' |
        dd of=disk bs=1 seek=450 conv=notrunc status=none
    # and a second one from sector 6144 to 8191
    printf '\x83\x00\x00\x00\x00\x18\x00\x00\x00\x08\x00\x00' |
        dd of=disk bs=1 seek=466 conv=notrunc status=none
    printf '\x55\xaa' | dd of=disk bs=1 seek=510 conv=notrunc status=none
    printf %s "$before" | dd of=disk bs=512 seek=2048 conv=notrunc status=none
    if attach disk; then
        if partition "$loopdev"; then
            part=${loopdev}p1
            cp disk saved
            run 73 "${same}$loopdev"$'\n' "$part" "$loopdev"
            run 73 "${same}$part"$'\n' "$loopdev" "$part"
            run 73 "${same}disk"$'\n' "$part" disk
            cmp -s disk saved || fail "the disk changed"
            if need strace; then
                probes_fail "$part" disk disk
                probes_fail "$part" "$loopdev" disk
                probes_fail "$loopdev" "$part" disk
            fi
            # Another file, or another partition, may still be converted
            # into the partition.
            printf 'x;y\n' >other
            run 0 "" other "${loopdev}p2"
            run 0 "" "${loopdev}p2" "$part"
            head -c 6 "$part" | cmp -s - <(printf 'x//y;\n') || fail "the partition lacks the text"
            # A loop device over the disk from an offset: from the first
            # partition's last byte on, it shares that byte; from the byte
            # after, nothing.
            whole=$loopdev
            for row in "3145727 73" "3145728 0"; do
                set -- $row
                if attach disk -o "$1"; then
                    if [ "$2" -eq 0 ]; then
                        run 0 "" "$loopdev" "$part"
                    else
                        run 73 "${same}$part"$'\n' "$loopdev" "$part"
                    fi
                    detach
                fi
            done
            # A partition table inside the first partition, with one
            # partition from its sector 64 to 1087: that lies in the first
            # partition and the disk, not in the second.
            printf '\x83\x00\x00\x00\x40\x00\x00\x00\x00\x04\x00\x00' |
                dd of="$part" bs=1 seek=450 conv=notrunc status=none
            printf '\x55\xaa' | dd of="$part" bs=1 seek=510 conv=notrunc status=none
            if attach "$part"; then
                if partition "$loopdev"; then
                    nested=${loopdev}p1
                    cp disk saved
                    run 73 "${same}$part"$'\n' "$nested" "$part"
                    run 73 "${same}disk"$'\n' "$nested" disk
                    run 73 "${same}$nested"$'\n' "$whole" "$nested"
                    cmp -s disk saved || fail "the disk changed"
                    run 0 "" "$nested" "${whole}p2"
                    # A loop device over the disk from the nested partition's
                    # last byte shares it; from the byte after, nothing.
                    inner=$loopdev
                    for row in "1605631 73" "1605632 0"; do
                        set -- $row
                        if attach disk -o "$1"; then
                            if [ "$2" -eq 0 ]; then
                                run 0 "" "$nested" "$loopdev"
                            else
                                run 73 "${same}$loopdev"$'\n' "$nested" "$loopdev"
                            fi
                            detach
                        fi
                    done
                    loopdev=$inner
                    unpartition "$loopdev"
                fi
                detach
            fi
            loopdev=$whole
            unpartition "$loopdev"
        fi
        detach
    fi
fi
end

# A file system on a loop device over an image: files on it lie in the
# device, the device in the image, and the image in its own file system.
# mounted.sh runs a command with the file system of $DEVICE mounted at fs/,
# unmounts it, and gives the command's status. With $SNAP set, the file
# system is flushed before and after the command, and the image $SNAP is
# copied each time, to $SNAP.before and $SNAP.after; a file is opened first,
# since the kernel notes where the file system is mounted on the first open.
cat >"$work/mounted.sh" <<'EOF2'
mount "$DEVICE" fs || exit 99
[ -z "${SNAP:-}" ] || { true <fs/app.cnf && sync -f fs && cp "$SNAP" "$SNAP.before"; } || exit 97
"$@"
status=$?
[ -z "${SNAP:-}" ] || { sync -f fs && cp "$SNAP" "$SNAP.after"; } || exit 97
umount fs || exit 98
exit $status
EOF2
# layered.sh runs a command with merged/ an overlay whose lower folder is
# fs/, on the image, and whose upper folder is outside it.
cat >"$work/layered.sh" <<'EOF2'
mount -t overlay overlay -o lowerdir="$PWD/fs",upperdir="$PWD/upper",workdir="$PWD/work" merged ||
    exit 99
"$@"
status=$?
umount merged
exit $status
EOF2
# image_has FILE FORMAT: FILE in the image holds exactly what printf FORMAT
# gives; with FORMAT "absent", the image has no FILE.
image_has() {
    rm -f "$work/dumped"
    if [ "$2" = absent ]; then
        debugfs -R "stat /$1" image 2>&1 | grep -q 'not found' || fail "$1 is in the image"
        return
    fi
    debugfs -R "dump /$1 $work/dumped" image >/dev/null 2>&1
    [ -f "$work/dumped" ] && printf "$2" | cmp -s - "$work/dumped" || fail "$1 in the image changed"
}
# barred DEVICE...: whether nobody may open any of DEVICEs, as the cases
# run by a user who may not open the loop device take for granted; a skip
# otherwise. A machine that leaves its loop devices open to all lets that
# user ask a device for its file as root does, and such a case would test
# nothing that it means to, and fail where the tool is right.
barred() {
    local device
    for device; do
        if setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'exec 3<"$1"' sh "$device" 2>/dev/null; then
            skip "nobody may open the loop device $device here"
            return 1
        fi
    done
}

# Rows: old file, new file, the status, what fs/other.cnf then holds
# (printf format), and who runs the tool: root, or a user who may not open
# the loop device to ask it for its file. $loopdev is the mounted device,
# $second another loop device over the same image, fresh.cnf a file that
# the tool would make, dangling a link to fs/fresh.cnf, and merged/ an
# overlay over fs/. A run that is refused leaves every byte of the image as
# it was: making a file and taking it away again would change its folder,
# its inode table and its journal.
while read -r old new status other user; do
    begin "a mounted ext4 image: $old into $new, as $user"
    if needs_root && need mkfs.ext4 && need debugfs && need e2fsck && need unshare; then
        mkdir content fs upper work merged
        printf %s "$before" >content/app.cnf
        printf 'keep\n' >content/other.cnf
        # Inode tables zeroed now, not by the kernel while mounted; anyone
        # may make a file in its root.
        mkfs.ext4 -q -E lazy_itable_init=0,lazy_journal_init=0 -d content image 4M >/dev/null
        debugfs -w -R 'sif / mode 040777' image 2>/dev/null
        if attach image; then
            device=$loopdev
            loopdev=
            stack="$device $stack"
            if attach image; then
                second=$loopdev
                loopdev=
                stack="$second $stack"
                if [ "$user" = nobody ] && ! barred "$device" "$second"; then
                    losetup -d "$second" "$device"
                    stack=
                    end
                    continue
                fi
                old=${old/\$loopdev/$device}
                old=${old/\$second/$second}
                new=${new/\$loopdev/$device}
                new=${new/\$second/$second}
                as=
                if [ "$user" = nobody ]; then
                    as="setpriv --reuid=65534 --regid=65534 --clear-groups"
                    chmod 755 "$work"
                    chmod 777 .
                    chmod 666 image
                fi
                [[ $old == merged/* ]] && as="sh $work/layered.sh $as"
                [ "$new" != dangling ] || ln -s fs/fresh.cnf dangling
                snap=
                [ "$status" -eq 0 ] || snap=$PWD/image
                SNAP=$snap DEVICE=$device runner="unshare -m sh $work/mounted.sh $as" launch "$old" "$new"
                chmod 700 "$work"
                if [ "$got" -eq 99 ]; then
                    skip "no ext4 mount here"
                elif [ "$status" -eq 0 ]; then
                    expect 0 ""
                else
                    expect "$status" "${same}$new"$'\n'
                    cmp -s image.before image.after || fail "the image changed: $(cmp image.before image.after)"
                fi
                losetup -d "$second" "$device"
                stack=
                e2fsck -fn image >"$work/fsck" 2>&1 || fail "the file system is damaged: $(head -c 300 "$work/fsck")"
                image_has app.cnf 'a;b\r\n'
                image_has other.cnf "$other"
                image_has fresh.cnf absent
                [ "$new" != new.cnf ] || has new.cnf 'a//b\n'
            fi
        fi
    fi
    end
done <<'END'
fs/app.cnf  image           73 keep\n root
fs/app.cnf  $second         73 keep\n root
fs/app.cnf  $loopdev        73 keep\n root
$loopdev    fs/other.cnf    73 keep\n root
$loopdev    fs/fresh.cnf    73 keep\n root
$loopdev    dangling        73 keep\n root
$second     fs/fresh.cnf    73 keep\n root
image       fs/fresh.cnf    73 keep\n root
image       fs/fresh.cnf    73 keep\n nobody
image       fs/other.cnf    73 keep\n root
fs/app.cnf  fs/other.cnf    0  a//b\n root
fs/app.cnf  new.cnf         0  keep\n root
fs/app.cnf  image           73 keep\n nobody
fs/app.cnf  new.cnf         0  keep\n nobody
merged/app.cnf image        73 keep\n root
merged/app.cnf new.cnf      0  keep\n root
END

# An overlay whose layer lies on the image, as the layer may be named:
# lower, the lower folder; upper, the upper folder; spaced, the lower
# folder by a name that ends in a space, which the kernel's list of mounts
# spells \040. Where the layer is found, the old file lies in the image:
# "same". Rows: the layer, the call that fails the first time the tool
# asks it about the layer's device (- for none), the status and its word.
# A chain that a failed probe leaves unknown is "cannot tell" where the
# other file backs a loop device.
cat >"$work/layer.sh" <<'EOF2'
case $LAYER in
lower) options="lowerdir=$PWD/fs/up,upperdir=$PWD/upper,workdir=$PWD/work" ;;
upper) options="lowerdir=$PWD/lower,upperdir=$PWD/fs/up,workdir=$PWD/fs/wk" ;;
spaced)
    mkdir "lo " && mount --bind fs/up "lo " || exit 99
    options="lowerdir=$PWD/lo ,upperdir=$PWD/upper,workdir=$PWD/work"
    ;;
esac
mount -t overlay overlay -o "$options" merged || exit 99
"$@"
status=$?
umount merged
[ "$LAYER" != spaced ] || umount "lo "
exit $status
EOF2
while read -r layer call status word; do
    failing=
    [ "$call" = - ] || failing=", the first $call about the layer's device failing"
    begin "an overlay whose $layer layer lies on a mounted ext4 image: merged/app.cnf into image$failing"
    if needs_root && need mkfs.ext4 && need debugfs && need e2fsck && need unshare &&
        { [ "$call" = - ] || need strace; }; then
        mkdir -p content/up content/wk fs lower upper work merged
        printf %s "$before" >content/up/app.cnf
        mkfs.ext4 -q -d content image 4M >/dev/null
        if attach image; then
            device=$loopdev
            loopdev=
            stack="$device $stack"
            overlaid="unshare -m sh $work/mounted.sh sh $work/layer.sh"
            tracing=
            if [ "$call" != - ]; then
                folder=/sys/dev/block/$(stat -c '%t:%T' "$device" | { IFS=: read -r hi lo; echo $((16#$hi)):$((16#$lo)); })
                DEVICE=$device LAYER=$layer runner="$overlaid $tracer -f -o $work/trace -e trace=$call" \
                    launch merged/app.cnf image
                when=$(grep "^[0-9]* *$call(" "$work/trace" | grep -n "\"$folder/" | head -n 1 | cut -d: -f1)
                [ -n "$when" ] || fail "no $call of $folder in $(cat "$work/trace")"
                tracing="$tracer -f -o /dev/null -e inject=$call:error=EIO:when=${when:-1}"
            fi
            DEVICE=$device LAYER=$layer runner="$overlaid $tracing" launch merged/app.cnf image
            if [ "$got" -eq 99 ]; then
                skip "no such overlay here"
            else
                [ "$word" = same ] && expect "$status" "${same}image"$'\n'
                [ "$word" = unsure ] && expect "$status" "${unsure}image"$'\n'
            fi
            losetup -d "$device"
            stack=
            e2fsck -fn image >"$work/fsck" 2>&1 || fail "the file system is damaged: $(head -c 300 "$work/fsck")"
            image_has up/app.cnf 'a;b\r\n'
        fi
    fi
    end
done <<'END'
lower  -       73 same
upper  -       73 same
spaced -       73 same
lower  access  73 unsure
END

# Storage that a name, a device number of the kernel's own, or a device
# held for a file system hides. storage.sh KIND COMMAND... builds in the
# current folder, in its own mount namespace, the stack KIND, runs COMMAND,
# takes the stack down, and gives COMMAND's status: 99 where the stack
# cannot be built here, 98 where the file $KEEP changed, 97 where the user
# who may not open loop devices may open one of the stack's. Its loop devices
# go to $LOOPS, for the cleanup of a run that stops half-way.
cat >"$work/storage.sh" <<'EOF2'
kind=$1
shift
attach() { dev=$(losetup -f --show "$@") || exit 99; echo "$dev" >>"$LOOPS"; }
user="setpriv --reuid=65534 --regid=65534 --clear-groups"
as=
mkdir -p content fs lower upper work merged
printf 'a;b\r\n' >content/app.cnf
printf 'keep\n' >content/other.cnf
case $kind in
tworoots)
    # One image through two loop devices, one of them read-only.
    mkfs.ext4 -q -E lazy_itable_init=0,lazy_journal_init=0 -d content image 4M >/dev/null || exit 99
    attach image; rw=$dev
    attach -r image; ro=$dev
    mkdir -p rw ro
    mount "$rw" rw || exit 99
    mount -o ro,noload "$ro" ro || exit 99
    ;;
twoimages)
    # Two images on one file system, each mounted from a loop device of its
    # own.
    mkfs.ext4 -q -E lazy_itable_init=0,lazy_journal_init=0 -d content image 4M >/dev/null || exit 99
    cp image image2
    attach image
    mkdir -p rw
    mount "$dev" fs || exit 99
    attach image2
    mount "$dev" rw || exit 99
    ;;
btrfs)
    # Its files show a device number of the kernel's own.
    truncate -s 120M image
    mkfs.btrfs -q --rootdir content image >/dev/null 2>&1 || exit 99
    attach image
    mount "$dev" fs || exit 99
    ;;
relative)
    # An overlay whose lower layer, named relative to where it was
    # mounted, lies on the image.
    mkfs.ext4 -q -E lazy_itable_init=0,lazy_journal_init=0 -d content image 4M >/dev/null || exit 99
    attach image
    mount "$dev" fs || exit 99
    mount -t overlay overlay -o lowerdir=fs,upperdir=upper,workdir=work merged || exit 99
    ;;
journal)
    # A file system whose journal is a device of its own.
    truncate -s 8M jimage
    attach jimage; journal=$dev
    mke2fs -q -O journal_dev -b 4096 "$journal" >/dev/null 2>&1 || exit 99
    mkfs.ext4 -q -b 4096 -J device="$journal" -d content image 16M >/dev/null 2>&1 || exit 99
    attach image
    mount "$dev" fs || exit 99
    ;;
mirror | stale)
    # A FUSE mirror of a folder, showing its files under their own node
    # numbers, sizes and times on a device of its own; stale: as the kernel
    # keeps them for a while, from before a change to the file beneath.
    mkdir -p src mirror
    cp content/* src/
    bindfs --no-allow-other src mirror 2>/dev/null || exit 99
    if [ "$kind" = stale ]; then
        stat mirror/app.cnf >/dev/null
        printf 'added = 1\n' >>src/app.cnf
    fi
    ;;
regions)
    # Two file systems in two halves of one image, each through a loop
    # device limited to its half.
    truncate -s 8M image
    mkfs.ext4 -q -d content -E offset=0 image 4M >/dev/null 2>&1 || exit 99
    mkfs.ext4 -q -d content -E offset=4194304 image 4M >/dev/null 2>&1 || exit 99
    attach --sizelimit 4194304 image
    mount "$dev" fs || exit 99
    attach --offset 4194304 --sizelimit 4194304 image
    mkdir -p rw
    mount "$dev" rw || exit 99
    ;;
subvolumes)
    # Two btrfs subvolumes, each numbering its files anew.
    truncate -s 120M image
    mkfs.btrfs -q image >/dev/null 2>&1 || exit 99
    attach image
    mount "$dev" fs || exit 99
    btrfs -q subvolume create fs/one >/dev/null && btrfs -q subvolume create fs/two >/dev/null || exit 99
    cp content/app.cnf fs/one/ && cp content/app.cnf fs/two/ || exit 99
    ;;
deep)
    # The old file's image, and beside its mounted loop device four more
    # stacked over it: deeper than the tool follows.
    mkfs.ext4 -q -E lazy_itable_init=0,lazy_journal_init=0 -d content image 4M >/dev/null || exit 99
    attach image
    mount "$dev" fs || exit 99
    under=image
    for depth in 1 2 3 4; do
        attach "$under"
        under=$dev
    done
    deep=$under
    ;;
twoloops)
    # A loop device over a loop device over the image, run by a user who
    # may not open either to ask it for its file.
    mkfs.ext4 -q -E lazy_itable_init=0,lazy_journal_init=0 -d content image 4M >/dev/null || exit 99
    attach image
    attach "$dev"
    mount "$dev" fs || exit 99
    chmod 666 image
    as=$user
    ;;
private)
    # A loop device over a loop device over the image, the upper one, which
    # the file system is mounted from, private, the lower one open to all,
    # run by a user who may not open the upper one.
    mkfs.ext4 -q -E lazy_itable_init=0,lazy_journal_init=0 -d content image 4M >/dev/null || exit 99
    attach image; lower=$dev
    attach "$lower"
    # The nodes outlive the stack: their modes are given back after it.
    modes="$(stat -c %a "$dev") $dev $(stat -c %a "$lower") $lower"
    chmod 600 "$dev"
    chmod 666 "$lower"
    mount "$dev" fs || exit 99
    as=$user
    ;;
layered)
    # An overlay whose lower layer, named by its absolute path, is the
    # root of an ext4 image mounted from a loop device.
    mkfs.ext4 -q -E lazy_itable_init=0,lazy_journal_init=0 -d content image 4M >/dev/null || exit 99
    attach image
    mount "$dev" fs || exit 99
    mount -t overlay overlay -o lowerdir="$PWD/fs",upperdir="$PWD/upper",workdir="$PWD/work" merged ||
        exit 99
    ;;
overimage)
    # An ext4 image in an overlay's lower layer, through a read-only loop
    # device over its merged name, mounted: nothing is copied up.
    mkfs.ext4 -q -E lazy_itable_init=0,lazy_journal_init=0 -d content lower/image 4M >/dev/null || exit 99
    mount -t overlay overlay -o lowerdir="$PWD/lower",upperdir="$PWD/upper",workdir="$PWD/work" merged ||
        exit 99
    attach -r merged/image
    mount -o ro,noload "$dev" fs || exit 99
    ;;
deleted)
    # The image deleted, and a file of the name that the kernel now gives
    # it in its place, for a user who may not open the loop device: no file
    # can be told apart from the image then, standard output neither.
    mkfs.ext4 -q -E lazy_itable_init=0,lazy_journal_init=0 -d content image 4M >/dev/null || exit 99
    attach image
    mount "$dev" fs || exit 99
    rm image
    decoy="$PWD/image (deleted)"
    printf 'keep\n' >"$decoy"
    chmod 666 "$decoy"
    as=$user
    ;;
squashfuse)
    # A FUSE program over an image, which the mount names only by the
    # program's name.
    mksquashfs content "$PWD/s.sqfs" -quiet >/dev/null 2>&1 || exit 99
    mkdir -p m
    squashfuse "$PWD/s.sqfs" m || exit 99
    ;;
hidden)
    # A FUSE program over an image that the tool cannot see, as in a
    # container whose FUSE programs run on its host: the tool runs in a
    # process namespace of its own, beside a process that holds a /dev/fuse
    # attached to no mount.
    mksquashfs content "$PWD/s.sqfs" -quiet >/dev/null 2>&1 || exit 99
    mkdir -p m
    squashfuse "$PWD/s.sqfs" m || exit 99
    as="unshare -p -f --mount-proc sh $IDLE"
    ;;
fuse2fs)
    # A FUSE program given its image by a name relative to where it started.
    mkfs.ext4 -q -E lazy_itable_init=0,lazy_journal_init=0 -d content image 4M >/dev/null || exit 99
    mkdir -p m
    fuse2fs image m >/dev/null 2>&1 || exit 99
    ;;
mergerfs)
    # A loop device over an image seen through a FUSE union, which shows it
    # under numbers of its own.
    mkdir -p src u
    mkfs.ext4 -q -E lazy_itable_init=0,lazy_journal_init=0 -d content src/image 4M >/dev/null || exit 99
    mergerfs src u || exit 99
    attach u/image
    mount "$dev" fs || exit 99
    ;;
byname)
    # A FUSE program that opens the file it shows by name for each read and
    # holds nothing open, and shows it with a size of 0, serving its bytes
    # past that (direct I/O): only its bytes tell.
    mkdir -p src m
    cp content/* src/
    /usr/bin/python3 "$BYNAME" "$PWD/src/app.cnf" m 2>/dev/null || exit 99
    ;;
twoprograms)
    # Two FUSE programs that hold one image open: a union that shows it, and
    # a program that serves the file system in it, writable.
    mkdir -p src u m
    mkfs.ext4 -q -E lazy_itable_init=0,lazy_journal_init=0 -d content src/image 4M >/dev/null || exit 99
    cp content/other.cnf src/
    mergerfs src u || exit 99
    fuse2fs src/image m >/dev/null 2>&1 || exit 99
    ;;
union)
    # A FUSE union of a folder and a folder within it, which shows one file
    # under two names, with a number of its own for each.
    mkdir -p src/b u
    cp content/app.cnf src/b/
    mergerfs -o inodecalc=path-hash "$PWD/src:$PWD/src/b" u || exit 99
    ;;
rootserver | ownserver)
    # A FUSE program over an image, run by root for every user (rootserver),
    # or run by the user who converts (ownserver) and mounted for them, as
    # fusermount3 does, beside a mirror that root serves and that user
    # cannot examine. Both files are that user's to write.
    mksquashfs content "$PWD/s.sqfs" -quiet >/dev/null 2>&1 || exit 99
    chmod 666 s.sqfs content/other.cnf
    mkdir -p m src mirror
    as=$user
    if [ "$kind" = rootserver ]; then
        squashfuse -o allow_other "$PWD/s.sqfs" m || exit 99
    else
        bindfs --no-allow-other src mirror 2>/dev/null || exit 99
        exec 3<>/dev/fuse || exit 99
        mount -i -t fuse.squashfuse -o fd=3,rootmode=40000,user_id=65534,group_id=65534 squashfuse m || exit 99
        $user squashfuse "$PWD/s.sqfs" /dev/fd/3 || exit 99
        exec 3<&-
    fi
    ;;
covered)
    # The name in /dev of the loop device that the file system is on
    # leads to another loop device.
    mkfs.ext4 -q -E lazy_itable_init=0,lazy_journal_init=0 -d content image 4M >/dev/null || exit 99
    attach image
    covered=$dev
    mount "$covered" fs || exit 99
    truncate -s 64K other.img
    attach other.img
    mount --bind "$dev" "$covered" || exit 99
    ;;
esac
# Hashed with the stack up and a file of each mount opened: mounting, and
# ext4's first open, which notes where it is mounted, change an image.
# Only the stack's own file systems are flushed: a global sync waits on
# every file system of the machine. A loop device over another writes into
# that one's own cache: the top one first.
flush() {
    for file in ./*/app.cnf; do sync -f "$file"; done 2>/dev/null
    tac "$LOOPS" | while read -r dev; do sync "$dev"; done
}
cat ./*/app.cnf >/dev/null 2>&1
flush
[ -z "$KEEP" ] || sha256sum <"$KEEP" >kept.sum
# The user who may not open loop devices must indeed open none of the
# stack's (but one the stack leaves open to all on purpose, $lower); where
# one is open to all here, that user may ask it for its file as root does,
# and the run would test nothing that it means to: 97, and the device on
# standard error.
status=
if [ -n "$as" ]; then
    while read -r dev; do
        [ "$dev" != "${lower:-}" ] || continue
        if $as sh -c 'exec 3<"$1"' sh "$dev" 2>/dev/null; then
            echo "$dev" >&2
            status=97
            break
        fi
    done <"$LOOPS"
fi
if [ -z "$status" ]; then
    JOURNAL=${journal:-} DEEP=${deep:-} DECOY=${decoy:-} LOWER=${lower:-} $as "$@"
    status=$?
fi
flush
[ -z "$KEEP" ] || sha256sum <"$KEEP" | cmp -s - kept.sum || status=98
# A file system over an overlay's file goes first, an overlay over one
# after it; a FUSE union once the loop devices over its files are gone.
umount fs merged rw ro mirror m ${covered:-} 2>/dev/null
umount merged fs 2>/dev/null
while read -r dev; do losetup -d "$dev" 2>/dev/null; done <"$LOOPS"
: >"$LOOPS"
umount u 2>/dev/null
[ -z "${modes:-}" ] || { set -- $modes; chmod "$1" "$2"; chmod "$3" "$4"; }
exit $status
EOF2
# idle.sh COMMAND...: runs COMMAND beside a process that holds a /dev/fuse
# attached to no mount.
cat >"$work/idle.sh" <<'EOF2'
sleep 30 9<>/dev/fuse &
idle=$!
sleep 0.2
"$@"
status=$?
kill "$idle"
exit $status
EOF2
# byname.py FILE MOUNT: serves FILE as MOUNT/app.cnf, as the byname stack
# says; Debian's python3-fusepy, which the Python of a virtual environment
# may lack.
cat >"$work/byname.py" <<'EOF2'
import errno, stat, sys
from fusepy import FUSE, FuseOSError, Operations

class ByName(Operations):
    def getattr(self, path, fh=None):
        if path == '/':
            return {'st_mode': stat.S_IFDIR | 0o755, 'st_nlink': 2}
        if path == '/app.cnf':
            return {'st_mode': stat.S_IFREG | 0o644, 'st_nlink': 1, 'st_size': 0}
        raise FuseOSError(errno.ENOENT)

    def readdir(self, path, fh):
        return ['.', '..', 'app.cnf']

    def open(self, path, fi):
        fi.direct_io = 1
        return 0

    def read(self, path, size, offset, fi):
        with open(sys.argv[1], 'rb') as f:
            f.seek(offset)
            return f.read(size)

FUSE(ByName(), sys.argv[2], foreground=False, raw_fi=True, nothreads=True)
EOF2
# has_fusepy KIND: whether the byname stack, where KIND is that, finds its
# Python binding; where it does not, as need does for a missing tool.
has_fusepy() {
    [ "$1" != byname ] && return 0
    /usr/bin/python3 -c 'import fusepy' 2>/dev/null && return 0
    if [ "${CI:-}" = true ]; then fail "python3-fusepy is missing"; else skip "python3-fusepy is missing"; fi
    return 1
}
# named.sh TOOL OLD NEW: runs TOOL on OLD and NEW, with NEW's variables, as
# $JOURNAL, $DECOY or $LOWER, put in, and that name written to $NAMED.
cat >"$work/named.sh" <<'EOF2'
new=$(eval printf %s "\"$3\"")
printf %s "$new" >"$NAMED"
exec "$1" "$2" "$new"
EOF2
# Rows: the stack, the old file, the new file, the status and its word
# (same: the same storage; unsure: cannot tell; unsure?: cannot tell, said
# or not; - for none; quiet for none where standard output, a file, may be
# what a FUSE file shows), and the file whose bytes a refused run must leave
# as they were. Some stacks are run by a user who may not open loop devices,
# who must reach the case's folder.
while read -r kind old new status word keep; do
    begin "$kind: $old into $new"
    tools=mkfs.ext4
    [ "$kind" = btrfs ] || [ "$kind" = subvolumes ] && tools=mkfs.btrfs
    [ "$kind" = mirror ] || [ "$kind" = stale ] && tools=bindfs
    [ "$kind" = squashfuse ] || [ "$kind" = rootserver ] || [ "$kind" = hidden ] &&
        tools="mksquashfs squashfuse"
    [ "$kind" = ownserver ] && tools="mksquashfs squashfuse bindfs"
    [ "$kind" = fuse2fs ] && tools="mkfs.ext4 fuse2fs"
    [ "$kind" = mergerfs ] && tools="mkfs.ext4 mergerfs"
    [ "$kind" = twoprograms ] && tools="mkfs.ext4 mergerfs fuse2fs"
    [ "$kind" = byname ] && tools=/usr/bin/python3
    [ "$kind" = union ] && tools=mergerfs
    if needs_root && need unshare && need $tools && has_fusepy "$kind"; then
        : >"$work/loops"
        [ "$keep" = - ] && keep=
        : >"$work/named"
        chmod 666 "$work/named"
        chmod 755 "$work"
        chmod 777 .
        KEEP=$keep LOOPS=$work/loops NAMED=$work/named IDLE=$work/idle.sh BYNAME=$work/byname.py \
            runner="unshare -m sh $work/storage.sh $kind sh $work/named.sh" launch_copy "$old" "$new"
        chmod 700 "$work"
        named=$(cat "$work/named" 2>/dev/null)
        message=
        [ "$word" = same ] && message="${same}$named"$'\n'
        [[ $word == unsure* ]] && message="${unsure}$named"$'\n'
        # For a user who may not look into every loop device's file, that
        # file may be standard output too: then no message.
        [ "$word" = "unsure?" ] && [ ! -s "$stdout" ] && message=
        if [ "$got" -eq 99 ]; then
            skip "no $kind stack here"
        elif [ "$got" -eq 97 ]; then
            skip "nobody may open the loop device $(cat "$stderr") here"
        elif [ "$got" -eq 98 ]; then
            fail "$keep changed"
        else
            expect "$status" "$message"
        fi
        while read -r dev; do losetup -d "$dev" 2>/dev/null; done <"$work/loops"
    fi
    end
done <<'END'
tworoots ro/app.cnf     rw/app.cnf     73 same   image
tworoots ro/app.cnf     rw/other.cnf   0  -      -
twoimages fs/app.cnf    rw/app.cnf     0  -      -
twoimages fs/app.cnf    image2         0  -      -
btrfs    fs/app.cnf     image          73 same   image
btrfs    fs/app.cnf     new.cnf        0  -      -
relative merged/app.cnf image          73 unsure image
relative merged/app.cnf new.cnf        0  -      -
journal  fs/app.cnf     $JOURNAL       73 unsure jimage
journal  fs/app.cnf     new.cnf        0  -      -
journal  fs/app.cnf     jimage         73 unsure jimage
deep     fs/app.cnf     $DEEP          73 unsure image
regions  fs/app.cnf     rw/app.cnf     0  -      -
subvolumes fs/one/app.cnf fs/two/app.cnf 0 -     -
stale    mirror/app.cnf src/app.cnf    73 quiet  src/app.cnf
mirror   mirror/app.cnf src/app.cnf    73 quiet  src/app.cnf
mirror   src/app.cnf    mirror/app.cnf 73 same   src/app.cnf
mirror   mirror/app.cnf src/other.cnf  0  -      -
twoloops fs/app.cnf     image          73 unsure? image
private  fs/app.cnf     $LOWER         73 unsure? image
layered  merged/app.cnf fs/other.cnf   73 unsure  image
overimage fs/app.cnf    lower/image    73 same    lower/image
deleted  fs/app.cnf     $DECOY         73 -      -
covered  fs/app.cnf     image          73 unsure image
squashfuse m/app.cnf    s.sqfs         73 quiet  s.sqfs
squashfuse m/app.cnf    content/other.cnf 0 -    -
hidden   m/app.cnf      s.sqfs         73 quiet  s.sqfs
fuse2fs  m/app.cnf      image          73 quiet  image
fuse2fs  image          m/new.cnf      73 same   image
mergerfs fs/app.cnf     src/image      73 same   src/image
mergerfs src/image      fs/new.cnf     73 same   src/image
mergerfs fs/app.cnf     new.cnf        0  -      -
byname   m/app.cnf      src/app.cnf    73 quiet  src/app.cnf
byname   m/app.cnf      new.cnf        0  -      -
twoprograms u/image    m/new.cnf      73 quiet  src/image
twoprograms m/app.cnf  u/image        73 quiet  src/image
twoprograms m/app.cnf  u/other.cnf    0  -      -
union    u/b/app.cnf    u/app.cnf      73 quiet  src/b/app.cnf
rootserver m/app.cnf    content/other.cnf 73 quiet content/other.cnf
rootserver m/app.cnf    new.cnf        0  -      -
ownserver m/app.cnf     s.sqfs         73 quiet  s.sqfs
ownserver m/app.cnf     content/other.cnf 0 -    -
END

# Where the old file's kind cannot be learned, a file of another file system
# as standard output may still be its storage: here bindfs shows
# src/app.cnf as mirror/app.cnf, the old file, whose fstatfs fails, and
# standard output appends to src/app.cnf. No message then, and src/app.cnf
# keeps its bytes. mirrored.sh runs a command with src/ shown at mirror/.
cat >"$work/mirrored.sh" <<'EOF2'
mkdir -p mirror
bindfs --no-allow-other src mirror 2>/dev/null || exit 99
"$@"
status=$?
umount mirror
exit $status
EOF2
begin "a FUSE mirror's file whose fstatfs fails, with standard output appending to the file it shows"
if needs_root && need unshare bindfs strace; then
    mkdir src
    printf %s "$before" >src/app.cnf
    # Which fstatfs is the old file's, counted among all of the run's.
    runner="unshare -m sh $work/mirrored.sh $tracer -y -o $work/trace -e trace=fstatfs" launch mirror/app.cnf new
    rm -f new
    when=$(grep '^fstatfs(' "$work/trace" | grep -n '/mirror/app.cnf>' | head -n 1 | cut -d: -f1)
    if [ "$got" -eq 99 ]; then
        skip "no FUSE mount here"
    elif [ -z "$when" ]; then
        fail "no fstatfs of mirror/app.cnf in $(cat "$work/trace")"
    else
        stdout=$PWD/src/app.cnf runner="unshare -m sh $work/mirrored.sh \
            $tracer -o /dev/null -e inject=fstatfs:error=EIO:when=$when" launch mirror/app.cnf new
        stdout=$PWD/src/app.cnf expect 73 "$before"
        [ -e new ] && fail "the new file was left"
    fi
    has src/app.cnf "$before"
fi
end

# A device-mapper or md device lies on its slaves. This kernel may have
# neither, so fakedm.sh makes /sys/dev/block show a partition as a mapped
# device over another device: fakedm.sh PARTITION SLAVE COMMAND... runs
# COMMAND with the file system of PARTITION mounted at fs/ and that table
# in place; with BROKEN set, the slave's number cannot be read; with SECOND
# a device, that is a second slave.
cat >"$work/fakedm.sh" <<'EOF2'
part=$1 slave=$2
shift 2
mount "$part" fs || exit 99
number=$(cat "/sys/class/block/${part##*/}/dev")
mapped=$PWD/sys/devices/virtual/block/dm-9
mkdir -p "$mapped/slaves/${slave##*/}" table
echo "$number" >"$mapped/dev"
printf 'MAJOR=%s\nMINOR=%s\nDEVNAME=dm-9\nDEVTYPE=disk\n' "${number%:*}" "${number#*:}" >"$mapped/uevent"
[ -n "${BROKEN:-}" ] || cp "/sys/class/block/${slave##*/}/dev" "$mapped/slaves/${slave##*/}/dev"
if [ -n "${SECOND:-}" ]; then
    mkdir -p "$mapped/slaves/${SECOND##*/}"
    cp "/sys/class/block/${SECOND##*/}/dev" "$mapped/slaves/${SECOND##*/}/dev"
fi
mount -t tmpfs tmpfs table || exit 99
for entry in /sys/dev/block/*; do ln -s "$(readlink -f "$entry")" "table/${entry##*/}"; done
rm "table/$number" && ln -s "$mapped" "table/$number"
mount --bind table /sys/dev/block || exit 99
"$@"
status=$?
umount /sys/dev/block table fs
exit $status
EOF2
# Rows: the new file, BROKEN, whether where the mapped device's folder
# leads cannot be read, whether the device has a second slave, over
# another image, and the listing of its slaves fails after the first read
# (torn), the status. The old file is fs/app.cnf, on the mapped device,
# which lies on a loop device over image.
while read -r new broken unlinked torn status; do
    [ "$broken" = - ] && broken=
    [ "$unlinked" = - ] && unlinked=
    [ "$torn" = - ] && torn=
    begin "a file on a mapped device over a loop device: fs/app.cnf into $new${broken:+, its slave unreadable}${unlinked:+, its folder unreadable}${torn:+, the listing of its two slaves failing part-way}"
    if needs_root && need mkfs.ext4 && need partx && need unshare && { [ -z "$unlinked$torn" ] || need strace; }; then
        mkdir content fs
        printf %s "$before" >content/app.cnf
        printf 'x;y\n' >image
        truncate -s 64K image
        cp image saved
        # One partition from sector 2048 to 6143, as in the cases above.
        truncate -s 4M disk
        printf '\x83\x00\x00\x00\x00\x08\x00\x00\x00\x10\x00\x00' |
            dd of=disk bs=1 seek=450 conv=notrunc status=none
        printf '\x55\xaa' | dd of=disk bs=1 seek=510 conv=notrunc status=none
        if attach image; then
            slave=$loopdev
            stack="$slave $stack"
            loopdev=
            if attach disk; then
                if partition "$loopdev"; then
                    mkfs.ext4 -q -d content "${loopdev}p1" >/dev/null
                    tracing=
                    second=
                    if [ -n "$torn" ]; then
                        truncate -s 64K image2
                        second=$(losetup -f --show image2)
                        stack="$second $stack"
                        # Which getdents64 is the second of the slaves' folder,
                        # counted among all of the run's.
                        SECOND=$second runner="unshare -m sh $work/fakedm.sh ${loopdev}p1 $slave \
                            $tracer -f -y -o $work/trace -e trace=getdents64" launch fs/app.cnf "$new"
                        when=$(grep '^[0-9]* *getdents64(' "$work/trace" | grep -n '/dm-9/slaves>' |
                            sed -n 2p | cut -d: -f1)
                        [ -n "$when" ] || fail "no second getdents64 of the slaves in $(cat "$work/trace")"
                        tracing="$tracer -f -o /dev/null -e inject=getdents64:error=EIO:when=${when:-1}"
                    fi
                    if [ -n "$unlinked" ]; then
                        # Which readlink is the folder's, counted among all of the run's.
                        folder=/sys/dev/block/$(cat "/sys/class/block/${loopdev##*/}p1/dev")
                        runner="unshare -m sh $work/fakedm.sh ${loopdev}p1 $slave \
                            $tracer -f -o $work/trace -e trace=readlink" launch fs/app.cnf "$new"
                        when=$(grep '^[0-9]* *readlink(' "$work/trace" | grep -n "\"$folder\"" |
                            head -n 1 | cut -d: -f1)
                        [ -n "$when" ] || fail "no readlink of $folder in $(cat "$work/trace")"
                        tracing="$tracer -f -o /dev/null -e inject=readlink:error=EIO:when=${when:-1}"
                    fi
                    BROKEN=$broken SECOND=$second runner="unshare -m sh $work/fakedm.sh ${loopdev}p1 $slave $tracing" \
                        launch fs/app.cnf "$new"
                    # What cannot be followed down leaves the chain unknown:
                    # a file that holds no storage is still apart.
                    word=$same
                    [ -n "$broken$unlinked$torn" ] && word=$unsure
                    case $status in
                    0) expect 0 "" ;;
                    73) expect 73 "${word}$new"$'\n' ;;
                    esac
                    unpartition "$loopdev"
                fi
                detach
            fi
            for device in $stack; do losetup -d "$device"; done
            stack=
            cmp -s image saved || fail "the image changed"
        fi
    fi
    end
done <<'END'
image   -  -  -  73
new.cnf -  -  -  0
new.cnf 1  -  -  0
image   1  -  -  73
image   -  1  -  73
image   -  -  1  73
END

# overlay LOWER UPPER OLD NEW: runs the tool on OLD and NEW in a new mount
# namespace where merged/ is an overlay of lower/ and upper/.
# With a fourth word "copied", the file in lower/ is first copied up, as a
# change of its mode through merged/ does.
# With CHANGE set, the overlay copies metadata up apart from the bytes, and
# CHANGE is run on merged/app.cnf first.
cat >"$work/overlay.sh" <<'EOF2'
mount -t overlay overlay \
    -o lowerdir="$PWD/lower",upperdir="$PWD/upper",workdir="$PWD/work"${CHANGE:+,metacopy=on} \
    merged || exit 99
[ -z "${COPIED:-}" ] || chmod 600 merged/app.cnf
[ -z "${CHANGE:-}" ] || $CHANGE merged/app.cnf
exec "$@"
EOF2
for row in "merged/app.cnf lower/app.cnf lower" "merged/app.cnf upper/app.cnf upper" \
    "upper/app.cnf merged/app.cnf upper" "merged/app.cnf upper/app.cnf upper copied" \
    "upper/app.cnf merged/app.cnf upper copied"; do
    set -- $row
    begin "an overlay: $1 into $2${4:+, $4 up}"
    if need unshare; then
        mkdir lower upper work merged
        where=$3
        [ -z "${4:-}" ] || where=lower
        printf %s "$before" >"$where/app.cnf"
        COPIED=${4:-} runner="unshare -Urm sh $work/overlay.sh" launch "$1" "$2"
        if [ "$got" -eq 99 ]; then
            skip "no overlay mount here"
        else
            expect 73 "${same}$2"$'\n'
        fi
        has "$3/app.cnf" "$before"
    fi
    end
done
# The merged file as the new file, spelled otherwise: refused without
# opening it for writing, which would copy it up, and the upper layer would
# then hide every later change of the lower one.
begin "an overlay: merged/app.cnf into merged/./app.cnf, not copied up"
if need unshare; then
    mkdir lower upper work merged
    printf %s "$before" >lower/app.cnf
    runner="unshare -Urm sh $work/overlay.sh" launch merged/app.cnf merged/./app.cnf
    if [ "$got" -eq 99 ]; then
        skip "no overlay mount here"
    else
        expect 73 "${same}merged/./app.cnf"$'\n'
        [ -e upper/app.cnf ] && fail "the refused run copied app.cnf up"
    fi
    has lower/app.cnf "$before"
fi
end
# Only the size is kept then: a change of mode or times through the merged
# view leaves the bytes beneath.
for change in "chmod 600" "touch -m -d 2001-01-01"; do
    begin "an overlay with metadata copied up apart: merged/app.cnf into lower/app.cnf, after $change"
    if [ "$(id -u)" -ne 0 ]; then
        skip "only root mounts such an overlay"
    elif need unshare; then
        mkdir lower upper work merged
        printf %s "$before" >lower/app.cnf
        CHANGE=$change runner="unshare -m sh $work/overlay.sh" launch merged/app.cnf lower/app.cnf
        if [ "$got" -eq 99 ]; then
            skip "no overlay with metacopy=on here"
        else
            expect 73 "${same}lower/app.cnf"$'\n'
        fi
        has lower/app.cnf "$before"
    fi
    end
done
# Where metadata is copied up apart, the size still tells files apart; where
# the overlay cannot tell, the bytes do: an empty old file has none to lose,
# and other bytes are another file. Rows: the old file's bytes, the existing
# new file's, as printf formats.
for row in 'a;b\r\n|other\n' 'a;b\n|x;y\n' '|'; do
    set -- "${row%%|*}" "${row#*|}"
    begin "an overlay with metadata copied up apart: merged/app.cnf of '$1' into lower/other.cnf of '$2'"
    if [ "$(id -u)" -ne 0 ]; then
        skip "only root mounts such an overlay"
    elif need unshare; then
        mkdir lower upper work merged
        printf "$1" >lower/app.cnf
        printf "$2" >lower/other.cnf
        CHANGE="chmod 600" runner="unshare -m sh $work/overlay.sh" launch merged/app.cnf lower/other.cnf
        if [ "$got" -eq 99 ]; then
            skip "no overlay with metacopy=on here"
        else
            expect 0 ""
            [ -n "$1" ] && has lower/other.cnf 'a//b\n'
            [ -z "$1" ] && has lower/other.cnf ''
        fi
        has lower/app.cnf "$1"
    fi
    end
done
# Where the overlay's options, or the kernel's default for them, cannot be
# read, the overlay may copy metadata apart: a file copied up by a change
# of mode is not taken for another.
for row in "/proc/self/mountinfo on" "/sys/module/overlay/parameters/metacopy -"; do
    set -- $row
    begin "an overlay whose $1 cannot be read: merged/app.cnf into lower/app.cnf"
    if [ "$(id -u)" -ne 0 ]; then
        skip "only root mounts such an overlay"
    elif need unshare && need strace; then
        mkdir lower upper work merged
        printf %s "$before" >lower/app.cnf
        change=
        [ "$2" = on ] && change="chmod 600"
        # Which open is the file's, counted among all of the run's.
        CHANGE=$change COPIED=1 runner="unshare -m sh $work/overlay.sh $tracer -f -o $work/trace -e trace=openat" \
            launch merged/app.cnf lower/app.cnf
        when=$(grep '^[0-9]* *openat(' "$work/trace" | grep -n "\"$1\"" | head -n 1 | cut -d: -f1)
        # Where the file was copied up whole, that run converted it.
        printf %s "$before" >lower/app.cnf
        if [ "$got" -eq 99 ]; then
            skip "no overlay mount here"
        elif [ -z "$when" ]; then
            fail "no open of $1 in $(cat "$work/trace")"
        else
            CHANGE=$change COPIED=1 runner="unshare -m sh $work/overlay.sh $tracer -f -o /dev/null \
                -e inject=openat:error=EACCES:when=$when" launch merged/app.cnf lower/app.cnf
            expect 73 "${same}lower/app.cnf"$'\n'
        fi
        has lower/app.cnf "$before"
    fi
    end
done
# An overlay over an overlay that copies metadata apart passes the inner
# one's copied-up times through, whatever its own options say.
cat >"$work/stacked.sh" <<'EOF2'
mount -t overlay overlay -o lowerdir="$PWD/lower",upperdir="$PWD/upper",workdir="$PWD/work",metacopy=on \
    merged || exit 99
chmod 600 merged/app.cnf
mount -t overlay overlay \
    -o lowerdir="$PWD/merged",upperdir="$PWD/upper2",workdir="$PWD/work2",metacopy=off outer ||
    exit 99
exec "$@"
EOF2
begin "an overlay over one that copies metadata apart: outer/app.cnf into lower/app.cnf"
if [ "$(id -u)" -ne 0 ]; then
    skip "only root mounts such an overlay"
elif need unshare; then
    mkdir lower upper work merged upper2 work2 outer
    printf %s "$before" >lower/app.cnf
    runner="unshare -m sh $work/stacked.sh" launch outer/app.cnf lower/app.cnf
    if [ "$got" -eq 99 ]; then
        skip "no stacked overlay with metacopy=on here"
    else
        expect 73 "${same}lower/app.cnf"$'\n'
    fi
    has lower/app.cnf "$before"
fi
end
# A new file that the tool makes is a new inode: the size that it shares
# with an empty old file across the overlay says nothing.
begin "an overlay with metadata copied up apart: an empty merged/app.cnf into a new lower/fresh.cnf"
if [ "$(id -u)" -ne 0 ]; then
    skip "only root mounts such an overlay"
elif need unshare; then
    mkdir lower upper work merged
    : >lower/app.cnf
    CHANGE=true runner="unshare -m sh $work/overlay.sh" launch merged/app.cnf lower/fresh.cnf
    if [ "$got" -eq 99 ]; then
        skip "no overlay with metacopy=on here"
    else
        expect 0 ""
        has lower/fresh.cnf ''
    fi
fi
end
begin "an overlay: a layer's file into the merged view"
if need unshare; then
    mkdir lower upper work merged
    printf %s "$before" >lower/app.cnf
    # The copy made of it takes a change time of its own, which the coarse
    # clock of file times could make the layer's file's, alike in all the
    # overlay keeps: that copy would be refused as the old file's bytes.
    sleep 0.05
    runner="unshare -Urm sh $work/overlay.sh" launch lower/app.cnf merged/app.cnf
    if [ "$got" -eq 99 ]; then
        skip "no overlay mount here"
    else
        # Writing copies the file up, and the layer beneath keeps it.
        expect 0 ""
        has upper/app.cnf 'a//b\n'
    fi
    has lower/app.cnf "$before"
fi
end
# Standard output appending to the layer's file is a view of the old file
# that the overlay cannot tell apart from it: no message for a new file that
# cannot be opened.
begin "an overlay: merged/app.cnf into a folder, with standard output appending to lower/app.cnf"
if need unshare; then
    mkdir lower upper work merged dir
    printf %s "$before" >lower/app.cnf
    stdout=lower/app.cnf runner="unshare -Urm sh $work/overlay.sh" launch merged/app.cnf dir
    if [ "$got" -eq 99 ]; then
        skip "no overlay mount here"
    else
        stdout=lower/app.cnf expect 73 "$before"
    fi
    has lower/app.cnf "$before"
fi
end
# Where the overlay leaves a pair open, the bytes decide, and bytes that
# cannot be compared are never "different": a read that fails, each one or
# only the first (an error is no end of file), or a new file that may be
# written but not read back (mode 0200, the layer's file beneath a view
# whose metadata was copied up, for a root without its power over modes).
for how in pread64 first-pread64 write-only; do
    begin "an overlay: merged/app.cnf into lower/app.cnf, their bytes not compared: $how"
    if [ "$how" = write-only ] && [ "$(id -u)" -ne 0 ]; then
        skip "only root mounts such an overlay"
    elif need unshare && need strace && need setpriv; then
        mkdir lower upper work merged
        printf %s "$before" >lower/app.cnf
        if [ "$how" != write-only ]; then
            # The tool's own reads, from the first of either file on: the
            # dynamic loader may read with pread64 too.
            runner="unshare -Urm sh $work/overlay.sh $tracer -f -y -o $work/trace -e trace=pread64" \
                launch merged/app.cnf lower/app.cnf
            when=$(grep '^[0-9]* *pread64(' "$work/trace" | grep -n '/app.cnf>' | head -n 1 | cut -d: -f1)
            [ -n "$when" ] || fail "no pread64 of either file in $(cat "$work/trace")"
            every=+
            [ "$how" = pread64 ] || every=
            runner="unshare -Urm sh $work/overlay.sh $tracer -f -o /dev/null -e inject=pread64:error=EIO:when=${when:-1}$every" \
                launch merged/app.cnf lower/app.cnf
        else
            chmod 200 lower/app.cnf
            CHANGE="chmod 644" runner="unshare -m sh $work/overlay.sh \
                setpriv --bounding-set=-dac_override,-dac_read_search" launch merged/app.cnf lower/app.cnf
        fi
        if [ "$got" -eq 99 ]; then
            skip "no such overlay here"
        else
            expect 73 "${same}lower/app.cnf"$'\n'
        fi
        has lower/app.cnf "$before"
    fi
    end
done
# A loop device over a file of an overlay that was never copied up lies in
# the layer's file: attached read-only, so that nothing is copied up. With
# fstatfs failing on that file, what it lies on is not known, and it may
# be a layer's file still; whether standard output, a file, may be that
# file too is the message's business, not this case's.
cat >"$work/overloop.sh" <<'EOF2'
dev=$(losetup -f --show -r merged/image) || exit 99
echo "$dev" >>"$LOOPS"
"$@" "$dev" lower/image
status=$?
losetup -d "$dev"
exit $status
EOF2
for call in - fstatfs; do
    failing=
    [ "$call" = - ] || failing=", its $call failing"
    begin "a loop device over an overlay's file not copied up, into the layer's file$failing"
    if needs_root && need unshare && need losetup && { [ "$call" = - ] || need strace; }; then
        mkdir lower upper work merged
        printf %s "$before" >lower/image
        truncate -s 64K lower/image
        cp lower/image saved
        : >"$work/loops"
        tracing=
        if [ "$call" != - ]; then
            # Which fstatfs is the one on the file, counted among all of the run's.
            LOOPS=$work/loops runner="unshare -m sh $work/overlay.sh sh $work/overloop.sh \
                $tracer -f -y -o $work/trace -e trace=fstatfs" launch
            when=$(grep '^[0-9]* *fstatfs(' "$work/trace" | grep -n '/merged/image>' | head -n 1 | cut -d: -f1)
            [ -n "$when" ] || fail "no fstatfs of merged/image in $(cat "$work/trace")"
            tracing="$tracer -f -o /dev/null -e inject=fstatfs:error=EIO:when=${when:-1}"
        fi
        LOOPS=$work/loops runner="unshare -m sh $work/overlay.sh sh $work/overloop.sh $tracing" launch
        if [ "$got" -eq 99 ]; then
            skip "no loop device over an overlay's file here"
        elif [ "$call" = - ] || [ -s "$stdout" ]; then
            expect 73 "${same}lower/image"$'\n'
        else
            expect 73 ""
        fi
        while read -r dev; do losetup -d "$dev" 2>/dev/null; done <"$work/loops"
        cmp -s lower/image saved || fail "the layer's file changed"
        [ -z "$(ls upper)" ] || fail "the file was copied up"
    fi
    end
done

# The old file moving while the tool decides: an overlay's merged file and
# the layer's file beneath, which is written to every 50 ms (appended to,
# or rewritten at the same size with other bytes) while every status call
# of the tool is slowed down, so that each look finds it changed. A file
# that never holds still is never taken for another; both files keep what
# the writer wrote. Rows: what the writer does, once and at each turn.
cat >"$work/writer.sh" <<'EOF2'
i=0
while [ -e "$WORK/writing" ]; do
    i=$((i + 1))
    case $WRITE in
    append) printf 'x%d;y\n' "$i" >>lower/app.cnf ;;
    rewrite) printf 'x%d;y\n' $((i % 2)) 1<>lower/app.cnf ;;
    esac
    sleep 0.05
done
EOF2
for write in append rewrite; do
    begin "an overlay: merged/app.cnf into lower/app.cnf, the old file's layer file at each turn: $write"
    if need unshare && need strace; then
        mkdir lower upper work merged
        printf 'x0;y\n' >lower/app.cnf
        : >"$work/writing"
        WORK=$work WRITE=$write sh "$work/writer.sh" &
        writer=$!
        runner="unshare -Urm sh $work/overlay.sh $tracer -f -o /dev/null -e inject=newfstatat:delay_exit=60000" \
            launch merged/app.cnf lower/app.cnf
        rm "$work/writing"
        wait "$writer"
        if [ "$got" -eq 99 ]; then
            skip "no overlay mount here"
        else
            expect 73 "$(refusal lower/app.cnf)"$'\n'
        fi
        { head -n 1 lower/app.cnf | grep -q '^x[0-9]*;y$' && ! grep -q // lower/app.cnf; } ||
            fail "lower/app.cnf holds '$(head -c 100 lower/app.cnf)'"
    fi
    end
done

# A new file whose folder's file system cannot be told (its fstatfs
# failing) may be made anywhere: refused, and nothing made.
begin "a new file in a folder whose file system's kind cannot be learned"
if need strace; then
    mkdir sub
    printf %s "$before" >old.cnf
    $tracer -f -y -o "$work/trace" -e trace=fstatfs "$bin" old.cnf sub/new.cnf >/dev/null
    rm -f sub/new.cnf
    when=$(grep '^[0-9]* *fstatfs(' "$work/trace" | grep -n '/sub>' | head -n 1 | cut -d: -f1)
    [ -n "$when" ] || fail "no fstatfs of sub in $(cat "$work/trace")"
    runner="$tracer -f -o /dev/null -e inject=fstatfs:error=EIO:when=${when:-1}" launch old.cnf sub/new.cnf
    expect 73 "$(refusal sub/new.cnf)"$'\n'
    [ ! -e sub/new.cnf ] || fail "sub/new.cnf was made"
    has old.cnf "$before"
fi
end

finish
