// The waveform box zoomed and scrolled, and the window grown: where clicks land, what the
// columns show, the keys and the wheel, and the places of the controls at a larger size.

#include <QShortcut>
#include <QtTest>
#include <algorithm>
#include <cmath>
#include <vector>

#include "about_info.h"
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
    // At every zoom a left click at a column sets the start on the frame drawn under it, and
    // the start marker stands there: on the column itself while a column holds a frame or
    // more, on the first column of the frame's stretch where a frame spans several.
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
            QCOMPARE(o.w.SelStart.load(), scale.FrameOf(x) * 4);
            const int64_t marker = scale.ColumnOf(o.w.SelStart);
            QVERIFY(marker >= 0 && marker <= x);
            QCOMPARE(scale.FrameOf(static_cast<int>(marker)), scale.FrameOf(x));
            if (scale.bytesPerColumn >= 4) QCOMPARE(marker, int64_t{x});
            // Within the stretch the column shows, or the frame that spans it.
            QVERIFY(o.w.SelStart > scale.start + x * scale.bytesPerColumn - 4);
            QVERIFY(o.w.SelStart < scale.start + (x + 1) * scale.bytesPerColumn);
            o.w.Timer1Timer();
            QCOMPARE(o.w.PB->FrontBitmap.pixel(static_cast<int>(marker), WaveformBox::kHeight - 1),
                     WaveformBox::kStartColour);
        }
    }

    // At the finest zoom a few milliseconds fill the box, each frame drawn over several
    // columns, each column at the peak of the frame drawn under it; at a middle zoom, each
    // column's level is at least the peak of its own stretch and no more than the peak of it
    // with its two neighbours.
    void levelsMatchTheSamplesPeaks() {
        Open o;
        QVERIFY(o.Ready());
        auto pixels = [](int peak) { return (60 * peak + 16384) / 32768; };
        o.w.ZoomAt(200, 1e9);
        WaveScale scale = o.w.ViewScale();
        QCOMPARE(scale.bytesPerColumn * 520, 0.002 * 44100 * 4);  // 2 ms across the box
        QCOMPARE(std::fmod(scale.start, 4.0), 0.0);  // the view begins with a whole frame
        const int64_t first = scale.FrameOf(0);
        std::vector<int16_t> samples = SamplesOf(o.path, first, first + 100);
        auto levels = o.Levels();
        int loud = 0;
        int64_t frames = 0;
        for (int c = 0; c < 520; ++c) {
            const auto f = static_cast<size_t>(scale.FrameOf(c) - first);
            frames = std::max(frames, static_cast<int64_t>(f) + 1);
            QCOMPARE(int{levels.first[c]}, pixels(std::abs(int{samples[2 * f]})));
            QCOMPARE(int{levels.second[c]}, pixels(std::abs(int{samples[2 * f + 1]})));
            loud = std::max(loud, int{levels.first[c]});
        }
        QCOMPARE(frames, int64_t{89});  // 88.2 frames in view, the last in part
        QVERIFY(loud > 10);

        o.w.ShowWholeSong();
        o.w.ZoomAt(100, 4);
        scale = o.w.ViewScale();
        const double span = scale.bytesPerColumn / 4;
        QVERIFY(span > 256);  // read from the summary
        const auto from = static_cast<int64_t>(scale.start / 4);
        samples = SamplesOf(o.path, from, from + static_cast<int64_t>(span * 521) + 2);
        levels = o.Levels();
        auto peak = [&](double a, double b) {
            int p = 0;
            for (auto f = static_cast<int64_t>(std::max(0.0, a)); f < b; ++f)
                p = std::max(p, std::abs(int{samples[2 * static_cast<size_t>(f)]}));
            return pixels(p);
        };
        for (int c = 1; c < 519; ++c) {
            const double a = scale.start / 4 - from + c * span;
            QVERIFY(levels.first[c] >= peak(a + 1, a + span - 1));
            QVERIFY(levels.first[c] <= peak(a - span, a + 2 * span));
        }
    }

    // Zoomed in, a drag moves its point over the frames drawn under the pointer, a drag out of
    // the box holds at its edge column, a point dragged past the other changes places with
    // it, and the middle button's drag scrubs the play position; the view stays put.
    void zoomedDragsAndMiddleClicks_data() {
        QTest::addColumn<double>("factor");
        QTest::newRow("x64") << 64.0;
        QTest::newRow("finest") << 1e9;
    }
    void zoomedDragsAndMiddleClicks() {
        QFETCH(double, factor);
        Open o;
        QVERIFY(o.Ready());
        o.w.ZoomAt(300, factor);
        const WaveScale scale = o.w.ViewScale();
        auto at = [&](int x) { return scale.PositionOf(x); };
        auto move = [&](int x, Qt::MouseButtons held) {
            QMouseEvent e(QEvent::MouseMove, QPointF(x, 50), o.w.PB->mapToGlobal(QPointF(x, 50)),
                          Qt::NoButton, held, Qt::NoModifier);
            QCoreApplication::sendEvent(o.w.PB, &e);
        };
        QTest::mousePress(o.w.PB, Qt::LeftButton, {}, QPoint(100, 50));
        QCOMPARE(o.w.SelStart.load(), at(100));
        move(200, Qt::LeftButton);
        QCOMPARE(o.w.SelStart.load(), at(200));
        move(-50, Qt::LeftButton);
        QCOMPARE(o.w.SelStart.load(), at(0));
        move(150, Qt::LeftButton);
        QTest::mouseRelease(o.w.PB, Qt::LeftButton, {}, QPoint(150, 50));
        QCOMPARE(o.w.SelStart.load(), at(150));
        move(400, Qt::NoButton);  // no button held: nothing moves
        QCOMPARE(o.w.SelStart.load(), at(150));

        QTest::mousePress(o.w.PB, Qt::RightButton, {}, QPoint(400, 50));
        QCOMPARE(o.w.SelEnd.load(), at(400));
        move(120, Qt::RightButton);
        QTest::mouseRelease(o.w.PB, Qt::RightButton, {}, QPoint(120, 50));
        QCOMPARE(o.w.SelStart.load(), at(120));
        QCOMPARE(o.w.SelEnd.load(), at(150));

        QTest::mousePress(o.w.PB, Qt::MiddleButton, {}, QPoint(250, 50));
        QCOMPARE(BASS_ChannelGetPosition(o.w.PreviewStream, BASS_POS_BYTE), QWORD{at(250)});
        move(330, Qt::MiddleButton);
        QCOMPARE(BASS_ChannelGetPosition(o.w.PreviewStream, BASS_POS_BYTE), QWORD{at(330)});
        move(700, Qt::MiddleButton);
        QCOMPARE(BASS_ChannelGetPosition(o.w.PreviewStream, BASS_POS_BYTE), QWORD{at(519)});
        QTest::mouseRelease(o.w.PB, Qt::MiddleButton, {}, QPoint(700, 50));
        QCOMPARE(o.w.SelStart.load(), at(120));
        QCOMPARE(o.w.SelEnd.load(), at(150));
        QCOMPARE(o.w.ViewScale().start, scale.start);
        QCOMPARE(o.w.ViewScale().bytesPerColumn, scale.bytesPerColumn);
        // The play marker stands on the column of the frame it plays.
        o.w.Timer1Timer();
        QCOMPARE(o.w.PB->PlayColumn, static_cast<int>(scale.ColumnOf(at(519))));
    }

    // At a larger width the zoom keeps the byte under the mouse's column under it, clicks at
    // the far columns land on their columns, and the finest view still holds a few
    // milliseconds across the wider box.
    void zoomAtALargerWidth() {
        Open o;
        QVERIFY(o.Ready());
        o.w.resize(1400, 700);
        QTRY_COMPARE(o.w.PB->width(), 1383);
        QCOMPARE(o.w.zoomBar->width(), 1383);
        const double whole = o.w.ViewScale().bytesPerColumn;
        const int64_t length = BASS_ChannelGetLength(o.w.PreviewStream, BASS_POS_BYTE);
        // The whole song over the wider box, at no less than 20 ms a column.
        QCOMPARE(whole, static_cast<double>(std::max<int64_t>(
                            length / 1383, BASS_ChannelSeconds2Bytes(o.w.PreviewStream, 0.02))));
        // 20 s over 1000 of the columns.
        const auto under = static_cast<int64_t>(900.5 * whole);
        o.w.ZoomAt(900, 16);
        WaveScale scale = o.w.ViewScale();
        QCOMPARE(scale.bytesPerColumn, whole / 16);
        QCOMPARE(scale.ColumnOf(under), int64_t{900});
        for (const int x : {3, 700, 1382}) {
            QTest::mouseClick(o.w.PB, Qt::LeftButton, {}, QPoint(x, 50));
            QCOMPARE(scale.ColumnOf(o.w.SelStart), int64_t{x});
        }
        const auto levels = o.Levels();
        QCOMPARE(levels.first.size(), size_t{1383});
        QVERIFY(std::count_if(levels.first.begin() + 1000, levels.first.end(),
                              [](int16_t l) { return l > 0; }) > 300);

        o.w.ZoomAt(1000, 1e9);
        scale = o.w.ViewScale();
        QCOMPARE(scale.bytesPerColumn * 1383, 0.002 * 44100 * 4);
        o.w.selection.Clear();
        QTest::mouseClick(o.w.PB, Qt::RightButton, {}, QPoint(1382, 50));
        QCOMPARE(o.w.SelEnd.load(), scale.FrameOf(1382) * 4);
        o.w.Timer1Timer();
        const int marker = static_cast<int>(scale.ColumnOf(o.w.SelEnd));
        QVERIFY(marker > 1382 - 16 && marker <= 1382);  // a frame spans 15.7 columns
        QCOMPARE(o.w.PB->FrontBitmap.pixel(marker, o.w.PB->height() - 1), WaveformBox::kEndColour);
    }

    // Zoomed in to the finest on an hour at a wide box, the scroll bar's steps would overflow
    // its range a column each; they take several columns, and still reach the song's end and
    // follow the view.
    void theScrollBarSpansAnHourAtTheFinestZoom() {
        Tfrmmain w{QuietShell()};
        QVERIFY(w.FormCreate());
        w.show();
        w.OpenNamed(QString::fromStdString(test::Made(
            "zoom-hour.flac", "-f lavfi -i \"anullsrc=r=8000:cl=mono\" -t 3600 -c:a flac")));
        QVERIFY(w.WaitForOpening());
        w.resize(1600, 600);
        QTRY_COMPARE(w.PB->width(), 1583);
        w.ZoomAt(800, 1e12);
        const WaveScale scale = w.ViewScale();
        QCOMPARE(scale.bytesPerColumn * 1583, 0.002 * 8000 * 2);
        const double length = 3600.0 * 16000;
        QVERIFY(length / scale.bytesPerColumn > 2e9);  // more columns than the bar holds
        w.zoomBar->setValue(w.zoomBar->maximum());
        const double last = w.ViewScale().start;
        QVERIFY2(last > length - 2 * 1583 * scale.bytesPerColumn,
                 qPrintable(QString::number(last)));
        QVERIFY(last + 1583 * scale.bytesPerColumn <= length);
        w.zoomBar->setValue(w.zoomBar->maximum() / 2);
        QVERIFY(std::abs(w.ViewScale().start - length / 2) < length / 1000);
        w.ScrollColumns(-1583);
        QVERIFY(std::abs(w.zoomBar->value() - w.zoomBar->maximum() / 2 + w.zoomBar->pageStep()) <=
                1);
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

    // Every key and mouse action is on the help page and in the tooltips of the waveform box
    // and the two time boxes, the window's shortcuts included.
    void everyKeyIsOnTheHelpPageAndInTheBoxesTooltips() {
        Tfrmmain w{QuietShell()};
        QVERIFY(w.FormCreate());
        QFile page(QString::fromStdString(w.ExeFolder + kHelpPageFile));
        QVERIFY(page.open(QIODevice::ReadOnly));
        const QString help = QString::fromUtf8(page.readAll());
        // How a tooltip names each, how the help page does, and which boxes tell of it: the
        // window's keys all three, a box's own keys and mouse that box.
        enum Boxes { All, TimeBoxes, Waveform };
        struct Key {
            const char* tip;
            const char* page;
            Boxes boxes;
        };
        const Key keys[] = {
            {"<b>I</b>", "<kbd>I</kbd>", All},
            {"<b>O</b>", "<kbd>O</kbd>", All},
            {"<b>L</b>", "<kbd>L</kbd>", All},
            {"<b>S</b>", "<kbd>S</kbd>", All},
            {"<b>Left</b>", "<kbd>&larr;</kbd>", All},
            {"<b>Right</b>", "<kbd>&rarr;</kbd>", All},
            {"<b>Shift</b>", "<kbd>Shift</kbd>", All},
            {"<b>Ctrl</b>", "<kbd>Ctrl</kbd>", All},
            {"<b>Space</b>", "<kbd>Space</kbd>", All},
            {"<b>+</b>", "<kbd>+</kbd>", All},
            {"<b>=</b>", "<kbd>=</kbd>", All},
            {"<b>-</b>", "<kbd>-</kbd>", All},
            {"<b>0</b>", "<kbd>0</kbd>", All},
            {"<b>Ctrl</b> and the <b>wheel</b>", "<kbd>Ctrl</kbd> and the mouse wheel", All},
            {"<b>wheel</b> or the <b>scroll bar</b>", "Mouse wheel, or the scroll bar", All},
            {"<b>Up</b>", "<kbd>&uarr;</kbd>", TimeBoxes},
            {"<b>Down</b>", "<kbd>&darr;</kbd>", TimeBoxes},
            {"<b>Enter</b>", "<kbd>Enter</kbd>", TimeBoxes},
            {"<b>Left click</b>", "Left click", Waveform},
            {"<b>right click</b>", "Right click", Waveform},
            {"<b>middle click</b>", "Middle click", Waveform},
        };
        const QWidget* const boxes[] = {w.PB, w.sedit, w.eedit};
        for (const Key& key : keys) {
            QVERIFY2(help.contains(key.page), key.page);
            for (const QWidget* box : boxes) {
                if (key.boxes == TimeBoxes && box == w.PB) continue;
                if (key.boxes == Waveform && box != w.PB) continue;
                QVERIFY2(box->toolTip().contains(key.tip),
                         qPrintable(box->objectName() + " lacks " + key.tip));
            }
        }
        // Each shortcut's keys are among those named (the keypad's the same keys).
        const QList<QShortcut*> shortcuts = w.findChildren<QShortcut*>();
        QVERIFY(shortcuts.size() >= 10);
        for (const QShortcut* shortcut : shortcuts) {
            QString text = shortcut->key().toString(QKeySequence::PortableText);
            QStringList parts;
            if (text.endsWith("++")) {
                parts << "+";
                text.chop(2);
            }
            for (const QString& part : text.split('+', Qt::SkipEmptyParts)) {
                if (part != "Num") parts << part;
            }
            for (const QString& part : parts) {
                const QString tip = "<b>" + part + "</b>";
                const bool named = std::any_of(std::begin(keys), std::end(keys),
                                               [&](const Key& k) { return tip == k.tip; });
                QVERIFY2(named, qPrintable(text + ": " + part));
            }
        }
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
