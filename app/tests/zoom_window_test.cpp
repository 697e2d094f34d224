// The waveform box zoomed and scrolled, and the window grown: where clicks land, what the
// columns show, the keys and the wheel, and the places of the controls at a larger size.

#include <QtTest>
#include <algorithm>
#include <cmath>
#include <vector>

#include "fixtures.h"
#include "mainwindow.h"
#include "waveform_view.h"
#include "window_testing.h"

using namespace chime;

namespace {

Shell QuietShell() {
    Shell s;
    s.showError = [](const QString& text) { qInfo("error box: %s", qPrintable(text)); };
    s.showFatalError = s.showError;
    return s;
}

// 20 s of 44.1 kHz stereo whose loudness changes all the time, the sides apart.
QString Song() {
    return QString::fromStdString(
        test::Made("zoom-song.wav",
                   "-f lavfi -i \"aevalsrc=(0.2+0.7*abs(sin(2*PI*t/3)))*sin(2*PI*(220+40*t)*t)|"
                   "0.5*abs(sin(2*PI*t*7))*sin(2*PI*330*t):s=44100:d=20\" -c:a pcm_s16le -f wav"));
}

// The song's own samples, frames [from, to), read apart from the window.
std::vector<int16_t> SamplesOf(const QString& path, int64_t from, int64_t to) {
    const HSTREAM s = BASS_StreamCreateFile(FALSE, path.toUtf8().constData(), 0, 0,
                                            BASS_STREAM_DECODE | BASS_STREAM_PRESCAN);
    std::vector<int16_t> out(static_cast<size_t>((to - from) * 2));
    BASS_ChannelSetPosition(s, from * 4, BASS_POS_BYTE);
    const DWORD got = BASS_ChannelGetData(s, out.data(), static_cast<DWORD>(out.size() * 2));
    out.resize(got == 0xFFFFFFFF ? 0 : got / 2);
    BASS_StreamFree(s);
    return out;
}

struct Open {
    Tfrmmain w{QuietShell()};
    QString path = Song();
    bool Ready() {
        if (!w.FormCreate()) return false;
        w.show();
        w.OpenNamed(path);
        if (!w.WaitForOpening()) return false;
        w.btnpauseClick();
        // The play marker away from the columns the tests click.
        BASS_ChannelSetPosition(w.PreviewStream, BASS_ChannelSeconds2Bytes(w.PreviewStream, 15.3),
                                BASS_POS_BYTE);
        while (w.Scan().Running())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        return true;
    }
    std::pair<std::vector<int16_t>, std::vector<int16_t>> Levels() {
        std::pair<std::vector<int16_t>, std::vector<int16_t>> l;
        w.ColumnLevels(w.ViewScale(), l.first, l.second);
        return l;
    }
};

}  // namespace

class ZoomWindowTest : public QObject {
    Q_OBJECT

  private slots:
    // At every zoom a left click at a column sets the start where that column is drawn, and
    // the start marker stands on it.
    void zoomedClickLandsOnItsColumn_data() {
        QTest::addColumn<double>("factor");
        QTest::newRow("whole") << 1.0;
        QTest::newRow("x8") << 8.0;
        QTest::newRow("x1000") << 1000.0;
        QTest::newRow("finest") << 1e9;
    }
    void zoomedClickLandsOnItsColumn() {
        QFETCH(double, factor);
        Open o;
        QVERIFY(o.Ready());
        o.w.ZoomAt(300, factor);
        QCOMPARE(o.w.Zoomed(), factor > 1);
        for (const int x : {1, 7, 260, 519}) {
            o.w.PBMouseDown(Qt::LeftButton, x);
            o.w.PBMouseUp();
            const WaveScale scale = o.w.ViewScale();
            QCOMPARE(scale.ColumnOf(o.w.SelStart), int64_t{x});
            // Within the column's span.
            QVERIFY(o.w.SelStart >= scale.start + x * scale.bytesPerColumn - 4);
            QVERIFY(o.w.SelStart < scale.start + (x + 1) * scale.bytesPerColumn);
            o.w.Timer1Timer();
            QCOMPARE(o.w.PB->FrontBitmap.pixel(x, WaveformBox::kHeight - 1),
                     WaveformBox::kStartColour);
        }
    }

