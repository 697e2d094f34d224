// Opening a song in the main window: by the dialog, by a drop on the input field and from the
// command line; the kinds the dialog offers and a drop takes; what an opening sets from the
// song; the box that says why a song could not be opened; the window alive while it opens.

#include <QMimeData>
#include <QSignalSpy>
#include <QtTest>
#include <filesystem>
#include <fstream>

#include "file_kinds.h"
#include "main_window_testing.h"
#include "window_testing.h"

using namespace chime;
namespace fs = std::filesystem;

class WindowOpeningTest : public QObject, private RecordedWindow {
    Q_OBJECT

  private slots:
    void init() { QVERIFY(NewWindow()); }
    void cleanup() { w.reset(); }

    void openByDialog() {
        const QString file = Wav("w44.wav", 44100, 2, 2.5);
        rec.nextFile.clear();
        w->btnselectClick();  // cancelled: nothing changes
        QCOMPARE(w->sEdit1->text(), QString());
        QCOMPARE(w->PreviewStream, 0u);
        Open(file);
        QCOMPARE(w->sEdit1->text(), file);
        QVERIFY(w->PreviewStream != 0);
        QCOMPARE(BASS_ChannelIsActive(w->PreviewStream), BASS_ACTIVE_PLAYING);
        QVERIFY(w->PB->isEnabled());
        QVERIFY(w->Timer1->isActive());
        QCOMPARE(w->sedit->maximum(), 2);
        QCOMPARE(w->eedit->maximum(), 2);
        QCOMPARE(w->sedit->value(), 0);
        QCOMPARE(w->lengthedit->toolTip(), QString("0.000 sec"));
        QCOMPARE(w->PreviewEffects.Format().Bits, 16);
        QCOMPARE(w->PreviewEffects.Format().Rate, 44100);
        QCOMPARE(w->PreviewEffects.Format().Channels, 2);
        // A second opening frees the first stream.
        const HSTREAM first = w->PreviewStream;
        Open(Wav("w44b.wav", 44100, 1, 1.5));
        QVERIFY(w->PreviewStream != first);
        QVERIFY(!BASS_ChannelIsActive(first));
        QCOMPARE(BASS_ErrorGetCode(), BASS_ERROR_HANDLE);
    }

