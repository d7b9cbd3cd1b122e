#!/usr/bin/env bash
# Who may open the new file, and which file a failed run takes away: the
# mode that makes it, a file system that will not make it private, the old
# file's access control list, and a folder swapped beneath it while the
# tool takes away the file it made.
#
# usage: bash tests/hostile/newfile.sh path/to/upliftSet [sanitized]
# The cases of file systems and lists need root; as another user they are
# skipped.
set -u
. "$(dirname "$0")/lib.sh"

echo "# who may open the new file"
# Until it is settled, the new file grants no one but its owner anything:
# the call that makes it asks for no other bits, whatever the old file
# grants, with or without a name.
for way in unnamed named; do
    begin "the new file is made granting no one but its owner anything, $way"
    if need strace; then
        printf 'a;b\n' >old
        chmod 674 old
        fallback=
        [ $way = named ] && fallback=$(without_unnamed old new)
        $tracer -o "$work/trace" -e trace=open,openat,creat $fallback "$bin" old new >/dev/null
        made=$(grep -E '"new".*O_CREAT|O_TMPFILE|^creat' "$work/trace" | grep -E '= [0-9]+$' |
            sed -n 's/.*, \(0[0-7]*\)) = [0-9].*/\1/p')
        if [ -z "$made" ] || { [ $way = named ] && [ -z "$fallback" ]; }; then
            fail "no call made new in $(cat "$work/trace")"
        elif (((8#$made & 8#077) != 0)); then
            fail "new was made with mode $made"
        fi
        [ "$(stat -c %a new)" = "$(printf '%o' $((8#674 & ~8#$(umask) | 8#200)))" ] ||
            fail "new ended with mode $(stat -c %a new)"
    fi
    end
done

# bindfs.sh runs a command with plain/ shown at fs/ through FUSE by bindfs
# with the options $BINDFS, and gives the command's status.
cat >"$work/bindfs.sh" <<'EOF2'
bindfs $BINDFS plain fs || exit 99
"$@"
status=$?
umount fs
exit $status
EOF2
# A file system that makes new files readable by all and will not change
# that, refusing or quietly ignoring a chmod: the new file would hold the
# secret, so the run stops and takes it away.
for option in --chmod-deny --chmod-ignore; do
    begin "a new file that cannot be made private: bindfs $option"
    if needs_root && need bindfs && need unshare; then
        mkdir plain fs
        printf 'secret\n' >old
        chmod 600 old
        BINDFS="--create-with-perms=go+r $option" runner="unshare -m sh $work/bindfs.sh" launch old fs/new
        if [ "$got" -eq 99 ]; then
            skip "no FUSE mount here"
        else
            expect 73 $'Unable to open file for writing : fs/new\n'
        fi
        [ -e plain/new ] && fail "the new file was left with mode $(stat -c %a plain/new)"
    fi
    end
done

# The old file's access control list goes to the new file, or where the new
# file can hold none, no bit that the list denies anyone. Rows: the old
# file's mode and group, its list as setfacl takes it, the default list of
# the new file's folder, who runs the tool, where the new file goes (a
# folder, or a file system without lists), users as uid:gid who must not
# read the new file, one who must, and the new file's mode. A user who may
# not give the new file the old file's group makes it of their own: the old
# group's members are others there, and read no more than they did.
while read -r mode group list default user where denied allowed result; do
    into="a new file in $where"
    [ "$default" = - ] || into="$into with default list $default"
    begin "an old file of mode $mode, group $group, with list $list, into $into, as $user"
    if needs_root && need setfacl && need unshare && { [ "$where" = folder ] || need bindfs; }; then
        printf 'secret\n' >old
        chmod "$mode" old
        chgrp "$group" old
        [ "$list" = - ] || setfacl -m "$list" old
        mkdir plain fs
        [ "$default" = - ] || setfacl -d -m "$default" plain
        chmod 777 plain
        chmod 755 "$work"
        as=
        [ "$user" = nobody ] && as="setpriv --reuid=65534 --regid=65534 --clear-groups"
        if [ "$where" = folder ]; then
            runner=$as launch_copy old plain/new
        else
            BINDFS=--xattr-none runner="unshare -m sh $work/bindfs.sh $as" launch_copy old fs/new
        fi
        if [ "$got" -eq 99 ]; then
            skip "no FUSE mount here"
        else
            expect 0 ""
            has plain/new 'secret;\n'
            [ "$(stat -c %a plain/new)" = "$result" ] || fail "mode $(stat -c %a plain/new), expected $result"
            for who in ${denied//,/ }; do
                setpriv --reuid="${who%:*}" --regid="${who#*:}" --clear-groups cat plain/new >/dev/null 2>&1 &&
                    fail "$who reads the new file"
            done
            if [ "$allowed" != - ]; then
                setpriv --reuid="${allowed%:*}" --regid="${allowed#*:}" --clear-groups cat plain/new >/dev/null 2>&1 ||
                    fail "$allowed cannot read the new file"
            fi
            # The users and groups that the old file names, the new file names alike.
            named() { getfacl -c "$1" 2>/dev/null | grep -E '^(user|group):[^:]+:'; }
            [ "$where" = folder ] && [ "$(named old)" != "$(named plain/new)" ] &&
                fail "the new file's list is '$(getfacl -c plain/new)'"
        fi
        chmod 700 "$work"
    fi
    end
done <<'END'
640 users g::---,g:adm:r--,m::r--        -           root   folder    65534:100         65534:4 640
644 root  u:nobody:---                   -           root   folder    65534:65534       1:1     644
640 root  -                              u:nobody:rw root   folder    65534:65534       1:0     640
640 users u:nobody:r--,g:adm:r--,m::r--  -           nobody folder    1:65534,1:100     1:4     640
640 users g::---,g:adm:r--,m::r--        -           root   no-lists  65534:100,65534:4 -       600
644 root  u:nobody:---                   -           root   no-lists  65534:65534,1:1   -       600
604 users -                              -           nobody folder    1:100             -       600
644 users g::---,u:daemon:r--,m::r--     -           nobody folder    2:100,3:100       1:4     640
END

echo "# a new file has no name until it is settled and read into"
# made_fd PID: waits until the process PID holds a file open in the case
# folder other than the old one: the new file, named or not; false when
# none comes within 5 seconds.
made_fd() {
    local fd
    for ((i = 0; i < 500; i++)); do
        for fd in /proc/"$1"/fd/*; do
            case $(readlink "$fd" 2>/dev/null) in
            "$PWD/new" | "$PWD/#"*) return 0 ;;
            esac
        done
        sleep 0.01
    done
    return 1
}

# slowly WAY CALL: starts the tool on old and new, in the background, under
# strace with CALL held for two seconds as it enters, and, with WAY named,
# as where no file can be made without a name; $tracer_pid is strace's and
# $tool_pid the tool's, once it holds the new file open.
slowly() {
    local fallback=
    [ "$1" = named ] && fallback=$(without_unnamed old new)
    [ "$1" = named ] && [ -z "$fallback" ] && fail "no file made without a name"
    : >"$work/stdout"
    $tracer -o /dev/null -e inject="$2":delay_enter=2000000 $fallback "$bin" old new \
        >"$stdout" 2>"$stderr" &
    tracer_pid=$!
    tool_pid=
    for ((i = 0; i < 500; i++)); do
        tool_pid=$(pgrep -P "$tracer_pid" -x "$(basename "$bin")") && break
        sleep 0.01
    done
    [ -n "$tool_pid" ] && made_fd "$tool_pid" || fail "the tool made no new file"
}

# While the new file is settled (here: while its list is carried, slowly),
# a user whom the old file's list shuts out cannot read it: it has no name
# yet, or where it must have one, grants its owner alone anything.
for way in unnamed named; do
    begin "a user whom the old file's list shuts out, while the new file is settled, $way"
    if needs_root && need setfacl && need strace && need setpriv; then
        printf 'secret;\n' >old
        chmod 644 old
        setfacl -m u:4242:--- old
        chmod 755 "$work"
        slowly "$way" fsetxattr
        setpriv --reuid=4242 --regid=4242 --clear-groups cat new >/dev/null 2>&1 &&
            fail "user 4242 read the new file as it was settled"
        wait "$tracer_pid"
        got=$?
        expect 0 ""
        has new 'secret//\n'
        setpriv --reuid=4242 --regid=4242 --clear-groups cat new >/dev/null 2>&1 &&
            fail "user 4242 reads the new file"
        chmod 700 "$work"
    fi
    end
done

# old_read: which of the run's reads, counted among all of them, is the
# first of the old file: in the sanitized build the sanitizers read first.
old_read() {
    $tracer -o "$work/reads" -e trace=openat,read "$bin" old new >/dev/null 2>&1
    rm -f new
    awk '/^openat\(.*"old".* = [0-9]+$/ { fd = $NF }
        /^read\(/ { count++; if (fd != "" && index($0, "read(" fd ",") == 1) { print count; exit } }' \
        "$work/reads"
}

# A signal that ends the run before the first read of the old file has
# returned, here while the new file's mode is set, slowly, or while that
# read is slow, leaves no new file behind: held back from a file made under
# its name, it ends the run once the read returns, the file taken away.
for way in unnamed named; do
    for signal in TERM HUP; do
        for call in fchmod read; do
            when="while the new file is settled"
            [ $call = read ] && when="during the first read of the old file"
            begin "SIG$signal $when, $way"
            if need strace; then
                printf 'a;b\n' >old
                nth=1
                [ $call = read ] && nth=$(old_read)
                slowly "$way" "$call:when=${nth:-1}"
                [ -n "$tool_pid" ] && kill -"$signal" "$tool_pid"
                wait "$tracer_pid"
                got=$?
                expect $((128 + $(kill -l "$signal"))) ""
                [ -e new ] && fail "new was left"
            fi
            end
        done
    done
done

# The memory runs out once the new file is made: here the tool's limit is
# lowered to what it holds while the new file's mode is set, slowly, so
# that the conversion's buffers find none. Nothing was written: a file made
# under its name is taken away again.
for way in unnamed named; do
    begin "out of memory once the new file is made, $way"
    if [ -n "$sanitized" ]; then
        skip "the sanitizers' own memory would swamp the limit"
    elif need strace && need prlimit; then
        printf 'a;b\n' >old
        slowly "$way" fchmod
        if [ -n "$tool_pid" ]; then
            size=$(awk '/^VmSize:/ { print $2 * 1024 }' "/proc/$tool_pid/status")
            prlimit --pid "$tool_pid" --as="$size" || fail "no limit set"
        fi
        wait "$tracer_pid"
        got=$?
        expect 71 $'Out of memory converting: old\n'
        [ -e new ] && fail "new was left"
    fi
    end
done

# The tool waits for a FIFO's writer. Meanwhile another program saves a
# file under the new file's name; where the tool made its file under that
# name, the program first moves it away. Whether the run then ends by
# SIGTERM, or goes on once the writer comes and finds the name taken, the
# other program's file stays as it saved it.
for way in unnamed named; do
    for ending in TERM writer; do
        begin "a FIFO as the old file, another file saved under the new file's name as the tool waits, then $ending, $way"
        if need strace; then
            mkfifo fifo
            fallback=
            if [ "$way" = named ]; then
                printf 'a;b\n' >plain
                fallback=$(without_unnamed plain new)
                [ -n "$fallback" ] || fail "no file made without a name"
            fi
            : >"$work/stdout"
            $tracer -o /dev/null $fallback "$bin" fifo new >"$stdout" 2>"$stderr" &
            tracer_pid=$!
            sleep 0.5
            [ "$way" = named ] && { [ -e new ] || fail "no file named new as the tool waits"; }
            [ -e new ] && mv new moved
            printf 'theirs\n' >new
            if [ "$ending" = TERM ]; then
                pkill -TERM -P "$tracer_pid"
                wait "$tracer_pid"
                got=$?
                expect 143 ""
            else
                timeout 10 sh -c "printf 'a;b\\n' >fifo"
                wait "$tracer_pid"
                got=$?
                # A file made under its name is written wherever it went;
                # one without a name cannot take a name that is taken.
                if [ "$way" = named ]; then
                    expect 0 ""
                    has moved 'a//b\n'
                else
                    expect 73 $'Unable to open file for writing : new\n'
                fi
            fi
            has new 'theirs\n'
        fi
        end
    done
done

# The target of a symbolic link to nowhere is made beside the link, where a
# relative target starts, never in the working folder.
begin "a symbolic link to nowhere with a relative target, in another folder"
printf 'a;b\n' >old
mkdir sub
ln -s target.cnf sub/link
run 0 "" old sub/link
has sub/target.cnf 'a//b\n'
[ -e target.cnf ] && fail "target.cnf was made in the working folder"
end

# A link to nowhere that another user left in a sticky folder open to all
# for writing, such as /tmp, is not followed, as the system follows no such
# link: it would have root make a file where that user chose. The folder's
# owner's link, and one's own, are followed.
while read -r owner status; do
    begin "a link to nowhere of $owner's in a sticky folder open to all, as root"
    if needs_root; then
        printf 'a;b\n' >old
        mkdir -m 1777 tmp
        chown nobody tmp
        ln -s "$PWD/target.cnf" tmp/link
        chown -h "$owner" tmp/link
        if [ "$status" -eq 0 ]; then
            run 0 "" old tmp/link
            has target.cnf 'a//b\n'
        else
            run 73 $'Unable to open file for writing : tmp/link\n' old tmp/link
            [ -e target.cnf ] && fail "target.cnf was made"
        fi
    fi
    end
done <<'END'
daemon 73
nobody 0
root   0
END

# An ending signal that the caller ignores, as nohup does, stays ignored
# while the tool waits for a FIFO's writer: the run goes on and converts.
begin "a FIFO as the old file, an ignored SIGHUP while the tool waits"
mkfifo fifo
: >"$work/stdout"
(
    trap '' HUP
    exec "$bin" fifo new
) >"$stdout" 2>"$stderr" &
tool_pid=$!
sleep 0.5
kill -HUP "$tool_pid"
sleep 0.3
timeout 10 sh -c "printf 'a;b\\n' >fifo"
wait "$tool_pid"
got=$?
expect 0 ""
has new 'a//b\n'
end

# The old file's list, carried, is bounded by the new file's mode: under
# the umask 022 a named user's write bit is masked away.
begin "a list carried under the umask: its mask bounded by the new file's mode"
if needs_root && need setfacl; then
    printf 'a;b\n' >old
    chmod 660 old
    setfacl -m u:nobody:rw- old
    kept=$(umask)
    umask 022
    run 0 "" old new
    umask "$kept"
    getfacl -c new 2>/dev/null | grep -qx 'mask::r--' || fail "the new file's list is '$(getfacl -c new)'"
fi
end

# An old file's list that cannot be read, or a new file's that cannot be
# set, stops the run before anything is written: no new file.
for call in fgetxattr fsetxattr; do
    begin "the old file's list cannot be carried: $call fails"
    if needs_root && need setfacl && need strace; then
        printf 'secret;\n' >old
        setfacl -m u:nobody:--- old
        runner="$tracer -o /dev/null -e inject=$call:error=EIO:when=1" \
            run 73 $'Unable to open file for writing : new\n' old new
        [ -e new ] && fail "new was made"
    fi
    end
done

echo "# the new file's folder swapped"
# The folder link in the new file's path is swapped for one to another
# folder, which holds a file of the same name, after the tool made its file
# and before it takes it away on a failure: while the failing call is slow,
# or while it looks whether the name still leads to its file. The tool
# takes away the file it made, in the folder it made it in, and nothing in
# the other folder. Rows: the call made slow, and which of its calls (a
# pattern of the traced line, the last matching one).
while read -r call pattern; do
    begin "the new file's folder swapped while the tool stops, during $call"
    if need strace; then
        printf 'a;b\n' >old
        mkdir mine theirs
        ln -s mine folder
        printf 'theirs\n' >theirs/new.cnf
        # Only a file made under its name is ever taken away: the runs make
        # theirs so, as where no file can be made without a name.
        fallback=$(without_unnamed old folder/new.cnf)
        # Which fstatfs call is the new file's, counted among all of the
        # run's; then, in a run where it fails, which call is the slow one.
        $tracer -o "$work/trace" -e trace=openat,fstatfs $fallback "$bin" old folder/new.cnf >/dev/null
        rm -f mine/new.cnf
        failing=$(awk '/^openat\(.*new\.cnf".*O_CREAT.*= [0-9]+$/ { fd = $NF }
            /^fstatfs\(/ { count++; if (fd != "" && $1 == "fstatfs(" fd ",") { print count; exit } }' "$work/trace")
        inject="-e inject=fstatfs:error=EIO:when=${failing:-1}"
        $tracer -o "$work/trace" -e trace="$call",fstatfs,openat $inject $fallback "$bin" old folder/new.cnf >/dev/null
        rm -f mine/new.cnf
        slow=$(grep "^$call(" "$work/trace" | grep -n "$pattern" | tail -n 1 | cut -d: -f1)
        if [ "$call" = fstatfs ]; then
            inject="-e inject=fstatfs:error=EIO:delay_exit=1000000:when=$failing"
        else
            inject="$inject -e inject=$call:delay_exit=1000000:when=$slow"
        fi
        inject="$inject $fallback"
        if [ -z "$fallback" ] || [ -z "$failing" ] || [ -z "$slow" ]; then
            fail "no fstatfs of the new file, or no $call to slow down"
        else
            (for ((i = 0; i < 500; i++)); do
                [ -e mine/new.cnf ] && break
                sleep 0.01
            done
            sleep 0.3
            ln -s theirs swapped && mv -T swapped folder) &
            runner="$tracer -o /dev/null $inject" run 73 "${unsure}folder/new.cnf"$'\n' old folder/new.cnf
            wait
            [ -e mine/new.cnf ] && fail "the file made was left"
            has theirs/new.cnf 'theirs\n'
        fi
    fi
    end
done <<'END'
fstatfs    fstatfs(
newfstatat new\.cnf".*AT_SYMLINK_NOFOLLOW) = 0
END

finish
