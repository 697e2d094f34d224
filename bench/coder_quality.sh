#!/usr/bin/env bash
# The AAC coder's quality on real music: 30 s of each of twelve tracks of Debian's game music
# (wesnoth-1.16-music, warzone2100-music, fb-music-high; made into 44.1 kHz 16-bit stereo here,
# in BENCH_CACHE/quality, never kept in the repository), coded by faac (FFmpeg's two-loop search
# at faac's bit rate) and by ffmpeg with FFmpeg's fast quantiser search at 160 kb/s (the coder
# faac used before), decoded by ffmpeg and by faad, and their noise against the source per
# third-octave band (band_nsr). Prints, for each band, the mean over the tracks of both coders'
# noise-to-signal and the mean and the largest of faac's less the fast search's, for each decoder.
# FAAC_OPTIONS, when set, codes with ffmpeg and those encoder options in faac's place (to compare
# settings), e.g. FAAC_OPTIONS="-b:a 160k -aac_is 0".
#
# usage: bench/coder_quality.sh BUILD_DIR
#   BUILD_DIR holds faac and band_nsr (bench/CMakeLists.txt).
set -euo pipefail

build=$1
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cache=${BENCH_CACHE:-$root/.cache/bench}/quality
mkdir -p "$cache"
for program in faac band_nsr; do
    [[ -x $build/bin/$program ]] || { echo "coder_quality.sh: no $program in $build/bin" >&2; exit 2; }
done
for tool in ffmpeg faad; do
    command -v "$tool" >/dev/null || { echo "coder_quality.sh: $tool is missing (scripts/deps.sh bench)" >&2; exit 2; }
done
wesnoth=/usr/share/games/wesnoth/1.16/data/core/music
warzone=/usr/share/games/warzone2100/music/albums
frozen=/usr/share/games/frozen-bubble/snd
tracks=("$wesnoth/casualties_of_war.ogg" "$wesnoth/battle-epic.ogg" "$wesnoth/frantic.ogg"
    "$wesnoth/knalgan_theme.ogg" "$wesnoth/northerners.ogg" "$wesnoth/elvish-theme.ogg"
    "$warzone/original_soundtrack/track1.opus" "$warzone/aftermath_soundtrack/track20.opus"
    "$warzone/legacy_soundtrack/track10.opus" "$warzone/aftermath_soundtrack/track24.opus"
    "$frozen/frozen-mainzik-1p.ogg" "$frozen/introzik.ogg")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

: >"$work/rows"
for track in "${tracks[@]}"; do
    name=$(basename "${track%.*}")
    wav=$cache/$name.wav
    [[ -s $wav ]] || ffmpeg -nostdin -v error -y -ss 45 -t 30 -i "$track" -ar 44100 -ac 2 \
        -c:a pcm_s16le "$wav"
    ffmpeg -nostdin -v error -y -i "$wav" -f f32le "$work/source.f32"
    frames=$(($(stat -c %s "$work/source.f32") / 8))
    if [[ -n ${FAAC_OPTIONS:-} ]]; then
        # shellcheck disable=SC2086
        ffmpeg -nostdin -v error -y -i "$wav" -c:a aac $FAAC_OPTIONS -f ipod "$work/faac.m4a"
    else
        "$build/bin/faac" -o "$work/faac.m4a" - <"$wav"
    fi
    ffmpeg -nostdin -v error -y -i "$wav" -c:a aac -aac_coder fast -b:a 160k -f ipod "$work/fast.m4a"
    for coder in faac fast; do
        ffmpeg -nostdin -v error -y -i "$work/$coder.m4a" -f f32le "$work/$coder-ffmpeg.f32"
        faad -q -w -f 2 "$work/$coder.m4a" >"$work/$coder-faad.s16"
        ffmpeg -nostdin -v error -y -f s16le -ar 44100 -ac 2 -i "$work/$coder-faad.s16" \
            -f f32le "$work/$coder-faad.f32"
    done
    # faad drops the encoder's 1024 samples of priming but not the edit list's rest: faac puts
    # the padding that fills the last frame before the first sample.
    lead=$(((1024 - frames % 1024) % 1024))
    for decoder in ffmpeg faad; do
        skip=0
        [[ $decoder == faad && -z ${FAAC_OPTIONS:-} ]] && skip=$lead
        paste <("$build/bin/band_nsr" "$work/source.f32" "$work/faac-$decoder.f32" 2 44100 "$skip") \
            <("$build/bin/band_nsr" "$work/source.f32" "$work/fast-$decoder.f32" 2 44100) |
            awk -v d=$decoder -v t="$name" '{ print d, $1, $2, $4, t }' >>"$work/rows"
    done
done
# ROWS=FILE keeps each track's figures: decoder, band, faac, fast search, track.
[[ -n ${ROWS:-} ]] && cp "$work/rows" "$ROWS"
echo "Noise to signal per third-octave band (dB), means over ${#tracks[@]} tracks of 30 s:"
echo
echo "| Decoder | Band (Hz) | faac | fast search | faac less fast: mean | largest |"
echo "| --- | --- | --- | --- | --- | --- |"
awk '{ k = $1 " " $2; n[k]++; a[k] += $3; b[k] += $4; d = $3 - $4; s[k] += d;
       if (!(k in m) || d > m[k]) m[k] = d }
     END { for (k in n) { split(k, p, " ");
           printf "| %s | %s | %.1f | %.1f | %+.1f | %+.1f |\n", p[1], p[2], a[k] / n[k], b[k] / n[k], s[k] / n[k], m[k] } }' \
    "$work/rows" | sort -t'|' -k2,2 -k3,3n
