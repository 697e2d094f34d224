// What the suggestion sees in a song, step by step, for tuning it on the development set: the
// units, the repeat lines, the change points and the families as they are ranked.
//
//   suggest_inspect FILE [LENGTH_SECONDS]
//
// With CHIME_UNITS set it prints every unit's length; with CHIME_PROBE="FROM TO LAG" (seconds)
// the likeness of units FROM..TO with the units LAG earlier, at that lag and four units either
// side; with CHIME_SEED=SECONDS it weighs only the family of the passage from there. The time
// each step took goes to standard error.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "beats.h"
#include "chorus.h"
#include "engine.h"
#include "levels.h"
#include "repeats.h"
#include "scan.h"
#include "song_features.h"
#include "units.h"

using namespace chime;

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: suggest_inspect FILE [LENGTH_SECONDS]\n");
        return 2;
    }
    const double seconds = argc > 2 ? std::stod(argv[2]) : 30.0;
    BASS_Init(0, 44100, 0, nullptr, nullptr);
    // A decoding stream without a prescan; the scan below reads it through once.
    const HSTREAM stream = BASS_StreamCreateFile(FALSE, argv[1], 0, 0, BASS_STREAM_DECODE);
    if (stream == 0) {
        std::fprintf(stderr, "suggest_inspect: cannot open %s\n", argv[1]);
        return 1;
    }
    WaveLevels levels;
    FeatureSink sink;
    {
        WaveScan scan(levels);
        scan.SetSink(&sink);
        // 4096 per column; the levels are not used here, only the features the sink gathers.
        scan.Start(stream, 4096);
        scan.Wait();
    }
    const SongFeatures& song = sink.Features();
    auto t0 = std::chrono::steady_clock::now();
    // Prints the time since the previous lap (the first from just after the scan) and restarts the
    // clock, so each figure is that step's own time.
    auto lap = [&t0](const char* what) {
        const auto now = std::chrono::steady_clock::now();
        std::fprintf(stderr, "%s: %.1f ms\n", what,
                     std::chrono::duration<double, std::milli>(now - t0).count());
        t0 = now;
    };
    const BeatRun run = TrackBeats(song, 0, song.totalFrames);
    lap("beats");
    const SongUnits units = MakeUnits(song, run.beats);
    lap("units");
    std::printf("%zu beats, %zu units of %.3f s, song %.1f dB\n", run.beats.size(),
                units.units.size(), units.unitSeconds, units.songDb);
    if (std::getenv("CHIME_UNITS")) {
        for (const Unit& u : units.units)
            std::printf("%.2f ", (u.end - u.start) / double(song.rate));
        std::printf("\n");
    }
    // Turns a unit index into its start in seconds; an index past the last unit gives the song's
    // end, so a line's last unit still gets a time.
    auto at = [&](size_t u) {
        return u < units.units.size() ? units.units[u].start / double(song.rate)
                                      : song.totalFrames / double(song.rate);
    };
    std::vector<Chroma> chroma;
    for (const Unit& u : units.units)
        chroma.push_back(u.chroma);
    // For each lag from lagU - 4 to lagU + 4 units, sums the 12-bin chroma dot product of every
    // unit in [f, t) with the unit that many earlier. Units whose partner would fall before the
    // first are skipped, yet the mean still divides by t - f. Only the exact lag prints each
    // product.
    if (const char* probe = std::getenv("CHIME_PROBE")) {
        double from = 0, to = 0, lagS = 0;
        std::sscanf(probe, "%lf %lf %lf", &from, &to, &lagS);
        const size_t f = units.UnitAt(int64_t(from * song.rate)),
                     t = units.UnitAt(int64_t(to * song.rate));
        // Rounded to the nearest unit: 7.3 s of lag over 0.5 s units is 14.6, plus 0.5, truncated
        // to 15.
        const long lagU = long(lagS / units.unitSeconds + 0.5);
        for (long d = -4; d <= 4; ++d) {
            std::printf("lag %ld:", lagU + d);
            double total = 0;
            for (size_t u = f; u < t; ++u) {
                const long v = long(u) - lagU - d;
                if (v < 0) continue;
                float dot = 0;
                for (int p = 0; p < 12; ++p)
                    dot += chroma[u][p] * chroma[v][p];
                total += dot;
                if (d == 0) std::printf(" %.2f", dot);
            }
            std::printf(" mean %.3f\n", total / (t - f));
        }
    }
    LineSettings settings;
    settings.unitSeconds = units.unitSeconds;
    const std::vector<RepeatLine> lines = FindRepeatLines(chroma, settings);
    lap("lines");
    for (const RepeatLine& l : lines)
        std::printf(
            "line %6.1f..%6.1f heard again %6.1f..%6.1f (lag %.1f s, %zu) shift %d strength %.2f\n",
            at(l.EarlierFirst()), at(l.EarlierLast()), at(l.first), at(l.last),
            at(l.first) - at(l.EarlierFirst()), l.lag, l.shift, l.strength);
    // Candidate starts: the change points, then each line's later and earlier first units; the
    // same unit can appear more than once.
    std::vector<size_t> starts = ChangePoints(units);
    lap("changes");
    std::printf("changes:");
    for (size_t s : starts)
        std::printf(" %.1f", at(s));
    std::printf("\n");
    for (const RepeatLine& l : lines) {
        starts.push_back(l.first);
        starts.push_back(l.EarlierFirst());
    }
    // CHIME_SEED throws away every other candidate and keeps only the unit at that second.
    if (const char* seed = std::getenv("CHIME_SEED"))
        starts = {units.UnitAt(int64_t(std::atof(seed) * song.rate))};
    // The span length in whole units, rounded: 30 s over 0.5 s units gives 60.
    const size_t length = static_cast<size_t>(seconds / units.unitSeconds + 0.5);
    std::vector<Family> families = RankFamilies(units, lines, starts, length);
    lap("families");
    for (Family& f : families) {
        // Kept so the printout shows how far AlignStart moved the seed hearing's start.
        const size_t before = f.hearings[f.seed].first;
        AlignStart(units, f);
        std::printf("(moved %+.1f s) ", at(f.hearings[f.seed].first) - at(before));
        std::printf("family score %.2f: %d hearings, %+.1f dB, flux %+.2f, body %.2f:", f.score,
                    f.Count(), f.relativeDb, f.relativeFlux, f.bodyShare);
        // The seed hearing is marked with an asterisk; each hearing shows its start, loudness and
        // coverage.
        for (size_t i = 0; i < f.hearings.size(); ++i)
            std::printf(" %s%.1f(%.1f dB, %.2f)", i == f.seed ? "*" : "", at(f.hearings[i].first),
                        f.hearings[i].loudnessDb, f.hearings[i].coverage);
        std::printf("\n");
    }
    BASS_Free();
    return 0;
}
