#!/usr/bin/env python3
"""The suggestion's development set: songs arranged at bench time from real recordings that
Debian's game music packages ship, with the place of every chorus known by construction, and
how often the suggestion (and two naive baselines) puts its span inside a chorus.

  suggest_set.py build CACHE            makes the songs (FLAC) and their truth (songs.json)
  suggest_set.py score CACHE PROGRAM [tuned|check]
                                        runs `PROGRAM suggest` on each song (or on the songs
                                        tuned on, or only the check songs); prints markdown

Only the recordings of these packages are used, so that the songs the suggestion is judged on
elsewhere stay unseen: hyperrogue-music, singularity-music, asc-music, nexuiz-music,
ufoai-music, drascula-music, planetblupi-music-ogg. Nothing made here is committed.
"""

import glob
import json
import os
import random
import subprocess
import sys
import zipfile

PACKAGE_GLOBS = [
    "/usr/share/hyperrogue/music/*.ogg",
    "/usr/share/games/singularity/music/*.ogg",
    "/usr/share/games/asc/music/*.mp3",
    "/usr/share/scummvm/drascula/audio/*.ogg",
    "/usr/share/planetblupi/music/*.ogg",
]
PACKAGE_ARCHIVES = [
    ("/usr/share/games/nexuiz/data/music.pk3", "nexuiz-"),
    ("/usr/share/games/ufoai/base/0music.pk3", "ufoai-"),
]
RATE = 44100
SPAN = 30.0  # the length asked of the suggestion, and of the baselines
HIT_SHARE = 0.8  # a span at least this much inside one chorus occurrence is a hit
# The first songs are the development set the suggestion was tuned on; the rest were made
# after its constants were set and run once, as a check on songs it was not tuned on.
SONGS = 40
TUNED = 24

# Arrangements: I intro, V verse, C chorus, B bridge, L a loud part heard once, O outro (the
# intro's material coming back). Each song takes one in turn, with its variations drawn.
FORMS = [
    "IVCVCBCCO",
    "VCVCLC",
    "IVCVBVCO",  # a quieter verse heard three times, the chorus twice
    "ICVCVCO",
    "VCVCBCC",
    "IVCLVCBCO",
    "IVVCVCO",
    "VCBVCLCC",
]
# The last check songs: longer forms, of 4.5 to 5 minutes.
LONG_FORMS = ["IVCVCBVCCO", "VCVCBVCLCC", "IVVCVVCBCCO", "ICVCVCLBCCO"]
LONG_FROM = 36


def run(args, **kw):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kw)


def sources(cache):
    """The recordings, each under a name that does not depend on where the cache lies (the
    songs' designs follow the names' order), with its path and its loudness second by second."""
    folder = os.path.join(cache, "sources")
    os.makedirs(folder, exist_ok=True)
    paths = {}
    for pattern in PACKAGE_GLOBS:
        for path in sorted(glob.glob(pattern)):
            paths[path] = path
    for archive, prefix in PACKAGE_ARCHIVES:
        if not os.path.exists(archive):
            continue
        with zipfile.ZipFile(archive) as z:
            for info in z.infolist():
                if not info.filename.endswith(".ogg"):
                    continue
                name = prefix + os.path.basename(info.filename)
                out = os.path.join(folder, name)
                if not os.path.exists(out):
                    with open(out, "wb") as f:
                        f.write(z.read(info))
                paths["./sources/" + name] = out
    index_path = os.path.join(folder, "loudness.json")
    index = json.load(open(index_path)) if os.path.exists(index_path) else {}
    for key, path in paths.items():
        if key in index:
            continue
        index[key] = per_second_db(path)
        json.dump(index, open(index_path, "w"))
    # Long enough to take passages from, and not silent.
    pool = {k: dbs for k, dbs in index.items()
            if k in paths and dbs and len(dbs) >= 100 and max(dbs) > -40}
    return pool, paths


def per_second_db(path, block=1.0):
    """The RMS level of the mono mix of each block of seconds, in dB; [] when unreadable."""
    n = int(8000 * block)
    try:
        out = run(["ffmpeg", "-v", "error", "-i", path, "-ac", "1", "-af",
                   f"aresample=8000,asetnsamples=n={n}:p=0,astats=metadata=1:reset=1,"
                   "ametadata=print:key=lavfi.astats.Overall.RMS_level:file=-",
                   "-f", "null", "-"]).stdout
    except subprocess.CalledProcessError:
        return []
    dbs = []
    for line in out.splitlines():
        if "RMS_level=" in line:
            v = line.split("=", 1)[1]
            dbs.append(-120.0 if v in ("-inf", "inf", "nan") else max(-120.0, float(v)))
    return dbs


