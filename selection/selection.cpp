#include "selection.h"

#include <cmath>
#include <cstdio>

namespace chime {

namespace {

// Whole milliseconds of a time; the nudge keeps a time that is a whole number of milliseconds
// but falls a hair short of it as a double (6.1 s as 269010 frames of 44100) from losing one.
int64_t Milliseconds(double seconds) {
    if (!(seconds > 0)) return 0;
    return static_cast<int64_t>(std::floor(seconds * 1000.0 + 1e-6));
}

}  // namespace

std::string FormatTime(double seconds) {
    const int64_t ms = Milliseconds(seconds);
    char text[32];
    std::snprintf(text, sizeof text, "%lld:%02lld.%03lld", static_cast<long long>(ms / 60000),
                  static_cast<long long>(ms / 1000 % 60), static_cast<long long>(ms % 1000));
    return text;
}

std::string FormatLength(double seconds) {
    return FormatLength(seconds, seconds);
}

std::string FormatLength(double seconds, double above) {
    // Cut, not rounded, at each number of decimals: a length never shows longer than it is.
    int decimals = 3;
    int64_t scale = 1000;
    int64_t units = Milliseconds(seconds);
    while (seconds > above && decimals < 9 &&
           !(static_cast<double>(units) > above * static_cast<double>(scale))) {
        ++decimals;
        scale *= 10;
        units = static_cast<int64_t>(std::floor(seconds * static_cast<double>(scale) + 1e-6));
    }
    char text[48];
    std::snprintf(text, sizeof text, "%lld.%0*lld sec", static_cast<long long>(units / scale),
                  decimals, static_cast<long long>(units % scale));
    return text;
}

double Selection::Seconds(int64_t bytes) const {
    const double seconds = BASS_ChannelBytes2Seconds(stream_, bytes);
    return seconds < 0 ? 0 : seconds;
}

int Selection::WholeSeconds(int64_t bytes) const {
    const double seconds = BASS_ChannelBytes2Seconds(stream_, bytes);
    if (seconds < 0) return 0;
    return static_cast<int>(std::trunc(seconds));
}

void Selection::Clear() {
    SelStart = kNotSet;
    SelEnd = kNotSet;
    lastPlaced_ = Point::None;
}

bool Selection::ValidateSelection() {
    // Each point that is set shows at once; an end box that lagged behind its point would
    // make its arrows step from a stale value.
    if (SelStart != kNotSet) view_.ShowStartTime(Seconds(SelStart));
    if (SelEnd != kNotSet) view_.ShowEndTime(Seconds(SelEnd));
    if (SelStart == kNotSet || SelEnd == kNotSet) return false;
    bool exchanged = false;
    if (SelStart > SelEnd) {
        const int64_t start = SelStart;
        SelStart = SelEnd.load();
        SelEnd = start;
        // The point just placed now bears the other name.
        const Point placed = lastPlaced_ == Point::Start ? Point::End
                             : lastPlaced_ == Point::End ? Point::Start
                                                         : Point::None;
        // Each setter finds the points in order now, so this nests one level at most.
        SetSelectionStart(SelStart);
        SetSelectionEnd(SelEnd);
        lastPlaced_ = placed;
        view_.ShowStartTime(Seconds(SelStart));
        view_.ShowEndTime(Seconds(SelEnd));
        exchanged = true;
    }
    // The length is the exact difference, which is also what the export cuts.
    const double length = Seconds(SelEnd - SelStart);
    view_.ShowLengthSeconds(length, FormatLength(length));
    view_.EnableExport(length >= kShortestExportSeconds);
    return exchanged;
}

int64_t Selection::FrameBytes() const {
    BASS_CHANNELINFO info{};
    if (!BASS_ChannelGetInfo(stream_, &info) || info.chans == 0) return 1;
    return int64_t{info.chans} * ((info.flags & BASS_SAMPLE_FLOAT) ? 4 : 2);
}

int64_t Selection::WholeFrame(int64_t position) const {
    if (position == kNotSet) return position;
    return position - position % FrameBytes();
}

int64_t Selection::Snapped(int64_t position, bool end) const {
    if (position == kNotSet || !snapPoint) return position;
    const int64_t snapped = snapPoint(position, end, 0, 0);
    const int64_t other = end ? SelStart.load() : SelEnd.load();
    if (other == kNotSet) return snapped;
    // Within a phone's limit as placed, it stays within it snapped: the point goes to the nearest
    // crossing inward of the limit instead (or stays where it was placed).
    const int64_t limit = BASS_ChannelSeconds2Bytes(stream_, kRingtoneLimitSeconds);
    const int64_t placed = end ? position - other : other - position;
    const int64_t span = end ? snapped - other : other - snapped;
    if (limit <= 0 || placed < 0 || placed > limit || span <= limit) return snapped;
    const int64_t frame = FrameBytes();
    return end ? snapPoint(position, true, -1, other + limit + frame)
               : snapPoint(position, false, +1, other - limit - frame);
}

void Selection::SetSelectionStart(int64_t position) {
    lastPlaced_ = Point::Start;
    position = WholeFrame(position);
    SelStart = Snapped(position, false);
    if (ValidateSelection()) return;
    BASS_ChannelRemoveSync(stream_, StartSync);
    StartSync = 0;
    // At the start itself: the loop's jump lands on it and fires it there, so the fade-in
    // begins at the seam instead of after a moment at full level.
    if (SelStart != kNotSet) {
        StartSync = BASS_ChannelSetSync(stream_, BASS_SYNC_MIXTIME | BASS_SYNC_POS, SelStart,
                                        FadeInSyncProc, this);
    }
}

void Selection::SetSelectionEnd(int64_t position) {
    lastPlaced_ = Point::End;
    position = WholeFrame(position);
    SelEnd = Snapped(position, true);
    if (ValidateSelection()) return;
    BASS_ChannelRemoveSync(stream_, EndSync);
    EndSync =
        BASS_ChannelSetSync(stream_, BASS_SYNC_MIXTIME | BASS_SYNC_POS, SelEnd, LoopSyncProc, this);
    PlaceFadeOutSync();
}

void Selection::SetFadeOutSeconds(int seconds) {
    fadeOutSeconds = seconds;
    PlaceFadeOutSync();
}

void Selection::PlaceFadeOutSync() {
    if (SelEnd == kNotSet) return;
    const int64_t fade = BASS_ChannelSeconds2Bytes(stream_, fadeOutSeconds);
    BASS_ChannelRemoveSync(stream_, FadeOutSync);
    FadeOutSync = 0;
    // Without a start the fade-out counts from the beginning of the file.
    const int64_t start = SelStart == kNotSet ? 0 : SelStart.load();
    if (fade >= 0 && start + fade < SelEnd) {
        FadeOutSync = BASS_ChannelSetSync(stream_, BASS_SYNC_MIXTIME | BASS_SYNC_POS, SelEnd - fade,
                                          FadeOutSyncProc, this);
    }
}

void Selection::LoopSyncProc(HSYNC, DWORD channel, DWORD, void* user) {
    auto* self = static_cast<Selection*>(user);
    if (!self->loopChecked.load(std::memory_order_relaxed)) return;
    const int64_t start = self->SelStart.load();
    if (start == kNotSet) return;
    BASS_ChannelSetPosition(channel, start, BASS_POS_BYTE);
}

void Selection::FadeInSyncProc(HSYNC, DWORD channel, DWORD, void* user) {
    auto* self = static_cast<Selection*>(user);
    if (self->attachPreviewFade) self->attachPreviewFade(channel, Fade::In);
}

void Selection::FadeOutSyncProc(HSYNC, DWORD channel, DWORD, void* user) {
    auto* self = static_cast<Selection*>(user);
    if (self->attachPreviewFade) self->attachPreviewFade(channel, Fade::Out);
}

}  // namespace chime
