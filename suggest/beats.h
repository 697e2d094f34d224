#pragma once
// The beats of a stretch of a song, found by aubio's tracker in the song's reduced copy after
// the scan, judged where a span is to be cut, and the zero crossings near them.

#include <cstdint>
#include <vector>

#include "song_features.h"

namespace chime {

struct BeatRun {
    int64_t from = 0;  // the song frames tracked
    int64_t to = 0;
    std::vector<int64_t> beats;     // song frames, in order, from where the tracker had settled
    std::vector<float> confidence;  // the tracker's confidence in its tempo at each beat
};

// The beats of a part of a run, judged.
struct BeatGrid {
    // The tracker was sure of its tempo and the beats held it: beats to cut on. Otherwise they
    // are a guess (noise, a drone, free time) and nothing is claimed of them.
    bool trusted = false;
    double beatFrames = 0.0;  // the median distance of two beats
    // The number of each of the run's beats judged, counted in beats of that length from the
    // first of them, so that a beat the tracker missed still counts (-1 for beats outside);
    // and the number % 4 of a bar's first.
    std::vector<int64_t> number;
    int downbeatPhase = 0;

    bool IsDownbeat(size_t i) const {
        return i < number.size() && number[i] >= 0 && number[i] % 4 == downbeatPhase;
    }
};

// Any thread. Tracks the beats of song frames [from, to).
BeatRun TrackBeats(const SongFeatures& song, int64_t from, int64_t to);

// Any thread. Judges the beats of run that lie in song frames [from, to). Over a long stretch
// a slip of the tracker can shift the bars: judge a few bars around the place of interest.
BeatGrid JudgeBeats(const SongFeatures& song, const BeatRun& run, int64_t from, int64_t to);

// Any thread. The frame nearest to frame, no further than radius, where the song's mono mix
// rises through zero; frame itself when there is none.
int64_t NearestRisingCrossing(const SongFeatures& song, int64_t frame, int64_t radius);

}  // namespace chime
