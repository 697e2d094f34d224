// The selection on a real stream: displays, the export button and where its three syncs act,
// observed by pulling the stream through them; pointer editing and whole-second steps; the
// time texts; snapping the points to zero crossings.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "editing.h"
#include "fixtures.h"
#include "selection.h"
#include "snap.h"

namespace chime::test {
namespace {

// 20 s of 8 kHz mono 16-bit: 16000 bytes a second.
constexpr int64_t kSecond = 16000;
int64_t At(double seconds) {
    return std::llround(seconds * 8000) * 2;
}

struct View : SelectionView {
    std::optional<int> start, end;
    std::optional<std::string> length;
    std::optional<bool> exportOn;
    void ShowStartSeconds(int s) override { start = s; }
    void ShowEndSeconds(int s) override { end = s; }
    void ShowLength(const std::string& t) override { length = t; }
    void EnableExport(bool e) override { exportOn = e; }
};

struct Fired {
    std::vector<int64_t> fadeIns, fadeOuts;
};

class SelectionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        const std::string path =
            Made("sel-8k.wav",
                 "-f lavfi -i \"aevalsrc=0.3*sin(2*PI*300*t):s=8000:d=20\" -c:a pcm_s16le");
        stream = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0,
                                       BASS_STREAM_DECODE | BASS_STREAM_PRESCAN);
        ASSERT_NE(stream, 0u);
        sel.SetStream(stream);
        sel.attachPreviewFade = [this](HSTREAM channel, Fade fade) {
            const int64_t at = BASS_ChannelGetPosition(channel, BASS_POS_BYTE);
            (fade == Fade::In ? fired.fadeIns : fired.fadeOuts).push_back(at);
        };
    }
    void TearDown() override { BASS_StreamFree(stream); }

    // Where the fades act on one pass through the whole stream, without looping.
    Fired OnePass() {
        fired = {};
        sel.loopChecked = false;
        BASS_ChannelSetPosition(stream, 0, BASS_POS_BYTE);
        PullAll(stream);
        return fired;
    }
    // With looping on: the position just after the stream passes end (-1: no jump).
    int64_t JumpAt(int64_t end) {
        fired = {};
        sel.loopChecked = true;
        BASS_ChannelSetPosition(stream, 0, BASS_POS_BYTE);
        std::vector<uint8_t> block(static_cast<size_t>(end));
        EXPECT_EQ(BASS_ChannelGetData(stream, block.data(), static_cast<DWORD>(end)), end);
        EXPECT_EQ(BASS_ChannelGetPosition(stream, BASS_POS_BYTE), end);
        BASS_ChannelGetData(stream, block.data(), 2);
        const int64_t now = BASS_ChannelGetPosition(stream, BASS_POS_BYTE);
        sel.loopChecked = false;
        return now == end + 2 ? -1 : now - 2;
    }

    HSTREAM stream = 0;
    View view;
    Selection sel{view};
    Fired fired;
};

struct Case {
    const char* name;
    // 's' start, 'e' end, 'f' the fade-out seconds' copy alone, 'F' the fade-out seconds set
    std::vector<std::pair<char, double>> steps;
    std::optional<int> start, end;
    std::optional<std::string> length;
    std::optional<bool> exportOn;
    std::vector<double> fadeIns, fadeOuts;
    double loopEnd;     // where the loop sync sits (-1 none)
    double loopTarget;  // where it jumps to (-1 no jump)
};

void PrintTo(const Case& c, std::ostream* os) {
    *os << c.name;
}

class SelectionCases : public SelectionTest, public ::testing::WithParamInterface<Case> {};

