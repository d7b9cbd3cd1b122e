# shellcheck shell=bash disable=SC2034
# What the hostile scripts share: the tool's path, a case folder in a
# temporary folder that goes away, with any loop device a case left
# attached, on every way out; the counts of cases passed, skipped and
# failed; and runs of the tool, each checked for its exit status, its exact
# standard output and an empty standard error.
#
# Sourced by each of tests/hostile/*.sh, whose arguments it reads:
# path/to/upliftSet [sanitized]. Cases that need strace, prlimit, python3
# or another tool are skipped where it is missing, except in CI, where a
# missing tool fails.
set -u
bin=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
sanitized=${2:-}
work=$(mktemp -d)
loopdev=
stack=
parted=
cleanup() {
    # Partitions first, the last added first, each device detached as soon
    # as its own are gone: a loop device over a partition holds it, and the
    # disk beneath would keep it.
    for device in $parted; do
        unpartition "$device"
        losetup -d "$device"
        [ "$device" != "$loopdev" ] || loopdev=
        stack=${stack/"$device "/}
    done
    [ -z "$loopdev" ] || losetup -d "$loopdev"
    for device in $stack; do losetup -d "$device"; done
    rm -rf "$work"
}
trap cleanup EXIT
# A signal ends the run through the cleanup too: bash runs no EXIT trap
# when a signal kills it.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
# Each case runs in $work/case; the tool's output goes beside it.
mkdir "$work/case" && cd "$work/case" || exit 1
stderr=$work/stderr

passed=0
skipped=0
failed=0
name=
errors=0
skipping=

fail() {
    echo "FAIL: $name: $*"
    errors=$((errors + 1))
}

skip() {
    echo "SKIP: $name: $*"
    skipping=1
}

begin() {
    name=$1
    errors=0
    skipping=
    rm -rf ./* ./.[!.]* 2>/dev/null
}

end() {
    if [ "$errors" -ne 0 ]; then
        failed=$((failed + 1))
    elif [ -n "$skipping" ]; then
        skipped=$((skipped + 1))
    else
        passed=$((passed + 1))
    fi
}

# need TOOL: whether TOOL is there. CI must have it; elsewhere the case is
# skipped with the reason.
need() {
    command -v "$1" >/dev/null && return 0
    if [ "${CI:-}" = true ]; then fail "$1 is missing"; else skip "$1 is missing"; fi
    return 1
}

# launch ARG...: runs the tool with ARGs, its status left in $got. Standard
# output goes to $stdout (appended, when that is set to another file than
# the usual one), standard input comes from $stdin and descriptor 3 from
# $fd3; $runner, when set, is a command that runs it.
stdout=$work/stdout
stdin=/dev/null
fd3=/dev/null
runner=
got=
launch() {
    : >"$work/stdout"
    $runner "$bin" "$@" >>"$stdout" 2>"$stderr" <"$stdin" 3<"$fd3"
    got=$?
}

# launch_copy ARG...: launch with a copy of the tool that every user may
# run, in $work.
cp "$bin" "$work/upliftSet"
launch_copy() {
    local real=$bin
    bin=$work/upliftSet
    launch "$@"
    bin=$real
}

# expect STATUS STDOUT: the last run ended with STATUS, printed exactly
# STDOUT and nothing on standard error.
expect() {
    [ "$got" -eq "$1" ] || fail "exit status $got, expected $1"
    printf '%s' "$2" | cmp -s - "$stdout" || fail "stdout was '$(head -c 300 "$stdout")'"
    [ -s "$stderr" ] && fail "stderr was '$(head -c 300 "$stderr")'"
}

# run STATUS STDOUT ARG...: runs the tool with ARGs and checks the result.
run() {
    local status=$1 expected=$2
    shift 2
    launch "$@"
    expect "$status" "$expected"
}

# LeakSanitizer cannot run under ptrace; the sanitized build is traced
# without it.
tracer="strace -E ASAN_OPTIONS=detect_leaks=0"

# has FILE FORMAT: FILE holds exactly the bytes that printf FORMAT gives.
has() {
    printf "$2" | cmp -s - "$1" || fail "$1 holds '$(od -c "$1" | head -5)'"
}

before=$'a;b\r\n'
same=$'Old and new file are the same: '
unsure=$'Unable to tell old and new file apart: '

# refusal NEW: of the messages that refuse NEW, the one the last run
# printed, or the first where it printed none of them.
refusal() {
    local message
    for message in "$same" "$unsure" "Unable to open file for writing : "; do
        if [ "$(cat "$stdout")" = "$message$1" ]; then
            printf %s "$message$1"
            return
        fi
    done
    printf %s "$same$1"
}

# without_unnamed OLD NEW: the strace options under which the run with OLD
# and NEW finds, as on a file system without them, that no file can be made
# without a name: its open with O_TMPFILE fails with EOPNOTSUPP. Empty where
# the run makes no such file. strace injects only into calls it traces: a
# run given these options traces openat, or all calls. NEW, made by the
# run that looks, goes again.
without_unnamed() {
    local n
    $tracer -o "$work/unnamed" -e trace=openat "$bin" "$1" "$2" >/dev/null 2>&1
    rm -f "$2"
    n=$(grep '^openat(' "$work/unnamed" | grep -n O_TMPFILE | head -n 1 | cut -d: -f1)
    [ -z "$n" ] || printf -- '-e inject=openat:error=EOPNOTSUPP:when=%s' "$n"
}

# needs_root: whether the case can mount or set up devices here.
needs_root() {
    [ "$(id -u)" -eq 0 ] && return 0
    skip "needs root"
    return 1
}

# attach IMAGE [OPTION...]: a loop device over IMAGE in $loopdev, made with
# losetup's OPTIONs, or a skip.
attach() {
    need losetup || return 1
    if ! loopdev=$(losetup -f --show "${@:2}" "$1" 2>"$stderr"); then
        loopdev=
        skip "no loop device: $(cat "$stderr")"
        return 1
    fi
}

detach() {
    losetup -d "$loopdev"
    loopdev=
}

# partition DEVICE: the partitions of the loop device DEVICE added, or a
# skip. They stay listed in $parted until unpartition takes them away, so
# that a run that stops half-way takes them away as well: a partition left
# behind outlives its loop device, and the next device of that number, in
# this run or a later one, cannot get partitions of its own. Those that an
# earlier run left, killed past any cleanup, go first.
partition() {
    unpartition "$1"
    parted="$1 $parted"
    if ! partx -a "$1" 2>"$stderr" || [ ! -b "${1}p1" ]; then
        skip "no partition device: $(cat "$stderr")"
        unpartition "$1"
        return 1
    fi
}

# unpartition DEVICE: the partitions of DEVICE taken away, where it has any.
unpartition() {
    parted=${parted/"$1 "/}
    if ls "$1"p* >/dev/null 2>&1; then partx -d "$1"; fi
}

# finish: the counts, and a status that fails where a case failed.
finish() {
    echo "$passed passed, $skipped skipped, $failed failed"
    [ "$failed" -eq 0 ]
}
