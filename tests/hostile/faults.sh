#!/usr/bin/env bash
# Faults injected into a run: stat calls, reads, writes, a truncation and a
# close that fail (by strace's fault injection), calls interrupted, too
# little memory and a file size limit. The run goes on where the fault
# allows it and otherwise stops with its status and message; the old file
# comes out of each unharmed.
#
# usage: bash tests/hostile/faults.sh path/to/upliftSet [sanitized]
# With "sanitized" the memory sweeps are left out: the sanitizers' own
# memory would swamp them.
set -u
. "$(dirname "$0")/lib.sh"

echo "# the identity of a file cannot be learned"
# The stat calls the tool makes, the dynamic loader's included, as a set
# for strace: which ones depends on the C library and the architecture.
stat_calls() {
    printf %s "$before" >probe
    $tracer -f -o "$work/trace" -e trace=%stat,%lstat,%fstat "$bin" probe probe >/dev/null
    sed -n 's/^[0-9]* *\([a-z0-9_]*\)(.*/\1/p' "$work/trace" | sort -u | paste -sd, -
}
# Every stat call fails, then each of the first dozen alone. The loader
# makes the first few; when one of those fails the tool never starts, and
# only the old file is checked.
for new in old link; do
    begin "stat fails, old file as new file by $new"
    if need strace; then
        ln -s old link
        calls=$(stat_calls)
        [ -n "$calls" ] || fail "no stat calls found"
        for when in "" 1 2 3 4 5 6 7 8 9 10 11 12; do
            printf %s "$before" >old
            runner="$tracer -f -o /dev/null -e inject=$calls:error=EIO${when:+:when=$when}" \
                launch old "$new"
            # Where standard output cannot be told from the old file, the
            # status alone says what happened.
            [ -s "$stdout" ] || [[ $got != 66 && $got != 73 ]] || got=quiet
            case $got in
            quiet) [ -s "$stderr" ] && fail "stderr was '$(head -c 300 "$stderr")'" ;;
            66) expect 66 $'Unable to read from file: old\n' ;;
            73) expect 73 "$(refusal "$new")"$'\n' ;;
            127) [ -s "$stderr" ] || fail "status 127 without the loader's word" ;;
            *) fail "exit status $got with stat call $when failing" ;;
            esac
            has old "$before"
        done
    fi
    end
done

echo "# the wait for a FIFO's writer interrupted"
# An interruption that ends nothing, such as a stop and a continue, goes on
# waiting for the writer.
begin "the wait for a FIFO's writer interrupted by EINTR"
if need strace; then
    mkfifo fifo
    # Bounded: a tool that never reads the FIFO must not leave it hanging.
    timeout 10 sh -c "sleep 1 && printf 'a;b\\n' >fifo" &
    runner="timeout 10 $tracer -o /dev/null -e inject=pselect6:error=EINTR:when=1" run 0 "" fifo new
    wait
    has new 'a//b\n'
fi
end

# The wait for a writer goes on when a signal interrupts it.
begin "a FIFO as the old file, its wait for a writer interrupted"
if need strace; then
    mkfifo fifo
    timeout 10 sh -c "sleep 1; printf 'a;b\\n' >fifo" &
    runner="timeout 10 $tracer -o /dev/null -e inject=?poll,?ppoll:error=EINTR:when=1" \
        run 0 "" fifo new
    wait
    has new 'a//b\n'
fi
end

echo "# standard output that cannot be looked at"
# Standard output that cannot be looked at may be the old file: no message
# for a new file that cannot be opened.
begin "a folder as the new file, with standard output appending to the old file, its fstat failing"
if need strace; then
    printf %s "$before" >old
    mkdir dir
    # Which call and which of its kind looks at standard output.
    stdout=old runner="$tracer -y -o $work/trace -e trace=fstat,newfstatat,statx" launch old dir
    look=$(grep -E '^[a-z0-9]+\(1<' "$work/trace" | head -n 1 | cut -d'(' -f1)
    when=$(grep -E "^$look\(" "$work/trace" | grep -n '^[a-z0-9]*(1<' | head -n 1 | cut -d: -f1)
    if [ -z "$look" ]; then
        fail "no look at standard output in $(cat "$work/trace")"
    else
        stdout=old runner="$tracer -o /dev/null -e inject=$look:error=EIO:when=$when" run 73 "$before" old dir
    fi
fi
end

