// The controls around the window's export: the output name from the save dialog, the tag
// fields, the start, end and length displays with the phone's limits, and what is said when
// nothing can open a link or a folder.

#include <QtTest>
#include <filesystem>

#include "aboutwindow.h"
#include "export_window_testing.h"
#include "window_testing.h"

using namespace chime;
namespace fs = std::filesystem;

namespace {

// An hour of silence, small on disk: for the displays of long spans, which read no sound.
QString LongSong() {
    return QString::fromStdString(test::Made(
        "export-window-hour.flac", "-f lavfi -i \"anullsrc=r=8000:cl=mono\" -t 3600 -c:a flac"));
}

}  // namespace

class OutputWindowTest : public QObject, private ExportingWindow {
    Q_OBJECT

  private slots:
    void init() { ShowWindow(); }
    void cleanup() { w.reset(); }

    void theSaveDialogsNameGetsM4r_data() {
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QString>("shown");
        QTest::newRow("no extension") << "/t/ring"
                                      << "/t/ring.m4r";
        QTest::newRow("mp3") << "/t/ring.mp3"
                             << "/t/ring.mp3.m4r";
        QTest::newRow("upper case") << "/t/RING.M4R"
                                    << "/t/RING.M4R";
        QTest::newRow("m4r.txt") << "/t/ring.m4r.txt"
                                 << "/t/ring.m4r.txt.m4r";
        QTest::newRow("cancelled") << ""
                                   << "unchanged";
    }
    void theSaveDialogsNameGetsM4r() {
        QFETCH(QString, chosen);
        QFETCH(QString, shown);
        const QString hint = w->outedit->toolTip();
        w->outedit->setText("unchanged");
        nextOutput = chosen;
        QTest::mouseClick(w->sButton1, Qt::LeftButton);
        QCOMPARE(w->outedit->text(), shown);
        QCOMPARE(w->outedit->toolTip(), hint);  // the hint keeps the default path
    }

    void writeTagInformationSwitchesTheFields() {
        QLineEdit* fields[] = {w->titedit, w->artedit, w->albedit, w->genedit, w->yearedit};
        for (QLineEdit* f : fields)
            QVERIFY(!f->isEnabled());
        QTest::mouseClick(w->tagcheck, Qt::LeftButton);
        for (QLineEdit* f : fields)
            QVERIFY(f->isEnabled());
        QTest::keyClicks(w->titedit, "kept");
        QTest::mouseClick(w->tagcheck, Qt::LeftButton);
        for (QLineEdit* f : fields)
            QVERIFY(!f->isEnabled());
        QCOMPARE(w->titedit->text(), QString("kept"));
    }

    // The start and end boxes keep their first size and still show the longest times whole,
    // in a face that fits them; the length box its longest lengths.
    void theTimesShowWholeInTheirBoxes() {
        OpenAndMark(LongSong(), 0, 1);
        QCOMPARE(w->sedit->size(), QSize(50, 21));
        QCOMPARE(w->lengthedit->size(), QSize(50, 21));
        const HSTREAM h = w->PreviewStream;
        const std::pair<double, double> spans[] = {{605.25, 3599.5}, {3599.5, 3600}, {1, 2.5}};
        for (const auto& [start, end] : spans) {
            w->selection.Clear();
            w->selection.SetSelectionStart(BASS_ChannelSeconds2Bytes(h, start));
            w->selection.SetSelectionEnd(BASS_ChannelSeconds2Bytes(h, end));
            for (TimeBox* box : {w->sedit, w->eedit}) {
                const auto* edit = box->findChild<QLineEdit*>();
                QCOMPARE(edit->text(),
                         QString::fromStdString(FormatTime(box == w->sedit ? start : end)));
                QVERIFY2(edit->fontMetrics().horizontalAdvance(edit->text()) <= box->TextRoom(),
                         qPrintable(edit->text() + " in " + edit->font().family()));
                QVERIFY(edit->font().pixelSize() >= 7);
            }
            const QString length = w->lengthedit->text();
            QVERIFY2(length.startsWith(QString::number(end - start, 'f', 3)), qPrintable(length));
            QVERIFY(w->lengthedit->fontMetrics().horizontalAdvance(length) <=
                    TextRoom(w->lengthedit));
        }
        QCOMPARE(w->sedit->text(), QString("0:01.000"));
        w->selection.SetSelectionStart(BASS_ChannelSeconds2Bytes(h, 0.5));
        QVERIFY(w->lengthedit->text().startsWith("2.000 s"));  // room for the unit
    }