TEST_P(SelectionCases, DisplaysExportAndSyncs) {
    const Case& c = GetParam();
    for (const auto& [what, value] : c.steps) {
        if (what == 's') sel.SetSelectionStart(At(value));
        if (what == 'e') sel.SetSelectionEnd(At(value));
        if (what == 'f') sel.fadeOutSeconds = static_cast<int>(value);
        if (what == 'F') sel.SetFadeOutSeconds(static_cast<int>(value));
    }
    EXPECT_EQ(view.start, c.start);
    EXPECT_EQ(view.end, c.end);
    EXPECT_EQ(view.length, c.length);
    EXPECT_EQ(view.exportOn, c.exportOn);
    const Fired f = OnePass();
    std::vector<int64_t> ins, outs;
    for (double s : c.fadeIns)
        ins.push_back(At(s));
    for (double s : c.fadeOuts)
        outs.push_back(At(s));
    EXPECT_EQ(f.fadeIns, ins);
    EXPECT_EQ(f.fadeOuts, outs);
    if (c.loopEnd >= 0) {
        EXPECT_EQ(JumpAt(At(c.loopEnd)), c.loopTarget < 0 ? -1 : At(c.loopTarget));
    }
    if (c.loopTarget >= 0) {
        // The jump lands on the fade-in sync: the fade-in starts at the seam itself, on the
        // first pass and again after the jump.
        EXPECT_EQ(std::count(fired.fadeIns.begin(), fired.fadeIns.end(), At(c.loopTarget)), 2);
    }
}

const Case kCases[] = {
    {"NothingSet", {}, {}, {}, {}, {}, {}, {}, -1, -1},
    // A start at 0 is a start: it shows, loops back to 0 and the export takes it.
    {"StartAtZeroIsSet", {{'s', 0}, {'e', 7}}, 0, 7, "7.000 sec", true, {0}, {2}, 7, 0},
    // An end alone shows, and places its loop and fade-out syncs (counted from 0); the length
    // and the export wait for the start.
    {"EndOnly", {{'e', 8}}, {}, 8, {}, {}, {}, {3}, 8, -1},
    {"StartOnly", {{'s', 3}}, 3, {}, {}, {}, {3}, {}, -1, -1},
    // A start after the end exchanges the points, with all three syncs.
    {"Exchange", {{'f', 3}, {'e', 4}, {'s', 9}}, 4, 9, "5.000 sec", true, {4}, {6}, 9, 4},
    // Equal points: no exchange; the loop jumps to where it is, so playback runs on.
    {"EqualPoints", {{'s', 6}, {'e', 6}}, 6, 6, "0.000 sec", false, {6}, {}, 6, -1},
    // The length is the exact difference, not the boxes' difference.
    {"HalfToTwoPointFour", {{'s', 0.5}, {'e', 2.4}}, 0, 2, "1.900 sec", false, {0.5}, {}, 2.4, 0.5},
    // The export's two seconds are judged on the exact span too.
    {"JustUnderTwo", {{'s', 1}, {'e', 2.999}}, 1, 2, "1.999 sec", false, {1}, {}, 2.999, 1},
    {"OneToThree", {{'s', 1}, {'e', 3}}, 1, 3, "2.000 sec", true, {1}, {}, 3, 1},
    // A fade-out needs more room than its own length.
    {"FiveSecondsGetsNoFadeOut", {{'s', 2}, {'e', 7}}, 2, 7, "5.000 sec", true, {2}, {}, 7, 2},
    {"FivePointOneGetsOne", {{'s', 2}, {'e', 7.1}}, 2, 7, "5.100 sec", true, {2}, {2.1}, 7.1, 2},
    // The spin box's new length moves the fade-out sync at once, also back to none when the
    // span has no room for it.
    {"FadeLengthMovesTheSync",
     {{'s', 2}, {'e', 10}, {'F', 3}},
     2,
     10,
     "8.000 sec",
     true,
     {2},
     {7},
     10,
     2},
    {"FadeLengthTooLong",
     {{'s', 2}, {'e', 10}, {'F', 9}},
     2,
     10,
     "8.000 sec",
     true,
     {2},
     {},
     10,
     2},
    // A new fade-out length counts from the next placement of the end.
    {"FadeLengthChangedLater",
     {{'s', 2}, {'e', 10}, {'f', 3}},
     2,
     10,
     "8.000 sec",
     true,
     {2},
     {5},
     10,
     2},
    {"FadeLengthChangedAndEndPlaced",
     {{'s', 2}, {'e', 10}, {'f', 3}, {'e', 10}},
     2,
     10,
     "8.000 sec",
     true,
     {2},
     {7},
     10,
     2},
    // Moving the start leaves the end's syncs alone.
    {"StartMovedAfterEnd",
     {{'s', 2}, {'e', 10}, {'s', 4}},
     4,
     10,
     "6.000 sec",
     true,
     {4},
     {5},
     10,
     4},
};

