#!/usr/bin/env bash
# Random storage stacks that know which of their names share storage, and
# the built tool run on pairs of those names: where the two share storage it
# must refuse and leave the old file's storage as it was; where they do not,
# it must convert, or say that it cannot tell where the way down holds a
# part it may not see. storage_property.py builds the stacks and judges the
# runs; this script checks what it needs and gives it a mount namespace of
# its own with a tmpfs to build in.
#
# usage: storage_property.sh path/to/upliftSet [--seed N] [--stacks N] [--verbose]
# The seed comes from --seed, else from UPLIFT_SEED, else at random, and is
# printed; --stacks (or UPLIFT_STACKS) says how many stacks, each built from
# the next seed: 20 by default, one when a seed is given. A failing stack is
# printed with its steps and pairs (every stack with --verbose) and replays
# with --seed of that stack.
# Exit status 77 (skipped) without root or a needed tool, except in CI,
# where a missing tool fails.
set -u
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
shift

skip() {
    if [ "${CI:-}" = true ] && [ "$2" = tool ]; then
        echo "FAIL: $1"
        exit 1
    fi
    echo "SKIP: $1"
    exit 77
}

[ "$(id -u)" -eq 0 ] || skip "the storage stacks need root" root
for tool in python3 unshare losetup partx blockdev fsfreeze mkfs.ext4 mkfs.xfs mkfs.btrfs bindfs \
    mergerfs squashfuse mksquashfs fuse2fs; do
    command -v "$tool" >/dev/null || skip "$tool is missing" tool
done
for kind in ext4 xfs btrfs overlay fuse; do
    grep -qw "$kind" /proc/filesystems || modprobe "$kind" 2>/dev/null ||
        skip "this kernel has no $kind" root
done
[ -e /dev/fuse ] || skip "no /dev/fuse" root

work=$(mktemp -d)
# The loop devices the run made and has not detached yet, which it keeps
# listed here: if it dies, these and only these are detached. Its mounts
# end with its mount namespace.
loops=$work/loops
: >"$loops"
# The FUSE programs it started and has not seen end are listed beside them:
# they would keep the mount namespace, and its loop devices, alive.
servers=$work/servers
: >"$servers"
# A device still listed is detached only while it still lies over a file of
# this run or over another device of the list: its number may have gone to
# someone else since; a program is ended only while it still runs on a
# folder of this run.
cleanup() {
    local device back pid
    while read -r pid; do
        tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | grep -q "^$work/" && kill "$pid"
    done <"$servers"
    while read -r device; do
        back=$(losetup -n -O BACK-FILE "$device" 2>/dev/null) || continue
        case $back in
        "$work"/t/*) ;;
        *) grep -qxF -- "${back%% *}" "$loops" || continue ;;
        esac
        losetup -d "$device"
    done < <(tac "$loops")
    rm -rf "$work"
}
trap cleanup EXIT

# Told to stop, the run takes its stacks down itself (it unmounts and
# detaches as it does after each stack); what it could not is detached here.
mkdir "$work/t"
UPLIFT_WORK=$work/t UPLIFT_LOOPS=$loops UPLIFT_SERVERS=$servers unshare -m --propagation private sh -c '
    mount -t tmpfs -o size=4g tmpfs "$UPLIFT_WORK" || exit 1
    exec python3 "$0" "$@"' "$here/storage_property.py" "$bin" "$@" &
run=$!
trap 'kill -TERM "$run"' TERM INT
wait "$run"
status=$?
# A signal ends the first wait early; the run is still taking its stack down.
while kill -0 "$run" 2>/dev/null; do
    wait "$run"
    status=$?
done
exit "$status"
