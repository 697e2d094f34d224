#include "waveform_view.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QWheelEvent>
#include <algorithm>
#include <cmath>

#include "mainwindow.h"
#include "selection.h"

namespace chime {

namespace {

// A marker within this many columns of the right edge has its label moved 40 columns further
// left, clear of the edge.
constexpr int kLabelShiftWithin = 2;
// The label stands right of its line up to this many columns from the right edge, left of it
// from there on.
constexpr int kLabelLeftWithin = 60;

}  // namespace

int64_t WaveScale::PositionOf(int x) const {
    x = std::clamp(x, 0, std::max(columns, 1) - 1);
    if (frameBytes > 0) return std::max<int64_t>(FrameOf(x), 0) * frameBytes;
    return std::max<int64_t>(static_cast<int64_t>(std::floor(start + x * bytesPerColumn)), 0);
}

int64_t WaveScale::FrameOf(int x) const {
    const double at = start + x * bytesPerColumn;
    const auto first = static_cast<int64_t>(std::ceil(at / frameBytes));
    if (static_cast<double>(first) * frameBytes < at + bytesPerColumn) return first;
    return static_cast<int64_t>(std::floor(at / frameBytes));
}

WaveScale WaveMarks::Scale(int columns) const {
    if (scale.bytesPerColumn > 0) return scale;
    WaveScale whole;
    whole.bytesPerColumn = bytesPerColumn;
    whole.columns = columns;
    return whole;
}

namespace {

const char* MarkerKind(int row) {
    return row == WaveformBox::kEndRow     ? "End:"
           : row == WaveformBox::kStartRow ? "Start:"
           : row == WaveformBox::kPlayRow  ? "Play:"
                                           : "";
}

}  // namespace

QString MarkerLabel(int row, int seconds) {
    const int minutes = seconds / 60;
    const int rest = seconds % 60;
    return QString(MarkerKind(row)) + QString::number(minutes) + (rest < 10 ? ":0" : ":") +
           QString::number(rest);
}

QString MarkerLabelToTheMillisecond(int row, double seconds) {
    return QString(MarkerKind(row)) + QString::fromStdString(FormatTime(seconds));
}

WaveformBox::WaveformBox(QWidget* parent, const std::atomic<uint32_t>& bytesPerColumn)
    : QWidget(parent), bytesPerColumn_(bytesPerColumn) {
    FrontBitmap = QImage(kWidth, kHeight, QImage::Format_RGB32);
    FrontBitmap.fill(Qt::black);
}

bool WaveformBox::LoadBackground(const QString& path) {
    QImage loaded;
    const bool ok = loaded.load(path);
    loadedBack_ = ok ? loaded.convertToFormat(QImage::Format_RGB32) : QImage();
    if (ok) {
        missingNote.clear();
    } else {
        missingNote = "The background picture " + path + " could not be loaded.";
    }
    SizeBackground();
    return ok;
}

void WaveformBox::SizeBackground() {
    const QSize size = FrontBitmap.size();
    if (!loadedBack_.isNull()) {
        BackBitmap = loadedBack_.size() == size ? loadedBack_
                                                : loadedBack_.scaled(size, Qt::IgnoreAspectRatio,
                                                                     Qt::SmoothTransformation);
        return;
    }
    // A plain background with its centre line.
    BackBitmap = QImage(size, QImage::Format_RGB32);
    BackBitmap.fill(QColor(16, 20, 36));
    QPainter p(&BackBitmap);
    p.setPen(QColor(120, 120, 140));
    p.drawLine(0, size.height() / 2, size.width() - 1, size.height() / 2);
}

void WaveformBox::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (event->size() == FrontBitmap.size()) return;
    FrontBitmap = QImage(event->size(), QImage::Format_RGB32);
    FrontBitmap.fill(Qt::black);
    SizeBackground();
}