TEST(TimeText, MillisecondsCutNeverRounded) {
    const std::pair<double, const char*> times[] = {
        {0, "0:00.000"},       {65.25, "1:05.250"},
        {59.9999, "0:59.999"}, {269010.0 / 44100, "0:06.100"},
        {3599.5, "59:59.500"}, {3600, "60:00.000"},
    };
    for (const auto& [seconds, text] : times)
        EXPECT_EQ(FormatTime(seconds), text) << seconds;
    EXPECT_EQ(FormatLength(30.25), "30.250 sec");
    EXPECT_EQ(FormatLength(161), "161.000 sec");
    EXPECT_EQ(FormatLength(40.0009), "40.000 sec");
    // Over a limit that the milliseconds would hide, as many digits as tell it over; cut.
    const std::tuple<double, double, const char*> over[] = {
        {40.0009, 40, "40.0009 sec"},
        {40 + 1.0 / 44100, 40, "40.00002 sec"},
        {40 + 1.0 / 192000, 40, "40.000005 sec"},
        {40.25, 40, "40.250 sec"},
        {40, 40, "40.000 sec"},
        {39.99999, 40, "39.999 sec"},
        {30.0001, 30, "30.0001 sec"},
    };
    for (const auto& [seconds, limit, text] : over)
        EXPECT_EQ(FormatLength(seconds, limit), text) << seconds;
}

INSTANTIATE_TEST_SUITE_P(Sequences, SelectionCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SelectionTest, WithLoopingTheEndOfTheFileJumpsBackToTheStart) {
    BASS_ChannelSetSync(stream, BASS_SYNC_MIXTIME | BASS_SYNC_END, 0, Selection::LoopSyncProc,
                        &sel);
    sel.SetSelectionStart(At(18));
    sel.loopChecked = true;
    BASS_ChannelSetPosition(stream, At(19.5), BASS_POS_BYTE);
    std::vector<uint8_t> block(static_cast<size_t>(At(1)));
    ASSERT_EQ(BASS_ChannelGetData(stream, block.data(), static_cast<DWORD>(At(1))), At(1));
    // Half a second to the end, then on from 18 s.
    EXPECT_EQ(BASS_ChannelGetPosition(stream, BASS_POS_BYTE), At(18.5));
}

// The point placed last keeps being the one placed last when the two are exchanged: it is known
// by the name it bears after the exchange.
TEST_F(SelectionTest, ThePointPlacedLastFollowsAnExchange) {
    EXPECT_EQ(sel.LastPlaced(), Point::None);
    sel.SetSelectionStart(At(5));
    EXPECT_EQ(sel.LastPlaced(), Point::Start);
    sel.SetSelectionEnd(At(9));
    EXPECT_EQ(sel.LastPlaced(), Point::End);
    // The start placed past the end: it is the end now, at 12 s.
    sel.SetSelectionStart(At(12));
    EXPECT_EQ(sel.SelStart.load(), At(9));
    EXPECT_EQ(sel.SelEnd.load(), At(12));
    EXPECT_EQ(sel.LastPlaced(), Point::End);
    // The end placed before the start: it is the start now, at 2 s.
    sel.SetSelectionEnd(At(2));
    EXPECT_EQ(sel.SelStart.load(), At(2));
    EXPECT_EQ(sel.SelEnd.load(), At(9));
    EXPECT_EQ(sel.LastPlaced(), Point::Start);
    // Without an exchange the name stays.
    sel.SetSelectionStart(At(3));
    EXPECT_EQ(sel.LastPlaced(), Point::Start);
    sel.Clear();
    EXPECT_EQ(sel.LastPlaced(), Point::None);
}

