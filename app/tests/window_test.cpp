// The main window itself: its start state and places, the folder routines, start-up and
// shutdown, the about window, the help link, dragging the window and an error that escapes a
// handler. Opening, the transport and the selection have test programs of their own.

#include <QAbstractButton>
#include <QtTest>
#include <filesystem>
#include <fstream>

#include "aboutwindow.h"
#include "application.h"
#include "folders.h"
#include "main_window_testing.h"
#include "window_testing.h"

using namespace chime;
namespace fs = std::filesystem;

namespace {

// Captions wider than their places, or running over a neighbour, in a window as the skin
// paints it.
QStringList CaptionsOutOfPlace(QWidget* window) {
    // Gathers one message per problem found, so an empty list means every caption fits and touches
    // nothing named beside it.
    QStringList found;
    // Polishing first applies the skin's style to the window, so the font metrics and size hints
    // measured below are the ones it paints with, not the defaults.
    window->ensurePolished();
    // findChildren searches recursively, so widgets inside the group boxes are checked too, each
    // against its own siblings.
    for (QWidget* widget : window->findChildren<QWidget*>()) {
        widget->ensurePolished();
        int needed = 0;
        // A label needs the width of its text's bounding rectangle; the large 4000 px box only
        // keeps the text from being clipped while it is measured, and for text with line breaks
        // the widest line decides.
        if (auto* label = qobject_cast<QLabel*>(widget)) {
            if (label->text().isEmpty()) continue;
            needed = label->fontMetrics()
                         .boundingRect(QRect(0, 0, 4000, 4000), Qt::AlignLeft, label->text())
                         .width();
        } else if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
            // Buttons with no caption, such as the play, pause and stop buttons with only icons,
            // have nothing to fit and are skipped.
            if (button->text().isEmpty()) continue;
            // A button needs its size hint, which counts its frame and padding as well as the
            // text, so a caption can fail here though the bare text would fit.
            needed = button->sizeHint().width();
        } else {
            // Edits, sliders, boxes and other widgets carry no caption to measure and are not
            // checked.
            continue;
        }
        const QString name = widget->objectName();
        // The first problem: the caption is wider than the widget it sits in.
        if (needed > widget->width())
            found
                << QString("%1 needs %2 px and has %3").arg(name).arg(needed).arg(widget->width());
        // The ink is the area the caption may cover: from the widget's position, as wide as the
        // larger of its need and its width, so a caption that spills out is tested against the
        // neighbours it would paint over.
        const QRect ink(widget->pos(), QSize(std::max(needed, widget->width()), widget->height()));
        // Only direct siblings are compared, since pos and geometry are both in the parent's
        // coordinates and mean nothing across parents.
        for (QWidget* other :
             widget->parentWidget()->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            // The widget is not compared with itself, and siblings with no object name are
            // ignored; two overlapping named widgets are each reported once from either side.
            if (other != widget && !other->objectName().isEmpty() &&
                ink.intersects(other->geometry()))
                found << QString("%1 runs over %2").arg(name, other->objectName());
        }
    }
    return found;
}

}  // namespace

class WindowTest : public QObject, private RecordedWindow {
    Q_OBJECT

  private slots:
    // Each test function gets a new window in init and drops it in cleanup, so nothing carries
    // over from one test to the next.
    void init() { QVERIFY(NewWindow()); }
    void cleanup() { w.reset(); }

