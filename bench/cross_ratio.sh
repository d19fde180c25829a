#!/bin/sh
# Benchmarks of the host build and of the card's build (under qemu-arm), one
# after the other in the same run; prints, per benchmark, the CPU time per
# iteration of each and their ratio (card under emulation / host), and each
# benchmark's own in-run counters (ratios against its in-run reference) on
# both sides. A benchmark that falls off a cliff on the 32-bit target stands
# out with a ratio far above the others.
#   cross_ratio.sh HOSTDIR ARMDIR MIN_TIME BENCH...   (MIN_TIME 0: one iteration)
set -eu
host=$1 arm=$2 min=$3
shift 3
sysroot=$arm/sysroot
lib=$sysroot/usr/lib/arm-linux-gnueabi:$sysroot/lib/arm-linux-gnueabi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# CSV of Google Benchmark to "name cpu_ns counter=value ..." lines.
table() {
  awk -F, '
    function ns(v, u) { return u == "ms" ? v * 1e6 : u == "us" ? v * 1e3 : u == "s" ? v * 1e9 : v }
    /^name,/ { for (i = 1; i <= NF; i++) col[i] = $i; ncol = NF; seen = 1; next }
    seen && NF >= 5 {
      gsub(/"/, "", $1)
      line = $1 " " ns($4, $5)
      for (i = 11; i <= ncol; i++) if ($i != "") line = line " " col[i] "=" sprintf("%.3g", $i)
      print line
    }' "$1"
}

printf '%-28s %12s %12s %8s  %s\n' benchmark host_ns arm_ns arm/host "counters host | arm"
for b in "$@"; do
  "$host/bench/$b" --benchmark_min_time="$min" --benchmark_format=csv > "$tmp/host.csv" 2>/dev/null
  qemu-arm -L /usr/arm-linux-gnueabi -E LD_LIBRARY_PATH="$lib" "$arm/bench/$b" \
    --benchmark_min_time="$min" --benchmark_format=csv > "$tmp/arm.csv" 2>/dev/null
  table "$tmp/host.csv" > "$tmp/host.txt"
  table "$tmp/arm.csv" > "$tmp/arm.txt"
  awk 'NR == FNR { h[$1] = $0; next }
       ($1 in h) {
         split(h[$1], hf, " ")
         hc = ""; for (i = 3; i in hf; i++) hc = hc " " hf[i]
         ac = ""; for (i = 3; i <= NF; i++) ac = ac " " $i
         printf "%-28s %12.0f %12.0f %8.1f %s |%s\n", $1, hf[2], $2, (hf[2] > 0 ? $2 / hf[2] : 0), hc, ac
       }' "$tmp/host.txt" "$tmp/arm.txt"
done