QRgb WaveformBox::ColumnColour(int32_t column, bool upper, const WaveMarks& marks) const {
    QRgb colour = upper ? kUpper : kLower;
    if (column <= PlayColumn) colour = kPlayed;
    const WaveScale scale = marks.Scale(Columns());
    if (marks.selStart >= 0 && marks.selEnd >= 0 && scale.bytesPerColumn > 0 &&
        scale.ColumnOf(marks.selStart) <= column && column <= scale.ColumnOf(marks.selEnd)) {
        colour = kSelected;
    }
    return colour;
}

void WaveformBox::RenderWaveform(const WaveLevels& levels, const WaveMarks& marks) {
    // Columns the scan has not finished are drawn as empty: the picture grows from the left.
    const int count = std::min(Columns(), int{WaveLevels::kColumns});
    const int done = std::min(levels.ColumnsDone(), count);
    std::vector<int16_t> left(done);
    std::vector<int16_t> right(done);
    for (int i = 0; i < done; ++i) {
        left[i] = levels.Left(i);
        right[i] = levels.Right(i);
    }
    RenderColumns(left, right, marks);
}

void WaveformBox::RenderColumns(const std::vector<int16_t>& levelsLeft,
                                const std::vector<int16_t>& levelsRight, const WaveMarks& marks) {
    {
        QPainter p(&FrontBitmap);
        p.setCompositionMode(QPainter::CompositionMode_Source);
        p.drawImage(0, 0, BackBitmap);
    }
    const int width = FrontBitmap.width();
    const int done = static_cast<int>(std::min(levelsLeft.size(), levelsRight.size()));
    const int height = FrontBitmap.height();
    const int mid = height / 2;
    const qsizetype stride = FrontBitmap.bytesPerLine() / 4;
    QRgb* const bits = reinterpret_cast<QRgb*>(FrontBitmap.bits());
    auto set = [&](int x, int y, QRgb colour) {
        if (y >= 0 && y < height) bits[y * stride + x] = colour;
    };
    std::uniform_int_distribution<int> dot(0, 4);
    for (int i = 0; i < width; ++i) {
        const int left = i < done ? levelsLeft[i] : 0;
        const QRgb upper = ColumnColour(i, true, marks);
        for (int y = mid - 1; y > mid - 1 - left && y >= 0; --y)
            bits[y * stride + i] = upper;
        set(i, mid - 1 - left - dot(dots_), kPlayColour);

        const int right = i < done ? levelsRight[i] : 0;
        const QRgb lower = ColumnColour(i, false, marks);
        for (int y = mid + 1; y < mid + 1 + right && y < height; ++y)
            bits[y * stride + i] = lower;
        set(i, mid + 1 + right + dot(dots_), kPlayColour);
    }
}

void WaveformBox::DrawMarker(int row, QRgb colour, int64_t position, const WaveMarks& marks) {
    // A point not set (or no position) stands at the start.
    position = std::max<int64_t>(position, 0);
    const double exact = std::max(0.0, BASS_ChannelBytes2Seconds(marks.stream, position));
    const int seconds = static_cast<int>(std::trunc(exact));
    const WaveScale scale = marks.Scale(Columns());
    const int width = Columns();
    int64_t at = scale.ColumnOf(position);
    // The very end of a song divides to one column past the whole view; it is drawn on the
    // last one. Zoomed in, a marker outside the view is not drawn.
    if (!scale.zoomed) at = std::min<int64_t>(at, width - 1);
    const int column = static_cast<int>(std::clamp<int64_t>(at, -1, width));
    PlayColumn = column;
    if (column < 0 || column >= width) return;

    QPainter p(&FrontBitmap);
    p.setPen(QColor::fromRgb(colour));
    p.drawLine(column, 0, column, FrontBitmap.height() - 1);
    QFont font = QGuiApplication::font();
    font.setPointSize(8);
    font.setBold(true);
    p.setFont(font);
    // Transparent background: QPainter's default.
    if (scale.zoomed) {
        // Zoomed in, the three can lie within one second: their times to the millisecond,
        // right of the line where the label fits in the box, else left of it.
        const QString label = MarkerLabelToTheMillisecond(row, exact);
        const int textWidth = p.fontMetrics().horizontalAdvance(label);
        const int left = column + 2 + textWidth <= width ? column + 2 : column - 2 - textWidth;
        p.drawText(QRect(std::max(0, left), row, width, FrontBitmap.height()),
                   Qt::AlignLeft | Qt::AlignTop, label);
        return;
    }
    const int x = column > width - 1 - kLabelShiftWithin ? column - 40 : column;
    const int left = x < width - kLabelLeftWithin ? x + 2 : x - 58;
    p.drawText(QRect(left, row, width, FrontBitmap.height()), Qt::AlignLeft | Qt::AlignTop,
               MarkerLabel(row, seconds));
}

