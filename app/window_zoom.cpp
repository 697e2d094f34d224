// The window's side of the waveform's zoom: the keys, the wheel and the scroll bar that move
// the view, the levels of a zoomed view, and the window growing with the box.

#include <QCursor>
#include <QResizeEvent>
#include <QShortcut>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "formats.h"
#include "mainwindow.h"
#include "placement.h"
#include "window_keys.h"

namespace chime {

namespace {

// Below this many frames a column, the summary's bins are too coarse to show a column's own
// peak: the view reads the samples.
constexpr double kSampleColumnFrames = 256;
// The finest view: this much of the song across the box, whatever its width and the song's
// rate, each frame drawn over several columns.
constexpr double kFinestSeconds = 0.002;
// A key press zooms by this factor, a notch of the wheel by its square root.
constexpr double kZoomStep = 2.0;

int FrameBytesOf(HSTREAM stream) {
    BASS_CHANNELINFO info{};
    BASS_ChannelGetInfo(stream, &info);
    return 2 * std::max(1, static_cast<int>(info.chans));
}

int16_t PeakPixels(int peak, int half) {
    return static_cast<int16_t>((static_cast<int64_t>(half) * peak + 16384) / 32768);
}

}  // namespace

void Tfrmmain::BindZoom() {
    PB->setToolTip(QString(kWaveformHint) + kKeysHint);
    zoomBar = Place(new QScrollBar(Qt::Horizontal, this), "zoomBar", 8, 219, 520, 9);
    zoomBar->hide();
    zoomBar->setFocusPolicy(Qt::NoFocus);
    connect(zoomBar, &QScrollBar::valueChanged, this, [this](int value) {
        if (!Zoomed()) return;
        zoomStart_ = value * zoomBarBytes_;
        ScrollColumns(0);  // within the song
    });
    // Keys zoom on the point under the mouse when it is over the box, else on the box's middle.
    auto underMouse = [this] {
        const QPoint at = PB->mapFromGlobal(QCursor::pos());
        return PB->rect().contains(at) ? at.x() : PB->width() / 2;
    };
    const struct {
        QKeySequence key;
        double factor;
    } keys[] = {{QKeySequence(Qt::Key_Plus), kZoomStep},
                {QKeySequence(Qt::Key_Equal), kZoomStep},
                {QKeySequence(Qt::KeypadModifier | Qt::Key_Plus), kZoomStep},
                {QKeySequence(Qt::Key_Minus), 1 / kZoomStep},
                {QKeySequence(Qt::KeypadModifier | Qt::Key_Minus), 1 / kZoomStep},
                {QKeySequence(Qt::Key_0), 0},
                {QKeySequence(Qt::KeypadModifier | Qt::Key_0), 0}};
    for (const auto& k : keys) {
        auto* shortcut = new QShortcut(k.key, this);
        shortcut->setContext(Qt::WindowShortcut);
        const double factor = k.factor;
        connect(shortcut, &QShortcut::activated, this, [this, factor, underMouse] {
            if (factor == 0) {
                ShowWholeSong();
            } else {
                ZoomAt(underMouse(), factor);
            }
        });
    }
    PB->onWheel = [this](QWheelEvent* e) {
        const QPoint delta = e->angleDelta();
        const int x = static_cast<int>(e->position().x());
        if (e->modifiers() & Qt::ControlModifier) {
            ZoomAt(x, std::pow(kZoomStep, delta.y() / 240.0));
        } else if (Zoomed()) {
            // A notch moves a tenth of the box; down or right is later in the song.
            const int notches = delta.x() != 0 ? -delta.x() : -delta.y();
            ScrollColumns(notches / 120.0 * PB->Columns() / 10.0);
        } else {
            e->ignore();
            return;
        }
        e->accept();
    };
    // Clicks land on the position their column shows, at any zoom and width.
    pointer.positionOf = [this](int x) { return ViewScale().PositionOf(x); };
}

double Tfrmmain::WholeBytesPerColumn() const {
    if (PreviewStream == 0) return BytesPerColumn.load();
    const int64_t length =
        static_cast<int64_t>(BASS_ChannelGetLength(PreviewStream, BASS_POS_BYTE));
    // As at the first width: whole bytes a column, at least 0.02 s.
    const int64_t perColumn = length / std::max(1, PB->Columns());
    const int64_t floor = BASS_ChannelSeconds2Bytes(PreviewStream, 0.02);
    return static_cast<double>(std::max(perColumn, floor));
}

WaveScale Tfrmmain::ViewScale() const {
    WaveScale scale;
    scale.columns = PB->Columns();
    // A click stands for the first whole frame of its column, so that a point, which lies on a
    // whole frame, is drawn in the column that was clicked.
    scale.frameBytes = FrameBytesOf(PreviewStream);
    if (Zoomed()) {
        scale.start = zoomStart_;
        scale.bytesPerColumn = zoomPerColumn_;
        scale.zoomed = true;
    } else {
        scale.bytesPerColumn = WholeBytesPerColumn();
    }
    return scale;
}

void Tfrmmain::ZoomAt(int x, double factor) {
    if (PreviewStream == 0 || BytesPerColumn == 0 || factor <= 0) return;
    const WaveScale now = ViewScale();
    const double whole = WholeBytesPerColumn();
    BASS_CHANNELINFO info{};
    BASS_ChannelGetInfo(PreviewStream, &info);
    const double finest =
        kFinestSeconds * info.freq * FrameBytesOf(PreviewStream) / std::max(1, PB->Columns());
    const double per = std::clamp(now.bytesPerColumn / factor, finest, whole);
    if (per >= whole) {
        ShowWholeSong();
        return;
    }
    // The byte under the middle of column x stays under it.
    const double anchor = now.start + (x + 0.5) * now.bytesPerColumn;
    zoomPerColumn_ = per;
    zoomStart_ = anchor - (x + 0.5) * per;
    ScrollColumns(0);
}

void Tfrmmain::ScrollColumns(double columns) {
    if (!Zoomed()) return;
    const double length = static_cast<double>(BASS_ChannelGetLength(PreviewStream, BASS_POS_BYTE));
    const double last = std::max(0.0, length - PB->Columns() * zoomPerColumn_);
    zoomStart_ = std::clamp(zoomStart_ + columns * zoomPerColumn_, 0.0, last);
    const double frame = FrameBytesOf(PreviewStream);
    if (zoomPerColumn_ < frame) {
        // A frame spans several columns: the view begins with a whole one, so that every frame
        // in view starts in view, and the marker of a click stands on the frame clicked.
        zoomStart_ = std::min(std::round(zoomStart_ / frame), std::floor(last / frame)) * frame;
    }
    SyncZoomBar();
    Timer1Timer();
}

void Tfrmmain::ShowWholeSong() {
    zoomStart_ = 0;
    zoomPerColumn_ = 0;
    SyncZoomBar();
    Timer1Timer();
}

void Tfrmmain::SyncZoomBar() {
    const bool block = zoomBar->blockSignals(true);
    if (Zoomed()) {
        const double length =
            static_cast<double>(BASS_ChannelGetLength(PreviewStream, BASS_POS_BYTE));
        // A step of the bar is a column, or, zoomed in so far on a long song that the columns
        // would overflow the bar's range, as many columns as keep it within.
        const double columns = length / zoomPerColumn_;
        const double perStep = std::max(1.0, std::ceil(columns / 1e9));
        zoomBarBytes_ = perStep * zoomPerColumn_;
        const int page = std::max(1, static_cast<int>(PB->Columns() / perStep));
        zoomBar->setRange(0, std::max(0, static_cast<int>(columns / perStep) - page));
        zoomBar->setPageStep(page);
        zoomBar->setSingleStep(std::max(1, page / 10));
        zoomBar->setValue(static_cast<int>(std::lround(zoomStart_ / zoomBarBytes_)));
        zoomBar->show();
    } else {
        zoomBar->hide();
    }
    zoomBar->blockSignals(block);
}

void Tfrmmain::ColumnLevels(const WaveScale& scale, std::vector<int16_t>& left,
                            std::vector<int16_t>& right) {
    const int columns = scale.columns;
    left.assign(columns, 0);
    right.assign(columns, 0);
    if (PreviewStream == 0 || scale.bytesPerColumn <= 0) return;
    const int frameBytes = FrameBytesOf(PreviewStream);
    const int channels = frameBytes / 2;
    const int64_t total = peaks_.TotalFrames();
    const int half = PB->HalfPixels();
    const double span = scale.bytesPerColumn / frameBytes;
    // The frames of column c: those that start within its bytes (one at least, where a column
    // holds a frame or more); zoomed in further, the one frame drawn under it.
    WaveScale framed = scale;
    framed.frameBytes = frameBytes;
    auto frames = [&](int c, int64_t& from, int64_t& to) {
        const double a = scale.start + c * scale.bytesPerColumn;
        from = framed.FrameOf(c);
        to = static_cast<int64_t>(std::ceil((a + scale.bytesPerColumn) / frameBytes));
        to = std::min(std::max(to, from + 1), total);
    };
    const bool fromSamples = span < kSampleColumnFrames;
    if (fromSamples) {
        int64_t first = 0;
        int64_t unused = 0;
        int64_t last = 0;
        frames(0, first, unused);
        frames(columns - 1, unused, last);
        if (first >= last || !ReadViewSamples(first, last)) return;
    }
    const int64_t bin = peaks_.BinFrames(static_cast<int64_t>(span / 4));
    // The whole view leaves its first column empty: the markers of points not set stand there.
    for (int c = Zoomed() ? 0 : 1; c < columns; ++c) {
        int64_t from = 0;
        int64_t to = 0;
        frames(c, from, to);
        if (from >= to) break;
        SidePeak p;
        if (fromSamples) {
            int side[2] = {0, 0};
            for (int64_t f = std::max(from, viewFrom_); f < std::min(to, viewTo_); ++f) {
                const int16_t* s = &viewSamples_[static_cast<size_t>((f - viewFrom_) * channels)];
                for (int ch = 0; ch < channels; ++ch)
                    side[ch & 1] = std::max(side[ch & 1], std::abs(static_cast<int>(s[ch])));
            }
            if (channels == 1) side[1] = side[0];
            p = {side[0], side[1]};
        } else {
            p = peaks_.Peak(from, to, bin);
        }
        left[c] = PeakPixels(p.left, half);
        right[c] = PeakPixels(p.right, half);
    }
}

bool Tfrmmain::ReadViewSamples(int64_t from, int64_t to) {
    if (from == viewFrom_ && to == viewTo_) return true;
    const int frameBytes = FrameBytesOf(PreviewStream);
    if (viewStream_ == 0) {
        // A stream of the view's own: the preview's position is the listener's.
        const std::string path = sEdit1->text().toStdString();
        CreateFn* create = PreviewCreateFor(ExtensionOf(path));
        viewStream_ = create(FALSE, path.c_str(), 0, 0, BASS_STREAM_DECODE | BASS_STREAM_PRESCAN);
        if (viewStream_ == 0) return false;
    }
    viewSamples_.assign(static_cast<size_t>((to - from) * frameBytes / 2), 0);
    viewFrom_ = viewTo_ = -1;
    if (!BASS_ChannelSetPosition(viewStream_, from * frameBytes, BASS_POS_BYTE)) return false;
    auto* out = reinterpret_cast<uint8_t*>(viewSamples_.data());
    const int64_t want = (to - from) * frameBytes;
    int64_t got = 0;
    while (got < want) {
        const DWORD n = BASS_ChannelGetData(viewStream_, out + got, static_cast<DWORD>(want - got));
        if (n == 0xFFFFFFFF || n == 0) break;
        got += n;
    }
    viewFrom_ = from;
    viewTo_ = from + got / frameBytes;
    return true;
}

void Tfrmmain::FreeViewStream() {
    if (viewStream_ != 0) BASS_StreamFree(viewStream_);
    viewStream_ = 0;
    viewFrom_ = viewTo_ = -1;
    viewSamples_.clear();
}

void Tfrmmain::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // Every control placed for the first size is recorded once, as it stands then.
    for (QWidget* child : findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (!firstGeometry_.contains(child)) firstGeometry_.insert(child, child->geometry());
    }
    const QRect box = firstGeometry_.value(PB);
    const int dw = width() - 537;
    const int dh = height() - (kStripTop + 30);
    for (auto it = firstGeometry_.begin(); it != firstGeometry_.end(); ++it) {
        QRect r = it.value();
        if (it.key() == PB) {
            r.adjust(0, 0, dw, dh);
        } else if (r.top() > box.bottom()) {
            // Below the box: down by its growth; what spans its width grows with it.
            r.translate(0, dh);
            if (r.left() <= box.left() && r.right() >= box.right()) r.adjust(0, 0, dw, 0);
        } else if (r.bottom() < box.top()) {
            // Above it: what stands on its right half keeps to the right edge, what reaches
            // into it from the left grows to keep its right end there.
            if (r.left() >= box.center().x()) {
                r.translate(dw, 0);
            } else if (r.right() >= box.center().x()) {
                r.adjust(0, 0, dw, 0);
            }
        }
        it.key()->setGeometry(r);
    }
    if (Zoomed()) ScrollColumns(0);
}

}  // namespace chime