echo "# too little memory"
# diedBeforeMain KIB PATH: whether the tool, run on PATH under a memory
# limit of KIB, was killed by SIGSEGV before its first own call (the one
# that ignores SIGXFSZ). A static tool has no dynamic loader to report too
# little memory: the kernel, which finds too little to map it only once exec
# can no longer return, or the C library's start-up, which finds too little
# for its own tables, ends it so. A crash in the tool's own code does not
# pass.
diedBeforeMain() {
    strace -f -o "$work/start" -e trace=execve,rt_sigaction prlimit --as=$(($1 * 1024)) \
        "$bin" "$2" new >/dev/null 2>&1 </dev/null
    grep -q '+++ killed by SIGSEGV' "$work/start" && ! grep -q 'rt_sigaction(SIGXFSZ' "$work/start"
}
# limit KIB PATH: runs the tool on PATH under a memory limit of KIB, checks
# the result and adds its status to $seen; $started tells whether the tool
# ran at all.
limit() {
    runner="prlimit --as=$(($1 * 1024))" launch "$2" new
    started=1
    case $got in
    66) expect 66 "Unable to read from file: $2"$'\n' ;;
    # Out of memory before the old file is known: no memory to learn
    # where standard output goes, so no message.
    71) expect 71 "" ;;
    # The dynamic loader, or prlimit's exec, found too little.
    126 | 127)
        started=
        [ -s "$stderr" ] && [ ! -s "$stdout" ] || fail "status $got at $1 KiB"
        ;;
    139)
        started=
        [ ! -s "$stdout" ] && diedBeforeMain "$1" "$2" || fail "status $got at $1 KiB"
        ;;
    *) fail "exit status $got at $1 KiB" ;;
    esac
    seen="$seen $got"
}
# A long path, then a long argument, under ever larger memory limits, from
# too little to start the tool up to enough to open the file. Each run ends
# in a status of ours with its message, never in an abort. Where the tool
# starts and where it gets to the file shift with the build, so a coarse
# sweep finds them, and a fine one goes over the start, where memory runs
# out outside the conversion.
for length in 4089 120000; do
    begin "a path of $length bytes under small memory limits"
    if [ -n "$sanitized" ]; then
        skip "the sanitizers' own memory would swamp the limits"
    elif need prlimit && need strace; then
        path=$(head -c "$length" /dev/zero | tr '\0' p)
        seen=
        starts=
        for ((kib = 1024; kib <= 65536; kib += 256)); do
            limit $kib "$path"
            [ -z "$starts" ] && [ -n "$started" ] && starts=$kib
            [ "$got" -eq 66 ] && break
        done
        if [ -n "$starts" ]; then
            for ((kib = starts - 256; kib < starts + 512; kib += 32)); do
                limit $kib "$path"
            done
        fi
        # Proves nothing unless both the shortage and the open were reached.
        [[ "$seen" == *" 71"* ]] || fail "no run ran out of memory"
        [[ "$seen" == *" 66"* ]] || fail "no run got to the old file"
    fi
    end
done

# Too little memory to start, with standard output appending to the old
# file: from too little to start the tool at all up to enough to convert,
# the old file keeps its bytes.
begin "too little memory to start, standard output appending to the old file"
if [ -n "$sanitized" ]; then
    skip "the sanitizers' own memory would swamp the limits"
elif need prlimit; then
    seen=
    for ((kib = 1024; kib <= 16384; kib += 128)); do
        printf %s "$before" >old
        stdout=old runner="prlimit --as=$((kib * 1024))" launch old new
        has old "$before"
        case $got in
        71)
            seen=1
            [ -s "$stderr" ] && fail "stderr was '$(head -c 300 "$stderr")'"
            ;;
        # Too little to start the tool at all, as in the sweep above.
        0 | 126 | 127 | 139) ;;
        *) fail "exit status $got at $kib KiB" ;;
        esac
        [ "$got" -eq 0 ] && break
    done
    [ -n "$seen" ] || fail "no run ran out of memory"
    [ "$got" -eq 0 ] || fail "no run converted"
fi
end

echo "# the new file fails"
begin "a full block cannot be written"
# 131072 empty lines come out as exactly 262144 bytes, all of them written
# while converting, none left for the end.
head -c 131072 /dev/zero | tr '\0' '\n' >old
run 0 "" old new
yes ';' | head -n 131072 | cmp -s - new || fail "the new file is not 131072 lines of ;"
run 255 "" old /dev/full
end
begin "a write that moves nothing"
if need strace; then
    printf 'a;b\n' >old
    runner="timeout 20 $tracer -o /dev/null -e inject=write:retval=0" run 255 "" old new
