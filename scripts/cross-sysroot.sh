#!/bin/sh
# Unpacks the card's libraries from Debian's armel packages into a sysroot:
#   cross-sysroot.sh DIR          fetch what is missing (apt-get download, dpkg -x)
#   cross-sysroot.sh --check DIR  only say what is missing
# They are not installed through multiarch, where a version skew between the
# architectures' C libraries can block them. libxcrypt and zlib link
# statically (their .so links are dropped); Google Benchmark, which Debian
# ships only shared, is found at run time through the emulator's library path.
set -u
check=""
[ "${1:-}" = "--check" ] && { check=1; shift; }
dir=${1:?usage: cross-sysroot.sh [--check] DIR}
arch=armel
triple=arm-linux-gnueabi
pkgs="libcrypt-dev libcrypt1 zlib1g-dev zlib1g libbenchmark-dev libbenchmark1debian"
# What the cross build needs from them.
files="usr/include/crypt.h usr/lib/$triple/libcrypt.a
usr/include/zlib.h usr/lib/$triple/libz.a
usr/include/benchmark/benchmark.h usr/lib/$triple/libbenchmark.so.1debian
usr/lib/$triple/cmake/benchmark/benchmarkConfig.cmake"

missing_files() {
  out=""
  for f in $files; do
    [ -e "$dir/$f" ] || out="$out $f"
  done
  echo "$out"
}

gone=$(missing_files)
[ -z "$gone" ] && exit 0
if [ -n "$check" ]; then
  echo "The $arch sysroot $dir lacks:$gone"
  echo "Run 'make cross-deps' (it fetches the $arch packages: $pkgs)."
  exit 1
fi

fail() {
  echo "Cannot set up the $arch sysroot in $dir: $1"
  exit 1
}
command -v apt-get >/dev/null 2>&1 && command -v dpkg >/dev/null 2>&1 ||
  fail "apt-get and dpkg are needed to fetch the $arch packages ($pkgs)"

if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
  [ "$(id -u)" = 0 ] ||
    fail "dpkg does not know the $arch architecture; run as root: dpkg --add-architecture $arch && apt-get update"
  dpkg --add-architecture "$arch" && apt-get update -q >/dev/null ||
    fail "dpkg --add-architecture $arch && apt-get update failed"
fi

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# apt-get download writes as its sandbox user.
chmod 0777 "$tmp"
fetch() {
  failed=""
  for p in $pkgs; do
    ls "$tmp/${p}_"*"_$arch.deb" >/dev/null 2>&1 && continue
    (cd "$tmp" && apt-get download -q "$p:$arch" >"$tmp/log" 2>&1) || failed="$failed $p:$arch"
  done
  echo "$failed"
}
failed=$(fetch)
if [ -n "$failed" ] && [ "$(id -u)" = 0 ]; then
  # The package lists may name versions the mirror no longer has.
  apt-get update -q >/dev/null 2>&1
  failed=$(fetch)
fi
[ -z "$failed" ] || fail "apt-get download could not fetch:$failed"

mkdir -p "$dir" || fail "cannot create $dir"
for deb in "$tmp"/*.deb; do
  dpkg -x "$deb" "$dir" || fail "dpkg -x $(basename "$deb") failed"
done
# Absolute links to the card's /lib: the static archives serve instead.
rm -f "$dir/usr/lib/$triple/libcrypt.so" "$dir/usr/lib/$triple/libz.so"

gone=$(missing_files)
[ -z "$gone" ] || fail "the unpacked packages lack:$gone"
echo "$arch sysroot ready in $dir ($pkgs)"
