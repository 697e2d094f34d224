#!/usr/bin/env bash
# How long the window stays unresponsive while it opens long songs: a 60-minute MP3 and WMA and
# a 5-minute Musepack file, each opened in the window (open_bench) with the exact length the
# program needs. The window must answer within 0.2 s throughout, and the waveform of the
# 60-minute WMA (decoded whole to know its length) must begin as soon as the song plays: its
# stream takes the playing stream's measure instead of decoding the file again.
#
# Usage: bench/open.sh BUILD_DIR MP3_60MIN [OTHER_BUILD_DIR]
#   BUILD_DIR holds a Release build with open_bench; the WMA and Musepack files are made from
#   the MP3 once, beside it. OPEN_RUNS (default 5) is how many times the program opens them.
#   OTHER_BUILD_DIR, a build of another version (an earlier commit), is run in turn with
#   BUILD_DIR and its figures are printed beside; the targets are judged on BUILD_DIR's.
set -euo pipefail

build=$1
mp3=$2
other=${3:-}
folder=$(dirname "$mp3")
wma=$folder/tones-60min.wma
mpc=$folder/tones-5min.mpc
if [[ ! -s $wma ]]; then
    echo "open.sh: making $wma" >&2
    ffmpeg -v error -y -i "$mp3" -c:a wmav2 -b:a 128k -f asf "$wma.part" && mv "$wma.part" "$wma"
fi
if [[ ! -s $mpc ]]; then
    echo "open.sh: making $mpc" >&2
    ffmpeg -v error -y -t 300 -i "$mp3" -f wav "$folder/tones-5min.wav"
    mpcenc --silent --overwrite "$folder/tones-5min.wav" "$mpc.part.mpc" >/dev/null 2>&1
    mv "$mpc.part.mpc" "$mpc"
    rm -f "$folder/tones-5min.wav"
fi

# Each song's figures are the medians of several runs of the whole program; with another build,
# the two take turns, so both meet the same load.
runs=${OPEN_RUNS:-5}
builds=("$build")
[[ -n $other ]] && builds+=("$other")
declare -A lines
for ((run = 0; run < runs; run++)); do
    for b in "${builds[@]}"; do
        lines[$b]+=$(CHIMEWRIGHT_AUDIO=silent QT_QPA_PLATFORM=offscreen \
            "$b/bin/open_bench" "$mp3" "$wma" "$mpc")$'\n'
    done
done
median() {
    sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}
# A column of one song's lines of a build (2: longest gap, 3: until it plays, 4: until its scan
# begins, "4-3": the scan's delay after it plays), as its median.
column() {
    awk -v n="$(basename "$2")" -v c="$3" '$1 == n { print (c == "4-3" ? $4 - $3 : $c) }' \
        <<<"${lines[$1]}" | median
}
echo
echo "Opening long songs in the window (open_bench, medians of $runs runs; the longest the window"
echo "did not answer, the time until the song played and until its waveform's scan began, and the"
echo "scan's delay after it played, taken run by run):"
echo
if [[ -n $other ]]; then
    echo "| Build | Song | Longest without an answer | Until it plays | Until its scan begins | Scan after playing |"
    echo "| --- | --- | --- | --- | --- | --- |"
else
    echo "| Song | Longest without an answer | Until it plays | Until its scan begins | Scan after playing |"
    echo "| --- | --- | --- | --- | --- |"
fi
for file in "$mp3" "$wma" "$mpc"; do
    for b in "${builds[@]}"; do
        row=""
        [[ -n $other ]] && row="| $b "
        printf '%s| %s | %.3f s | %.3f s | %.3f s | %.3f s |\n' "$row" "$(basename "$file")" \
            "$(column "$b" "$file" 2)" "$(column "$b" "$file" 3)" "$(column "$b" "$file" 4)" \
            "$(column "$b" "$file" 4-3)"
    done
done
worst=0
for file in "$mp3" "$wma" "$mpc"; do
    worst=$(awk -v a="$worst" -v b="$(column "$build" "$file" 2)" 'BEGIN { print (b > a ? b : a) }')
done
answers=$(awk -v w="$worst" 'BEGIN { print (w <= 0.2 ? "met" : "missed") }')
# As soon as it plays: the scan's stream takes the playing stream's measure and opens in
# milliseconds, a small part of what playing took (a second measure would take as long again).
delay=$(column "$build" "$wma" 4-3)
plays=$(column "$build" "$wma" 3)
soon=$(awk -v d="$delay" -v p="$plays" 'BEGIN { print (d <= 0.1 * p ? "met" : "missed") }')
echo
echo "- The window answers within 0.2 s while a song opens: $answers"
echo "- The 60-minute WMA's waveform begins within a tenth of its time to play after it plays: $soon"
[[ $answers == met && $soon == met ]]