fi
end
# Several blocks, and one block whose single write the limit cuts short.
cat >"$work/fsize.sh" <<'EOF2'
ulimit -c unlimited 2>/dev/null
ulimit -f 10
exec "$@"
EOF2
for size in 300000 60000; do
    begin "a file size limit, an old file of $size bytes"
    { head -c "$size" /dev/zero | tr '\0' 'x' | fold -w 60; echo; } >old
    runner="sh $work/fsize.sh" run 255 "" old new
    ls core* >/dev/null 2>&1 && fail "a core file was left"
    [ "$(stat -c %s new)" -le 10240 ] || fail "the new file passed the limit"
    end
done
# An interrupted call is tried again.
for row in "write:error=EINTR:when=1" "read:error=EINTR:when=1 -P $PWD/old"; do
    begin "interrupted: $row"
    if need strace; then
        printf 'a;b\nc\n' >old
        runner="$tracer -o /dev/null -e inject=$row" run 0 "" old new
        has new 'a//b\nc;\n'
    fi
    end
done
# Each call that learns about the old or the new file, failing in turn: the
# run stops with the status and the message of the row, and a new file that
# the tool made is taken away again. A failed fstatfs is not "no overlay":
# the file may be anything, and where the old file's is, standard output
# may be its storage and gets no message. The new file refused in any of
# the words that refuse it will do.
while read -r file call status message; do
    begin "a $call call on the $file file fails"
    if need strace; then
        printf 'a;b\n' >old
        # Which calls are that file's, counted among all of the run's, with
        # standard output a file as in the runs below.
        $tracer -o "$work/trace" -e trace=openat,"$call" "$bin" old new >"$work/stdout"
        rm -f new
        # A new file is made without a name, in its folder.
        calls=$(awk -v name="\"$file\"" '
            (index($0, name) || (name == "\"new\"" && /O_TMPFILE/)) && /^openat\(.* = [0-9]+$/ { fd = $NF }
            !/^openat\(/ { count++; if (fd != "" && $1 ~ "^[a-z0-9]+\\(" fd ",") print count }' \
            "$work/trace")
        [ -n "$calls" ] || fail "no $call call on the $file file in $(cat "$work/trace")"
        for when in $calls; do
            runner="$tracer -o /dev/null -e inject=$call:error=EIO:when=$when" launch old new
            # The old file is looked at again after the decision, and as
            # the new one is written: where a second look succeeds, the run
            # goes on; where one during the writing fails, it stops as a
            # failed write does.
            if [ "$file $got" = "old 0" ]; then
                expect 0 ""
                has new 'a//b\n'
            elif [ "$file $got" = "old 255" ]; then
                expect 255 ""
            else
                said=$message
                [ "$message" = refusal ] && said=$(refusal new)
                expect "$status" "${said:+$said$'\n'}"
                [ -e new ] && fail "the new file was left, $call call $when failing"
            fi
            has old 'a;b\n'
            rm -f new
        done
    fi
    end
done <<'END'
old %fstat  66 Unable to read from file: old
new %fstat  73 refusal
old fstatfs 73
new fstatfs 73 Unable to tell old and new file apart: new
END
begin "the new file cannot be emptied"
if need strace; then
    printf 'a;b\n' >old
    printf 'keep this content\n' >new
    runner="$tracer -o /dev/null -e inject=ftruncate:error=EIO" \
        run 73 $'Unable to open file for writing : new\n' old new
    has new 'keep this content\n'
fi
end
begin "the new file cannot be closed"
if need strace; then
    printf 'a;b\n' >old
    # Which close is the new file's: its descriptor is the one the open that
    # made it without a name gave, and strace counts all closes of the run.
    $tracer -o "$work/trace" -e trace=open,openat,creat,close "$bin" old new
    rm -f new
    n=$(awk '/O_TMPFILE/ && / = [0-9]+$/ { fd = $NF }
             /^close\(/ { count++; if (fd != "" && $1 == "close(" fd ")") { print count; exit } }' \
        "$work/trace")
    if [ -z "$n" ]; then
        fail "no close of the new file in $(cat "$work/trace")"
    else
        runner="$tracer -o /dev/null -e inject=close:error=EIO:when=$n" run 255 "" old new
    fi
fi
end

finish
