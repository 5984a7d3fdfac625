#!/usr/bin/env bash
# Builds the example out of tree against the installed controller library,
# and runs it with the installed mirror under a private X server, object
# namespace and home.
#   Linux:   installs BUILD into WORK/prefix, builds the example through
#            find_package (shared and static) and through pkg-config.
#   Windows: makes BUILD's zip, unpacks it into WORK/prefix and builds the
#            example with the cross toolchain through find_package; runs it
#            only when an emulator is given (Wine).
# On Linux it also builds and runs tests/controller/installed: a C program
# with Win32 names of its own, linked with the static library, which carries
# a Win32 layer of its own there. (On Windows those names are the system's,
# in kernel32's import library that every program links.)
# Usage: test-installed.sh SOURCE BUILD WORK linux|windows [TOOLCHAIN [EMULATOR...]]
set -euo pipefail

source_dir=$1 build=$2 work=$3 platform=$4
toolchain=${5:-}
emulator=("${@:6}")
prefix=$work/prefix

rm -rf "$work"
mkdir -p "$work"
configure=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$prefix")
programs=()
checks=()

if [ "$platform" = linux ]; then
  cmake --install "$build" --prefix "$prefix" >/dev/null
  cmake -S "$source_dir/examples" -B "$work/find-package" "${configure[@]}" >/dev/null
  cmake --build "$work/find-package" >/dev/null
  libdir=$(dirname "$(find "$prefix" -name skyglass-controller.pc)")
  flags=$(PKG_CONFIG_PATH=$libdir pkg-config --cflags --libs skyglass-controller)
  mkdir -p "$work/pkg-config"
  # shellcheck disable=SC2086  # the flags are words
  cc -std=c99 -Wall -Wextra -Werror "$source_dir/examples/move_mirror.c" $flags \
    -Wl,-rpath,"$(cd "$libdir/.." && pwd)" -o "$work/pkg-config/move_mirror"
  cmake -S "$source_dir/tests/controller/installed" -B "$work/checks" "${configure[@]}" >/dev/null
  cmake --build "$work/checks" >/dev/null
  mirror=$prefix/bin/skyglass
  programs=("$work/find-package/move_mirror" "$work/find-package/move_mirror_static" "$work/pkg-config/move_mirror")
  checks=("$work/checks/own_win32_names")
else
  (cd "$build" && cpack -G ZIP -B "$work/zip" >/dev/null)
  zip=$(find "$work/zip" -maxdepth 1 -name '*.zip')
  mkdir -p "$work/unpacked"
  (cd "$work/unpacked" && cmake -E tar xf "$zip")
  mv "$work/unpacked"/* "$prefix"
  for file in bin/skyglass.exe bin/skyglass-ctl.exe bin/skyglass-controller.dll include/skyglass/controller.h \
    lib/libskyglass-controller.dll.a lib/libskyglass-controller.a; do
    [ -f "$prefix/$file" ] || { echo "the zip has no $file" >&2; exit 1; }
  done
  cmake -S "$source_dir/examples" -B "$work/find-package" "${configure[@]}" -DCMAKE_TOOLCHAIN_FILE="$toolchain" >/dev/null
  cmake --build "$work/find-package" >/dev/null
  mirror=$prefix/bin/skyglass.exe
  if [ ${#emulator[@]} -gt 0 ] && [ -n "${emulator[0]}" ]; then
    programs=("$work/find-package/move_mirror.exe" "$work/find-package/move_mirror_static.exe")
    # The Windows programs take the mirror's path as Windows names it.
    mirror=$("${emulator[@]}" winepath -w "$mirror" | tr -d '\r')
  else
    echo "built the example against the zip; no emulator to run it with"
  fi
fi

[ ${#programs[@]} -gt 0 ] || exit 0

# A private X server, namespace and home for the runs.
export WINLAYER_OBJECTS=$work/objects HOME=$work/home XDG_CONFIG_HOME=$work/home/.config XDG_RUNTIME_DIR=
mkdir -p "$HOME/Documents"
exec {display_fd}<> <(:)
Xvfb -displayfd "$display_fd" -screen 0 1280x1024x24 -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb=$!
trap 'kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null || true' EXIT
read -r -t 30 -u "$display_fd" number
export DISPLAY=:$number

id=11
for program in "${programs[@]}"; do
  id=$((id + 1))
  output=$("${emulator[@]}" "$program" "$mirror" "$id")
  echo "$program: $output"
  grep -q "^moved to 100,120 (320x200)" <<<"$output"
  grep -q "^mirror exited with code 0" <<<"$output"
done
for check in "${checks[@]}"; do
  id=$((id + 1))
  output=$("${emulator[@]}" "$check" "$id")
  echo "$check: $output"
done
