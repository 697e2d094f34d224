#pragma once
// The waveform box: a song's levels drawn upward (left channel) and downward (right channel)
// from a centre line, the part already played and the selection in colours of their own, and
// the start, end and play markers with their times. The window's timer rebuilds the picture
// whole off-screen on every tick; the box shows it, or its background while no song is open.
// UI thread.

#include <QImage>
#include <QString>
#include <QWidget>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

#include "engine.h"
#include "levels.h"

namespace chime {

// Which stretch of the song each column of the box shows: column c holds the bytes of the
// playing stream from start + c * bytesPerColumn up to the next column's. The one mapping
// between positions and columns, for everything drawn over the levels and every click.
struct WaveScale {
    double start = 0;
    double bytesPerColumn = 0;
    int frameBytes = 0;   // when set, positions of clicks fall on whole frames
    int columns = 0;      // the box's width
    bool zoomed = false;  // a part of the song, not the whole

    // The column that shows the byte at position; left of the box below 0, right of it at
    // columns and up.
    int64_t ColumnOf(int64_t position) const {
        return bytesPerColumn <= 0
                   ? 0
                   : static_cast<int64_t>(std::floor((position - start) / bytesPerColumn));
    }
    // The first byte column x (pulled into the box) shows, or the frame drawn under it.
    int64_t PositionOf(int x) const;
    // With frameBytes set: the frame drawn under column x. Where a column holds a frame or
    // more, the first that starts within it; zoomed in so far that a frame spans several
    // columns, the frame whose stretch the column lies in, its first column being the one
    // where it starts.
    int64_t FrameOf(int x) const;
};

// What a tick shows over the levels: the scale and the three points, in bytes of the playing
// stream. A point below 0 is not set.
struct WaveMarks {
    // The scale of the whole song at the box's first width; scale, when set, overrides it.
    uint32_t bytesPerColumn = 0;
    WaveScale scale;
    int64_t selStart = -1;
    int64_t selEnd = -1;
    int64_t play = 0;
    HSTREAM stream = 0;  // turns positions into seconds for the labels

    // The scale in use: scale when it is set, else the whole song at bytesPerColumn.
    WaveScale Scale(int columns) const;
};

class WaveformBox : public QWidget {
  public:
    // The first size; the box grows with the window, one column a pixel.
    static constexpr int kWidth = WaveLevels::kColumns;
    static constexpr int kHeight = 148;
    static constexpr int kMid = kHeight / 2;  // the centre line, never drawn over
    // A marker's label row, which also tells the three apart.
    static constexpr int kPlayRow = 0;
    static constexpr int kStartRow = 12;
    static constexpr int kEndRow = 24;

    static constexpr QRgb kUpper = 0xFF00FF00;        // green
    static constexpr QRgb kLower = 0xFFFF0000;        // red
    static constexpr QRgb kPlayed = 0xFFA6CAF0;       // sky blue
    static constexpr QRgb kSelected = 0xFF000080;     // navy
    static constexpr QRgb kStartColour = 0xFF00FFFF;  // aqua
    static constexpr QRgb kEndColour = 0xFFFFFF00;    // yellow
    static constexpr QRgb kPlayColour = 0xFFFFFFFF;   // white, also the dots over the levels

    // bytesPerColumn is the window's scale: 0 while no song is open.
    WaveformBox(QWidget* parent, const std::atomic<uint32_t>& bytesPerColumn);

    // The background picture from a file. When it cannot be read, a plain one drawn here takes
    // its place, a note in the box says what is missing, and the result is false.
    bool LoadBackground(const QString& path);

    // The box's columns now: its width.
    int Columns() const { return FrontBitmap.width(); }
    // The pixels of a half of the box that full scale reaches (60 at the first height).
    int HalfPixels() const { return FrontBitmap.height() / 2 - 14; }

    // One tick's picture into FrontBitmap: the background, then every column's levels.
    void RenderWaveform(const WaveLevels& levels, const WaveMarks& marks);
    // The same from levels in pixels, one pair a column, given for the columns below done.
    void RenderColumns(const std::vector<int16_t>& left, const std::vector<int16_t>& right,
                       const WaveMarks& marks);
    // The colour of one half of one column.
    QRgb ColumnColour(int32_t column, bool upper, const WaveMarks& marks) const;
    // One marker, its line over the whole height and its label in row, into FrontBitmap;
    // PlayColumn becomes its column.
    void DrawMarker(int row, QRgb colour, int64_t position, const WaveMarks& marks);

    QImage BackBitmap;
    QImage FrontBitmap;
    // The column of the marker drawn last, so after a tick the play position's: the played
    // colour follows the play marker one tick behind.
    int32_t PlayColumn = 0;
    QString missingNote;
    std::function<void(QMouseEvent*)> onPress, onMove, onRelease;
    std::function<void(QWheelEvent*)> onWheel;

  protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    // The pictures follow the box's size.
    void resizeEvent(QResizeEvent* event) override;

  private:
    void PBPaint();
    // BackBitmap from the loaded picture, or a plain one, at the box's size.
    void SizeBackground();

    QImage loadedBack_;  // the background as read from its file, at its own size

    const std::atomic<uint32_t>& bytesPerColumn_;
    std::minstd_rand dots_;
};

// A marker's label: "Start:", "End:" or "Play:" by its row, then minutes and seconds ("1:05";
// minutes neither padded nor wrapped, "60:00").
QString MarkerLabel(int row, int seconds);
// The same to the millisecond ("Start:1:05.250"), for a view zoomed in.
QString MarkerLabelToTheMillisecond(int row, double seconds);

}  // namespace chime