    void startState_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("enabled");
        QTest::addColumn<QRect>("place");         // width or height -1: sized to its text
        QTest::addColumn<QVariantList>("extra");  // minimum, maximum, value / checked
        // Rows without extra values skip the minimum, maximum, value and checked comparisons in
        // startState.
        auto row = [](const char* name, const char* text, bool enabled, QRect place,
                      QVariantList extra = {}) {
            QTest::newRow(name) << QString(name) << QString(text) << enabled << place << extra;
        };
        // Places are in each widget's parent's coordinates: sLabel6 at x 17 sits inside
        // sGroupBox1, which itself starts at x 127.
        row("sLabel1", "Input File:", true, {16, 16, -1, -1});
        row("sEdit1", "", true, {71, 13, 362, 21});
        row("btnselect", "Select File", true, {439, 13, 89, 22});
        row("sLabelFX1",
            "Left Click:Set Start time;Right Click:Set End time;Middle Click:Set Position", true,
            {3, 40, 530, 27});
        row("PB", "", false, {8, 70, 520, 148});
        row("btnplay", "", true, {7, 229, 33, 33});
        row("btnpause", "", true, {46, 229, 33, 33});
        row("btnstop", "", true, {85, 229, 33, 33});
        row("sGroupBox1", "", true, {127, 223, 402, 39});
        row("sLabel6", "Start time:", true, {17, 16, -1, -1});
        row("sedit", "0:00.000", true, {74, 13, 50, 21}, {0, 0});
        row("sLabel7", "End time:", true, {143, 16, -1, -1});
        row("eedit", "0:00.000", true, {197, 13, 50, 21}, {0, 0});
        row("sLabel8", "Select Lenth:", true, {265, 16, -1, -1});
        row("lengthedit", "0.000 sec", true, {334, 13, 50, 21});
        row("loopcheck", "Loop play select part", true, {7, 267, -1, -1}, {false});
        row("checkgain", "Gain", true, {154, 267, -1, -1}, {false});
        row("gaintrack", "", true, {230, 264, 120, 23}, {-12, 12, 0});
        row("fadeincheck", "Fade In", true, {8, 293, -1, -1}, {true});
        row("spinfadein", "5", true, {91, 293, 30, 21}, {1, 10, 5});
        row("sLabel2", "Sec", true, {127, 296, -1, -1});
        row("fadeoutcheck", "Fade Out", true, {8, 320, -1, -1}, {false});
        row("spinfadeout", "5", true, {91, 320, 30, 21}, {1, 10, 5});
        row("sLabel3", "Sec", true, {127, 323, -1, -1});
        row("chighpass", "High Pass", true, {154, 293, -1, -1}, {false});
        // Positions of a logarithmic scale from 20 Hz to 20 kHz: 56 is 100 Hz, 208 8 kHz.
        row("barhighcut", "", true, {230, 293, 120, 23}, {0, 240, 56});
        row("clowpass", "Low Pass", true, {154, 320, -1, -1}, {false});
        row("barlowcut", "", true, {230, 320, 120, 23}, {0, 240, 208});
        row("sLabel9", "OutFile:", true, {11, 344, -1, -1});
        row("outedit", "", true, {8, 360, 233, 21});
        row("sButton1", "Set Outfile Name", true, {252, 358, 89, 25});
        row("sGroupBox2", "", true, {356, 263, 173, 149});
        // tagcheck and the five tag fields below it sit inside sGroupBox2, so their small offsets
        // are from that box's corner.
        row("tagcheck", "Write Tag Information", true, {4, 1, -1, -1}, {false});
        row("titedit", "", false, {46, 23, 120, 21});
        row("artedit", "", false, {46, 47, 120, 21});
        row("albedit", "", false, {46, 72, 120, 21});
        row("genedit", "", false, {46, 97, 120, 21});
        row("yearedit", "", false, {46, 122, 120, 21});
        row("onebar", "0%", true, {8, 388, 233, 25}, {0, 100, 0});
        // The export button starts disabled; the selection tests find it enabled once a song is
        // open and a start and end are placed.
        row("btnconvert", "Get\nRingtone", false, {253, 390, 89, 49});
        row("autocheck", "Automatically open output folder", true, {8, 419, -1, -1}, {false});
        row("btnhelp", "Help", true, {355, 414, 55, 25});
        row("btnabout", "About", true, {474, 414, 55, 25});
    }

    // Every widget is checked for presence, enabled state and position, then by whatever kinds it
    // turns out to be.
    void startState() {
        QFETCH(QString, name);
        QFETCH(QString, text);
        QFETCH(bool, enabled);
        QFETCH(QRect, place);
        QFETCH(QVariantList, extra);
        auto* widget = w->findChild<QWidget*>(name);
        QVERIFY2(widget != nullptr, qPrintable(name));
        QCOMPARE(widget->isEnabled(), enabled);
        QCOMPARE(widget->pos(), place.topLeft());
        // Rows with width -1 are sized to their text, so only their position is compared.
        if (place.width() > 0) QCOMPARE(widget->size(), place.size());
        if (auto* label = qobject_cast<QLabel*>(widget)) QCOMPARE(label->text(), text);
        if (auto* button = qobject_cast<QAbstractButton*>(widget)) {
            QCOMPARE(button->text(), text);
            // A single extra value is the checked state of a check box; buttons without extra
            // values are not tested for it.
            if (extra.size() == 1) QCOMPARE(button->isChecked(), extra[0].toBool());
        }
        if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
            // The output path depends on the home folder and is checked in
            // startUpMakesFoldersAndTheDefaultOutput instead.
            if (name != "outedit") QCOMPARE(edit->text(), text);
        }
        if (auto* time = dynamic_cast<TimeBox*>(widget)) {
            QCOMPARE(time->text(), text);
            // A time box's extra holds only maximum and value, both 0 while no song is open.
            QCOMPARE(QVariantList({time->maximum(), time->value()}), extra);
            // Time boxes take typed times, while the plain spin boxes checked below are read-only
            // and change only by their arrows.
            QVERIFY(!time->findChild<QLineEdit*>()->isReadOnly());
        }
        if (auto* spin = qobject_cast<QSpinBox*>(widget)) {
            QCOMPARE(spin->text(), text);
            QCOMPARE(QVariantList({spin->minimum(), spin->maximum(), spin->value()}), extra);
            QVERIFY(spin->findChild<QLineEdit*>()->isReadOnly());
        }
        if (auto* slider = qobject_cast<QSlider*>(widget)) {
            QCOMPARE(QVariantList({slider->minimum(), slider->maximum(), slider->value()}), extra);
            QCOMPARE(slider->tickPosition(), QSlider::NoTicks);
            QCOMPARE(slider->toolTip(), QString());  // no hint until the first change
        }
        if (auto* bar = qobject_cast<QProgressBar*>(widget)) {
            QCOMPARE(QVariantList({bar->minimum(), bar->maximum(), bar->value()}), extra);
            QCOMPARE(bar->text(), text);
        }
    }

    void windowItself() {
        QCOMPARE(w->objectName(), QString("frmmain"));
        QCOMPARE(w->windowTitle(), QString("Vantor Chimewright"));
        // The height follows kStripTop, so the window's first size moves with it.
        QCOMPARE(w->size(), QSize(537, Tfrmmain::kStripTop + 30));
        // The first size is the smallest; the window grows and maximises.
        QCOMPARE(w->minimumSize(), w->size());
        QVERIFY(w->maximumSize().width() > 537 && w->maximumSize().height() > 477);
        QVERIFY(w->windowFlags() & Qt::WindowMaximizeButtonHint);
        QVERIFY(w->windowFlags() & Qt::WindowMinimizeButtonHint);
        // The application's title and the window's caption are different strings, and both are
        // pinned here.
        QCOMPARE(QString(Application::kTitle), QString("Pellow Chimewright"));
        QCOMPARE(w->btnplay->toolTip(), QString("Play"));
        QCOMPARE(w->btnpause->toolTip(), QString("Pause"));
        QCOMPARE(w->btnstop->toolTip(), QString("Stop"));
        for (const QIcon& icon : w->sAlphaImageList1)
            QVERIFY(!icon.isNull());
        QVERIFY(!w->PB->BackBitmap.isNull());
        // The background picture matches the 520 by 148 place of PB in startState.
        QCOMPARE(w->PB->BackBitmap.size(), QSize(520, 148));
    }

    void captionsFitTheirPlaces() {
        const QStringList main = CaptionsOutOfPlace(w.get());
        QVERIFY2(main.isEmpty(), qPrintable(main.join("; ")));
        // The about window is built with a link opener that does nothing and is measured without
        // being shown.
        Tfrmabout about(w.get(), [](const QUrl&) {});
        const QStringList aboutWindow = CaptionsOutOfPlace(&about);
        QVERIFY2(aboutWindow.isEmpty(), qPrintable(aboutWindow.join("; ")));
    }

    void folderRoutines() {
        // With true a slash is added only when missing and an empty path stays empty; with false
        // one trailing slash is removed, so "/a//" becomes "/a/".
        QCOMPARE(AdjustTrailingBackslash("", true), std::string());
        QCOMPARE(AdjustTrailingBackslash("/a", true), std::string("/a/"));
        QCOMPARE(AdjustTrailingBackslash("/a/", true), std::string("/a/"));
        QCOMPARE(AdjustTrailingBackslash("/a//", false), std::string("/a/"));
        QCOMPARE(AdjustTrailingBackslash("/a", false), std::string("/a"));
        // Level 0 keeps the first folder, level 1 the first two; past the last folder, or in a
        // path with no slash at all, the result is empty.
        QCOMPARE(TakeLeadingFolders(0, "a/b/"), std::string("a/"));
        QCOMPARE(TakeLeadingFolders(1, "a/b/"), std::string("a/b/"));
        QCOMPARE(TakeLeadingFolders(2, "a/b/"), std::string());
        for (int level : {0, 1, 2})
            QCOMPARE(TakeLeadingFolders(level, "abc"), std::string());

        const fs::path root = test::Scratch("force");
        // The scratch folder is wiped and made again so folders from an earlier run cannot make
        // ForceFolders pass.
        fs::remove_all(root);
        fs::create_directories(root);
        const std::string deep = (root / "x" / "y" / "z").string();
        QVERIFY(ForceFolders(deep));
        QVERIFY(fs::is_directory(deep));
        QVERIFY(ForceFolders(deep + "/"));  // all there: nothing to do
        QVERIFY(!ForceFolders("/"));        // a bare root: nothing to create
        // A relative path is refused, and nothing is created in the working folder.
        QVERIFY(!ForceFolders("relative/folder"));
        QVERIFY(!fs::exists("relative"));
        // A file in the way stops the creation there; the levels above stay.
        std::ofstream(root / "file") << "x";
        // The creation fails where a plain file stands in the path.
        QVERIFY(!ForceFolders((root / "file" / "below").string()));
        QVERIFY(fs::is_directory(root));
    }

    void startUpMakesFoldersAndTheDefaultOutput() {
        const QString docs = QDir::homePath() + "/Documents";
        QCOMPARE(QString::fromStdString(w->DataFolder), docs + "/Corvane/Chimewright/");
        QCOMPARE(QString::fromStdString(w->OutputFolder), docs + "/Corvane/Chimewright/output/");
        QVERIFY(QDir(QString::fromStdString(w->OutputFolder)).exists());
        const QString output = docs + "/Corvane/Chimewright/output/Vantor.m4r";
        QCOMPARE(w->outedit->text(), output);
        QCOMPARE(w->outedit->toolTip(), output);
        // The output box is read-only: its path changes only through the button, and its tooltip
        // repeats the full path.
        QVERIFY(w->outedit->isReadOnly());
        QCOMPARE(QString::fromStdString(w->ExeFolder),
                 QCoreApplication::applicationDirPath() + "/");
        // The 33 ms timer stays stopped until a song is open; the shutdown test finds it running
        // right after Open.
        QCOMPARE(w->Timer1->interval(), 33);
        QVERIFY(!w->Timer1->isActive());
        QCOMPARE(w->SelStart.load(), Tfrmmain::kNotSet);
        QCOMPARE(w->SelEnd.load(), Tfrmmain::kNotSet);
        // No column has been scanned yet, so every level is zero.
        for (int i = 0; i < Tfrmmain::kColumns; ++i)
            QCOMPARE(w->Levels().Left(i), int16_t{0});
        QCOMPARE(w->Levels().ColumnsDone(), 0);
        QVERIFY(BASS_IsSilentDevice());  // the engine runs
        // Zero until a song is open; for a 30 s mono song at 8000 Hz, 480000 bytes over 520
        // columns give 923 bytes per column, as the selection tests expect.
        QCOMPARE(w->BytesPerColumn.load(), 0u);
    }

    void shutdownStopsTheTimerAndFreesTheEngine() {
        Open(Wav("w44-6.wav", 44100, 2, 6));
        const HSTREAM h = w->PreviewStream;
        QCOMPARE(BASS_ChannelIsActive(h), BASS_ACTIVE_PLAYING);
        QVERIFY(w->Timer1->isActive());
        // Shutdown stops the timer, closes the scan and frees the stream, so BASS later reports
        // the handle as stopped with an error length of -1.
        w->FormDestroy();
        QVERIFY(!w->Timer1->isActive());
        QVERIFY(w->Scan().Closing());
        QVERIFY(!w->Scan().Running());
        QCOMPARE(w->BytesPerColumn, 0u);
        QCOMPARE(BASS_ChannelIsActive(h), DWORD{BASS_ACTIVE_STOPPED});
        QCOMPARE(BASS_ChannelGetLength(h, BASS_POS_BYTE), QWORD{-1});
        w->FormDestroy();  // once only, also when the window goes
    }

    void versionCheck_data() {
        QTest::addColumn<uint>("version");
        QTest::addColumn<bool>("accepted");
        // The top two bytes hold the major and minor number: only 2.4 is accepted, whatever the
        // two lower bytes hold.
        QTest::newRow("2.4.0.0") << 0x02040000u << true;
        QTest::newRow("2.4.17.3") << 0x02041103u << true;
        QTest::newRow("2.3") << 0x02030000u << false;
        QTest::newRow("2.5") << 0x02050000u << false;
    }

    void versionCheck() {
        QFETCH(uint, version);
        QFETCH(bool, accepted);
        // The window from init is dropped and the recorder replaced, so fresh is the only window
        // and rec holds only what its creation reports.
        w.reset();
        rec = Recorder();
        Tfrmmain fresh(rec.MakeShell());
        // FormCreate takes the version to check, so a wrong library can be tried without loading
        // one.
        QCOMPARE(fresh.FormCreate(version), accepted);
        if (accepted) {
            QVERIFY(rec.fatal.isEmpty());
            return;
        }
        QCOMPARE(rec.fatal, QStringList{"An incorrect version of BASS.DLL was loaded"});
        // Nothing after the check ran: no pictures, no engine.
        QVERIFY(fresh.PB->BackBitmap.isNull());
        QVERIFY(!BASS_IsSilentDevice());
        // The output path was filled before the version check and stays; only the steps after it
        // are skipped.
        QVERIFY(!fresh.outedit->text().isEmpty());  // the steps before it did run
    }

    void aboutWindowIsFreshEachTime() {
        QList<QPointer<Tfrmabout>> seen;
        for (int i = 0; i < 2; ++i) {
            // btnaboutClick blocks in the dialog's own event loop, so this zero-delay timer, set
            // before the call, fires inside it while the dialog is the active modal widget.
            QTimer::singleShot(0, this, [&seen] {
                auto* about = qobject_cast<QDialog*>(QApplication::activeModalWidget());
                auto* frm = dynamic_cast<Tfrmabout*>(about);
                QVERIFY(frm != nullptr);
                seen << frm;
                QCOMPARE(frm->windowTitle(), QString("About Vantor Chimewright"));
                QCOMPARE(frm->size(), QSize(359, 212));
                QCOMPARE(frm->sLabel1->text(), QString("Version:1.00"));
                QCOMPARE(frm->sButton1->geometry(), QRect(286, 171, 65, 25));
                QVERIFY(!frm->Image2->pixmap().isNull());
                // The two left clicks on the link labels open one address each; the right click
                // opens none, so each round adds two.
                QTest::mouseClick(frm->Label8, Qt::LeftButton);
                QTest::mouseClick(frm->Label9, Qt::LeftButton);
                QTest::mouseClick(frm->Label8, Qt::RightButton);  // opens nothing
                // Closing through the button lets btnaboutClick return and the loop go on to a
                // second, new window.
                frm->sButton1->click();
            });
            w->btnaboutClick();
        }
        QCOMPARE(seen.size(), 2);
        // Each closed window was freed.
        QVERIFY(seen[0].isNull() && seen[1].isNull());
        // Two windows, two links each: four opened addresses, starting with the web page and then
        // the mail address.
        QCOMPARE(rec.opened.size(), 4);
        QCOMPARE(rec.opened[0].scheme(), QString("https"));
        QCOMPARE(rec.opened[1].scheme(), QString("mailto"));
    }

    void helpOpensThePageBesideTheProgram() {
        w->btnhelpClick();
        // Help opens one local file, the page next to the executable, which must exist.
        QCOMPARE(rec.opened.size(), 1);
        QVERIFY(rec.opened[0].isLocalFile());
        const QString page = rec.opened[0].toLocalFile();
        QCOMPARE(page, QCoreApplication::applicationDirPath() + "/help.html");
        QVERIFY(QFile::exists(page));
    }

    void draggingTheFreeSurfaceMovesTheWindow_data() {
        QTest::addColumn<QPoint>("at");
        QTest::addColumn<bool>("moves");
        QTest::newRow("free surface") << QPoint(300, 350) << true;
        QTest::newRow("group box") << QPoint(250, 245) << false;
        QTest::newRow("enabled button") << QPoint(450, 20) << false;
        QTest::newRow("label") << QPoint(20, 20) << false;
        // A press on a disabled widget reaches the window and moves it, while a group box, or a
        // disabled field inside one, takes the press and nothing moves.
        QTest::newRow("disabled waveform box") << QPoint(200, 150) << true;
        QTest::newRow("disabled export button") << QPoint(300, 420) << true;
        QTest::newRow("disabled tag field in its group") << QPoint(460, 290) << false;
    }

    // Pressed, moved and released through the window system, as a pointer would.
    void draggingTheFreeSurfaceMovesTheWindow() {
        QFETCH(QPoint, at);
        QFETCH(bool, moves);
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        QWindow* window = w->windowHandle();
        QTest::mousePress(window, Qt::LeftButton, {}, at);
        QTest::mouseMove(window, at + QPoint(3, 0));
        QTest::mouseMove(window, at + QPoint(6, 1));
        QTest::mouseRelease(window, Qt::LeftButton, {}, at + QPoint(6, 1));
        // One move of the window system per press, however far the pointer goes.
        QCOMPARE(rec.moves, moves ? 1 : 0);
        // Without the button held nothing moves.
        QTest::mouseMove(window, at + QPoint(9, 2));
        // Moving back to the free surface with no button held must still not move the window.
        QTest::mouseMove(window, QPoint(300, 350));
        QCOMPARE(rec.moves, moves ? 1 : 0);
        // The next press moves it again.
        QTest::mousePress(window, Qt::LeftButton, {}, at);
        QTest::mouseMove(window, at + QPoint(3, 0));
        QTest::mouseMove(window, at + QPoint(6, 1));
        QTest::mouseRelease(window, Qt::LeftButton, {}, at + QPoint(6, 1));
        QCOMPARE(rec.moves, moves ? 2 : 0);
    }

    void anErrorThatEscapesAHandlerIsShownAndTheProgramGoesOn() {
        // Static, since reportError is replaced by a lambda that captures nothing, and only such a
        // lambda can reach this list.
        static QStringList shown;
        shown.clear();
        auto* previous = Application::reportError;
        Application::reportError = [](const QString& text) { shown << text; };
        struct Throwing : QObject {
            // Any event sent to this object throws, to see that the exception is caught and handed
            // to reportError rather than ending the program.
            bool event(QEvent*) override { throw std::runtime_error("it broke"); }
        } throwing;
        QEvent event(QEvent::User);
        QApplication::sendEvent(&throwing, &event);
        // The handler is put back before the comparisons, since a failing QCOMPARE returns at once
        // and would leave the test's handler in place.
        Application::reportError = previous;
        QCOMPARE(shown, QStringList{"it broke"});
        QVERIFY(w->isEnabled());
        // The box itself: the program's title, an error icon, the text.
        bool seen = false;
        // The check is armed before reportError is called, since the error box blocks until that
        // check closes it and sets seen.
        CheckNextErrorBox(this, seen, "it broke");
        Application::reportError("it broke");
        QVERIFY(seen);
    }
};

// The "manual" device lets a test move the playback clock itself.
int main(int argc, char** argv) {
    // The test device: playing songs move on only when a test moves its clock.
    return RunWindowTests<WindowTest>(argc, argv, "manual");
}

#include "window_test.moc"