TEST(Editing, StepsColumnsAndDrags) {
    const std::string path = Made(
        "sel-8k.wav", "-f lavfi -i \"aevalsrc=0.3*sin(2*PI*300*t):s=8000:d=20\" -c:a pcm_s16le");
    const HSTREAM stream =
        BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_STREAM_PRESCAN);
    ASSERT_NE(stream, 0u);

    struct Step {
        int shown, maximum, direction;
        int64_t target;
    };
    for (const Step& s : {Step{12, 20, 1, At(13)}, Step{12, 20, -1, At(11)}, Step{1, 20, -1, 0},
                          Step{0, 20, -1, -1}, Step{20, 20, 1, -1}, Step{0, 0, 1, -1}}) {
        EXPECT_EQ(StepTarget(stream, s.shown, s.maximum, s.direction), s.target)
            << s.shown << " " << s.direction;
    }
    EXPECT_EQ(ColumnPosition(-5, 300, 520), 0);
    EXPECT_EQ(ColumnPosition(37, 300, 520), 37 * 300);
    EXPECT_EQ(ColumnPosition(600, 300, 520), 519 * 300);

    View view;
    Selection sel(view);
    sel.SetStream(stream);
    // A start at 12.7 s shows 12; a step up lands on exactly 13 s.
    sel.SetSelectionStart(At(12.7));
    EXPECT_EQ(view.start, 12);
    sel.SetSelectionStart(StepTarget(stream, *view.start, 20, 1));
    EXPECT_EQ(sel.SelStart, At(13));
    // Down from 1 s reaches 0 s, which is a start like any other.
    sel.SetSelectionStart(At(1));
    sel.SetSelectionStart(StepTarget(stream, *view.start, 20, -1));
    EXPECT_EQ(sel.SelStart, 0);
    EXPECT_EQ(view.start, 0);

    // Dragging the start past the end exchanges the points; the drag still moves the start.
    const uint32_t perColumn = 300;
    PointerEditing pointer(sel, 520);
    sel.SetSelectionEnd(100 * perColumn);
    pointer.MouseDown(DragModes::Start, 50, perColumn);
    EXPECT_EQ(sel.SelStart, 50 * perColumn);
    pointer.MouseMove(150, perColumn);
    EXPECT_EQ(sel.SelStart, 100 * perColumn);
    EXPECT_EQ(sel.SelEnd, 150 * perColumn);
    EXPECT_EQ(pointer.DragMode, DragModes::Start);
    pointer.MouseMove(200, perColumn);
    EXPECT_EQ(sel.SelStart, 150 * perColumn);
    EXPECT_EQ(sel.SelEnd, 200 * perColumn);
    EXPECT_EQ(sel.LastPlaced(), Point::End);  // the point under the pointer
    pointer.MouseMove(170, perColumn);
    EXPECT_EQ(sel.SelStart, 170 * perColumn);
    // Outside the box the pointer counts as its edge column.
    pointer.MouseMove(-40, perColumn);
    EXPECT_EQ(sel.SelStart, 0);
    pointer.MouseUp();
    pointer.MouseMove(300, perColumn);
    EXPECT_EQ(sel.SelStart, 0);  // no drag: moves change nothing
    // The middle button moves the play position.
    pointer.MouseDown(DragModes::Play, 40, perColumn);
    EXPECT_EQ(BASS_ChannelGetPosition(stream, BASS_POS_BYTE), 40 * perColumn);
    pointer.MouseMove(45, perColumn);
    EXPECT_EQ(BASS_ChannelGetPosition(stream, BASS_POS_BYTE), 45 * perColumn);
    pointer.MouseUp();
    // Past the song's end (20 s: column 106 and up at 3000 bytes a column) every point is the
    // end itself, so the points, the boxes, the length and the export button agree.
    sel.Clear();
    pointer.MouseDown(DragModes::Start, 50, 3000);
    pointer.MouseUp();
    pointer.MouseDown(DragModes::End, 300, 3000);
    pointer.MouseUp();
    EXPECT_EQ(sel.SelStart, 50 * 3000);
    EXPECT_EQ(sel.SelEnd, At(20));
    EXPECT_EQ(view.end, 20);
    EXPECT_EQ(view.length, "10.625 sec");  // from 9.375 s
    pointer.MouseDown(DragModes::Start, 250, 3000);
    pointer.MouseUp();
    EXPECT_EQ(sel.SelStart, At(20));
    EXPECT_EQ(view.length, "0.000 sec");
    EXPECT_EQ(view.exportOn, false);
    pointer.MouseDown(DragModes::Play, 519, 3000);
    EXPECT_EQ(BASS_ChannelGetPosition(stream, BASS_POS_BYTE), At(20));
    BASS_StreamFree(stream);
}

