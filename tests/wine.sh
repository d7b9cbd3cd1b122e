#!/usr/bin/env bash
# The Windows build run under wine: it converts the example with CR LF line
# ends, refuses the same file as old and new, takes a file it made away
# again when the first read fails, opens and names files whose
# names the ANSI code page cannot spell, and keeps a name holding an unpaired
# surrogate apart from the name with U+FFFD in its place. The tool linked
# with tests/wine_no_file_id.cpp, which sees no 128-bit file id, as on
# systems and file systems that give none, tells files apart as well.
#
# usage: wine.sh path/to/upliftSet.exe path/to/wine_launch.exe path/to/upliftSet_no_file_id.exe
set -u
if [ $# -ne 3 ]; then
    echo "usage: wine.sh path/to/upliftSet.exe path/to/wine_launch.exe" \
        "path/to/upliftSet_no_file_id.exe" >&2
    exit 2
fi
exe=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
launcher=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
narrow=$(cd "$(dirname "$3")" && pwd)/$(basename "$3")
examples=$(cd "$(dirname "$0")/../examples" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export WINEDEBUG=-all WINEPREFIX=$work/wine
mkdir "$work/case" && cd "$work/case" || exit 1
failed=0

# run STATUS STDOUT ARG...: runs the tool (the command in tool) and checks
# status, exact standard output (CR LF line ends, as the console's text mode
# writes them) and an empty standard error.
run() {
    local status=$1 expected=$2
    shift 2
    wine "${tool[@]}" "$@" >"$work/stdout" 2>"$work/stderr" </dev/null
    local got=$?
    [ "$got" -eq "$status" ] || fail "exit status $got, expected $status"
    printf '%s' "$expected" | cmp -s - "$work/stdout" || fail "stdout was '$(cat "$work/stdout")'"
    [ -s "$work/stderr" ] && fail "stderr was '$(cat "$work/stderr")'"
}

fail() {
    echo "FAIL: $case: $*"
    failed=1
}

tool=("$exe")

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

# A first read that fails leaves nothing behind: the file the tool made is
# taken away through its handle, an existing one keeps its content.
case="a first read that fails"
run 66 $'Unable to read from file: Z:\\proc\\self\\mem\r\n' 'Z:\proc\self\mem' made.cnf
[ -e made.cnf ] && fail "made.cnf was left"
printf 'keep\n' >kept.cnf
run 66 $'Unable to read from file: Z:\\proc\\self\\mem\r\n' 'Z:\proc\self\mem' kept.cnf
cmp -s kept.cnf - <<<keep || fail "kept.cnf was changed"

case="the example, without a 128-bit file id"
tool=("$narrow")
run 0 "" x.cnf narrow.new.cnf
crlf | cmp -s - narrow.new.cnf || fail "narrow.new.cnf differs"

# Wine gives no 64-bit file index for standard output either: the tool
# cannot tell it from the old file, and keeps quiet.
case="the same file by another spelling, without a 128-bit file id"
run 73 "" x.cnf '.\x.cnf'
cmp -s "$examples/example.cnf" x.cnf || fail "x.cnf was changed"
tool=("$exe")

# A name beyond the BMP is a surrogate pair in UTF-16, one character in
# UTF-8; U+FFFD is a name like any other.
for name in 'Привет' '設定ファイル' '🎵' '�'; do
    case="old and new named $name"
    cp "$examples/example.cnf" "$name.cnf"
    run 0 "" "$name.cnf" "$name.new.cnf"
    crlf | cmp -s - "$name.new.cnf" || fail "$name.new.cnf differs or is missing"

    case="a message naming $name"
    run 66 "Unable to read from file: $name.missing"$'\r\n' "$name.missing" x.out
    run 73 "Old and new file are the same: $name.cnf"$'\r\n' "$name.cnf" "$name.cnf"
done

# No byte string spells a name holding an unpaired surrogate, so the tool
# starts from wine_launch here, given <U+D800> and the like in its command
# line. Such a name must open that file and no other; U+FFFD stands for the
# surrogate only in messages, which go to a pipe here and so are UTF-8.
# Wine (8.0 here) keeps no file of such a name: creating one fails with
# "file not found", and a Unix name holding the bytes ED A0 80 reads back as
# U+FFFD twice. So a file named with a lone surrogate is refused, next to the
# file whose name has U+FFFD in its place, which must stay as it was; and
# named pipes, whose names wine keeps as UTF-16, show that the tool then
# reads and writes the very name it was given.
mkdir "$work/lone" && cd "$work/lone" || exit 1
tool=("$launcher" "Z:$exe")
fffd=$'\xef\xbf\xbd'
cp "$examples/example.cnf" x.cnf
printf 'precious;data\n' >"$fffd.cnf"
before=$(ls -A)

case="new file named with a lone surrogate"
run 73 "Unable to open file for writing : $fffd.cnf"$'\r\n' x.cnf '<U+D800>.cnf'

case="old file named with a lone surrogate"
run 66 "Unable to read from file: $fffd.cnf"$'\r\n' '<U+D800>.cnf' x.out

case="lone surrogates named in a message"
while read -r name shown; do
    run 66 "Unable to read from file: $shown"$'\r\n' "$name" x.out
done <<END
<U+D800>.missing                $fffd.missing
x<U+DFFF>                       x$fffd
<U+DC00><U+D800>                $fffd$fffd
<U+D83C><U+D83C><U+DFB5>.cnf    $fffd🎵.cnf
<U+D83C><U+DFB5><U+DFB5>.cnf    🎵$fffd.cnf
END

case="files named with lone surrogates"
printf 'precious;data\n' | cmp -s - "$fffd.cnf" || fail "$fffd.cnf was changed"
[ "$(ls -A)" = "$before" ] || fail "files were made: $(ls -A | tr '\n' ' ')"

pipe='\\.\pipe\upliftSet'
printf 'decoy;\n' >decoy.cnf

case="new pipe named with a lone surrogate"
tool=("$launcher" -receive "$pipe<U+D800>" lone.got -receive "$pipe<U+FFFD>" decoy.got "Z:$exe")
run 0 "" x.cnf "$pipe<U+D800>"
crlf | cmp -s - lone.got || fail "the pipe did not get the new file"
[ -e decoy.got ] && [ ! -s decoy.got ] || fail "the pipe named with U+FFFD was written"

case="old pipe named with a lone surrogate"
tool=("$launcher" -send "$pipe<U+D800>" x.cnf -send "$pipe<U+FFFD>" decoy.cnf "Z:$exe")
run 0 "" "$pipe<U+D800>" pipe.new.cnf
crlf | cmp -s - pipe.new.cnf || fail "pipe.new.cnf differs or is missing"

[ "$failed" -eq 0 ] && echo "wine: all passed"
exit "$failed"