def power_db(dbs):
    import math
    if not dbs:
        return -120.0
    p = sum(10 ** (d / 10) for d in dbs) / len(dbs)
    return 10 * math.log10(p + 1e-12)


def passage(rng, dbs, length, avoid=()):
    """A passage of length seconds where the recording plays (none of its seconds far below its
    usual level), away from the passages in avoid; (start, level in dB) or None."""
    usual = sorted(dbs)[len(dbs) // 2]
    starts = []
    for s in range(2, int(len(dbs) - length - 2)):
        window = dbs[s:s + int(length)]
        if min(window) < usual - 15:
            continue
        if any(s < a + l + 8 and a < s + length + 8 for a, l in avoid):
            continue
        starts.append(s)
    if not starts:
        return None
    s = rng.choice(starts) + rng.random()
    return s, power_db(dbs[int(s):int(s + length)])


def design(i, pool, rng):
    """One song: its pieces (recording, start, length, gain and filters) in order."""
    form = FORMS[i % len(FORMS)] if i < LONG_FROM else LONG_FORMS[(i - LONG_FROM) % len(LONG_FORMS)]
    same = i % 3 == 0  # verse and chorus from one recording
    thin = i % 2 == 0  # the first chorus thinner: no bass, no highs, softer
    key = i % 4 == 1  # the last chorus a semitone up
    fade = rng.uniform(1.0, 3.0) if i % 2 == 1 or i % 5 == 0 else 0.0  # crossfaded joins
    lengths = {"C": rng.uniform(31, 42), "V": rng.uniform(16, 26), "B": rng.uniform(14, 22),
               "L": rng.uniform(16, 24), "I": rng.uniform(8, 16)}
    if i >= LONG_FROM:
        lengths.update({"C": rng.uniform(34, 42), "V": rng.uniform(22, 28), "B": rng.uniform(18, 24)})
    lengths["O"] = lengths["I"]
    # Each song's chorus from a recording of its own; the other parts from any other.
    order = sorted(pool)
    random.Random(23).shuffle(order)
    chorus_rec = order[i % len(order)]
    others = [n for n in order if n != chorus_rec]
    rng.shuffle(others)
    rec = {"C": chorus_rec, "V": chorus_rec if same else others[0], "B": others[1],
           "L": others[2], "I": others[3]}
    rec["O"] = rec["I"]
    chosen = {}
    for letter in "CVBLI":
        if letter not in form and not (letter == "I" and "O" in form):
            continue
        avoid = [chosen["C"][:2]] if letter == "V" and same else []
        got = None
        for _ in range(20):
            got = passage(rng, pool[rec[letter]], lengths[letter] + 1, avoid)
            if got:
                break
            rec[letter] = rng.choice(others)
        if not got:
            raise RuntimeError(f"song {i}: no passage for {letter}")
        chosen[letter] = (got[0], lengths[letter], got[1])
    chosen["O"] = chosen.get("I")
    # Levels against the chorus's: the verse and bridge below it, the intro well below, the
    # part heard once above it; each chorus at its own gain around its level.
    quiet_verse = form.count("V") > form.count("C")
    level = {"C": -20.0, "V": -20.0 - rng.uniform(3, 5) if quiet_verse else -20.0 - rng.uniform(1.5, 5),
             "B": -20.0 - rng.uniform(1, 4), "L": -20.0 + rng.uniform(3, 5),
             "I": -20.0 - rng.uniform(6, 10)}
    level["O"] = level["I"]
    pieces = []
    choruses = [k for k, c in enumerate(form) if c == "C"]
    for k, letter in enumerate(form):
        start, length, source_db = chosen[letter]
        gain = level[letter] - source_db
        piece = {"letter": letter, "source": rec[letter], "start": round(start, 3),
                 "length": round(length, 3), "tempo": 1.0, "pitch": 1.0, "thin": False}
        if letter == "C":
            gain += rng.uniform(-3, 3)
            if k != choruses[0]:
                piece["tempo"] = round(1 + rng.choice([-1, 1]) * rng.uniform(0.01, 0.02), 4)
            if thin and k == choruses[0]:
                piece["thin"] = True
                gain -= 2
            if key and k == choruses[-1]:
                piece["pitch"] = round(2 ** (1 / 12), 6)
        piece["gain"] = round(gain, 2)
        pieces.append(piece)
    return {"name": f"song{i:02d}", "form": form, "fade": round(fade, 2), "pieces": pieces,
            "variations": variations(form, same, thin, key, fade)}


def variations(form, same, thin, key, fade):
    words = ["gain ±3 dB", "tempo 1-2 %"]
    if same:
        words.append("V and C one recording")
    if thin:
        words.append("thin 1st C")
    if key:
        words.append("last C +1 semitone")
    if "CC" in form:
        words.append("C doubled")
    if "L" in form:
        words.append("loud one-off")
    if form.count("V") > form.count("C"):
        words.append("quieter V 3x, C 2x")
    if fade:
        words.append(f"crossfades {fade:.1f} s")
    if "I" in form and "O" in form:
        words.append("intro returns as outro")
    return ", ".join(words)


def piece_filter(p):
    chain = [f"atrim=start={p['start']}:duration={p['length']}", "asetpts=PTS-STARTPTS",
             f"aresample={RATE}", "aformat=sample_fmts=fltp:channel_layouts=stereo"]
    if p["tempo"] != 1.0:
        chain.append(f"atempo={p['tempo']}")
    if p["pitch"] != 1.0:
        chain.append(f"rubberband=pitch={p['pitch']}")
    if p["thin"]:
        chain += ["highpass=f=300", "lowpass=f=3000"]
    chain.append(f"volume={p['gain']}dB")
    out_len = p["length"] / p["tempo"]
    chain += ["afade=t=in:d=0.02", f"afade=t=out:st={out_len - 0.02:.4f}:d=0.02"]
    return ",".join(chain), out_len


def build_song(song, folder, paths):
    """Writes the song and returns the truth: where each piece lies in it."""
    inputs, graph = [], []
    files = []
    for p in song["pieces"]:
        if p["source"] not in files:
            files.append(p["source"])
    for f in files:
        inputs += ["-i", paths[f]]
    at = 0.0
    truth = []
    fade = song["fade"]
    for k, p in enumerate(song["pieces"]):
        chain, out_len = piece_filter(p)
        graph.append(f"[{files.index(p['source'])}:a]{chain}[p{k}]")
        start = at
        end = at + out_len
        # A crossfaded join belongs half to each side.
        truth.append({"letter": p["letter"], "start": start + (fade / 2 if k else 0),
                      "end": end - (fade / 2 if k + 1 < len(song["pieces"]) else 0)})
        at = end - fade
    joined = "p0"
    for k in range(1, len(song["pieces"])):
        out = f"j{k}"
        if fade:
            graph.append(f"[{joined}][p{k}]acrossfade=d={fade}:c1=tri:c2=tri[{out}]")
        else:
            graph.append(f"[{joined}][p{k}]concat=n=2:v=0:a=1[{out}]")
        joined = out
    graph.append(f"[{joined}]alimiter=limit=0.95:level=false[out]")
    path = os.path.join(folder, song["name"] + ".flac")
    if not os.path.exists(path):
        run(["ffmpeg", "-v", "error", "-y", *inputs, "-filter_complex", ";".join(graph),
             "-map", "[out]", "-ar", str(RATE), "-sample_fmt", "s16", path + ".tmp.flac"])
        os.replace(path + ".tmp.flac", path)
    song["file"] = path
    song["seconds"] = at + fade
    song["truth"] = truth
    return song


def build(cache):
    pool, paths = sources(cache)
    folder = os.path.join(cache, "songs")
    os.makedirs(folder, exist_ok=True)
    songs = []
    for i in range(SONGS):
        rng = random.Random(2300 + i)
        song = design(i, pool, rng)
        sys.stderr.write(f"suggest_set: {song['name']} {song['form']} ({song['variations']})\n")
        songs.append(build_song(song, folder, paths))
        json.dump(songs, open(os.path.join(cache, "songs.json"), "w"), indent=1)
    json.dump(songs, open(os.path.join(cache, "songs.json"), "w"), indent=1)


def share_inside(song, start, end):
    best = 0.0
    for t in song["truth"]:
        if t["letter"] == "C":
            best = max(best, (min(end, t["end"]) - max(start, t["start"])) / (end - start))
    return max(0.0, best)


def loudest_start(path, seconds):
    dbs = per_second_db(path, 0.1)
    width = int(SPAN * 10)
    powers = [10 ** (d / 10) for d in dbs]
    best, best_at, total = -1.0, 0, 0.0
    for k, p in enumerate(powers):
        total += p
        if k >= width:
            total -= powers[k - width]
        if k + 1 >= width and total > best:
            best, best_at = total, k + 1 - width
    return min(best_at / 10.0, seconds - SPAN)


def score(cache, program, only=None):
    songs = json.load(open(os.path.join(cache, "songs.json")))
    rows = []
    counts = {"ours": 0, "loudest": 0, "at35": 0}
    group = {"tuned": [], "check": []}
    for k, song in enumerate(songs):
        if only == "tuned" and k >= TUNED or only == "check" and k < TUNED:
            continue
        out = subprocess.run([program, "suggest", song["file"], "--length", str(SPAN)],
                             capture_output=True, text=True)
        first = out.stdout.splitlines()[0].split("\t") if out.stdout.strip() else ["0", "0", "?"]
        start, end, why = float(first[0]), float(first[1]), first[2]
        ours = share_inside(song, start, end) if end > start else 0.0
        loud = loudest_start(song["file"], song["seconds"])
        at35 = 0.35 * song["seconds"]
        shares = [ours, share_inside(song, loud, loud + SPAN), share_inside(song, at35, at35 + SPAN)]
        for key, share in zip(counts, shares):
            counts[key] += share >= HIT_SHARE
        choruses = " ".join(f"{t['start']:.0f}-{t['end']:.0f}" for t in song["truth"]
                            if t["letter"] == "C")
        mark = lambda s: f"{s * 100:.0f} %{' hit' if s >= HIT_SHARE else ''}"
        group["tuned" if k < TUNED else "check"].append(shares)
        rows.append(f"| {song['name']}{'' if k < TUNED else ' (check)'} | "
                    f"{song['seconds']:.0f} s | {song['form']} | {song['variations']} | "
                    f"{choruses} | {start:.1f}-{end:.1f}: {mark(ours)} | {why} | "
                    f"{mark(shares[1])} | {mark(shares[2])} |")
        sys.stderr.write(rows[-1] + "\n")
    n = len(rows)
    print("| Song | Length | Form | Variations | Choruses (s) | Suggested span (s): inside a "
          "chorus | Why | Loudest 30 s | 30 s from 35 % |")
    print("| --- | --- | --- | --- | --- | --- | --- | --- | --- |")
    print("\n".join(rows))
    print()
    pct = {key: 100.0 * v / n for key, v in counts.items()}
    print(f"Hits (the span at least {HIT_SHARE * 100:.0f} % inside one chorus): the suggestion "
          f"{counts['ours']} of {n} ({pct['ours']:.0f} %), the loudest 30 s {counts['loudest']} "
          f"({pct['loudest']:.0f} %), 30 s from 35 % of the song {counts['at35']} "
          f"({pct['at35']:.0f} %).")
    for name, words in (("tuned", "the songs tuned on"), ("check", "the check songs")):
        if group[name]:
            hits = [sum(sh[c] >= HIT_SHARE for sh in group[name]) for c in range(3)]
            print(f"- Of {words} ({len(group[name])}): the suggestion {hits[0]}, the loudest 30 s "
                  f"{hits[1]}, 30 s from 35 % {hits[2]}.")
    better = max(pct["loudest"], pct["at35"])
    met = pct["ours"] >= 90 and pct["ours"] - better >= 30
    print(f"- At least 90 % of the set and 30 points above the better baseline: "
          f"{'met' if met else 'missed'} ({pct['ours'] - better:.0f} points above)")
    return 0 if met else 1


def main():
    if len(sys.argv) >= 3 and sys.argv[1] == "build":
        build(sys.argv[2])
        return 0
    if len(sys.argv) >= 4 and sys.argv[1] == "score":
        return score(sys.argv[2], sys.argv[3], sys.argv[4] if len(sys.argv) > 4 else None)
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main())
