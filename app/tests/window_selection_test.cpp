// Placing the start and end in the main window: the mouse on the waveform, the time boxes'
// steps and typed times, the selection's keys, the points exchanging names, and the snap to zero
// crossings.

#include <QStyle>
#include <QtTest>

#include "main_window_testing.h"
#include "window_testing.h"

using namespace chime;

class WindowSelectionTest : public QObject, private RecordedWindow {
    Q_OBJECT

  private slots:
    void init() { QVERIFY(NewWindow()); }
    void cleanup() { w.reset(); }

    void mouseOnTheWaveform() {
        Open(Wav("w8k-30.wav", 8000, 1, 30));
        const uint perColumn = w->BytesPerColumn;
        QCOMPARE(perColumn, 923u);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        QTest::mouseClick(w->PB, Qt::LeftButton, {}, QPoint(100, 50));
        QCOMPARE(w->SelStart.load(), int64_t{100} * perColumn);
        QCOMPARE(w->sedit->value(), 100 * 923 / 16000);
        QTest::mouseClick(w->PB, Qt::RightButton, {}, QPoint(400, 50));
        QCOMPARE(w->SelEnd.load(), int64_t{400} * perColumn);
        QCOMPARE(w->eedit->value(), 400 * 923 / 16000);
        QCOMPARE(w->lengthedit->toolTip(), QString("17.306 sec"));
        QVERIFY(w->btnconvert->isEnabled());
        // A click at column 0 sets the start to the very beginning.
        QTest::mouseClick(w->PB, Qt::LeftButton, {}, QPoint(0, 50));
        QCOMPARE(w->SelStart.load(), int64_t{0});
        QCOMPARE(w->sedit->value(), 0);
        // Middle: the play position.
        QTest::mouseClick(w->PB, Qt::MiddleButton, {}, QPoint(260, 50));
        const QWORD heard = BASS_ChannelGetPosition(w->PreviewStream, BASS_POS_BYTE);
        QVERIFY(heard >= QWORD{260} * perColumn && heard < QWORD{260} * perColumn + 1600);
        // A drag of the start past the end, then out of the box: clamped to the last column.
        QTest::mousePress(w->PB, Qt::LeftButton, {}, QPoint(300, 50));
        QMouseEvent move(QEvent::MouseMove, QPointF(700, 50), w->PB->mapToGlobal(QPointF(700, 50)),
                         Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(w->PB, &move);
        QCOMPARE(w->SelStart.load(), int64_t{400} * perColumn);
        // The first whole frame of the last column (a mono song: frames of two bytes).
        QCOMPARE(w->SelEnd.load(), (int64_t{519} * perColumn + 1) / 2 * 2);
        QCOMPARE(w->pointer.DragMode, DragModes::Start);
        QTest::mouseRelease(w->PB, Qt::LeftButton, {}, QPoint(700, 50));
        QCOMPARE(w->pointer.DragMode, DragModes::None);
    }

    void spinBoxesStepByWholeSeconds() {
        Open(Wav("w8k-30.wav", 8000, 1, 30));
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        QCOMPARE(w->sedit->maximum(), 30);
        // Not set yet: the box shows 0, and a step up sets the start to 1 s.
        w->sedit->stepBy(1);
        QCOMPARE(w->SelStart.load(), int64_t{16000});
        w->SelStart = 12 * 16000 + 11200;  // 12.7 s
        w->selection.SetSelectionStart(w->SelStart);
        QCOMPARE(w->sedit->value(), 12);
        w->sedit->setFocus();
        QTest::keyClick(w->sedit, Qt::Key_Up);
        QCOMPARE(w->SelStart.load(), int64_t{13} * 16000);
        QTest::keyClick(w->sedit, Qt::Key_Down);
        QTest::keyClick(w->sedit, Qt::Key_Down);
        QCOMPARE(w->SelStart.load(), int64_t{11} * 16000);
        // The wheel runs the same handlers.
        QWheelEvent wheel(QPointF(10, 10), w->sedit->mapToGlobal(QPointF(10, 10)), QPoint(),
                          QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
        QApplication::sendEvent(w->sedit, &wheel);
        QCOMPARE(w->SelStart.load(), int64_t{12} * 16000);
        // A click on an arrow steps once; held down, it repeats after 400 ms, then every 100 ms.
        const QPoint upArrow(w->sedit->width() - 4, 4);
        QTest::mouseClick(w->sedit, Qt::LeftButton, {}, upArrow);
        QCOMPARE(w->SelStart.load(), int64_t{13} * 16000);
        const QStyle* style = w->sedit->style();
        QCOMPARE(style->styleHint(QStyle::SH_SpinBox_ClickAutoRepeatThreshold, nullptr, w->sedit),
                 400);
        QCOMPARE(style->styleHint(QStyle::SH_SpinBox_ClickAutoRepeatRate, nullptr, w->sedit), 100);
        // Held down, it goes on stepping by itself, a whole second at a time (the press steps to
        // 14 s, the repeats on from there).
        QTest::mousePress(w->sedit, Qt::LeftButton, {}, upArrow);
        QTRY_VERIFY_WITH_TIMEOUT(w->SelStart.load() >= int64_t{16} * 16000, 60000);
        QTest::mouseRelease(w->sedit, Qt::LeftButton, {}, upArrow);
        QCOMPARE(w->SelStart.load() % 16000, int64_t{0});
        w->selection.SetSelectionStart(12 * 16000);
        // Typing changes nothing before Enter.
        QTest::keyClicks(w->sedit, "7");
        QCOMPARE(w->sedit->value(), 12);
        QCOMPARE(w->SelStart.load(), int64_t{12} * 16000);
        // Down from 1 s reaches 0 s; from 0 nothing more; at the maximum up does nothing.
        w->selection.SetSelectionStart(16000);
        w->seditDownClick();
        QCOMPARE(w->SelStart.load(), int64_t{0});
        QCOMPARE(w->sedit->value(), 0);
        w->seditDownClick();
        QCOMPARE(w->SelStart.load(), int64_t{0});
        w->selection.SetSelectionEnd(30 * 16000);
        QCOMPARE(w->eedit->value(), 30);
        w->eeditUpClick();
        QCOMPARE(w->SelEnd.load(), int64_t{30} * 16000);
        w->eeditDownClick();
        QCOMPARE(w->SelEnd.load(), int64_t{29} * 16000);
    }

    // A time typed into a box takes effect on Enter or when the box loses the focus, pulled into
    // the song; before that, and for what is not a time, nothing moves.
    void typedTimes_data() {
        QTest::addColumn<bool>("end");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("enter");      // else the focus leaves
        QTest::addColumn<int64_t>("frames");  // at 8000 Hz; -1: not set
        QTest::addColumn<QString>("shown");
        QTest::newRow("seconds") << false << "12.25" << true << int64_t{98000} << "0:12.250";
        QTest::newRow("m:ss.ss") << false << "0:07.25" << false << int64_t{58000} << "0:07.250";
        QTest::newRow("m:ss.mmm end")
            << true << "0:20.125" << true << int64_t{161000} << "0:20.125";
        QTest::newRow("whole seconds") << true << "7" << false << int64_t{56000} << "0:07.000";
        QTest::newRow("past the end")
            << true << "1:05.250" << true << int64_t{240000} << "0:30.000";
        QTest::newRow("not a time") << false << "1:5" << true << int64_t{-1} << "0:00.000";
    }
    void typedTimes() {
        QFETCH(bool, end);
        QFETCH(QString, typed);
        QFETCH(bool, enter);
        QFETCH(int64_t, frames);
        QFETCH(QString, shown);
        Open(Wav("w8k-30.wav", 8000, 1, 30));
        TimeBox* box = end ? w->eedit : w->sedit;
        box->selectAll();
        QTest::keyClicks(box, typed);
        // Nothing before Enter or the focus leaving.
        QCOMPARE(w->SelStart.load(), Tfrmmain::kNotSet);
        QCOMPARE(w->SelEnd.load(), Tfrmmain::kNotSet);
        if (enter) {
            QTest::keyClick(box, Qt::Key_Return);
        } else {
            QFocusEvent out(QEvent::FocusOut, Qt::TabFocusReason);
            QApplication::sendEvent(box, &out);
        }
        QCOMPARE((end ? w->SelEnd : w->SelStart).load(),
                 frames < 0 ? Tfrmmain::kNotSet : frames * 2);
        QCOMPARE(box->text(), shown);
        // Letters do not go in at all.
        QTest::keyClicks(box, "ab");
        QCOMPARE(box->text(), shown);
    }

    // I and O at the play position, the arrows on the point placed last, L for the loop.
    void selectionKeys() {
        Open(Wav("w8k-30.wav", 8000, 1, 30));
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        const HSTREAM h = w->PreviewStream;
        w->btnpauseClick();
        w->btnhelp->setFocus();
        BASS_ChannelSetPosition(h, 5 * 16000, BASS_POS_BYTE);
        QTest::keyClick(w.get(), Qt::Key_I);
        QCOMPARE(w->SelStart.load(), int64_t{5} * 16000);
        BASS_ChannelSetPosition(h, 9 * 16000, BASS_POS_BYTE);
        QTest::keyClick(w.get(), Qt::Key_O);
        QCOMPARE(w->SelEnd.load(), int64_t{9} * 16000);
        struct Move {
            Qt::Key key;
            Qt::KeyboardModifiers modifiers;
            int64_t by;  // bytes: 16 a millisecond
        };
        const Move moves[] = {{Qt::Key_Left, Qt::NoModifier, -160},
                              {Qt::Key_Right, Qt::ShiftModifier, 16},
                              {Qt::Key_Right, Qt::ControlModifier, 16000},
                              {Qt::Key_Left, Qt::ShiftModifier, -16}};
        int64_t endAt = w->SelEnd;
        for (const Move& m : moves) {
            QTest::keyClick(w.get(), m.key, m.modifiers);
            endAt += m.by;
            QCOMPARE(w->SelEnd.load(), endAt);
        }
        QCOMPARE(w->SelStart.load(), int64_t{5} * 16000);  // the end was placed last
        QCOMPARE(w->eedit->text(), QString("0:09.990"));
        // A box that places the start makes the start the one the arrows move.
        w->seditUpClick();
        QTest::keyClick(w.get(), Qt::Key_Right);
        QCOMPARE(w->SelStart.load(), int64_t{6} * 16000 + 160);
        QCOMPARE(w->SelEnd.load(), endAt);
        // The end of the song stops a step.
        BASS_ChannelSetPosition(h, 30 * 16000 - 100, BASS_POS_BYTE);
        QTest::keyClick(w.get(), Qt::Key_O);
        QTest::keyClick(w.get(), Qt::Key_Right, Qt::ControlModifier);
        QCOMPARE(w->SelEnd.load(), int64_t{30} * 16000);
        QVERIFY(!w->loopcheck->isChecked());
        QTest::keyClick(w.get(), Qt::Key_L);
        QVERIFY(w->loopcheck->isChecked());
        QVERIFY(w->selection.loopChecked.load());
        QTest::keyClick(w.get(), Qt::Key_L);
        QVERIFY(!w->loopcheck->isChecked());
        // Being typed in, a box keeps the keys for itself.
        w->sedit->setFocus();
        const int64_t start = w->SelStart;
        QTest::keyClick(w->sedit, Qt::Key_Left);
        QCOMPARE(w->SelStart.load(), start);
    }

    // When the two points change places, the arrows go on moving the point just placed, which
    // bears the other's name now: placed by a click, a typed time or a drag.
    void theArrowsFollowThePointPlacedAcrossAnExchange() {
        Open(Wav("w8k-30.wav", 8000, 1, 30));
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        w->btnpauseClick();
        const int64_t column = w->BytesPerColumn;  // 923 bytes: even columns hold whole frames
        // The end at column 100, then the start at 300, past it: the start is the end now.
        QTest::mouseClick(w->PB, Qt::RightButton, {}, QPoint(100, 50));
        QTest::mouseClick(w->PB, Qt::LeftButton, {}, QPoint(300, 50));
        QCOMPARE(w->SelStart.load(), 100 * column);
        QCOMPARE(w->SelEnd.load(), 300 * column);
        w->btnhelp->setFocus();
        QTest::keyClick(w.get(), Qt::Key_Left);
        QCOMPARE(w->SelEnd.load(), 300 * column - 160);
        QCOMPARE(w->SelStart.load(), 100 * column);
        // The end typed as 2 s, before the start: it is the start now.
        w->eedit->setFocus();
        w->eedit->selectAll();
        QTest::keyClicks(w->eedit, "2");
        QTest::keyClick(w->eedit, Qt::Key_Return);
        QCOMPARE(w->SelStart.load(), int64_t{2} * 16000);
        QCOMPARE(w->SelEnd.load(), 100 * column);
        w->btnhelp->setFocus();
        QTest::keyClick(w.get(), Qt::Key_Right, Qt::ShiftModifier);
        QCOMPARE(w->SelStart.load(), int64_t{2} * 16000 + 16);
        QCOMPARE(w->SelEnd.load(), 100 * column);
        // The start dragged from column 50 past the end to column 400: the end now.
        QTest::mousePress(w->PB, Qt::LeftButton, {}, QPoint(50, 50));
        QMouseEvent move(QEvent::MouseMove, QPointF(400, 50), w->PB->mapToGlobal(QPointF(400, 50)),
                         Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(w->PB, &move);
        QTest::mouseRelease(w->PB, Qt::LeftButton, {}, QPoint(400, 50));
        QCOMPARE(w->SelStart.load(), 100 * column);
        QCOMPARE(w->SelEnd.load(), 400 * column);
        w->btnhelp->setFocus();
        QTest::keyClick(w.get(), Qt::Key_Right, Qt::ControlModifier);
        QCOMPARE(w->SelEnd.load(), 400 * column + 16000);
        QCOMPARE(w->SelStart.load(), 100 * column);
        // A key that moves the point past the other exchanges them too, and goes on moving it.
        w->selection.SetSelectionStart(16000);
        w->selection.SetSelectionEnd(16000 + 160);
        QTest::keyClick(w.get(), Qt::Key_Left, Qt::ShiftModifier);
        QTest::keyClick(w.get(), Qt::Key_Left);
        QCOMPARE(w->SelEnd.load(), int64_t{16000});
        QCOMPARE(w->SelStart.load(), int64_t{16000} + 160 - 16 - 160);
        QTest::keyClick(w.get(), Qt::Key_Left);
        QCOMPARE(w->SelStart.load(), int64_t{16000} + 160 - 16 - 320);
    }

    // On a tone whose mono sum rises through zero at frames 37, 137, 237 ...: with the box
    // ticked each point, however placed, lands on one; without it none moves.
    void snapToZeroCrossing() {
        Open(QString::fromStdString(
            test::Made("window-snap-441.wav",
                       "-f lavfi -i \"aevalsrc=0.5*sin(2*PI*441*(t-37/44100)):s=44100:d=6\" -ac 2 "
                       "-c:a pcm_s16le")));
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        QVERIFY(w->snapcheck->geometry().left() >= 8 && w->snapcheck->geometry().right() <= 150);
        QVERIFY(w->snapcheck->geometry().top() >= Tfrmmain::kStripTop);
        auto onCrossing = [](int64_t bytes) { return bytes % 4 == 0 && (bytes / 4) % 100 == 37; };
        w->snapcheck->click();
        QTest::mouseClick(w->PB, Qt::LeftButton, {}, QPoint(101, 50));
        QVERIFY2(onCrossing(w->SelStart), qPrintable(QString::number(w->SelStart / 4)));
        // The end lands just past its crossing's frame: the file's last sample is that one.
        QTest::mouseClick(w->PB, Qt::RightButton, {}, QPoint(300, 50));
        QVERIFY(onCrossing(w->SelEnd - 4));
        w->sedit->selectAll();
        QTest::keyClicks(w->sedit, "1");
        QTest::keyClick(w->sedit, Qt::Key_Return);
        QCOMPARE(w->SelStart.load(), int64_t{44137} * 4);
        w->btnpauseClick();
        w->btnhelp->setFocus();
        BASS_ChannelSetPosition(w->PreviewStream, int64_t{88200} * 4, BASS_POS_BYTE);
        QTest::keyClick(w.get(), Qt::Key_I);
        QCOMPARE(w->SelStart.load(), int64_t{88237} * 4);
        // A step goes on to the next crossing that way: 1 ms to the right is still nearest to
        // the one the point is on.
        QTest::keyClick(w.get(), Qt::Key_Right, Qt::ShiftModifier);
        QCOMPARE(w->SelStart.load(), int64_t{88337} * 4);
        w->seditUpClick();  // 3 s, to the crossing 37 frames on
        QCOMPARE(w->SelStart.load(), int64_t{132337} * 4);
        w->snapcheck->click();
        w->seditUpClick();
        QCOMPARE(w->SelStart.load(), int64_t{4} * 44100 * 4);
        QTest::keyClick(w.get(), Qt::Key_Right, Qt::ShiftModifier);
        QCOMPARE(w->SelStart.load(), (int64_t{4} * 44100 + 44) * 4);
    }
};

int main(int argc, char** argv) {
    // The test device: playing songs move on only when a test moves its clock.
    return RunWindowTests<WindowSelectionTest>(argc, argv, "manual");
}

#include "window_selection_test.moc"
