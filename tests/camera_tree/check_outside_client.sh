#!/usr/bin/env bash
# Installs a build into a staging root, moves it away from the build and builds the outside client
# (outside_client/) against that tree alone, as another program of the maker would: find_package(Kavo)
# under the tree's prefix, the installed headers and libraries, nothing of the source tree or the
# build. Then runs it from there (under the emulator, when one is given), with the tree as its root.
# usage: check_outside_client.sh CMAKE BUILD_DIR [TOOLCHAIN_FILE [EMULATOR...]]
set -uo pipefail
cmake=$1 build=$2 toolchain=${3:-}
shift 2
[ $# -gt 0 ] && shift
emulator=("$@")
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
DESTDIR=$work/stage "$cmake" --install "$build" --prefix /usr >"$work/install.log" || { cat "$work/install.log"; exit 1; }
mv "$work/stage" "$work/camera"
tree=$work/camera
cp -r "$here/outside_client" "$work/source"
# Every installed header compiles with what the tree holds.
(cd "$tree/usr/include" && find . -name '*.h' | sort | sed 's|^\./\(.*\)|#include <\1>|') >"$work/source/installed_headers.cpp"

args=(-S "$work/source" -B "$work/client" -G Ninja -DCMAKE_PREFIX_PATH="$tree/usr")
[ -n "$toolchain" ] && args+=(--toolchain "$toolchain")
if ! "$cmake" "${args[@]}" >"$work/configure.log" 2>&1 || ! "$cmake" --build "$work/client" >"$work/build.log" 2>&1; then
  cat "$work/configure.log" "$work/build.log" 2>/dev/null
  echo "FAIL: the outside client does not build against the installed tree"
  exit 1
fi
mkdir -p "$tree/var/run"
out=$(KAVO_ROOT=$tree timeout 60 "${emulator[@]}" "$work/client/kavo_outside_client" 2>&1)
rc=$?
expected="tcp 10.0.0.5 9000 1 1 /lib/firmware/"
if [ $rc -ne 0 ] || [ "$out" != "$expected" ]; then
  echo "FAIL: the outside client exited $rc and printed '$out', not '$expected'"
  exit 1
fi
echo "the outside client built against the installed tree and ran: $out"
