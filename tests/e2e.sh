#!/usr/bin/env bash
# End-to-end runs of the built tool on real files. Every run is checked for
# its exit status, its exact standard output and an empty standard error;
# conversions also compare the new file byte for byte.
#
# usage: e2e.sh path/to/upliftSet [sanitized|emulated]
# With "sanitized" or "emulated" the memory bounds are not checked: the
# sanitizers' or the emulator's own memory would swamp them. A cross-built
# tool runs under the command in UPLIFT_EMULATOR.
set -u
bin=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
unbounded=${2:-}
emulator=${UPLIFT_EMULATOR:-}
examples=$(cd "$(dirname "$0")/../examples" && pwd)
work=$(mktemp -d)
trap 'chmod -R u+w "$work"; rm -rf "$work"' EXIT
# Each case runs in $work/case; the tool's output goes beside it.
mkdir "$work/case" && cd "$work/case" || exit 1
stdout=$work/stdout
stderr=$work/stderr

passed=0
failed=0
name=
errors=0

fail() {
    echo "FAIL: $name: $*"
    errors=$((errors + 1))
}

begin() {
    name=$1
    errors=0
    rm -rf ./* ./.[!.]* 2>/dev/null
}

end() {
    if [ "$errors" -eq 0 ]; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
}

# run STATUS STDOUT ARG...: runs the tool with ARGs and checks the result.
# Standard input comes from $stdin; $memory, when set, limits the tool's
# virtual memory in KiB; $mask, when set, is its umask; $runner, when set,
# is a command that runs it.
stdin=/dev/null
memory=
mask=
runner=
run() {
    local status=$1 expected=$2
    shift 2
    (
        [ -z "$memory" ] || ulimit -v "$memory"
        [ -z "$mask" ] || umask "$mask"
        exec $runner $emulator "$bin" "$@"
    ) >"$stdout" 2>"$stderr" <"$stdin"
    local got=$?
    [ "$got" -eq "$status" ] || fail "exit status $got, expected $status"
    printf '%s' "$expected" | cmp -s - "$stdout" || fail "stdout was '$(cat "$stdout")'"
    [ -s "$stderr" ] && fail "stderr was '$(cat "$stderr")'"
}

# has FILE FORMAT: FILE holds exactly the bytes that printf FORMAT gives.
has() {
    [ -f "$1" ] || { fail "$1 is missing"; return; }
    printf "$2" | cmp -s - "$1" || fail "$1 holds '$(od -c "$1" | head -5)'"
}

absent() {
    [ -e "$1" ] && fail "$1 was created"
}

# converts NAME OLD NEW: the old file made by printf OLD converts to NEW.
converts() {
    begin "$1"
    printf "$2" >old
    run 0 "" old new
    has new "$3"
    has old "$2"
    end
}

usage=$'\nUSAGE: upliftSet <old cnf_file> <new cnf_file>\n'

echo "# command line"
begin "no arguments"; run 1 "$usage"; end
begin "one argument"; printf 'a\n' >old; run 1 "$usage" old; end
begin "three arguments"
printf 'a\n' >old
run 1 "$usage" old new extra
absent new; absent extra
end
begin "a dash starts a path like any other"
printf 'a\n' >-old
run 0 "" -old -new
has ./-new 'a;\n'
end

echo "# files that cannot be used"
begin "missing old file"
printf 'keep\n' >new
run 66 $'Unable to read from file: missing\n' missing new
has new 'keep\n'
end
begin "old file is a directory"
mkdir dir
run 66 $'Unable to read from file: dir\n' dir new
absent new
end
begin "old file is a link to a directory"
mkdir dir; ln -s dir link
run 66 $'Unable to read from file: link\n' link new
absent new
end
begin "empty old path"; run 66 $'Unable to read from file: \n' "" new; absent new; end
begin "empty new path"
printf 'a\n' >old
run 73 $'Unable to open file for writing : \n' old ""
end
begin "new file is a directory"
printf 'a\n' >old; mkdir dir
run 73 $'Unable to open file for writing : dir\n' old dir
end
begin "new file in a missing directory"
printf 'a\n' >old
run 73 $'Unable to open file for writing : nodir/new\n' old nodir/new
end
# Nothing is read, so nothing changes: a new file made is taken away again,
# an existing one keeps its content.
begin "read error after opening"
run 66 $'Unable to read from file: /proc/self/mem\n' /proc/self/mem new
absent new
printf 'keep\n' >kept
run 66 $'Unable to read from file: /proc/self/mem\n' /proc/self/mem kept
has kept 'keep\n'
end
# A last line without a line feed is written only at the end.
for text in 'a;b\n' 'a;b'; do
    begin "full disk, $(printf %q "$text")"
    printf "$text" >old
    run 255 "" old /dev/full
    end
done
# Root may write to any file, so as root the tool runs as nobody here, from
# a copy that nobody can reach wherever the build folder lies and whatever
# its permissions; an emulator runs that copy too.
as_user=
tool=$bin
if [ "$(id -u)" -eq 0 ] && command -v setpriv >/dev/null; then
    as_user="setpriv --reuid=65534 --regid=65534 --clear-groups"
    chmod 755 "$work"
    tool=$work/upliftSet
    cp "$bin" "$tool"
fi
if [ "$(id -u)" -ne 0 ] || [ -n "$as_user" ]; then
    begin "read-only new file"
    printf 'a\n' >old; printf 'keep\n' >new; chmod a-w new
    bin=$tool runner=$as_user run 73 $'Unable to open file for writing : new\n' old new
    has new 'keep\n'
    end
fi

echo "# permissions"
# The new file is made with the old one's permission bits, never wider, and
# never with set-ID or sticky bits, but always with its owner's write bit,
# so that the next conversion may replace it; an existing one keeps its own.
for row in "600 022 600" "640 022 640" "400 022 600" "444 022 644" "666 022 644" "4755 022 755" "1644 077 600"; do
    set -- $row
    begin "an old file of mode $1 under umask $2"
    printf 'password = x ; secret\n' >old
    chmod "$1" old
    mask=$2 run 0 "" old new
    has new 'password = x // secret\n'
    [ "$(stat -c %a new)" = "$3" ] || fail "new file of mode $(stat -c %a new), expected $3"
    end
done
# A link to nowhere as the new file: the tool makes its target, and settles
# it like any file it makes.
for row in "444 022 644" "640 022 640"; do
    set -- $row
    begin "an old file of mode $1 under umask $2, into a link to nowhere"
    printf 'password = x ; secret\n' >old
    chmod "$1" old
    mkdir dir
    ln -s dir/made link
    mask=$2 run 0 "" old link
    has dir/made 'password = x // secret\n'
    [ "$(stat -c %a dir/made)" = "$3" ] || fail "new file of mode $(stat -c %a dir/made), expected $3"
    end
done
# The old file's group bits go only to its own group: set where the tool
# may (root), left out where the new file's group is another, as a setgid
# folder's or the creator's own. Rows: who runs, the folder's group (setgid
# when given), the old file's group, the new file's mode and group.
if [ -n "$as_user" ]; then
    while read -r who folder group mode newgroup; do
        begin "an old file of mode 640 and group $group, made by $who in a folder of group $folder"
        mkdir dir
        chmod 777 dir
        if [ "$folder" != - ]; then chgrp "$folder" dir && chmod 2777 dir; fi
        printf 'password = x ; secret\n' >old
        chown "65534:$group" old
        chmod 640 old
        user=
        [ "$who" = nobody ] && user=$as_user
        bin=$tool runner=$user mask=022 run 0 "" old dir/new
        has dir/new 'password = x // secret\n'
        made=$(stat -c '%a %g' dir/new)
        [ "$made" = "$mode $newgroup" ] || fail "new file of mode and group $made, expected $mode $newgroup"
        end
    done <<'END'
root   50 12345 640 12345
nobody 50 12345 600 50
nobody -  12345 600 65534
nobody -  65534 640 65534
nobody 50 65534 640 65534
END
else
    echo "SKIP: the group of a new file: needs root and setpriv"
fi
begin "an existing new file keeps its mode and owner"
printf 'a\n' >old; printf 'old content\n' >new
chmod 600 old; chmod 664 new
owner=$(id -u)
if [ "$owner" -eq 0 ]; then owner=65534; chown "$owner" new; fi
mask=022 run 0 "" old new
has new 'a;\n'
[ "$(stat -c %a new)" = 664 ] || fail "new file of mode $(stat -c %a new)"
[ "$(stat -c %u new)" = "$owner" ] || fail "new file of owner $(stat -c %u new)"
end
begin "an old file from the far future"
printf 'a;b\n' >old
touch -d @99999999999 old
run 0 "" old new
has new 'a//b\n'
end

echo "# old and new are the same file"
same() {
    begin "$1"
    printf 'a;b\r\n' >old
    [ "$2" = link ] && ln -s old link
    [ "$2" = hard ] && ln old hard
    run 73 "Old and new file are the same: $3"$'\n' old "$3"
    has old 'a;b\r\n'
    end
}
same "same path" - old
same "another spelling" - ../case/old
same "symbolic link" link link
same "hard link" hard hard

echo "# conversion"
begin "empty old file"; : >old; run 0 "" old new; has new ''; end
begin "an existing new file is replaced"
printf 'a\n' >old; printf 'long old content\n' >new
run 0 "" old new
has new 'a;\n'
end
converts "comments" 'x = 1\n; note\nx = 2 ; two ; three\n\n' 'x = 1;\n// note\nx = 2 // two ; three\n;\n'
converts "CR LF line ends" 'a\r\nb;c\r\n\r\n' 'a;\nb//c\n;\n'
converts "lone CR is an ordinary byte" 'a\rb\nc\r' 'a\rb;\nc\r;\n'
converts "0x1A ends the old file" 'a;b\nc\032d\ne\n' 'a//b\nc;\n'
converts "NUL is an ordinary byte" 'a\0;b\n\0\n' 'a\0//b\n\0;\n'
converts "last line without a line feed" 'a\nx;y' 'a;\nx//y\n'
converts "shared constraints" \
    'constraints shared=G1 ; limits\nCONSTRAINTS none\nCONSTRAINTS SHARED=g2\r\nx\n' \
    'shared G1;// limits\nshared g2;\nx;\n'

begin "long lines stay whole"
long=$(head -c 200000 /dev/zero | tr '\0' 'k')
printf '%s;%s\r\n%s\n' "$long" "$long" "$long" >old
run 0 "" old new
printf '%s//%s\n%s;\n' "$long" "$long" "$long" | cmp -s - new || fail "long lines differ"
end
# The tool reads 16 KiB first, then twice as much each time, up to blocks
# of 256 KiB: the first boundary lies at 16 KiB, the first between two whole
# blocks at 496 KiB. The CR ends a block, or the LF starts the next, or both
# lie on one side of the boundary.
block=$((256 * 1024))
for boundary in $((16 * 1024)) $((496 * 1024)); do
    for before in $((boundary - 2)) $((boundary - 1)) $boundary $((boundary + 1)); do
        begin "CR LF across a block boundary, CR at byte $before"
        { head -c "$before" /dev/zero | tr '\0' 'b'; printf '\r\nnext\r\n'; } >old
        run 0 "" old new
        { head -c "$before" /dev/zero | tr '\0' 'b'; printf ';\nnext;\n'; } | cmp -s - new ||
            fail "boundary line differs"
        end
    done
done
begin "0x1A in the first block ends a file of several blocks"
{ printf 'a;b\r\nc\032'; head -c $((3 * block)) /dev/zero | tr '\0' 'z'; printf '\nlast\n'; } >old
run 0 "" old new
has new 'a//b\nc;\n'
end
begin "the bundled example"
run 0 "" "$examples/example.cnf" new
cmp -s "$examples/example.new.cnf" new || fail "differs from example.new.cnf"
end

echo "# hostile files"
begin "a 64 MiB line"
head -c $((64 << 20)) /dev/zero | tr '\0' 'q' >old
printf ';end\n' >>old
if [ -z "$unbounded" ] && [ -x /usr/bin/time ]; then
    /usr/bin/time -f %M -o "$work/peak" "$bin" old new >/dev/null 2>&1 </dev/null
    peak=$(tail -n 1 "$work/peak")
    # the line in, the line out, and little else
    [ "$peak" -le $((160 * 1024)) ] || fail "peak memory ${peak} KiB"
fi
run 0 "" old new
{ head -c $((64 << 20)) /dev/zero | tr '\0' 'q'; printf '//end\n'; } | cmp -s - new ||
    fail "the long line differs"
end
if [ -z "$unbounded" ]; then
    begin "a line too long for the memory there is"
    head -c $((64 << 20)) /dev/zero | tr '\0' 'm' >old
    memory=$((96 * 1024)) run 71 $'Out of memory converting: old\n' old new
    end
fi
converts "only line feeds" '\n\n\n\n' ';\n;\n;\n;\n'
converts "only semicolons" ';;;;' '//;;;\n'
converts "only CRs" '\r\r\r' '\r\r\r;\n'
# 0x1A put at each place of 'a;\r\nb' in turn
converts "0x1A at 0" '\032a;\r\nb' ''
converts "0x1A at 1" 'a\032;\r\nb' 'a;\n'
converts "0x1A at 2" 'a;\032\r\nb' 'a//\n'
converts "0x1A at 3" 'a;\r\032\nb' 'a//\r\n'
converts "0x1A at 4" 'a;\r\n\032b' 'a//\n'
converts "0x1A at 5" 'a;\r\nb\032' 'a//\nb;\n'
begin "a FIFO as the old file"
mkfifo -m 600 fifo
# A tool that never opens the FIFO must not leave the writer hanging.
timeout 10 sh -c "printf 'a;b\\nc\\n' >fifo" &
# Not a regular file: the new file gets the usual mode.
mask=022 run 0 "" fifo new
wait
has new 'a//b\nc;\n'
[ "$(stat -c %a new)" = 644 ] || fail "new file of mode $(stat -c %a new)"
end
begin "a FIFO as the new file, read by another process"
printf 'a;b\nc\n' >old
mkfifo fifo
timeout 10 cat fifo >got &
run 0 "" old fifo
wait
has got 'a//b\nc;\n'
end
begin "/dev/stdin as the old file"
printf 'a;b\r\nc\n' >old
stdin=old run 0 "" /dev/stdin new
has new 'a//b\nc;\n'
end
begin "/dev/stdin as the old file, a pipe that pauses"
# A read that returns less than asked for is not the end, and the old
# file does not stay non-blocking once it is read.
stdin=<(printf 'a;b\n'; sleep 1; printf 'c\n') run 0 "" /dev/stdin new
has new 'a//b\nc;\n'
end
begin "/dev/stdout as the new file"
printf 'a;b\nc\n' >old
run 0 $'a//b\nc;\n' old /dev/stdout
end
begin "/dev/stdout as the new file, a pipe"
printf 'a;b\nc\n' >old
$emulator "$bin" old /dev/stdout 2>"$stderr" </dev/null | cat >got
got=${PIPESTATUS[0]}
[ "$got" -eq 0 ] || fail "exit status $got"
[ -s "$stderr" ] && fail "stderr was '$(cat "$stderr")'"
has got 'a//b\nc;\n'
end
begin "/dev/null as old and new"
run 0 "" /dev/null /dev/null
end

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
