#!/usr/bin/env bash
# Installs a cross build as the camera's file tree (prefix /usr, into a staging root), moves it away
# from the build and checks it: every ELF file is 32-bit ARM; every library a file needs is in the
# tree, in the C library's folder or one of the camera system's own libraries (ALSA, OpenCV, JPEG);
# the search paths lead into the tree only; each program answers under the emulator from there, the
# ISP server starts and stops on SIGTERM.
# usage: check_tree.sh CMAKE BUILD_DIR READELF LIBC_DIR SYSTEM_LIB_DIR EMULATOR...
set -uo pipefail
cmake=$1 build=$2 readelf=$3 libc=$4 syslib=$5
shift 5
emulator=("$@")
system_libs='^(libasound\.so\.2|libopencv_core\.so\.[0-9.]+|libopencv_imgproc\.so\.[0-9.]+|libturbojpeg\.so\.0)$'

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

DESTDIR=$work/stage "$cmake" --install "$build" --prefix /usr >"$work/install.log" || { cat "$work/install.log"; exit 1; }
mv "$work/stage" "$work/camera"
tree=$work/camera

for f in usr/bin/kavo_streamer_gen2 usr/bin/kavo_ispserver_gen2 usr/bin/kavo_osd_overlay \
         usr/lib/libkavo_variant_utils.so usr/lib/libkavo_ipc.so usr/lib/libkavo_encoder.so \
         usr/etc/kavo_streamer.json usr/etc/kavo_ispserver.json etc/ispserver/reg.bin etc/ispserver/3D.bin; do
  [ -e "$tree/$f" ] || fail "/$f is not in the tree"
done

elves=0
while IFS= read -r -d '' f; do
  header=$("$readelf" -h "$f" 2>/dev/null) || continue
  elves=$((elves + 1))
  name=${f#"$tree"}
  grep -q 'Class:.*ELF32' <<<"$header" && grep -q 'Machine:.*ARM' <<<"$header" || fail "$name is not 32-bit ARM"
  dynamic=$("$readelf" -d "$f")
  while read -r path; do
    for p in ${path//:/ }; do
      [ "$p" = '$ORIGIN/../lib' ] || [ "$p" = '$ORIGIN' ] || fail "$name searches $p"
    done
  done < <(sed -n 's/.*(\(RPATH\|RUNPATH\)).*\[\(.*\)\]/\2/p' <<<"$dynamic")
  while read -r lib; do
    if [ -e "$tree/usr/lib/$lib" ] || [ -e "$libc/$lib" ]; then continue; fi
    if [[ $lib =~ $system_libs ]] && [ -e "$syslib/$lib" ]; then continue; fi
    fail "$name needs $lib, which is neither in the tree nor the system's"
  done < <(sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' <<<"$dynamic")
done < <(find "$tree" -type f -print0)
[ "$elves" -ge 6 ] || fail "only $elves ELF files in the tree"

# The programs from the tree, with the tree as their root: the camera's files and the system's empty
# run-time folders, nothing else (no board description, no devices).
root=$tree
mkdir -p "$root/tmp" "$root/var/run"
for p in kavo_streamer_gen2 kavo_osd_overlay; do
  out=$(KAVO_ROOT=$root timeout 60 "${emulator[@]}" "$tree/usr/bin/$p" --help 2>&1)
  rc=$?
  if [ $rc -ne 0 ] || ! grep -qi 'help' <<<"$out"; then fail "$p --help exited $rc: $out"; fi
done
KAVO_ROOT=$root "${emulator[@]}" "$tree/usr/bin/kavo_ispserver_gen2" >"$work/isp.log" 2>&1 &
isp=$!
sleep 3
if kill -0 $isp 2>/dev/null; then
  kill -TERM $isp
  for _ in $(seq 1 300); do kill -0 $isp 2>/dev/null || break; sleep 0.1; done
  if kill -0 $isp 2>/dev/null; then
    kill -KILL $isp
    fail "kavo_ispserver_gen2 did not stop on SIGTERM"
  fi
  wait $isp
  rc=$?
  [ $rc -eq 0 ] || fail "kavo_ispserver_gen2 exited $rc on SIGTERM: $(tail -5 "$work/isp.log")"
else
  wait $isp
  fail "kavo_ispserver_gen2 stopped by itself ($?): $(tail -5 "$work/isp.log")"
fi

echo "$elves ELF files checked in the camera tree, $failures failures"
[ $failures -eq 0 ]
