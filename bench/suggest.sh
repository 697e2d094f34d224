#!/usr/bin/env bash
# The suggestion's benchmarks; bench/run.sh calls this with its Release build, its 5-minute MP3
# and its 60-minute one, and prints the markdown it writes:
#   - the waveform's scan of the 5-minute song with the suggestion's features against the same
#     scan alone, run after run in turn in one process (at most 1.3 times), and how long after
#     the scan has completed the waveform the suggestion is ready (at most 0.5 s);
#   - the peak memory of one scan of the 60-minute song with the suggestion (its features, then
#     its spans worked out) against the same scan without it (less than 64 MiB more).
#
# Usage: bench/suggest.sh BUILD_DIR FILE_5MIN FILE_60MIN
# Environment: SUGGEST_RUNS (default 15) for the times, MEMORY_RUNS (default 3) for the memory.
# Needs GNU time (Debian package `time`) or python3 for the peak memory. Exits 1 when a target
# is missed.
set -euo pipefail

build=$1
f5=$2
f60=$3
runs=${SUGGEST_RUNS:-15}
memoryRuns=${MEMORY_RUNS:-3}
bench=$build/bin/suggest_bench
[[ -x $bench ]] || { echo "suggest.sh: no suggest_bench in $build/bin" >&2; exit 2; }
out=$build/bench-results
mkdir -p "$out"

# Peak memory in KiB of one run of a command.
peakKiB() {
    if [[ -x /usr/bin/time ]]; then
        /usr/bin/time -f %M -o "$out/suggest-peak.txt" "$@" >/dev/null
        tail -n 1 "$out/suggest-peak.txt"
    else
        python3 -c 'import resource, subprocess, sys
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, check=True)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)' "$@"
    fi
}
# The median over MEMORY_RUNS runs, in MiB.
peakMiB() {
    local i
    for ((i = 0; i < memoryRuns; ++i)); do peakKiB "$@"; done |
        sort -n | awk '{ v[NR] = $1 } END { printf "%.1f", v[int((NR + 1) / 2)] / 1024 }'
}

echo "suggest.sh: timing the scan with and without the features ($runs runs each)" >&2
set +e
times=$("$bench" "$f5" "$runs")
timesMet=$?
set -e
echo "$times" >&2
alone=$(sed -n 's/^scan alone: *\([0-9.]*\) ms.*/\1/p' <<<"$times")
with=$(sed -n 's/^scan with the features: *\([0-9.]*\) ms.*/\1/p' <<<"$times")
ratio=$(sed -n 's/.*ms (median of [0-9]*), \([0-9.]*\) times.*/\1/p' <<<"$times")
ready=$(sed -n "s/^ready after the scan's end: *\([0-9.]*\) ms.*/\1/p" <<<"$times")

echo "suggest.sh: measuring peak memory on the 60-minute song ($memoryRuns runs each)" >&2
memNone=$(peakMiB "$bench" --memory "$f60" none)
memJob=$(peakMiB "$bench" --memory "$f60" job)
memMore=$(awk -v a="$memJob" -v b="$memNone" 'BEGIN { printf "%.1f", a - b }')
memMet=$(awk -v d="$memMore" 'BEGIN { print d + 0 < 64 ? "met" : "missed" }')

n5=$(basename "$f5")
n60=$(basename "$f60")
cat <<EOT

The suggestion ($(nproc) cores; times the median of $runs runs each, the scans alone and with
the features in turn in one process; peak memory the median of $memoryRuns runs).

| Measure | Command | Median |
| --- | --- | --- |
| Scan alone | \`suggest_bench $n5 $runs\` | $alone ms |
| Scan with the features ($ratio times) | (the same run) | $with ms |
| Ready after the waveform is complete (spans of 20, 30 and 40 s) | (the same run) | $ready ms |
| Peak memory, scan alone | \`suggest_bench --memory $n60 none\` | $memNone MiB |
| Peak memory, scan with the suggestion | \`suggest_bench --memory $n60 job\` | $memJob MiB |

$(grep '^- ' <<<"$times")
- The suggestion of a 60-minute song under 64 MiB more than without it ($memMore MiB): $memMet
EOT

[[ $timesMet -eq 0 && $memMet == met ]]
