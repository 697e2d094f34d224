// The main window's transport: Play, Pause and Stop, the space bar, Play with no song, and
// looping, on the test device whose clock the tests move.

#include <QtTest>
#include <algorithm>
#include <fstream>

#include "main_window_testing.h"
#include "window_testing.h"

using namespace chime;

namespace {

// The position heard, in seconds, after each 5 ms of the test device's clock for the given
// time.
std::vector<double> HeardPositions(HSTREAM h, int milliseconds) {
    std::vector<double> heard;
    for (int t = 0; t < milliseconds; t += 5) {
        if (!test::Advance(5)) return {};
        heard.push_back(BASS_ChannelBytes2Seconds(h, BASS_ChannelGetPosition(h, BASS_POS_BYTE)));
    }
    return heard;
}

}  // namespace

class WindowTransportTest : public QObject, private RecordedWindow {
    Q_OBJECT

  private slots:
    void init() { QVERIFY(NewWindow()); }
    void cleanup() { w.reset(); }

    void playWithoutAFileOffersTheDialog() {
        int asked = 0;
        w.reset();
        rec = Recorder();
        Shell shell = rec.MakeShell();
        shell.chooseAudioFile = [&asked] {
            ++asked;
            return QString();
        };
        w = std::make_unique<Tfrmmain>(shell);
        QVERIFY(w->FormCreate());
        w->btnplay->click();
        QCOMPARE(asked, 1);
        QCOMPARE(w->PreviewStream, 0u);
        w->btnpause->click();  // no stream: nothing happens
        w->btnstop->click();
    }

    void stopPlaysFromTheStartPauseFromWhereItWas() {
        Open(Wav("w44-6.wav", 44100, 2, 6));
        const HSTREAM h = w->PreviewStream;
        auto seconds = [h] {
            return BASS_ChannelBytes2Seconds(h, BASS_ChannelGetPosition(h, BASS_POS_BYTE));
        };
        QVERIFY(test::Advance(300));
        w->PB->PlayColumn = 77;
        w->btnstop->click();
        QCOMPARE(BASS_ChannelIsActive(h), BASS_ACTIVE_STOPPED);
        QCOMPARE(seconds(), 0.0);
        QCOMPARE(w->PB->PlayColumn, 0);
        w->btnplay->click();
        QCOMPARE(BASS_ChannelIsActive(h), BASS_ACTIVE_PLAYING);
        QCOMPARE(seconds(), 0.0);
        QVERIFY(test::Advance(300));
        w->btnpause->click();
        QCOMPARE(BASS_ChannelIsActive(h), BASS_ACTIVE_PAUSED);
        QCOMPARE(seconds(), 0.3);
        QVERIFY(test::Advance(200));
        QCOMPARE(seconds(), 0.3);
        w->btnplay->click();
        QCOMPARE(BASS_ChannelIsActive(h), BASS_ACTIVE_PLAYING);
        QVERIFY(test::Advance(100));
        QCOMPARE(seconds(), 0.4);
        // Play while playing changes nothing; the space bar pauses and plays.
        w->btnplay->click();
        QCOMPARE(BASS_ChannelIsActive(h), BASS_ACTIVE_PLAYING);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        w->btnhelp->setFocus();
        QTest::keyClick(w->btnhelp, Qt::Key_Space);
        QCOMPARE(BASS_ChannelIsActive(h), BASS_ACTIVE_PAUSED);
        QVERIFY2(rec.opened.isEmpty(), "the space bar must not click the focused button");
        QTest::keyClick(w->btnhelp, Qt::Key_Space);
        QCOMPARE(BASS_ChannelIsActive(h), BASS_ACTIVE_PLAYING);
        // A click on a check box leaves the space bar to the player; a box reached with Tab
        // takes it.
        QTest::mouseClick(w->loopcheck, Qt::LeftButton);
        QVERIFY(w->loopcheck->isChecked());
        QVERIFY(w->btnhelp->hasFocus());
        QTest::keyClick(w->btnhelp, Qt::Key_Space);
        QCOMPARE(BASS_ChannelIsActive(h), BASS_ACTIVE_PAUSED);
        QVERIFY(w->loopcheck->isChecked());
        w->loopcheck->setFocus(Qt::TabFocusReason);
        QVERIFY(w->loopcheck->hasFocus());
        QTest::keyClick(w->loopcheck, Qt::Key_Space);
        QVERIFY(!w->loopcheck->isChecked());
        QCOMPARE(BASS_ChannelIsActive(h), BASS_ACTIVE_PAUSED);
        w->btnplay->click();
        // In a text field a space is a space.
        w->tagcheck->click();
        w->titedit->setEnabled(true);
        w->titedit->setFocus();
        QTest::keyClicks(w->titedit, "a b");
        QCOMPARE(w->titedit->text(), QString("a b"));
        QCOMPARE(BASS_ChannelIsActive(h), BASS_ACTIVE_PLAYING);
    }

