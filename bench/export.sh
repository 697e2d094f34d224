#!/usr/bin/env bash
# Times a 30 s ringtone with a 5 s fade-in and fade-out, cut from 60 s into a song (a 3.65-minute
# 320 kb/s MP3 of real music: run.sh makes it from a track of Debian's warzone2100-music), made by
# `chimewright export` as a whole process, against the ffmpeg command that does the same with
# the same AAC coder (FFmpeg's default two-loop search, which faac uses, there at 160 kb/s where
# faac codes at 256 kb/s): the command line must be no slower. The two run in turn, one pair after another (PAIRS pairs), and the medians and
# the median of the pairs' ratios are given. Then the window's export of the same span against
# the same job driven as the command line drives it, in one process.
#
# usage: bench/export.sh BUILD_DIR INPUT.mp3
#   BUILD_DIR holds a Release build of chimewright, faac and window_export_bench.
# Environment: PAIRS (default 21), WARMUP (default 3); RUNS (default 15) for the window's;
# EARLIER, another build of chimewright (a copy beside this faac, say, made from an earlier
# commit) timed in the same pairs for comparison.
# Exits 1 when the command line's median is above ffmpeg's.
set -euo pipefail

build=$1
input=$2
runs=${RUNS:-15}
pairs=${PAIRS:-21}
warmup=${WARMUP:-3}
bin=$build/bin
for program in chimewright faac window_export_bench; do
    [[ -x $bin/$program ]] || { echo "export.sh: no $program in $bin" >&2; exit 2; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
out=$build/bench-results
mkdir -p "$out"

qi=$(printf %q "$input")
span="--start 60 --end 90 --fade-in 5 --fade-out 5"
ours="$(printf %q "$bin/chimewright") export $qi -o $work/ours.m4r $span"
theirs="ffmpeg -v error -y -ss 60 -t 30 -i $qi -af afade=t=in:d=5,afade=t=out:st=25:d=5 -ar 44100 -ac 2 -c:a aac -b:a 160k -f ipod $work/ffmpeg.m4r"
commands=(-n chimewright "$ours" -n ffmpeg "$theirs")
if [[ -n ${EARLIER:-} ]]; then
    earlier="$(printf %q "$EARLIER") export $qi -o $work/earlier.m4r $span"
    commands+=(-n earlier "$earlier")
fi
# A failing command would otherwise be timed as a fast one.
$ours >&2
$theirs
[[ -z ${earlier:-} ]] || $earlier >&2

# One run of a command, whole process, in seconds.
timed() {
    local from to
    from=$(date +%s%N)
    "$@" >/dev/null 2>&1
    to=$(date +%s%N)
    echo "scale=4; ($to - $from) / 1000000000" | bc
}
for ((i = 0; i < warmup; i++)); do
    $ours >/dev/null 2>&1
    $theirs >/dev/null 2>&1
done
: >"$out/export-pairs.txt"
for ((i = 0; i < pairs; i++)); do
    a=$(timed $ours)
    b=$(timed $theirs)
    c=""
    [[ -z ${earlier:-} ]] || c=$(timed $earlier)
    echo "$a $b $c" >>"$out/export-pairs.txt"
done
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
seconds() { awk -v s="$1" 'BEGIN { printf "%.3f s", s }'; }
tOurs=$(awk '{ print $1 }' "$out/export-pairs.txt" | median)
tTheirs=$(awk '{ print $2 }' "$out/export-pairs.txt" | median)
ratio=$(awk '{ print $1 / $2 }' "$out/export-pairs.txt" | median)
quicker=$(awk '$1 < $2 { n++ } END { print n + 0 }' "$out/export-pairs.txt")
[[ -z ${earlier:-} ]] || tEarlier=$(awk '{ print $3 }' "$out/export-pairs.txt" | median)

window=$(QT_QPA_PLATFORM=offscreen CHIMEWRIGHT_AUDIO=silent "$bin/window_export_bench" "$input" "$runs")

name=$(basename "$input")
cat <<REPORT

Export of a 30 s ringtone with 5 s fades from $name (medians of $pairs pairs run in turn, after $warmup):

| Command | Median |
| --- | --- |
| \`chimewright export $name -o ours.m4r $span\` | $(seconds "$tOurs") |
| \`ffmpeg -v error -y -ss 60 -t 30 -i $name -af "afade=t=in:d=5,afade=t=out:st=25:d=5" -ar 44100 -ac 2 -c:a aac -b:a 160k -f ipod out.m4r\` | $(seconds "$tTheirs") |
$([[ -z ${earlier:-} ]] || echo "| The earlier build, \`$(basename "$EARLIER") export $name ...\` | $(seconds "$tEarlier") |")

$window

- The command line against ffmpeg: $(awk -v a="$tOurs" -v b="$tTheirs" -v r="$ratio" 'BEGIN { printf "%.2fx by the medians, %.2fx the median of the pairs, %s", a / b, r, a <= b ? "met" : "missed" }') (ours the quicker in $quicker of $pairs pairs)
REPORT
awk -v a="$tOurs" -v b="$tTheirs" 'BEGIN { exit a <= b ? 0 : 1 }'
