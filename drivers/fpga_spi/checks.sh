#!/bin/sh
# Build checks of spibridge that need more than the host compiler:
#   checks.sh layout  the card's 32-bit form of the transfer record and request
#                     (the card's ARM cross compiler): compile-time checks, and
#                     a run of the driver in its user-space backing under
#                     qemu-arm; the host's 64-bit form with the host compiler.
#                     (gcc -m32 cannot serve: Debian's gcc-multilib and its
#                     cross compilers exclude each other.)
#   checks.sh module  the real module compiles out of tree against installed
#                     kernel headers (KDIR, or this kernel's, or the newest
#                     Debian linux-headers-*-amd64)
# Exit 77 (skipped) when the tools are missing, unless CI is set: CI installs
# them (make deps), so there a missing tool is a failure.
set -u
src=$(cd "$(dirname "$0")" && pwd)
cc=${CC_CHECK:-gcc}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

missing() {
  echo "SKIPPED: $1"
  [ -n "${CI:-}" ] && exit 1
  exit 77
}

case "${1:-}" in
layout)
  card_cc=${CC_CARD:-arm-linux-gnueabi-gcc}
  echo 'int main(void) { return 0; }' > "$tmp/probe.c"
  "$card_cc" "$tmp/probe.c" -o "$tmp/probe" 2>/dev/null || missing "no card cross compiler (g++-arm-linux-gnueabi)"
  command -v qemu-arm >/dev/null 2>&1 || missing "no qemu-arm (qemu-user)"
  flags="-std=gnu11 -Wall -Wextra -Werror -I$src"
  printf '#include "spi_xfer_16.h"\nint unused;\n' > "$tmp/layout.c"
  "$card_cc" -march=armv5te $flags -c "$tmp/layout.c" -o "$tmp/layout-card.o" || exit 1
  "$cc" $flags -c "$tmp/layout.c" -o "$tmp/layout-host.o" || exit 1
  "$card_cc" -march=armv5te $flags -o "$tmp/card_form" "$src/card_form_check.c" "$src/spibridge_core.c" \
    "$src/kapi_user.c" "$src/davinci_sim.c" -lpthread || exit 1
  qemu-arm -L "${CARD_RUNTIME:-/usr/arm-linux-gnueabi}" "$tmp/card_form" || exit 1
  ;;
module)
  kdir=${KDIR:-}
  if [ -z "$kdir" ] && [ -f "/lib/modules/$(uname -r)/build/Makefile" ]; then
    kdir="/lib/modules/$(uname -r)/build"
  fi
  if [ -z "$kdir" ]; then
    for d in /usr/src/linux-headers-*-amd64; do
      [ -f "$d/Makefile" ] && kdir=$d
    done
  fi
  [ -n "$kdir" ] || missing "no kernel headers (linux-headers-amd64)"
  cp "$src/Kbuild" "$src/spibridge_core.c" "$src/kapi_linux.c" "$src/kapi.h" \
     "$src/kapi_linux.h" "$src/spi_xfer_16.h" "$tmp/" || exit 1
  make -s -C "$kdir" M="$tmp" modules > "$tmp/build.log" 2>&1
  st=$?
  grep -v 'Skipping BTF generation' "$tmp/build.log"
  [ $st -eq 0 ] && [ -f "$tmp/spibridge.ko" ] || { echo "module build failed against $kdir"; exit 1; }
  echo "spibridge.ko builds against $kdir"
  ;;
*)
  echo "usage: checks.sh layout|module" >&2
  exit 2
  ;;
esac