    void theSpaceBarBeforeASongOpensTheDialog() {
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        QWidget* focused = QApplication::focusWidget();
        QVERIFY(focused != nullptr);
        // Whatever has the focus at start (the read-only input field), and a button.
        for (QWidget* target : {focused, static_cast<QWidget*>(w->btnhelp)}) {
            target->setFocus();
            const int before = rec.dialogs;
            QTest::keyClick(target, Qt::Key_Space);
            QCOMPARE(rec.dialogs, before + 1);
        }
        // After a song that would not open, too.
        rec.nextFile = test::Scratch("not a song.mp3").c_str();
        std::ofstream(rec.nextFile.toStdString()) << "no sound in here";
        w->btnselectClick();
        QVERIFY(!w->WaitForOpening());
        rec.nextFile.clear();
        const int before = rec.dialogs;
        QTest::keyClick(w->btnhelp, Qt::Key_Space);
        QCOMPARE(rec.dialogs, before + 1);
        QVERIFY(rec.opened.isEmpty());
    }

    void playAfterStopPlaysThePart() {
        Open(Wav("w8k-30.wav", 8000, 1, 30));
        const HSTREAM h = w->PreviewStream;
        w->btnstopClick();
        w->btnplayClick();
        QCOMPARE(BASS_ChannelGetPosition(h, BASS_POS_BYTE), QWORD{0});  // no start: from 0:00
        w->selection.SetSelectionStart(int64_t{4} * 16000 + 8);
        w->btnstopClick();
        QCOMPARE(BASS_ChannelGetPosition(h, BASS_POS_BYTE), QWORD{0});
        w->btnplayClick();
        QCOMPARE(BASS_ChannelIsActive(h), BASS_ACTIVE_PLAYING);
        QCOMPARE(BASS_ChannelGetPosition(h, BASS_POS_BYTE), QWORD{4 * 16000 + 8});
        // Play after Pause goes on where it was.
        BASS_ChannelSetPosition(h, 10 * 16000, BASS_POS_BYTE);
        w->btnpauseClick();
        w->btnplayClick();
        QCOMPARE(BASS_ChannelGetPosition(h, BASS_POS_BYTE), QWORD{10 * 16000});
    }

    void loopingPlaysTheSelectionOverAndOver() {
        Open(Wav("w44-6.wav", 44100, 2, 6));
        const HSTREAM h = w->PreviewStream;
        w->loopcheck->click();
        w->selection.SetSelectionStart(BASS_ChannelSeconds2Bytes(h, 2.0));
        w->selection.SetSelectionEnd(BASS_ChannelSeconds2Bytes(h, 2.5));
        BASS_ChannelSetPosition(h, BASS_ChannelSeconds2Bytes(h, 2.3), BASS_POS_BYTE);
        double highest = 0;
        double lowest = 10;
        int wraps = 0;
        double last = 2.3;
        for (double at : HeardPositions(h, 1300)) {
            if (at < last) ++wraps;
            highest = std::max(highest, at);
            lowest = std::min(lowest, at);
            last = at;
        }
        // From 2.3 s the end is heard after 0.2 s, then every 0.5 s.
        QCOMPARE(wraps, 3);
        QVERIFY(highest < 2.5);
        QVERIFY(lowest >= 2.0);
        // Off: playback runs on past the end point.
        w->loopcheck->click();
        QVERIFY(test::Advance(700));
        QVERIFY(BASS_ChannelBytes2Seconds(h, BASS_ChannelGetPosition(h, BASS_POS_BYTE)) > 2.6);
    }

    // The end sync that opening sets loops from the end of the file when no end is set.
    void loopingWithoutAnEndGoesBackFromTheEndOfTheFile() {
        Open(Wav("w44-2.wav", 44100, 2, 2));
        const HSTREAM h = w->PreviewStream;
        w->loopcheck->click();
        w->selection.SetSelectionStart(BASS_ChannelSeconds2Bytes(h, 0.5));
        BASS_ChannelSetPosition(h, BASS_ChannelSeconds2Bytes(h, 1.8), BASS_POS_BYTE);
        const std::vector<double> heard = HeardPositions(h, 700);
        QVERIFY(!heard.empty());
        const double lowest = *std::min_element(heard.begin(), heard.end());
        QCOMPARE(BASS_ChannelIsActive(h), BASS_ACTIVE_PLAYING);
        QVERIFY2(lowest >= 0.5 - 0.001 && lowest < 1.0, qPrintable(QString::number(lowest)));
    }
};

int main(int argc, char** argv) {
    // The test device: playing songs move on only when a test moves its clock.
    return RunWindowTests<WindowTransportTest>(argc, argv, "manual");
}

#include "window_transport_test.moc"