// A selection played with looping on: on the test device, every 5 ms of its clock, the heard
// position is the one the loop gives, back at the start exactly where the end was reached.
TEST(SelectionPlaying, TheLoopReallyJumpsBack) {
    TestDeviceEngine engine;
    ASSERT_TRUE(engine.Started());
    const std::string path = Made("sel-44k.wav",
                                  "-f lavfi -i \"aevalsrc=0.3*sin(2*PI*300*t):"
                                  "s=44100:d=6\" -c:a pcm_s16le");
    const HSTREAM stream = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_PRESCAN);
    ASSERT_NE(stream, 0u);
    View view;
    Selection sel(view);
    sel.SetStream(stream);
    sel.loopChecked = true;
    const int64_t start = BASS_ChannelSeconds2Bytes(stream, 1.0);
    const int64_t end = BASS_ChannelSeconds2Bytes(stream, 1.4);
    const int64_t from = BASS_ChannelSeconds2Bytes(stream, 0.9);
    sel.SetSelectionStart(start);
    sel.SetSelectionEnd(end);
    BASS_ChannelSetPosition(stream, from, BASS_POS_BYTE);
    ASSERT_TRUE(BASS_ChannelPlay(stream, FALSE));
    int wraps = 0;
    int64_t last = from;
    for (int step = 1; step <= 300; ++step) {
        ASSERT_TRUE(Advance(5));
        // 220.5 frames of 16-bit mono a step.
        const int64_t at = from + int64_t{step} * 441 / 2 * 2;
        const int64_t expected = at < end ? at : start + (at - end) % (end - start);
        const int64_t heard = BASS_ChannelGetPosition(stream, BASS_POS_BYTE);
        ASSERT_EQ(heard, expected) << "step " << step;
        wraps += heard < last;
        last = heard;
    }
    // 1.5 s of a 0.4 s loop entered 0.5 s before its end: back at 0.5, 0.9 and 1.3 s.
    EXPECT_EQ(wraps, 3);
    BASS_StreamFree(stream);
}

}  // namespace
}  // namespace chime::test

namespace chime::test {
namespace {

// 441 Hz at 44100 Hz, stereo, delayed by 37 frames: the mono sum rises through zero exactly
// at frames 37, 137, 237 ... (and falls through it at 87, 187 ...).
std::string KnownTone() {
    return Made("snap-441.wav",
                "-f lavfi -i \"aevalsrc=0.5*sin(2*PI*441*(t-37/44100)):s=44100:d=3\" -ac 2 "
                "-c:a pcm_s16le");
}

struct Decoded {
    std::vector<int32_t> mono;
    explicit Decoded(const std::string& path) {
        const HSTREAM s = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE);
        const std::vector<uint8_t> bytes = PullAll(s);
        BASS_StreamFree(s);
        const auto* samples = reinterpret_cast<const int16_t*>(bytes.data());
        for (size_t f = 0; f < bytes.size() / 4; ++f)
            mono.push_back(samples[2 * f] + samples[2 * f + 1]);
    }
    // The largest step between neighbouring frames within 10 ms of frame.
    int32_t LargestStepNear(int64_t frame) const {
        int32_t largest = 0;
        for (int64_t f = std::max<int64_t>(1, frame - 441);
             f <= std::min<int64_t>(static_cast<int64_t>(mono.size()) - 1, frame + 441); ++f)
            largest = std::max(largest, std::abs(mono[f] - mono[f - 1]));
        return largest;
    }
};

class SnapTest : public ::testing::Test {
  protected:
    void Open(const std::string& path) {
        preview = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE);
        decoder = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE);
        ASSERT_NE(preview, 0u);
        ASSERT_NE(decoder, 0u);
        snap = std::make_unique<ZeroCrossingSnap>(decoder);
        ASSERT_TRUE(snap->Usable());
        sel.SetStream(preview);
        sel.snapPoint = [this](int64_t p, bool end, int direction, int64_t from) {
            return snap->Snap(p, end, direction, from);
        };
    }
    void TearDown() override {
        BASS_StreamFree(preview);
        BASS_StreamFree(decoder);
    }
    HSTREAM preview = 0, decoder = 0;
    std::unique_ptr<ZeroCrossingSnap> snap;
    View view;
    Selection sel{view};
};