    // At the finest zoom each column shows the peak of the very sample it holds; at a middle
    // zoom, each column's level is at least the peak of its own stretch and no more than the
    // peak of it with its two neighbours.
    void levelsMatchTheSamplesPeaks() {
        Open o;
        QVERIFY(o.Ready());
        auto pixels = [](int peak) { return (60 * peak + 16384) / 32768; };
        o.w.ZoomAt(200, 1e9);
        WaveScale scale = o.w.ViewScale();
        QCOMPARE(scale.bytesPerColumn, 4.0);  // a 4-byte frame
        int64_t first = static_cast<int64_t>(std::ceil(scale.start / 4));
        std::vector<int16_t> samples = SamplesOf(o.path, first, first + 520);
        auto levels = o.Levels();
        int loud = 0;
        for (int c = 0; c < 520; ++c) {
            const auto f = static_cast<size_t>(std::ceil((scale.start + 4 * c) / 4) - first);
            QCOMPARE(int{levels.first[c]}, pixels(std::abs(int{samples[2 * f]})));
            QCOMPARE(int{levels.second[c]}, pixels(std::abs(int{samples[2 * f + 1]})));
            loud = std::max(loud, int{levels.first[c]});
        }
        QVERIFY(loud > 10);

        o.w.ShowWholeSong();
        o.w.ZoomAt(100, 4);
        scale = o.w.ViewScale();
        const double span = scale.bytesPerColumn / 4;
        QVERIFY(span > 256);  // read from the summary
        first = static_cast<int64_t>(scale.start / 4);
        samples = SamplesOf(o.path, first, first + static_cast<int64_t>(span * 521) + 2);
        levels = o.Levels();
        auto peak = [&](double from, double to) {
            int p = 0;
            for (auto f = static_cast<int64_t>(std::max(0.0, from)); f < to; ++f)
                p = std::max(p, std::abs(int{samples[2 * static_cast<size_t>(f)]}));
            return pixels(p);
        };
        for (int c = 1; c < 519; ++c) {
            const double a = scale.start / 4 - first + c * span;
            QVERIFY(levels.first[c] >= peak(a + 1, a + span - 1));
            QVERIFY(levels.first[c] <= peak(a - span, a + 2 * span));
        }
    }

    // Zooming in and back out at the same column gives the same view and the same columns.
    void zoomInThenOutReturnsTheSamePicture() {
        Open o;
        QVERIFY(o.Ready());
        const auto whole = o.Levels();
        o.w.ZoomAt(150, 4);
        QVERIFY(o.Levels() != whole);
        o.w.ZoomAt(150, 0.25);
        QVERIFY(!o.w.Zoomed());
        QVERIFY(o.Levels() == whole);

        o.w.ZoomAt(300, 64);
        const WaveScale before = o.w.ViewScale();
        const auto zoomed = o.Levels();
        o.w.ZoomAt(123, 8);
        o.w.ZoomAt(123, 0.125);
        QCOMPARE(o.w.ViewScale().start, before.start);
        QCOMPARE(o.w.ViewScale().bytesPerColumn, before.bytesPerColumn);
        QVERIFY(o.Levels() == zoomed);
    }

