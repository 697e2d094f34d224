#!/usr/bin/env bash
# The suggestion on real music: a development set of songs arranged from the recordings of
# Debian's game music packages (bench/suggest_set.py), made once into .cache/suggest-set/, and
# the share of them whose suggested 30 s lie inside a chorus, against the loudest 30 s and the
# 30 s from 35 % of the song. Prints a markdown table; exits 1 when the target is missed.
#
# Usage: bench/suggest_set.sh [BUILD_DIR] [tuned|check]
#   BUILD_DIR  holds bin/chimewright (build-bench/ unless given; built when missing)
#   tuned|check  only the songs the suggestion was tuned on (0 to 23), or only the check songs
#                made after its constants were set (24 to 39)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-bench}
part=${2:-}
cache=$root/.cache/suggest-set

# The recordings: only these packages, so that the songs the suggestion is judged on elsewhere
# stay unseen. About 550 MB.
packages=(hyperrogue-music singularity-music asc-music nexuiz-music ufoai-music drascula-music
  planetblupi-music-ogg ffmpeg python3)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo=sudo
  echo "suggest_set.sh: installing ${missing[*]}" >&2
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

if [[ ! -x $build/bin/chimewright ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" --target chimewright -j"$(nproc)" >&2
fi
# Songs already made are kept.
python3 "$root/bench/suggest_set.py" build "$cache"
python3 "$root/bench/suggest_set.py" score "$cache" "$build/bin/chimewright" $part