    void dropList_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("taken");
        const QString wav = Wav("w44.wav", 44100, 2, 2.5);
        // Every kind the open dialog lists, under any case; nothing else.
        const std::pair<const char*, bool> rows[] = {
            {"song.mp3", true},  {"song.MP3", true},  {"song.Wav", true},  {"song.aiff", true},
            {"song.fla", true},  {"song.mpp", true},  {"song.mp+", true},  {"song.m4b", true},
            {"song.umx", true},  {"song.aif", true},  {"song.alac", true}, {"song.mo3", true},
            {"song.m4r", true},  {"song.opus", true}, {"song.wv", true},   {"song.oga", true},
            {"song.txt", false}, {"song", false},
        };
        for (const auto& [n, taken] : rows)
            QTest::newRow(n) << CopyAs(wav, n) << taken;
    }

    void dropList() {
        QFETCH(QString, name);
        QFETCH(bool, taken);
        const QString playing = Wav("w22.wav", 22050, 2, 2.5);
        Open(playing);
        const HSTREAM before = w->PreviewStream;
        w->audiodropDrop({name});
        w->WaitForOpening();
        if (taken) {
            QCOMPARE(w->sEdit1->text(), name);
            QVERIFY(w->PreviewStream != before);
            // A WAV file under any of these names still decodes.
            QCOMPARE(BASS_ChannelIsActive(w->PreviewStream), BASS_ACTIVE_PLAYING);
        } else {
            // Refused: the playing file is left alone.
            QCOMPARE(w->sEdit1->text(), playing);
            QCOMPARE(w->PreviewStream, before);
            QCOMPARE(BASS_ChannelIsActive(before), BASS_ACTIVE_PLAYING);
        }
    }

    // The open dialog shows every kind a drop takes, and then all files: a song of a kind not
    // listed can still be chosen.
    void openDialogFilters() {
        const QStringList filters = OpenDialogFilters().split(";;");
        QCOMPARE(filters.size(), 2);
        QCOMPARE(filters[1], QString("All files (*)"));
        QVERIFY(filters[0].startsWith("All Support Files (*.mp3 "));
        QVERIFY(filters[0].endsWith(")"));
        const QStringList patterns = filters[0].section('(', 1).chopped(1).split(' ');
        QCOMPARE(patterns.size(), static_cast<qsizetype>(DropList().size()));
        for (const QString& pattern : patterns) {
            QVERIFY2(pattern.startsWith("*."), qPrintable(pattern));
            QVERIFY2(AcceptedByDrop(pattern.mid(1).toStdString()), qPrintable(pattern));
        }
        for (const char* kind : {"*.opus", "*.wv", "*.m4r", "*.aiff", "*.m4b", "*.webm"})
            QVERIFY2(patterns.contains(kind), kind);
        // A drop takes exactly what the dialog lists, in its order.
        std::string listed;
        for (const std::string& extension : DropList())
            listed += (listed.empty() ? "" : ";") + std::string("*") + extension;
        QCOMPARE(QString::fromStdString("All Support Files|" + listed), QString(kOpenDialogFilter));
    }

    // Each kind by its extension: whether the dialog lists it and whether a drop takes it.
    // Besides the first kinds, their other names and what FFmpeg reads through the general
    // opening are offered; what the engine would only try (".mid") is not.
    void theDialogAndADropTakeTheseKinds_data() {
        QTest::addColumn<QString>("extension");
        QTest::addColumn<bool>("listed");
        QTest::addColumn<bool>("dropped");
        struct Row {
            const char* extension;
            bool listed;
            bool dropped;
        };
        const Row rows[] = {
            {".mp3", true, true},   {".mp2", true, true},   {".mp1", true, true},
            {".ogg", true, true},   {".wav", true, true},   {".aif", true, true},
            {".mo3", true, true},   {".aiff", true, true},  {".it", true, true},
            {".xm", true, true},    {".s3m", true, true},   {".mtm", true, true},
            {".mod", true, true},   {".umx", true, true},   {".ac3", true, true},
            {".wma", true, true},   {".ape", true, true},   {".aac", true, true},
            {".mp4", true, true},   {".m4a", true, true},   {".m4b", true, true},
            {".alac", true, true},  {".mpc", true, true},   {".mpp", true, true},
            {".mp+", true, true},   {".flac", true, true},  {".fla", true, true},
            {".m4r", true, true},   {".opus", true, true},  {".wv", true, true},
            {".webm", true, true},  {".aifc", true, true},  {".oga", true, true},
            {".spx", true, true},   {".caf", true, true},   {".au", true, true},
            {".snd", true, true},   {".tta", true, true},   {".w64", true, true},
            {".dts", true, true},   {".eac3", true, true},  {".mka", true, true},
            {".mid", false, false}, {".txt", false, false}, {"", false, false},
        };
        for (const Row& r : rows) {
            QTest::newRow(*r.extension ? r.extension : "no extension")
                << QString(r.extension) << r.listed << r.dropped;
        }
    }
    void theDialogAndADropTakeTheseKinds() {
        QFETCH(QString, extension);
        QFETCH(bool, listed);
        QFETCH(bool, dropped);
        const std::string filter = kOpenDialogFilter;
        const std::string pattern = "*" + extension.toStdString();
        const bool inFilter =
            !extension.isEmpty() && (filter.find("|" + pattern + ";") != std::string::npos ||
                                     filter.find(";" + pattern + ";") != std::string::npos ||
                                     filter.ends_with(";" + pattern));
        QCOMPARE(inFilter, listed);
        QCOMPARE(AcceptedByDrop(extension.toStdString()), dropped);
        // The dialog's own form lists the same.
        const QStringList patterns =
            OpenDialogFilters().section(";;", 0, 0).section('(', 1).chopped(1).split(' ');
        QCOMPARE(patterns.contains(QString::fromStdString(pattern)), listed);
    }

    void dropTakesTheFirstNameOnly() {
        const QString wav = Wav("w44.wav", 44100, 2, 2.5);
        const QString good = CopyAs(wav, "good.mp3");
        const QString refused = CopyAs(wav, "refused.txt");
        w->audiodropDrop({refused, good});
        w->WaitForOpening();
        QCOMPARE(w->sEdit1->text(), QString());
        QCOMPARE(w->PreviewStream, 0u);
        w->audiodropDrop({good, refused});
        w->WaitForOpening();
        QCOMPARE(w->sEdit1->text(), good);
        QVERIFY(w->PreviewStream != 0);

        // A real drop on the input field.
        const QString other = CopyAs(wav, "dropped.wav");
        QMimeData mime;
        mime.setUrls({QUrl::fromLocalFile(other), QUrl::fromLocalFile(good)});
        QDragEnterEvent enter(QPoint(5, 5), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(w->sEdit1, &enter);
        QVERIFY(enter.isAccepted());
        // Shift proposes a move; the drop is taken as a copy so the source keeps its file.
        QDropEvent drop(QPointF(5, 5), Qt::CopyAction | Qt::MoveAction, &mime, Qt::LeftButton,
                        Qt::ShiftModifier);
        drop.setDropAction(Qt::MoveAction);
        QCoreApplication::sendEvent(w->sEdit1, &drop);
        QCOMPARE(w->sEdit1->text(), other);
        QVERIFY(drop.isAccepted());
        QCOMPARE(drop.dropAction(), Qt::CopyAction);
        // Plain text is not a file: refused.
        QMimeData text;
        text.setText("hello");
        QDragEnterEvent textEnter(QPoint(5, 5), Qt::CopyAction, &text, Qt::LeftButton,
                                  Qt::NoModifier);
        QCoreApplication::sendEvent(w->sEdit1, &textEnter);
        QVERIFY(!textEnter.isAccepted());
    }

    void commandLineTakesAnyExtension() {
        const QString named = CopyAs(Wav("w44.wav", 44100, 2, 2.5), "named.dat");
        w->OpenNamed(named);
        QVERIFY(w->WaitForOpening());
        QCOMPARE(w->sEdit1->text(), named);
        QCOMPARE(BASS_ChannelIsActive(w->PreviewStream), BASS_ACTIVE_PLAYING);
    }

    void sliderRanges_data() {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("highMax");
        QTest::addColumn<int>("highPos");
        QTest::addColumn<int>("lowPos");
        // The top position's cut-off stays below 0.49 of the rate: 20 Hz times 10 to the power
        // of position / 80.
        QTest::newRow("44100") << 44100 << 240 << 56 << 208;
        QTest::newRow("22050") << 22050 << 218 << 56 << 208;  // 10.6 kHz
        QTest::newRow("8000") << 8000 << 183 << 56 << 183;    // 3.9 kHz, below 3920 Hz
        QTest::newRow("48000") << 48000 << 240 << 56 << 208;
    }

    void sliderRanges() {
        QFETCH(int, rate);
        QFETCH(int, highMax);
        QFETCH(int, highPos);
        QFETCH(int, lowPos);
        Open(Wav("r" + std::to_string(rate) + ".wav", rate, 2, 1.5));
        QCOMPARE(w->barhighcut->minimum(), 0);
        QCOMPARE(w->barhighcut->maximum(), highMax);
        QCOMPARE(w->barhighcut->value(), highPos);
        QCOMPARE(w->barlowcut->maximum(), highMax);
        QCOMPARE(w->barlowcut->value(), lowPos);
        // A position the opening moved shows its new cut-off.
        if (lowPos != 208) QCOMPARE(w->barlowcut->toolTip(), QString("3.9 kHz"));
        // A second file of the same rate moves no slider: no change handler runs.
        QSignalSpy high(w->barhighcut, &QSlider::valueChanged);
        QSignalSpy low(w->barlowcut, &QSlider::valueChanged);
        Open(CopyAs(Wav("r" + std::to_string(rate) + ".wav", rate, 2, 1.5), "again.wav"));
        QVERIFY(w->PreviewStream != 0);
        QCOMPARE(high.count(), 0);
        QCOMPARE(low.count(), 0);
    }

    void spinMaximaAndColumnScale_data() {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::addColumn<double>("seconds");
        QTest::addColumn<int>("maximum");
        QTest::addColumn<uint>("bytesPerColumn");
        // Below 10.4 s the 0.02 s floor holds: 0.02 s of 44.1 kHz stereo is 3528 bytes.
        QTest::newRow("2.5 s") << 44100 << 2 << 2.5 << 2 << 3528u;
        QTest::newRow("0.6 s") << 44100 << 2 << 0.6 << 0 << 3528u;
        QTest::newRow("10.3 s") << 8000 << 1 << 10.3 << 10 << 320u;
        // 30 s of 8 kHz mono: 480000 bytes over 520 columns.
        QTest::newRow("30 s") << 8000 << 1 << 30.0 << 30 << 923u;
        QTest::newRow("11 s") << 8000 << 1 << 11.0 << 11 << 338u;
    }

    void spinMaximaAndColumnScale() {
        QFETCH(int, rate);
        QFETCH(int, channels);
        QFETCH(double, seconds);
        QFETCH(int, maximum);
        QFETCH(uint, bytesPerColumn);
        Open(Wav("s" + std::to_string(rate) + "-" + std::to_string(channels) + "-" +
                     std::to_string(seconds) + ".wav",
                 rate, channels, seconds));
        QVERIFY(w->PreviewStream != 0);
        QCOMPARE(w->sedit->maximum(), maximum);
        QCOMPARE(w->eedit->maximum(), maximum);
        QCOMPARE(w->BytesPerColumn.load(), bytesPerColumn);
    }

    void aSongThatCannotOpenIsReported_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("reason");
        const fs::path folder = test::Scratch("unopenable");
        fs::create_directories(folder / "a folder.mp3");
        std::ofstream(folder / "empty.mp3").close();
        std::ofstream(folder / "text.mp3") << "no sound in here";
        auto row = [&folder](const char* tag, const char* file, const char* reason) {
            QTest::newRow(tag) << QString::fromStdString((folder / file).string()) << reason;
        };
        row("missing", "no such file.mp3", "there is no such file");
        row("a folder", "a folder.mp3", "it is a folder");
        row("empty", "empty.mp3", "the file is empty");
        row("not a sound file", "text.mp3", "not a sound file that Chimewright can read");
    }
    void aSongThatCannotOpenIsReported() {
        QFETCH(QString, name);
        QFETCH(QString, reason);
        Open(Wav("w44.wav", 44100, 2, 2.5));
        const HSTREAM before = w->PreviewStream;
        Open(name);
        // One box that names the file and says why; the window has no song, as at start.
        QCOMPARE(rec.errors.size(), 1);
        QVERIFY2(rec.errors[0].contains(name) && rec.errors[0].contains(reason),
                 qPrintable(rec.errors[0]));
        QCOMPARE(w->sEdit1->text(), QString());
        QCOMPARE(w->PreviewStream, 0u);
        QCOMPARE(BASS_ChannelIsActive(before), BASS_ACTIVE_STOPPED);
        QVERIFY(!w->PB->isEnabled());
        QVERIFY(!w->Timer1->isActive());
        QCOMPARE(w->BytesPerColumn.load(), 0u);  // the box shows its background
        QCOMPARE(w->sedit->maximum(), 0);
        QVERIFY(!w->btnconvert->isEnabled());
        // Points set while nothing is open do not carry over to the next file.
        w->PBMouseDown(Qt::LeftButton, 300);
        w->PBMouseUp();
        Open(Wav("w44.wav", 44100, 2, 2.5));
        QCOMPARE(w->SelStart.load(), Tfrmmain::kNotSet);
        QCOMPARE(w->SelEnd.load(), Tfrmmain::kNotSet);
    }

    // The window stays alive while a song opens: its events run, Play waits for the song.
    void openingRunsOffTheWindowsThread() {
        const QString song = Wav("w44-120.wav", 44100, 2, 120);
        rec.nextFile = song;
        w->btnselectClick();
        // The opening has begun and the window's own work goes on.
        QVERIFY(w->Opening());
        QCOMPARE(w->PreviewStream, 0u);
        w->btnplayClick();
        QCOMPARE(rec.dialogs, 1);  // Play asks for no other song meanwhile
        QVERIFY(w->WaitForOpening());
        QCOMPARE(BASS_ChannelGetLength(w->PreviewStream, BASS_POS_BYTE), QWORD{120} * 44100 * 4);
        QCOMPARE(BASS_ChannelIsActive(w->PreviewStream), BASS_ACTIVE_PLAYING);
        // A second song asked for while the first opens is the one that opens.
        rec.nextFile = song;
        w->btnselectClick();
        Open(Wav("w22.wav", 22050, 2, 2.5));
        QCOMPARE(w->sEdit1->text(), Wav("w22.wav", 22050, 2, 2.5));
        QCOMPARE(w->eedit->maximum(), 2);
        QVERIFY(rec.errors.isEmpty());
    }

    void nonAsciiNamesOpenAndPlay() {
        const QString name = CopyAs(Wav("w44.wav", 44100, 2, 2.5),
                                    QString::fromUtf8("Grüße \"aus\" 'Köln' – ünï.wav"));
        Open(name);
        QCOMPARE(w->sEdit1->text(), name);
        QVERIFY(w->PreviewStream != 0);
        QVERIFY(test::Advance(50));
        QCOMPARE(BASS_ChannelGetPosition(w->PreviewStream, BASS_POS_BYTE),
                 BASS_ChannelSeconds2Bytes(w->PreviewStream, 0.05));
    }
};

int main(int argc, char** argv) {
    // The test device: playing songs move on only when a test moves its clock.
    return RunWindowTests<WindowOpeningTest>(argc, argv, "manual");
}

#include "window_opening_test.moc"