    void theLengthShowsItsWholeNumberAndThePhonesLimit_data() {
        QTest::addColumn<int>("seconds");
        QTest::addColumn<bool>("over");
        QTest::newRow("40 s") << 40 << false;
        QTest::newRow("41 s") << 41 << true;
        // Red and bold the first time: measured in the plain face it lost its first digit.
        QTest::newRow("161 s") << 161 << true;
        QTest::newRow("3593 s") << 3593 << true;
    }
    void theLengthShowsItsWholeNumberAndThePhonesLimit() {
        QFETCH(int, seconds);
        QFETCH(bool, over);
        OpenAndMark(LongSong(), 0, 1);
        w->selection.SetSelectionStart(0);
        w->selection.SetSelectionEnd(BASS_ChannelSeconds2Bytes(w->PreviewStream, seconds));
        const QString text = w->lengthedit->text();
        QVERIFY2(text.startsWith(QString::number(seconds)), qPrintable(text));
        // All of it fits in the box: nothing scrolled out of view.
        QVERIFY(w->lengthedit->fontMetrics().horizontalAdvance(text) <= TextRoom(w->lengthedit));
        QVERIFY(w->lengthedit->toolTip().startsWith(QString::number(seconds) + ".000 sec"));
        QCOMPARE(w->lengthedit->toolTip().contains("iPhone"), over);
        QCOMPARE(w->lengthedit->property("overLimit").toBool(), over);
        QCOMPARE(w->lengthedit->palette().color(QPalette::Text) != QColor(70, 52, 19), over);
        if (seconds == 40) {
            // A frame more (125 us at 8 kHz) is over the limit, and says so in its digits.
            w->selection.SetSelectionEnd(BASS_ChannelSeconds2Bytes(w->PreviewStream, 40) + 2);
            QVERIFY(w->lengthedit->property("overLimit").toBool());
            QVERIFY2(w->lengthedit->toolTip().startsWith("40.0001 sec: longer than the 40 s"),
                     qPrintable(w->lengthedit->toolTip()));
            QVERIFY2(w->lengthedit->text().startsWith("40.0001"),
                     qPrintable(w->lengthedit->text()));
            QVERIFY(w->lengthedit->fontMetrics().horizontalAdvance(w->lengthedit->text()) <=
                    TextRoom(w->lengthedit));
        }
        // A new song starts plain.
        nextFile = Song(12);
        w->btnselectClick();
        QVERIFY(w->WaitForOpening());
        QCOMPARE(w->lengthedit->property("overLimit").toBool(), false);
    }

    // When no program takes what the window asks the desktop to open (xdg-open missing), Help,
    // the output folder and the About window's two links each say so in an error box that names
    // it; when one does, nothing is said.
    void whatNothingCanOpenIsReported() {
        OpenAndMark(Song(12), 0, 100);
        const fs::path folder = EmptyFolder("opened");
        w->outedit->setText(QString::fromStdString((folder / "a.m4r").string()));
        w->autocheck->click();
        for (const bool programThere : {true, false}) {
            canOpen = programThere;
            errors.clear();
            opened.clear();
            w->btnhelp->click();
            ExportAndWait();
            bool aboutSeen = false;
            QTimer::singleShot(0, this, [&aboutSeen] {
                auto* about = dynamic_cast<Tfrmabout*>(QApplication::activeModalWidget());
                QVERIFY(about != nullptr);
                aboutSeen = true;
                QTest::mouseClick(about->Label8, Qt::LeftButton);
                QTest::mouseClick(about->Label9, Qt::LeftButton);
                about->sButton1->click();
            });
            w->btnaboutClick();
            QVERIFY(aboutSeen);
            QCOMPARE(opened.size(), 4);
            if (programThere) {
                QVERIFY2(errors.isEmpty(), qPrintable(errors.join("; ")));
                continue;
            }
            QCOMPARE(errors.size(), 4);
            const QString named[] = {QString::fromStdString(w->ExeFolder + "help.html"),
                                     QString::fromStdString(folder.string() + "/"),
                                     opened[2].toString(), opened[3].toString()};
            for (int i = 0; i < 4; ++i) {
                QVERIFY2(errors[i].startsWith("Nothing could open \"" + named[i] + "\"") &&
                             errors[i].contains("xdg-open"),
                         qPrintable(errors[i]));
            }
            QCOMPARE(opened[2].scheme(), QString("https"));
            QCOMPARE(opened[3].scheme(), QString("mailto"));
        }
    }
};

int main(int argc, char** argv) {
    return RunWindowTests<OutputWindowTest>(argc, argv);
}

#include "output_window_test.moc"