TEST_F(SnapTest, EachPointGoesToTheNearestRisingCrossingOfTheKnownTone) {
    ASSERT_NO_FATAL_FAILURE(Open(KnownTone()));
    struct Row {
        int64_t placed, start, end;  // frames: where placed, where a start and an end land
    };
    // 44100 lies 13 frames after a falling crossing and 37 before a rising one; 44190 is
    // nearer the rising one after it; 100 frames in is within 10 ms of 37 and 137 alike.
    const Row rows[] = {{44100, 44137, 44138}, {44150, 44137, 44138}, {44190, 44237, 44238},
                        {100, 137, 138},       {0, 37, 38},           {131000, 131037, 131038}};
    for (const Row& r : rows) {
        sel.SetSelectionStart(r.placed * 4);
        EXPECT_EQ(sel.SelStart, r.start * 4) << r.placed;
        sel.Clear();
        sel.SetSelectionEnd(r.placed * 4);
        EXPECT_EQ(sel.SelEnd, r.end * 4) << r.placed;
        sel.Clear();
    }
    // A step to the right that the nearest crossing would pull back goes on to the next one.
    EXPECT_EQ(snap->Snap((44137 + 44) * 4, false, +1, 44137 * 4), 44237 * 4);
    EXPECT_EQ(snap->Snap((44137 - 44) * 4, false, -1, 44137 * 4), 44037 * 4);
    // Without the snap nothing moves.
    sel.snapPoint = nullptr;
    sel.SetSelectionStart(44100 * 4);
    sel.SetSelectionEnd(88201 * 4);
    EXPECT_EQ(sel.SelStart, 44100 * 4);
    EXPECT_EQ(sel.SelEnd, 88201 * 4);
}

// A span of both ends snapped is never longer than it was asked to be: where the end's nearest
// crossing lies outward of that, the end goes to the nearest one inward, and to the length asked
// itself where none lies within 10 ms.
TEST_F(SnapTest, ASnappedSpanIsNeverLongerThanAsked) {
    ASSERT_NO_FATAL_FAILURE(Open(KnownTone()));
    struct Row {
        int64_t start, end;                // frames placed
        int64_t snappedStart, snappedEnd;  // where they go
    };
    // 44100 and 88200 lie 37 frames before a rising crossing: the start goes in to 44137, the
    // end's nearest would be past 88237 (a frame longer than asked), so it goes back to past
    // 88137. Placed 13 frames after a crossing, the start goes out to 44137 and the end back to
    // past 88137 all the same; an end 53 frames after one keeps its nearest, the span still
    // shorter than asked.
    const Row rows[] = {{44100, 88200, 44137, 88138},
                        {44150, 88250, 44137, 88138},
                        {44150, 88290, 44137, 88238},
                        {44190, 88190, 44237, 88138}};
    for (const Row& r : rows) {
        int64_t start = r.start * 4, end = r.end * 4;
        snap->SnapSpan(start, end, end - start);
        EXPECT_EQ(start, r.snappedStart * 4) << r.start;
        EXPECT_EQ(end, r.snappedEnd * 4) << r.end;
        EXPECT_LE(end - start, (r.end - r.start) * 4);
    }
}

// 100 Hz at 8 kHz, mono, rising through zero at frames 60, 140, 220 ... (80 apart, the 10 ms
// that a point may move): 41 s, for spans of a phone's 40 s.
std::string FortySecondTone() {
    return Made("snap-100-8k.wav",
                "-f lavfi -i \"aevalsrc=0.5*sin(2*PI*100*(t-60/8000)):s=8000:d=41\" "
                "-c:a pcm_s16le");
}

