#!/usr/bin/env bash
# Builds every release file of the commit checked out into OUTDIR: the .deb
# and the .rpm for x86-64 and for arm64 (cross-built), the Linux tarballs
# for both, the Windows zip, and SHA256SUMS over them all, in sha256sum's
# format. Two runs on one commit give the same bytes, from any folder and
# at any time: every date in the files is the last commit's, every path the
# compiler would record is made relative, and every archive lists its files
# sorted, owned by root.
#
# usage: bash packaging/release.sh OUTDIR
# Needs what .ci/run installs. The builds are made in a temporary folder,
# never in the clone.
set -euo pipefail
if [ $# -ne 1 ]; then
    echo "usage: bash packaging/release.sh OUTDIR" >&2
    exit 1
fi
src=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

SOURCE_DATE_EPOCH=$(git -C "$src" log -1 --format=%ct)
export SOURCE_DATE_EPOCH TZ=UTC LC_ALL=C
umask 022
files=()

# configure BUILD PACKAGE ARG...: configures the build folder BUILD for the
# layout PACKAGE, and builds it.
configure() {
    local build=$1 package=$2
    shift 2
    cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
        -DUPLIFT_PACKAGE="$package" "$@"
    cmake --build "$build" -j2
}

version() {
    sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$1/CMakeCache.txt"
}

# tarball FOLDER FILE: FOLDER, as one folder, into the gzipped tar FILE:
# names sorted, owned by root, dated SOURCE_DATE_EPOCH, and no name or date
# in the gzip header.
tarball() {
    tar -C "$(dirname "$1")" --sort=name --format=gnu --owner=0 --group=0 --numeric-owner \
        --mtime="@$SOURCE_DATE_EPOCH" --mode=u+w,go-w -cf - "$(basename "$1")" | gzip -9n >"$2"
}

# zipfile FOLDER FILE: FOLDER, as one folder, into the zip FILE, its names
# sorted and dated SOURCE_DATE_EPOCH, with no owner recorded.
zipfile() {
    python3 - "$1" "$2" <<'END'
import os, sys, time, zipfile
folder, target = sys.argv[1], sys.argv[2]
date = time.gmtime(int(os.environ["SOURCE_DATE_EPOCH"]))[:6]
paths = sorted(os.path.join(at, name) for at, _, names in os.walk(folder) for name in names)
with zipfile.ZipFile(target, "w") as archive:
    for path in paths:
        entry = zipfile.ZipInfo(os.path.relpath(path, os.path.dirname(folder)), date)
        entry.external_attr = (0o100000 | (os.stat(path).st_mode & 0o755)) << 16
        entry.compress_type = zipfile.ZIP_DEFLATED
        with open(path, "rb") as data:
            archive.writestr(entry, data.read(), compresslevel=9)
END
}

# One build for each CPU gives the tool in all three of its packages: the
# layouts differ only in what is installed beside it.
for cpu in x86_64 aarch64; do
    build=$work/linux-$cpu
    cross=()
    [ "$cpu" = x86_64 ] || cross=(--toolchain "$src/cmake/aarch64-linux-gnu.cmake")
    for package in DEB RPM; do
        configure "$build" "$package" "${cross[@]}"
        (cd "$build" && cpack -G "$package")
    done
    configure "$build" TGZ "${cross[@]}"
    name=upliftset-$(version "$build")-linux-$cpu
    cmake --install "$build" --prefix "$work/stage/$name" --strip
    tarball "$work/stage/$name" "$out/$name.tar.gz"
    for made in "$build"/*.deb "$build"/*.rpm; do
        cp "$made" "$out/"
        files+=("$(basename "$made")")
    done
    files+=("$name.tar.gz")
done

build=$work/windows
configure "$build" ZIP -DCMAKE_SYSTEM_NAME=Windows \
    -DCMAKE_CXX_COMPILER=x86_64-w64-mingw32-g++-posix -DCMAKE_EXE_LINKER_FLAGS=-static
name=upliftset-$(version "$build")-win64
cmake --install "$build" --prefix "$work/stage/$name" --strip
zipfile "$work/stage/$name" "$out/$name.zip"
files+=("$name.zip")

(cd "$out" && sha256sum -- "${files[@]}" >SHA256SUMS)
echo "release files of $(git -C "$src" log -1 --format=%h) in $out:"
(cd "$out" && ls -l -- "${files[@]}" SHA256SUMS)
