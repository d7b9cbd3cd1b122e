#!/usr/bin/env bash
# Measures the whole upliftSet process against plain copies, alternating:
# dd bs=256K on a 200 MB file of short configuration lines and on one of long
# setting lines, and cp on one small file converted 300 times in a loop,
# where starting the process is most of the work: into a new name each
# time, and into one existing file 300 times, as a script re-running a
# conversion does. On the big files a second
# yardstick, bench/linecopy, finds each line feed with memchr and copies each
# line, converting nothing: how near the floor of a line-at-a-time tool it
# is. On the small file the second yardstick is bench/copyfloor.c, built
# static: a C program that only opens, reads, writes and closes, the floor
# of a process's start-up. Checks that the output has not changed from that
# of a reference version of the tool.
#
# usage: bench/compare.sh [BUILD_DIR]   (after the README's build command)
# ROUNDS (default 5) sets the rounds per tool and file; REF (default the
# first version of the converter) the git revision to compare the output
# with; SMALL the small file of the loop (default ../shared/corpus/php.ini-production
# beside the checkout, 73 KB, or where that is missing a generated 73 KB
# file).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
rounds=${ROUNDS:-5}
ref=${REF:-b4cb3de}
tool=$build/upliftSet
generate=$build/bench/generate
linecopy=$build/bench/linecopy
[ -x "$tool" ] && [ -x "$generate" ] && [ -x "$linecopy" ] || { echo "build the project first" >&2; exit 1; }

# On tmpfs where there is one: writeback to a disk would blur the figures.
scratch=${TMPDIR:-/tmp}
[ -d /dev/shm ] && [ -w /dev/shm ] && scratch=/dev/shm
work=$(mktemp -d "$scratch/uplift-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mb=$((1000 * 1000))

# cpu CMD...: runs CMD and prints its user + system time in seconds. Bash's
# timer counts milliseconds; GNU time only hundredths.
cpu() {
    local TIMEFORMAT='%3U %3S'
    { time "$@" >/dev/null; } 2>"$work/time"
    awk '{ printf "%.3f\n", $1 + $2 }' "$work/time"
}

median() {
    sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

fastest() {
    sort -n | head -n 1
}

peak() {
    /usr/bin/time -v "$@" 2>&1 >/dev/null | awk -F': ' '/Maximum resident/ { print $2 }'
}

echo "working in $work"
"$generate" $((200 * mb)) short >"$work/short"
"$generate" $((200 * mb)) >"$work/long"
corpus=$root/../shared/corpus/php.ini-production
if [ -n "${SMALL:-}" ]; then
    cp "$SMALL" "$work/small"
elif [ -f "$corpus" ]; then
    cp "$corpus" "$work/small"
else
    "$generate" 73000 short >"$work/small"
fi

# The floor static, as the tool is on Linux; plain where the C library has
# no static form.
floor=$work/copyfloor
for link in -static-pie -static ""; do
    if ${CC:-cc} -O2 $link -o "$floor" "$root/bench/copyfloor.c" 2>/dev/null; then
        echo "copyfloor: built with cc -O2 ${link:-(dynamic)}"
        break
    fi
done
[ -x "$floor" ] || { echo "copyfloor: no C compiler" >&2; exit 1; }

echo "building the reference version $ref"
mkdir "$work/ref"
git -C "$root" archive "$ref" | tar -x -C "$work/ref"
cmake -S "$work/ref" -B "$work/ref/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$work/ref/build" --target upliftSet >/dev/null
for file in short long small; do
    "$work/ref/build/upliftSet" "$work/$file" "$work/ref.out"
    "$tool" "$work/$file" "$work/new.out"
    if cmp -s "$work/ref.out" "$work/new.out"; then
        echo "output: identical to $ref on the $file file"
    else
        echo "output: DIFFERS from $ref on the $file file"
        exit 1
    fi
done
rm -rf "$work/ref" "$work/ref.out" "$work/new.out"

for file in short long; do
    : >"$work/tool.times"
    : >"$work/copy.times"
    : >"$work/lines.times"
    for _ in $(seq "$rounds"); do
        rm -f "$work/out"
        cpu "$tool" "$work/$file" "$work/out" >>"$work/tool.times"
        rm -f "$work/out"
        cpu dd if="$work/$file" of="$work/out" bs=256K status=none >>"$work/copy.times"
        rm -f "$work/out"
        cpu "$linecopy" "$work/$file" "$work/out" >>"$work/lines.times"
    done
    rm -f "$work/out"
    awk -v f="$file" -v t="$(median <"$work/tool.times")" -v c="$(median <"$work/copy.times")" \
        -v l="$(median <"$work/lines.times")" -v tf="$(fastest <"$work/tool.times")" \
        -v cf="$(fastest <"$work/copy.times")" -v lf="$(fastest <"$work/lines.times")" \
        -v p="$(peak "$tool" "$work/$file" "$work/out")" 'BEGIN {
        printf "200 MB %s lines: upliftSet %.3f s cpu, dd %.3f s cpu, ratio %.2f (fastest %.2f), %.0f MB/s of cpu, peak rss %.1f MiB\n",
            f, t, c, t / c, tf / cf, 200 / t, p / 1024
        printf "200 MB %s lines: linecopy %.3f s cpu, ratio to dd %.2f (fastest %.2f)\n", f, l, l / c, lf / cf }'
done

# loop CMD...: CMD OLD NEW for 300 new files.
loop() {
    for i in $(seq 300); do
        "$@" "$work/small" "$work/loop/$i"
    done
}
# over CMD...: CMD OLD NEW 300 times into one NEW that exists.
over() {
    for _ in $(seq 300); do
        "$@" "$work/small" "$work/loop/one"
    done
}
mkdir "$work/loop"
for way in loop over; do
    : >"$work/tool.times"
    : >"$work/copy.times"
    : >"$work/floor.times"
    for _ in $(seq "$rounds"); do
        rm -f "$work"/loop/*
        [ "$way" = over ] && cp "$work/small" "$work/loop/one"
        cpu "$way" "$tool" >>"$work/tool.times"
        rm -f "$work"/loop/*
        [ "$way" = over ] && cp "$work/small" "$work/loop/one"
        cpu "$way" cp >>"$work/copy.times"
        rm -f "$work"/loop/*
        [ "$way" = over ] && cp "$work/small" "$work/loop/one"
        cpu "$way" "$floor" >>"$work/floor.times"
    done
    into="a new name each time"
    [ "$way" = over ] && into="one existing file"
    awk -v s="$(wc -c <"$work/small")" -v i="$into" -v t="$(median <"$work/tool.times")" \
        -v c="$(median <"$work/copy.times")" -v tf="$(fastest <"$work/tool.times")" \
        -v cf="$(fastest <"$work/copy.times")" -v f="$(median <"$work/floor.times")" \
        -v ff="$(fastest <"$work/floor.times")" -v p="$(peak "$tool" "$work/small" "$work/out")" 'BEGIN {
        printf "%d bytes 300 times into %s: upliftSet %.3f s cpu, cp %.3f s cpu, ratio %.2f (fastest %.2f), peak rss %.1f MiB\n",
            s, i, t, c, t / c, tf / cf, p / 1024
        printf "%d bytes 300 times into %s: copyfloor %.3f s cpu, ratio to cp %.2f (fastest %.2f); upliftSet to copyfloor %.2f (fastest %.2f)\n",
            s, i, f, f / c, ff / cf, t / f, tf / ff }'
done