    // + and - zoom by two on the box's middle, 0 shows the whole song; Ctrl and the wheel
    // zoom on the point under the mouse, the wheel alone scrolls, and the bar follows.
    void keysAndWheel() {
        Open o;
        QVERIFY(o.Ready());
        const double whole = o.w.ViewScale().bytesPerColumn;
        QVERIFY(o.w.zoomBar->isHidden());
        QTest::keyClick(&o.w, Qt::Key_Plus);
        QCOMPARE(o.w.ViewScale().bytesPerColumn, whole / 2);
        QVERIFY(!o.w.zoomBar->isHidden());
        QTest::keyClick(&o.w, Qt::Key_Plus);
        QTest::keyClick(&o.w, Qt::Key_Minus);
        QCOMPARE(o.w.ViewScale().bytesPerColumn, whole / 2);
        QTest::keyClick(&o.w, Qt::Key_0);
        QVERIFY(!o.w.Zoomed());
        QVERIFY(o.w.zoomBar->isHidden());

        auto wheel = [&](int x, int notches, Qt::KeyboardModifiers mods) {
            QWheelEvent e(QPointF(x, 50), o.w.PB->mapToGlobal(QPointF(x, 50)), QPoint(),
                          QPoint(0, 120 * notches), Qt::NoButton, mods, Qt::NoScrollPhase, false);
            QCoreApplication::sendEvent(o.w.PB, &e);
        };
        // The byte under the middle of the mouse's column stays under it.
        const auto under = static_cast<int64_t>(400.5 * whole);
        wheel(400, 4, Qt::ControlModifier);
        WaveScale scale = o.w.ViewScale();
        QCOMPARE(scale.bytesPerColumn, whole / 4);
        QCOMPARE(scale.ColumnOf(under), int64_t{400});
        wheel(400, -1, Qt::NoModifier);  // down: later in the song
        QCOMPARE(o.w.ViewScale().start, scale.start + 52 * scale.bytesPerColumn);
        QCOMPARE(o.w.zoomBar->value(),
                 static_cast<int>(std::lround(o.w.ViewScale().start / scale.bytesPerColumn)));
        o.w.zoomBar->setValue(0);
        QCOMPARE(o.w.ViewScale().start, 0.0);
        wheel(400, -4, Qt::ControlModifier);
        QVERIFY(!o.w.Zoomed());
    }

    // The window grows and is maximisable; the box takes the growth with one column a pixel,
    // the controls under it move down with it, and at the first size all is as it was.
    void largerWindow() {
        Open o;
        QVERIFY(o.Ready());
        QVERIFY(o.w.windowFlags() & Qt::WindowMaximizeButtonHint);
        QVERIFY(o.w.maximumSize().width() > 537);
        QList<QWidget*> children = o.w.findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
        QList<QRect> first;
        for (QWidget* c : children)
            first << c->geometry();
        o.w.resize(900, 700);
        QTRY_COMPARE_WITH_TIMEOUT(o.w.PB->geometry(), QRect(8, 70, 883, 371), 120000);
        QCOMPARE(o.w.PB->Columns(), 883);
        QCOMPARE(o.w.btnplay->geometry(), QRect(7, 229 + 223, 33, 33));
        QCOMPARE(o.w.btnabout->geometry(), QRect(474, 414 + 223, 55, 25));
        QCOMPARE(o.w.btnselect->geometry(), QRect(439 + 363, 13, 89, 22));
        QCOMPARE(o.w.sEdit1->width(), 362 + 363);
        const auto levels = o.Levels();
        QCOMPARE(levels.first.size(), size_t{883});
        QVERIFY(levels.first[880] > 0);
        // A click at the right edge is the end of the song.
        o.w.PBMouseDown(Qt::RightButton, 882);
        o.w.PBMouseUp();
        const int64_t length =
            static_cast<int64_t>(BASS_ChannelGetLength(o.w.PreviewStream, BASS_POS_BYTE));
        QVERIFY(o.w.SelEnd <= length);
        QVERIFY(o.w.SelEnd > length - 2 * o.w.ViewScale().bytesPerColumn);
        o.w.Timer1Timer();
        QCOMPARE(o.w.PB->FrontBitmap.size(), QSize(883, 371));
        QCOMPARE(o.w.PB->FrontBitmap.pixel(882, 370), WaveformBox::kEndColour);

        o.w.resize(537, Tfrmmain::kStripTop + 30);
        QTRY_COMPARE_WITH_TIMEOUT(o.w.PB->width(), 520, 120000);
        for (int i = 0; i < children.size(); ++i)
            QCOMPARE(children[i]->geometry(), first[i]);
    }
};

int main(int argc, char** argv) {
    return RunWindowTests<ZoomWindowTest>(argc, argv);
}

#include "zoom_window_test.moc"
