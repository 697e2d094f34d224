// The selection's keys (I, O, the arrows, L), the times typed into the start and end boxes, and
// the snap to zero crossings.

#include <QAbstractSlider>
#include <QKeyEvent>
#include <QShortcut>
#include <algorithm>

#include "formats.h"
#include "mainwindow.h"
#include "window_keys.h"

namespace chime {

namespace {

bool IsSelectionKey(int key) {
    return key == Qt::Key_I || key == Qt::Key_O || key == Qt::Key_L || key == Qt::Key_Left ||
           key == Qt::Key_Right;
}

}  // namespace

void Tfrmmain::FitTimeTexts() {
    // The face that shows the longest time ("59:59.500") whole between a box's frame and its
    // arrows, and the longest length ("3599.999", in bold when red) in the length box, at the
    // largest size that does; measured in the places the skin gives them.
    sGroupBox1->ensurePolished();
    const QFont time = FittedFont("00:00.000", sedit->TextRoom(), false);
    const QFont length = FittedFont("0000.000", TextRoom(lengthedit), true);
    sGroupBox1->setStyleSheet(
        QString("#sedit, #sedit QLineEdit, #eedit, #eedit QLineEdit "
                "{ font-family: \"%1\"; font-size: %2px; } "
                "QLineEdit#lengthedit { font-family: \"%3\"; font-size: %4px; } "
                "QLineEdit#lengthedit[overLimit=\"true\"] { font-weight: bold; }")
            .arg(time.family())
            .arg(time.pixelSize())
            .arg(length.family())
            .arg(length.pixelSize()));
}

void Tfrmmain::BindSelectionControls() {
    FitTimeTexts();
    sedit->setToolTip(QString("<p>The start. %1</p>%2").arg(kTimeBoxHint, kKeysHint));
    eedit->setToolTip(QString("<p>The end. %1</p>%2").arg(kTimeBoxHint, kKeysHint));
    sedit->onTyped = [this](double seconds) { TypedPoint(seconds, false); };
    eedit->onTyped = [this](double seconds) { TypedPoint(seconds, true); };

    snapcheck = new QCheckBox("Snap to zero crossing", this);
    snapcheck->setObjectName("snapcheck");
    snapcheck->setGeometry(8, kStripTop + 5, 142, 20);
    snapcheck->setToolTip(
        "Each point placed from now on moves to the nearest rising zero "
        "crossing within 10 ms, so that the cut and the loop do not click.");
    connect(snapcheck, &QCheckBox::clicked, this, [this] { snapcheckClick(); });

    struct Key {
        QKeySequence sequence;
        std::function<void()> run;
    };
    const Key keys[] = {
        {QKeySequence(Qt::Key_I), [this] { PlacePointAtPlayPosition(false); }},
        {QKeySequence(Qt::Key_O), [this] { PlacePointAtPlayPosition(true); }},
        {QKeySequence(Qt::Key_L), [this] { loopcheck->toggle(); }},
        {QKeySequence(Qt::Key_Left), [this] { MovePlacedPoint(-0.010); }},
        {QKeySequence(Qt::Key_Right), [this] { MovePlacedPoint(0.010); }},
        {QKeySequence(Qt::SHIFT | Qt::Key_Left), [this] { MovePlacedPoint(-0.001); }},
        {QKeySequence(Qt::SHIFT | Qt::Key_Right), [this] { MovePlacedPoint(0.001); }},
        {QKeySequence(Qt::CTRL | Qt::Key_Left), [this] { MovePlacedPoint(-1.0); }},
        {QKeySequence(Qt::CTRL | Qt::Key_Right), [this] { MovePlacedPoint(1.0); }},
    };
    for (const Key& key : keys) {
        auto* shortcut = new QShortcut(key.sequence, this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, key.run);
    }
}

bool Tfrmmain::SelectionKeyOverride(QObject* watched, QEvent* event) {
    if (event->type() != QEvent::ShortcutOverride) return false;
    const int key = static_cast<QKeyEvent*>(event)->key();
    if (!IsSelectionKey(key)) return false;
    // A box being typed in keeps its letters and arrows, a slider its arrows; elsewhere (a
    // button, a check box, a read-only box) the keys are the window's.
    auto* edit = qobject_cast<QLineEdit*>(watched);
    if (edit != nullptr && !edit->isReadOnly()) return false;
    if (qobject_cast<QAbstractSlider*>(watched) != nullptr && key != Qt::Key_I &&
        key != Qt::Key_O && key != Qt::Key_L)
        return false;
    return true;  // not accepted: the window's shortcut runs
}

void Tfrmmain::ShowStartTime(double seconds) {
    sedit->ShowSeconds(seconds);
}
void Tfrmmain::ShowEndTime(double seconds) {
    eedit->ShowSeconds(seconds);
}

void Tfrmmain::PlacePointAtPlayPosition(bool end) {
    if (PreviewStream == 0) return;
    const QWORD at = BASS_ChannelGetPosition(PreviewStream, BASS_POS_BYTE);
    if (at < 0) return;
    end ? selection.SetSelectionEnd(at) : selection.SetSelectionStart(at);
}

void Tfrmmain::MovePlacedPoint(double seconds) {
    // The point placed last, by the name it bears now: placed past the other, it took the
    // other's name.
    const Point placed = selection.LastPlaced();
    if (PreviewStream == 0 || placed == Point::None) return;
    const bool end = placed == Point::End;
    const int64_t point = end ? SelEnd.load() : SelStart.load();
    if (point == kNotSet) return;
    const int64_t step = BASS_ChannelSeconds2Bytes(PreviewStream, std::abs(seconds));
    const QWORD length = BASS_ChannelGetLength(PreviewStream, BASS_POS_BYTE);
    if (step <= 0 || length < 0) return;
    const int direction = seconds < 0 ? -1 : 1;
    int64_t to = std::clamp<int64_t>(point + direction * step, 0, length);
    // With the snap on, a step goes on to the next crossing that way rather than being pulled
    // back to the one the point sits on.
    if (snapcheck->isChecked()) to = SnapPoint(to, end, direction, point);
    end ? selection.SetSelectionEnd(to) : selection.SetSelectionStart(to);
}

void Tfrmmain::TypedPoint(double seconds, bool end) {
    TimeBox* box = end ? eedit : sedit;
    const int64_t at = PreviewStream == 0 ? -1 : BASS_ChannelSeconds2Bytes(PreviewStream, seconds);
    const QWORD length =
        PreviewStream == 0 ? -1 : BASS_ChannelGetLength(PreviewStream, BASS_POS_BYTE);
    if (at < 0 || length < 0) {
        // No song: nothing to place, and the box shows what it showed.
        box->ShowSeconds(0);
        return;
    }
    const int64_t to = std::min<int64_t>(at, length);
    end ? selection.SetSelectionEnd(to) : selection.SetSelectionStart(to);
}

void Tfrmmain::snapcheckClick() {
    if (snapcheck->isChecked()) {
        selection.snapPoint = [this](int64_t position, bool end, int direction, int64_t from) {
            return SnapPoint(position, end, direction, from);
        };
    } else {
        selection.snapPoint = nullptr;
    }
}

int64_t Tfrmmain::SnapPoint(int64_t position, bool end, int direction, int64_t from) {
    if (PreviewStream == 0) return position;
    if (snapStream_ == 0) {
        // The song's own decoder, in the preview's format, so that its byte positions are the
        // preview's.
        const std::string path = sEdit1->text().toStdString();
        snapStream_ =
            PreviewCreateFor(ExtensionOf(path))(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE);
        if (snapStream_ == 0) return position;
        snap_ = std::make_unique<ZeroCrossingSnap>(snapStream_);
        BASS_CHANNELINFO mine{}, preview{};
        BASS_ChannelGetInfo(snapStream_, &mine);
        BASS_ChannelGetInfo(PreviewStream, &preview);
        if (mine.freq != preview.freq || mine.chans != preview.chans) snap_.reset();
    }
    if (!snap_) return position;
    return snap_->Snap(position, end, direction, from);
}

void Tfrmmain::ForgetSnapStream() {
    snap_.reset();
    if (snapStream_ != 0) BASS_StreamFree(snapStream_);
    snapStream_ = 0;
}

}  // namespace chime
