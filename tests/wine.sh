#!/usr/bin/env bash
# The Windows build run under wine: it converts the example with CR LF line
# ends, refuses the same file as old and new, and opens and names files whose
# names the ANSI code page cannot spell.
#
# usage: wine.sh path/to/upliftSet.exe
set -u
exe=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
examples=$(cd "$(dirname "$0")/../examples" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export WINEDEBUG=-all WINEPREFIX=$work/wine
mkdir "$work/case" && cd "$work/case" || exit 1
failed=0

# run STATUS STDOUT ARG...: runs the tool and checks status, exact standard
# output (CR LF line ends, as the console's text mode writes them) and an
# empty standard error.
run() {
    local status=$1 expected=$2
    shift 2
    wine "$exe" "$@" >"$work/stdout" 2>"$work/stderr" </dev/null
    local got=$?
    [ "$got" -eq "$status" ] || fail "exit status $got, expected $status"
    printf '%s' "$expected" | cmp -s - "$work/stdout" || fail "stdout was '$(cat "$work/stdout")'"
    [ -s "$work/stderr" ] && fail "stderr was '$(cat "$work/stderr")'"
}

fail() {
    echo "FAIL: $case: $*"
    failed=1
}

# The first start of wine sets up its prefix and talks on stderr.
wine "$exe" >/dev/null 2>&1

crlf() { sed 's/$/\r/' "$examples/example.new.cnf"; }

case="the example"
cp "$examples/example.cnf" x.cnf
run 0 "" x.cnf x.new.cnf
crlf | cmp -s - x.new.cnf || fail "x.new.cnf differs"

case="the same file"
run 73 $'Old and new file are the same: x.cnf\r\n' x.cnf x.cnf
cmp -s "$examples/example.cnf" x.cnf || fail "x.cnf was changed"

case="the same file by another spelling"
run 73 $'Old and new file are the same: .\\x.cnf\r\n' x.cnf '.\x.cnf'
cmp -s "$examples/example.cnf" x.cnf || fail "x.cnf was changed"

for name in 'Привет' '設定ファイル'; do
    case="old and new named $name"
    cp "$examples/example.cnf" "$name.cnf"
    run 0 "" "$name.cnf" "$name.new.cnf"
    crlf | cmp -s - "$name.new.cnf" || fail "$name.new.cnf differs or is missing"

    case="a message naming $name"
    run 66 "Unable to read from file: $name.missing"$'\r\n' "$name.missing" x.out
    run 73 "Old and new file are the same: $name.cnf"$'\r\n' "$name.cnf" "$name.cnf"
done

[ "$failed" -eq 0 ] && echo "wine: all passed"
exit "$failed"
