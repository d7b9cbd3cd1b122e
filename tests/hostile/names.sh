#!/usr/bin/env bash
# The old file by names other than its own: a second name on its file
# system, a FIFO as both files, /proc/self/fd/3, /dev/stdin, /dev/stdout and
# standard output appending to it, a pipe that stays open and a terminal as
# standard input. The old file must come out of each unharmed.
#
# usage: bash tests/hostile/names.sh path/to/upliftSet [sanitized]
# With "sanitized" the trace of what a run opens is left out: the
# sanitizers' runtime reads /proc as it starts.
set -u
. "$(dirname "$0")/lib.sh"

echo "# two files on one file system"
# The node decides, and the run opens no file but the two: nothing in /sys
# or /proc, which a bare root, or one whose disk it cannot reach, lacks.
for new in new.cnf other.cnf; do
    begin "two files on one file system read nothing else, into $new"
    if [ -n "$sanitized" ]; then
        skip "the sanitizers' runtime reads /proc as it starts"
    elif need strace; then
        printf %s "$before" >old.cnf
        [ "$new" = other.cnf ] && printf 'keep\n' >other.cnf
        runner="$tracer -f -o $work/trace -e trace=open,openat,openat2,stat,statx,newfstatat,access,readlink" \
            run 0 "" old.cnf "$new"
        has "$new" 'a//b\n'
        # The C library of a static tool asks for its own path as it
        # starts, and goes on without it.
        if grep -E '"/(sys|proc)/' "$work/trace" | grep -v '^[0-9]* *readlink("/proc/self/exe"'; then
            fail "the run looked at more than the two files"
        fi
    fi
    end
done

echo "# old and new are the same FIFO"
# The writer is bounded too: a tool that never opens the FIFO must not
# leave it hanging.
for pair in "fifo fifo" "fifo link" "link fifo"; do
    set -- $pair
    begin "same FIFO as $1 and $2"
    mkfifo fifo
    ln -s fifo link
    timeout 10 sh -c "printf 'a;b\\n' >fifo" 2>/dev/null &
    runner="timeout 10" run 73 "${same}$2"$'\n' "$1" "$2"
    wait
    end
done
begin "same FIFO, and no writer"
mkfifo fifo
runner="timeout 10" run 73 "${same}fifo"$'\n' fifo fifo
end

# The run ends by the signal, as it would have: an existing new file keeps
# its content, and one that the run made is taken away again.
for signal in INT TERM HUP; do
    begin "a FIFO as the old file, SIG$signal before a writer comes"
    mkfifo fifo
    printf 'keep\n' >keep.cnf
    for new in keep.cnf made.cnf; do
        runner="timeout --preserve-status -k 5 -s $signal 1" launch fifo "$new"
        expected=$((128 + $(kill -l "$signal")))
        [ "$got" -eq "$expected" ] || fail "exit status $got into $new, expected $expected"
    done
    has keep.cnf 'keep\n'
    [ -e made.cnf ] && fail "made.cnf was left"
    end
done

echo "# the old file spelled through a descriptor"
begin "/proc/self/fd/3 open on the old file"
printf %s "$before" >old
fd3=old run 73 "${same}/proc/self/fd/3"$'\n' old /proc/self/fd/3
has old "$before"
end
begin "/dev/stdin reading the old file"
printf %s "$before" >old
stdin=old run 73 "${same}/dev/stdin"$'\n' old /dev/stdin
has old "$before"
end
# Standard output is the old file: no message either, the status says it.
for new in /dev/stdout new; do
    begin "$new, with standard output appending to the old file"
    printf %s "$before" >old
    printf 'keep\n' >new
    chmod a-w new
    runner=
    [ "$new" = new ] && [ "$(id -u)" -eq 0 ] && runner="setpriv --reuid=65534 --regid=65534 --clear-groups"
    [ "$new" = new ] && chmod 666 old
    stdout=old run 73 "${before}" old "$new"
    runner=
    end
done

echo "# 0x1A on input that stays open"
begin "0x1A from a pipe that stays open"
mkfifo in
(printf 'a;b\n\032'; exec sleep 30) >in &
writer=$!
runner="timeout 5" stdin=in run 0 "" /dev/stdin new
kill "$writer" 2>/dev/null
wait
has new 'a//b\n'
end

echo "# end of input on a terminal"
# Runs a command on a new terminal, types $KEYS, and gives its status, or
# 124 when it still runs after a while. With $SHOW set, the command's
# standard output is the terminal too, which echoes nothing typed, and what
# the terminal showed is printed. With $INTERRUPT set to a signal's number,
# that signal is sent after a second instead, and the status is 128 and the
# number of the signal that ended the command.
cat >"$work/terminal.py" <<'EOF'
import os, pty, select, signal, subprocess, sys, termios
master, slave = pty.openpty()
show = "SHOW" in os.environ
if show:
    attrs = termios.tcgetattr(slave)
    attrs[3] &= ~termios.ECHO
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
child = subprocess.Popen(sys.argv[1:], stdin=slave, stdout=slave if show else None)
os.close(slave)
os.write(master, os.environ["KEYS"].encode())
try:
    if "INTERRUPT" in os.environ:
        try:
            child.wait(timeout=1)
        except subprocess.TimeoutExpired:
            child.send_signal(int(os.environ["INTERRUPT"]))
    status = child.wait(timeout=10)
    if status < 0:
        status = 128 - status
except subprocess.TimeoutExpired:
    child.kill()
    child.wait()
    status = 124
while show and select.select([master], [], [], 1)[0]:
    try:
        shown = os.read(master, 4096)
    except OSError:
        break
    if not shown:
        break
    sys.stdout.buffer.write(shown)
sys.exit(status)
EOF
# One end-of-input ends the input after a whole line or after a part of
# one; a 0x1A typed literally (Ctrl-V Ctrl-Z) ends it at once.
for keys in $'a;b\n\x04' $'a;b\x04\x04' $'a;b\n\x16\x1a\n'; do
    begin "typed $(printf '%q' "$keys")"
    if need python3; then
        KEYS=$keys runner="python3 $work/terminal.py" run 0 "" /dev/stdin new
        has new 'a//b\n'
    fi
    end
done
# The new file is emptied only once the first read has returned: a run
# interrupted before anything is typed leaves it as it was.
begin "interrupted on a terminal on which nothing is typed yet"
if need python3; then
    printf 'keep\n' >keep.cnf
    KEYS= INTERRUPT=$(kill -l INT) runner="python3 $work/terminal.py" launch /dev/stdin keep.cnf
    expect $((128 + $(kill -l INT))) ""
    has keep.cnf 'keep\n'
fi
end
begin "typed on the terminal that shows the new file"
if need python3; then
    KEYS=$'a;b\n\x04' SHOW=1 runner="python3 $work/terminal.py" \
        run 0 $'a//b\r\n' /dev/stdin /dev/stdout
fi
end

finish