// In the window, each point snaps as it is placed: a span within a phone's 40 s as placed stays
// within them snapped, at either end. Start 4000 (20 after a crossing) and end 323960 (20
// before one) are 39.995 s apart; their nearest crossings, 3980 and past 323980, would be
// 40.000125 s apart.
TEST(WindowSnap, ASpanWithinFortySecondsStaysWithinThem) {
    const std::string path = FortySecondTone();
    const HSTREAM preview = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE);
    const HSTREAM decoder = BASS_StreamCreateFile(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE);
    ASSERT_NE(preview, 0u);
    ZeroCrossingSnap snap(decoder);
    ASSERT_TRUE(snap.Usable());
    View view;
    Selection sel{view};
    sel.SetStream(preview);
    sel.snapPoint = [&snap](int64_t p, bool end, int direction, int64_t from) {
        return snap.Snap(p, end, direction, from);
    };
    constexpr int64_t kFrame = 2;
    constexpr int64_t kForty = 40 * 8000 * kFrame;
    ASSERT_GT(snap.Snap(323960 * kFrame, true) - snap.Snap(4000 * kFrame, false), kForty);
    for (const bool endFirst : {false, true}) {
        SCOPED_TRACE(endFirst ? "the end placed first" : "the start placed first");
        sel.Clear();
        if (endFirst) sel.SetSelectionEnd(323960 * kFrame);
        sel.SetSelectionStart(4000 * kFrame);
        if (!endFirst) sel.SetSelectionEnd(323960 * kFrame);
        const int64_t start = sel.SelStart / kFrame, end = sel.SelEnd / kFrame;
        EXPECT_LE(sel.SelEnd - sel.SelStart, kForty);
        // Each on a rising crossing, within 10 ms of where it was placed: the point placed last
        // moved inward.
        EXPECT_EQ((start - 60) % 80, 0) << start;
        EXPECT_EQ((end - 1 - 60) % 80, 0) << end;
        EXPECT_LE(std::llabs(start - 4000), 80);
        EXPECT_LE(std::llabs(end - 323960), 80);
        EXPECT_EQ(endFirst ? start : end, endFirst ? 4060 : 323901);
    }
    BASS_StreamFree(preview);
    BASS_StreamFree(decoder);
}

TEST_F(SnapTest, TheEndsAndTheSeamMakeNoStepLargerThanTheSongsOwn) {
    // 1 kHz has 44.1 frames a period: its crossings fall between frames.
    const std::string path =
        Made("snap-1k.wav",
             "-f lavfi -i \"aevalsrc=0.4*sin(2*PI*1000*t)+0.2*sin(2*PI*313*t):s=44100:d=3\" "
             "-ac 2 -c:a pcm_s16le");
    ASSERT_NO_FATAL_FAILURE(Open(path));
    const Decoded song(path);
    for (const auto& [start, end] : std::vector<std::pair<int64_t, int64_t>>{
             {44100, 88200}, {1000, 50003}, {70001, 120017}, {2222, 3333}}) {
        sel.SetSelectionStart(start * 4);
        sel.SetSelectionEnd(end * 4);
        const int64_t s = sel.SelStart / 4, e = sel.SelEnd / 4;
        EXPECT_LE(std::llabs(s - start), 442) << start;
        EXPECT_LE(std::llabs(e - end), 442) << end;
        const int32_t limit = std::max(song.LargestStepNear(s), song.LargestStepNear(e));
        EXPECT_LE(std::abs(song.mono[s]), song.LargestStepNear(s)) << start;
        EXPECT_LE(std::abs(song.mono[e - 1]), song.LargestStepNear(e)) << end;
        EXPECT_LE(std::abs(song.mono[s] - song.mono[e - 1]), limit) << start << " " << end;
        // On a crossing: the start's frame or its neighbour is the first at or above zero.
        EXPECT_TRUE((song.mono[s - 1] < 0 && song.mono[s] >= 0) ||
                    (song.mono[s] < 0 && song.mono[s + 1] >= 0))
            << start;
        sel.Clear();
    }
}

}  // namespace
}  // namespace chime::test
