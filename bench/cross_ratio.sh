#!/bin/sh
# Benchmarks of the host build and of the card's build (under qemu-arm), one
# after the other in the same run; prints, per benchmark, the CPU time per
# iteration of each and their ratio (card under emulation / host), and each
# benchmark's own counters (its ratios against an in-run reference) on both
# sides. A benchmark that falls off a cliff on the 32-bit target stands out
# with a ratio far above the others'.
#   cross_ratio.sh HOSTDIR ARMDIR MIN_TIME BENCH...   (MIN_TIME 0: one iteration)
set -eu
host=$1 arm=$2 min=$3
shift 3
sysroot=$arm/sysroot
lib=$sysroot/usr/lib/arm-linux-gnueabi:$sysroot/lib/arm-linux-gnueabi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# Google Benchmark's JSON to "name<TAB>cpu ns<TAB>counters" lines.
table() {
  jq -r '
    def ns: .cpu_time * ({"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}[.time_unit]);
    ["name", "family_index", "per_family_instance_index", "run_name", "run_type",
     "repetitions", "repetition_index", "threads", "iterations", "real_time",
     "cpu_time", "time_unit", "bytes_per_second", "items_per_second", "label",
     "error_occurred", "error_message"] as $std
    | .benchmarks[] | select(.run_type == "iteration")
    | [.name, ns,
       ([to_entries[] | select(.key as $k | $std | index([$k]) | not)
         | "\(.key)=\(.value * 1000 | round / 1000)"] | join(" "))]
    | @tsv' "$1"
}

printf '%-22s %12s %12s %8s  %s\n' benchmark host_ns arm_ns arm/host "counters: host | arm"
for b in "$@"; do
  "$host/bench/$b" --benchmark_min_time="$min" --benchmark_format=json > "$tmp/host.json" 2>/dev/null
  qemu-arm -L /usr/arm-linux-gnueabi -E LD_LIBRARY_PATH="$lib" "$arm/bench/$b" \
    --benchmark_min_time="$min" --benchmark_format=json > "$tmp/arm.json" 2>/dev/null
  table "$tmp/host.json" > "$tmp/host.tsv"
  table "$tmp/arm.json" > "$tmp/arm.tsv"
  awk -F'\t' 'NR == FNR { hns[$1] = $2; hc[$1] = $3; next }
       ($1 in hns) {
         printf "%-22s %12.0f %12.0f %8.1f  %s | %s\n", $1, hns[$1], $2,
                (hns[$1] > 0 ? $2 / hns[$1] : 0), hc[$1], $3
       }' "$tmp/host.tsv" "$tmp/arm.tsv"
done
