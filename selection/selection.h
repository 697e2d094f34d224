#pragma once
// The selection: a start and an end point in the preview stream, their consistency rule (the
// start before the end), their displays, and the three syncs that loop the preview and restart
// its fades (the fade-in at the start, the fade-out before the end, the loop at the end). Plain
// C++: the window shows what it is told.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "engine.h"

namespace chime {

// What the selection shows: the start and end seconds, the length text and the export button.
struct SelectionView {
    virtual ~SelectionView() = default;
    virtual void ShowStartSeconds(int seconds) = 0;
    virtual void ShowEndSeconds(int seconds) = 0;
    virtual void ShowLength(const std::string& text) = 0;
    virtual void EnableExport(bool enabled) = 0;
    // The exact points, in seconds; a view that shows whole seconds only is given those.
    virtual void ShowStartTime(double seconds) { ShowStartSeconds(static_cast<int>(seconds)); }
    virtual void ShowEndTime(double seconds) { ShowEndSeconds(static_cast<int>(seconds)); }
    // The length with its exact seconds, for rules that the text's milliseconds would blur.
    virtual void ShowLengthSeconds(double, const std::string& text) { ShowLength(text); }
};

// A time as the boxes show it, minutes, seconds and milliseconds ("1:05.250"), the
// milliseconds cut, not rounded, so that a time never shows later than it is.
std::string FormatTime(double seconds);
// A length as the length display shows it: "30.250 sec".
std::string FormatLength(double seconds);
// The same, except that a length over above whose milliseconds would show it as no more than
// above gets the further digits that tell it over ("40.00002 sec"), up to nanoseconds.
std::string FormatLength(double seconds, double above);
// The shortest span the export takes, in seconds.
inline constexpr double kShortestExportSeconds = 2.0;
// What an iPhone takes: ringtones of at most 40 s, alert tones of at most 30 s.
inline constexpr int kRingtoneLimitSeconds = 40;
inline constexpr int kAlertToneLimitSeconds = 30;

enum class Fade { In, Out };

// Which of the two points was placed last.
enum class Point { None, Start, End };

class Selection {
  public:
    // A point that is not set, kept apart from position 0.
    static constexpr int64_t kNotSet = -1;

    explicit Selection(SelectionView& view) : view_(view) {}

    // UI thread. The stream the points belong to; 0 when none is open.
    void SetStream(HSTREAM stream) { stream_ = stream; }
    HSTREAM Stream() const { return stream_; }
    // UI thread. Both points not set; the syncs stay where they are (they go with their stream).
    void Clear();
    // UI thread.
    void SetSelectionStart(int64_t position);
    void SetSelectionEnd(int64_t position);
    // UI thread. True when it exchanged start and end (which placed all three syncs).
    bool ValidateSelection();
    // UI thread. The point placed last, by its name now: a point placed past the other takes
    // the other's name when the two are exchanged, and this follows it. None after Clear.
    Point LastPlaced() const { return lastPlaced_; }

    // Copies of controls, kept current by the UI thread; the playback thread reads the loop.
    std::atomic<bool> loopChecked{false};
    int fadeOutSeconds = 5;  // UI thread: read when the end is placed
    // UI thread. A new fade-out length: the fade-out sync moves with it.
    void SetFadeOutSeconds(int seconds);
    // Called on the playback thread when a fade sync fires.
    std::function<void(HSTREAM channel, Fade fade)> attachPreviewFade;

    // The points, byte positions in the stream; readable whole from any thread.
    std::atomic<int64_t> SelStart{kNotSet};
    std::atomic<int64_t> SelEnd{kNotSet};
    // UI thread.
    HSYNC StartSync = 0;
    HSYNC EndSync = 0;
    HSYNC FadeOutSync = 0;

    // Sync routines (user value: the Selection). Playback thread.
    static void LoopSyncProc(HSYNC sync, DWORD channel, DWORD data, void* user);
    static void FadeInSyncProc(HSYNC sync, DWORD channel, DWORD data, void* user);
    static void FadeOutSyncProc(HSYNC sync, DWORD channel, DWORD data, void* user);

    // Whole seconds of a byte count, truncated toward zero; 0 without a stream.
    int WholeSeconds(int64_t bytes) const;
    // The exact seconds of a byte count; 0 without a stream.
    double Seconds(int64_t bytes) const;

    // When set, each point placed (by the setters above) goes where this puts it: the point,
    // whether it is the end, and, for a direction of +1 or -1, a position from which the point
    // must end up that way (ZeroCrossingSnap::Snap's rule). A snap never carries a span that was
    // within kRingtoneLimitSeconds past it: the point placed is then snapped inward. UI thread.
    std::function<int64_t(int64_t position, bool end, int direction, int64_t from)> snapPoint;

  private:
    // A point at the start of the frame it lies in: a column of the waveform box need not
    // hold whole frames, and a point between two samples has no place in the file.
    int64_t WholeFrame(int64_t position) const;
    int64_t FrameBytes() const;  // of the stream, 1 without one
    // The snapped place of a point placed at position (a whole frame), the other point as it is.
    int64_t Snapped(int64_t position, bool end) const;
    void PlaceFadeOutSync();
    SelectionView& view_;
    HSTREAM stream_ = 0;
    Point lastPlaced_ = Point::None;
};

}  // namespace chime
