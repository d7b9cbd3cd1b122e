#!/usr/bin/env bash
# Measures the whole upliftSet process against a plain copy of the same file
# (dd bs=256K), alternating, and checks that the output has not changed from
# that of a reference version of the tool.
#
# usage: bench/compare.sh [BUILD_DIR]   (after the README's build command)
# ROUNDS (default 5) sets the rounds per tool and size; REF (default the
# first version of the converter) the git revision to compare the output with.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
rounds=${ROUNDS:-5}
ref=${REF:-b4cb3de}
tool=$build/upliftSet
generate=$build/bench/generate
[ -x "$tool" ] && [ -x "$generate" ] || { echo "build the project first" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/uplift-bench.XXXXXX")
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

echo "generating 100, 200 and 400 MB files"
for size in 100 200 400; do
    "$generate" $((size * mb)) >"$work/old$size"
done

echo "building the reference version $ref"
mkdir "$work/ref"
git -C "$root" archive "$ref" | tar -x -C "$work/ref"
cmake -S "$work/ref" -B "$work/ref/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
cmake --build "$work/ref/build" --target upliftSet >/dev/null
"$work/ref/build/upliftSet" "$work/old200" "$work/ref.out"
"$tool" "$work/old200" "$work/new.out"
if cmp -s "$work/ref.out" "$work/new.out"; then
    echo "output: identical to $ref on the 200 MB file"
else
    echo "output: DIFFERS from $ref on the 200 MB file"
    exit 1
fi
rm -f "$work/ref.out" "$work/new.out"

for size in 100 200 400; do
    : >"$work/tool$size"
    : >"$work/copy$size"
    for _ in $(seq "$rounds"); do
        rm -f "$work/out"
        cpu "$tool" "$work/old$size" "$work/out" >>"$work/tool$size"
        rm -f "$work/out"
        cpu dd if="$work/old$size" of="$work/out" bs=256K status=none >>"$work/copy$size"
    done
    rm -f "$work/out"
    tool_cpu=$(median <"$work/tool$size")
    copy_cpu=$(median <"$work/copy$size")
    peak=$(/usr/bin/time -v "$tool" "$work/old$size" "$work/out" 2>&1 >/dev/null |
        awk -F': ' '/Maximum resident/ { print $2 }')
    eval "cpu$size=$tool_cpu"
    awk -v s="$size" -v t="$tool_cpu" -v c="$copy_cpu" -v p="$peak" 'BEGIN {
        printf "%d MB: upliftSet %.3f s cpu, dd %.3f s cpu, ratio %.2f, %.0f MB/s of cpu, peak rss %.1f MiB\n",
            s, t, c, t / c, s / t, p / 1024 }'
done
awk -v a="$cpu200" -v b="$cpu400" 'BEGIN { printf "growth: 400 MB takes %.2fx the cpu of 200 MB\n", b / a }'