void WaveformBox::paintEvent(QPaintEvent*) {
    PBPaint();
}

void WaveformBox::PBPaint() {
    QPainter p(this);
    if (bytesPerColumn_.load() != 0) {
        p.drawImage(0, 0, FrontBitmap);
        return;
    }
    p.drawImage(0, 0, BackBitmap);
    if (!missingNote.isEmpty()) {
        p.setPen(QColor(200, 200, 210));
        p.drawText(rect().adjusted(6, 4, -6, -4), Qt::AlignTop | Qt::AlignLeft | Qt::TextWordWrap,
                   missingNote);
    }
}

void WaveformBox::mousePressEvent(QMouseEvent* event) {
    if (onPress) onPress(event);
}
void WaveformBox::mouseMoveEvent(QMouseEvent* event) {
    if (onMove) onMove(event);
}
void WaveformBox::mouseReleaseEvent(QMouseEvent* event) {
    if (onRelease) onRelease(event);
}
void WaveformBox::wheelEvent(QWheelEvent* event) {
    if (onWheel) {
        onWheel(event);
    } else {
        QWidget::wheelEvent(event);
    }
}

// The window's side: its timer, and the scan of each song it opens.

void Tfrmmain::Timer1Timer() {
    WaveMarks marks;
    marks.bytesPerColumn = BytesPerColumn;
    if (marks.bytesPerColumn == 0) return;
    marks.selStart = SelStart;
    marks.selEnd = SelEnd;
    marks.stream = PreviewStream;
    marks.play = BASS_ChannelGetPosition(PreviewStream, BASS_POS_BYTE);
    const WaveScale scale = ViewScale();
    // The whole song at the first size shows the scan's own columns; any other view is read
    // from the summary or the samples.
    if (!Zoomed() && scale.bytesPerColumn == marks.bytesPerColumn && PB->Columns() <= kColumns &&
        PB->HalfPixels() == 60) {
        PB->RenderWaveform(levels_, marks);
    } else {
        marks.scale = scale;
        std::vector<int16_t> left;
        std::vector<int16_t> right;
        ColumnLevels(scale, left, right);
        PB->RenderColumns(left, right, marks);
    }
    DrawSuggestionBands(marks);
    PB->DrawMarker(WaveformBox::kStartRow, WaveformBox::kStartColour, marks.selStart, marks);
    PB->DrawMarker(WaveformBox::kEndRow, WaveformBox::kEndColour, marks.selEnd, marks);
    PB->DrawMarker(WaveformBox::kPlayRow, WaveformBox::kPlayColour, marks.play, marks);
    PB->repaint();
}

void Tfrmmain::StopWaveform() {
    scan_.Stop();
    EndSuggestion();
    FreeViewStream();
    zoomStart_ = 0;
    zoomPerColumn_ = 0;
    SyncZoomBar();
    BytesPerColumn = 0;  // the box shows its background until a song is open
    PB->update();
}

void Tfrmmain::StartWaveform(HSTREAM scanStream) {
    scan_.Stop();  // no scan feeds the suggestion's sink while it starts again
    scan_.SetSink(BeginSuggestion());
    scan_.Start(scanStream, BytesPerColumn);
    // The first picture at once, not the previous song's until the timer's first tick.
    Timer1Timer();
}

}  // namespace chime
