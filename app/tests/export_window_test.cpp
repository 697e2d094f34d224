// The window's export: made as a user makes it (open, mark on the waveform, "Get Ringtone"),
// on a thread of its own that an open dialog does not hold up, one at a time, cancelled by
// closing the window or by a stop signal, reported when it fails, is refused or falls short of
// normalize's target; the file holds the span marked, and snapped ends make no click. The
// controls around it are tested in output_window_test.cpp.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QMessageBox>
#include <QtTest>
#include <filesystem>
#include <fstream>

#include "check.h"
#include "export_window_testing.h"
#include "window_testing.h"

using namespace chime;
namespace fs = std::filesystem;

namespace {

// A minute of 44.1 kHz stereo noise: no period, so a file shifted by any number of frames
// matches the song nowhere but at its true place.
QString NoiseSong() {
    return QString::fromStdString(
        test::Made("export-window-noise.wav",
                   "-f lavfi -i \"anoisesrc=d=60:c=pink:r=44100:a=0.3:seed=7\" -ac 2 "
                   "-c:a pcm_s16le"));
}

// The left channel of a file from frame on, count frames, decoded by the ffmpeg program
// (a decoder apart from ours, as a phone's is).
std::vector<int16_t> LeftChannel(const std::string& path, int64_t frame, int64_t count) {
    const std::string raw = test::Scratch("export window left.raw");
    if (!test::Run("ffmpeg -v error -y -i \"" + path + "\" -f s16le -ac 2 \"" + raw + "\""))
        return {};
    std::ifstream in(raw, std::ios::binary);
    in.seekg(frame * 4);
    std::vector<int16_t> left;
    int16_t pair[2];
    while (static_cast<int64_t>(left.size()) < count &&
           in.read(reinterpret_cast<char*>(pair), sizeof pair))
        left.push_back(pair[0]);
    return left;
}

// Where the file's samples sit against the song's from start: the shift (in frames, within
// +-64) at which they differ least.
int64_t BestShift(const std::string& song, int64_t start, const std::string& file) {
    const int64_t skip = 4096;  // past the encoder's first block
    const std::vector<int16_t> heard = LeftChannel(file, skip, 4096);
    const std::vector<int16_t> source = LeftChannel(song, start + skip - 64, 4096 + 128);
    if (heard.size() != 4096 || source.size() != 4096 + 128) return -1000;
    int64_t best = 0;
    double bestError = -1;
    for (int64_t shift = -64; shift <= 64; ++shift) {
        double error = 0;
        for (size_t i = 0; i < heard.size(); ++i) {
            const double d = heard[i] - source[static_cast<size_t>(64 + shift) + i];
            error += d * d;
        }
        if (bestError < 0 || error < bestError) {
            bestError = error;
            best = shift;
        }
    }
    return best;
}

// The mono sum (left plus right) of every frame of a file, decoded by the ffmpeg program.
std::vector<int32_t> MonoOf(const std::string& path) {
    const std::string raw = test::Scratch("export window mono.raw");
    if (!test::Run("ffmpeg -v error -y -i \"" + path + "\" -f s16le -ac 2 \"" + raw + "\""))
        return {};
    std::ifstream in(raw, std::ios::binary);
    std::vector<int32_t> mono;
    int16_t pair[2];
    while (in.read(reinterpret_cast<char*>(pair), sizeof pair))
        mono.push_back(pair[0] + pair[1]);
    return mono;
}

// The largest step between neighbouring frames of mono within 10 ms (441 frames) of frame.
int32_t LargestStepNear(const std::vector<int32_t>& mono, int64_t frame) {
    int32_t largest = 0;
    const auto last = static_cast<int64_t>(mono.size()) - 1;
    for (int64_t f = std::max<int64_t>(1, frame - 441); f <= std::min(last, frame + 441); ++f)
        largest = std::max(largest, std::abs(mono[f] - mono[f - 1]));
    return largest;
}

}  // namespace

class ExportWindowTest : public QObject, private ExportingWindow {
    Q_OBJECT

  private slots:
    void init() { ShowWindow(); }
    void cleanup() { w.reset(); }

    void aRingtoneIsMadeAsAUserMakesIt() {
        // 60 s over 520 columns: column 53 is at 6.1 s, column 183 at 21.1 s.
        OpenAndMark(Song(60), 53, 183);
        QCOMPARE(w->sedit->value(), 6);
        QCOMPARE(w->eedit->value(), 21);
        const fs::path folder = EmptyFolder("made");
        const fs::path out = folder / "My Tone.m4r";
        w->outedit->setText(QString::fromStdString(out.string()));
        w->tagcheck->click();
        QTest::keyClicks(w->titedit, "Two \"Words\"");
        w->autocheck->click();
        ExportAndWait();
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join("; ")));
        QCOMPARE(w->onebar->value(), 100);
        QVERIFY(!w->Exporting());
        RingtoneFacts facts;
        std::string error;
        QVERIFY2(ReadRingtone(out.string(), facts, error), error.c_str());
        // The points' own span, made 44.1 kHz (within the resampler's rounding).
        const double span = w->selection.Seconds(w->SelEnd - w->SelStart);
        QVERIFY2(std::llabs(facts.frames - std::llround(span * 44100)) <= 1,
                 qPrintable(QString::number(facts.frames)));
        QCOMPARE(facts.brand, std::string("M4A "));
        QCOMPARE(test::FilesIn(folder), std::vector<std::string>{"My Tone.m4r"});
        // The output's folder opened afterwards.
        QCOMPARE(opened,
                 QList<QUrl>{QUrl::fromLocalFile(QString::fromStdString(folder.string() + "/"))});
        // The preview played on all the while.
        QCOMPARE(BASS_ChannelIsActive(w->PreviewStream), BASS_ACTIVE_PLAYING);
    }

    void oneExportAtATimeAndTheWindowStaysAlive() {
        OpenAndMark(Song(60), 0, 500);
        const fs::path folder = EmptyFolder("one at a time");
        w->outedit->setText(QString::fromStdString((folder / "a.m4r").string()));
        bool clickedAgain = false;
        WhileExporting([&] {
            // A second click while the first export runs returns at once and starts nothing.
            if (clickedAgain) return;
            clickedAgain = true;
            w->outedit->setText(QString::fromStdString((folder / "b.m4r").string()));
            w->btnconvertClick();
            QVERIFY(w->Exporting());
        });
        ExportAndWait();
        QVERIFY(clickedAgain);
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join("; ")));
        QCOMPARE(test::FilesIn(folder), std::vector<std::string>{"a.m4r"});
    }

    void anOpenDialogDoesNotHoldUpTheExport() {
        OpenAndMark(Song(60), 0, 130);  // 15 s
        const fs::path folder = EmptyFolder("dialog open");
        w->outedit->setText(QString::fromStdString((folder / "a.m4r").string()));
        w->btnconvert->click();
        QVERIFY(w->Exporting());
        // A modal box stays open until the export has ended without it: were the export run
        // inside the window's event handling, the box's own loop would hold it up for ever.
        QMessageBox box(QMessageBox::Information, "Test", "open during the export", QMessageBox::Ok,
                        w.get());
        QTimer watch;
        watch.setInterval(5);
        connect(&watch, &QTimer::timeout, &box, [&] {
            if (!w->Exporting()) box.accept();
        });
        watch.start();
        QTimer::singleShot(kHangGuardMs, &box, [&] { box.reject(); });
        QCOMPARE(box.exec(), int(QMessageBox::Accepted));
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join("; ")));
        QCOMPARE(w->onebar->value(), 100);
        QCOMPARE(test::FilesIn(folder), std::vector<std::string>{"a.m4r"});
        QCOMPARE(BASS_ChannelIsActive(w->PreviewStream), BASS_ACTIVE_PLAYING);
    }

    void closingTheWindowCancelsTheExport() {
        OpenAndMark(Song(60), 0, 500);
        const fs::path folder = EmptyFolder("closed");
        std::ofstream(folder / "a.m4r") << "old";
        w->outedit->setText(QString::fromStdString((folder / "a.m4r").string()));
        bool closed = false;
        QElapsedTimer sinceClose;
        WhileExporting([&] {
            if (closed || w->onebar->value() < 10) return;
            closed = true;
            sinceClose.start();
            w->close();
        });
        ExportAndWait();
        QVERIFY(closed);
        qInfo("the export ended %lld ms after the close", sinceClose.elapsed());
        QVERIFY(!w->isVisible());
        QVERIFY2(errors.isEmpty(), "a cancel is not an error");
        QCOMPARE(test::FileText(folder / "a.m4r"), std::string("old"));
        QCOMPARE(test::FilesIn(folder), std::vector<std::string>{"a.m4r"});
        w.reset();  // and then it shuts down cleanly
    }

    void openingAnotherSongLetsTheExportFinish() {
        OpenAndMark(Song(60), 0, 261);  // 30.1 s
        const double span = w->selection.Seconds(w->SelEnd - w->SelStart);
        const fs::path folder = EmptyFolder("reopened");
        w->outedit->setText(QString::fromStdString((folder / "a.m4r").string()));
        bool reopened = false;
        WhileExporting([&] {
            if (reopened) return;
            reopened = true;
            nextFile = Song(12);
            w->btnselectClick();
            QVERIFY(w->WaitForOpening());
        });
        ExportAndWait();
        QVERIFY(reopened);
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join("; ")));
        RingtoneFacts facts;
        std::string error;
        QVERIFY2(ReadRingtone((folder / "a.m4r").string(), facts, error), error.c_str());
        QVERIFY(std::llabs(facts.frames - std::llround(span * 44100)) <= 1);
        QCOMPARE(w->eedit->maximum(), 12);  // the other song is open now
    }

    void aFailedExportIsReportedInAnErrorBox() {
        OpenAndMark(Song(12), 0, 400);
        const fs::path folder = EmptyFolder("failed");
        w->outedit->setText(QString::fromStdString((folder / "a.m4r").string()));
        w->encoderProgram = "/no/such/encoder";
        ExportAndWait();
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors[0].contains("was not found"), qPrintable(errors[0]));
        QVERIFY(test::FilesIn(folder).empty());
        // The box itself carries the program's title and an error icon.
        Shell s;
        s.chooseAudioFile = [this] { return nextFile; };
        s.showFatalError = [](const QString&) {};
        w = std::make_unique<Tfrmmain>(s);
        QVERIFY(w->FormCreate());
        OpenAndMark(Song(12), 0, 400);
        w->outedit->setText(QString::fromStdString((folder / "a.m4r").string()));
        w->encoderProgram = "/no/such/encoder";
        bool seen = false;
        CheckNextErrorBox(this, seen);
        w->btnconvert->click();
        QTRY_VERIFY_WITH_TIMEOUT(seen, kHangGuardMs);
    }

    // Normalize that falls short of its target says so once the ringtone is made, by how much
    // and why: sparse full-scale clicks in silence are held at the ceiling however much gain
    // they get; a tone at -54 dBFS would need more than normalize's 30 dB. A tone at the usual
    // level reaches the target and says nothing.
    void aRingtoneShortOfNormalizesTargetSaysByHowMuch_data() {
        QTest::addColumn<QString>("song");
        QTest::addColumn<QString>("why");  // "" when it reaches the target
        QTest::newRow("clicks") << QString::fromStdString(test::Made(
                                       "export-window-clicks.wav",
                                       "-f lavfi -i \"aevalsrc=if(lt(mod(n\\,22050)\\,2)\\,0.99"
                                       "\\,0):s=44100:d=12\" -ac 2 -c:a pcm_s16le"))
                                << "it cannot be louder without passing -1 dBTP";
        QTest::newRow("quiet tone")
            << QString::fromStdString(
                   test::Made("export-window-quiet.wav",
                              "-f lavfi -i \"aevalsrc=0.002*sin(2*PI*1000*t):s=44100:d=12\" "
                              "-ac 2 -c:a pcm_s16le"))
            << "normalize raises a span by 30 dB at most";
        QTest::newRow("tone") << Song(12) << "";
    }
    void aRingtoneShortOfNormalizesTargetSaysByHowMuch() {
        QFETCH(QString, song);
        QFETCH(QString, why);
        OpenAndMark(song, 0, 400);
        w->normalizecheck->click();
        const fs::path out = EmptyFolder("short") / "short.m4r";
        w->outedit->setText(QString::fromStdString(out.string()));
        ExportAndWait();
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join("; ")));
        RingtoneFacts facts;
        std::string error;
        QVERIFY2(ReadRingtone(out.string(), facts, error), error.c_str());
        if (why.isEmpty()) {
            QVERIFY2(notes.isEmpty(), qPrintable(notes.join("; ")));
            QVERIFY2(std::fabs(facts.loudnessLufs + 16) <= 0.5,
                     qPrintable(QString::number(facts.loudnessLufs)));
            return;
        }
        QVERIFY2(facts.loudnessLufs < -16.5, qPrintable(QString::number(facts.loudnessLufs)));
        QVERIFY2(facts.truePeakDbtp <= -1, qPrintable(QString::number(facts.truePeakDbtp)));
        QCOMPARE(notes.size(), 1);
        // The figures are the file's own.
        const QString said = QString(
                                 "the ringtone comes out at %1 LUFS, %2 LU short of the "
                                 "target of -16.0 LUFS: %3")
                                 .arg(facts.loudnessLufs, 0, 'f', 1)
                                 .arg(-16 - facts.loudnessLufs, 0, 'f', 1)
                                 .arg(why);
        QVERIFY2(notes[0].contains(said), qPrintable(notes[0] + " / " + said));
    }

    // The song itself, by its name or through "..", is refused: the box says so and nothing
    // else happens.
    void theSongIsNeverItsOwnRingtone() {
        const fs::path folder = EmptyFolder("own song");
        const fs::path song = folder / "song.wav";
        fs::copy_file(Song(12).toStdString(), song);
        const auto size = fs::file_size(song);
        OpenAndMark(QString::fromStdString(song.string()), 0, 400);
        for (const fs::path& out : {song, folder / ".." / folder.filename() / "song.wav"}) {
            errors.clear();
            w->outedit->setText(QString::fromStdString(out.string()));
            ExportAndWait();
            QCOMPARE(errors.size(), 1);
            QVERIFY2(errors[0].contains("the song itself"), qPrintable(errors[0]));
            QCOMPARE(w->onebar->value(), 0);
            QCOMPARE(fs::file_size(song), size);
            QCOMPARE(test::FilesIn(folder), std::vector<std::string>{"song.wav"});
        }
    }

    // SIGTERM, SIGINT or SIGHUP to the program while its window exports: the window closes as
    // by its close button, the export is cancelled and what it began removed (the encoder's
    // part file and the temporary), the encoder ends, and the program then ends by the signal.
    void aStopSignalClosesTheWindowCleanly_data() {
        QTest::addColumn<int>("signalNumber");
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("SIGINT") << SIGINT;
        QTest::newRow("SIGHUP") << SIGHUP;
    }
    void aStopSignalClosesTheWindowCleanly() {
        QFETCH(int, signalNumber);
        const std::string song =
            test::Made("export-window-signal.mp3",
                       "-f lavfi -i \"sine=f=440:d=300\" -ac 1 -c:a libmp3lame -b:a 32k");
        const fs::path folder = EmptyFolder("signalled");
        std::ofstream(folder / "ring.m4r") << "old";
        int out[2];
        QVERIFY(::pipe2(out, O_CLOEXEC) == 0);
        const pid_t helper = ::fork();
        if (helper == 0) {
            ::dup2(out[1], STDOUT_FILENO);
            ::execl(WINDOW_SIGNAL_HELPER, WINDOW_SIGNAL_HELPER, song.c_str(), "300",
                    (folder / "ring.m4r").c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        QVERIFY(helper > 0);
        char word[6] = {};
        const bool ready = ::read(out[0], word, 5) == 5 && std::string(word) == "ready";
        ::close(out[0]);
        pid_t encoder = -1;
        for (const test::ProcessInfo& p : test::Processes()) {
            if (p.parent == helper && p.arguments.find(folder.string()) != std::string::npos) {
                encoder = p.pid;
            }
        }
        // Held where it is, so that the export is still under way when the signal comes; let go
        // of again whatever happens, so that it never stays held for want of the window.
        if (encoder > 0) ::kill(encoder, SIGSTOP);
        const auto letGo = qScopeGuard([&] {
            const auto held = test::Process(encoder);
            if (held && held->arguments.find(folder.string()) != std::string::npos) {
                ::kill(encoder, SIGCONT);
            }
        });
        ::kill(helper, signalNumber);
        int status = 0;
        QCOMPARE(::waitpid(helper, &status, 0), helper);
        QVERIFY2(ready, "the window's export never got under way");
        QVERIFY(encoder > 0);
        QVERIFY2(WIFSIGNALED(status) && WTERMSIG(status) == signalNumber,
                 qPrintable(QString::number(status)));
        QVERIFY2(test::HasEnded(encoder), "the encoder runs on");
        QCOMPARE(test::FileText(folder / "ring.m4r"), std::string("old"));
        QCOMPARE(test::FilesIn(folder), std::vector<std::string>{"ring.m4r"});
    }

    // Clicks at columns that fall between whole seconds: the boxes, the length, the button and
    // the file all follow the two points, to the millisecond and to the frame.
    void theFileIsTheMarkedSpan_data() {
        QTest::addColumn<int>("startColumn");
        QTest::addColumn<int>("endColumn");
        QTest::addColumn<bool>("exportOn");
        QTest::addColumn<bool>("over");
        // A minute over 520 columns: 5088.46 frames, 0.1154 s a column.
        QTest::newRow("6.1 to 21.1 s") << 53 << 183 << true << false;
        QTest::newRow("1.9615 s: too short") << 190 << 207 << false << false;
        QTest::newRow("2.077 s: long enough") << 190 << 208 << true << false;
        QTest::newRow("40.04 s: over the limit") << 10 << 357 << true << true;
    }
    void theFileIsTheMarkedSpan() {
        QFETCH(int, startColumn);
        QFETCH(int, endColumn);
        QFETCH(bool, exportOn);
        QFETCH(bool, over);
        nextFile = NoiseSong();
        w->btnselectClick();
        QVERIFY(w->WaitForOpening());
        w->fadeincheck->click();  // the file's first samples as the song has them
        QTest::mouseClick(w->PB, Qt::LeftButton, {}, QPoint(startColumn, 50));
        QTest::mouseClick(w->PB, Qt::RightButton, {}, QPoint(endColumn, 50));
        const HSTREAM h = w->PreviewStream;
        const int64_t startFrame = w->SelStart / 4, endFrame = w->SelEnd / 4;
        const double start = BASS_ChannelBytes2Seconds(h, w->SelStart);
        const double span = BASS_ChannelBytes2Seconds(h, w->SelEnd - w->SelStart);
        QCOMPARE(w->sedit->text(), QString::fromStdString(FormatTime(start)));
        QCOMPARE(w->eedit->text(),
                 QString::fromStdString(FormatTime(BASS_ChannelBytes2Seconds(h, w->SelEnd))));
        QCOMPARE(w->lengthedit->toolTip().section(':', 0, 0),
                 QString::fromStdString(FormatLength(span)));
        QCOMPARE(w->btnconvert->isEnabled(), exportOn);
        QCOMPARE(w->lengthedit->property("overLimit").toBool(), over);
        if (!exportOn) return;
        const fs::path out = EmptyFolder("span") / "span.m4r";
        w->outedit->setText(QString::fromStdString(out.string()));
        QTest::mouseClick(w->btnconvert, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!w->Exporting(), kHangGuardMs);
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join("; ")));
        RingtoneFacts facts;
        std::string error;
        QVERIFY2(ReadRingtone(out.string(), facts, error), error.c_str());
        QCOMPARE(facts.frames, endFrame - startFrame);
        // It starts at the start's own frame, the one the preview's loop goes back to.
        QCOMPARE(BestShift(nextFile.toStdString(), startFrame, out.string()), int64_t{0});
    }

    // With "Snap to zero crossing" ticked, the ringtone's first and last samples are no larger
    // than the song's own largest step between neighbouring frames near each point, so the
    // file starts and ends without a click; without it, the points clicked here are far from
    // a crossing and the file's ends show it.
    void aSnappedRingtoneEndsWithoutAStep_data() {
        QTest::addColumn<bool>("snap");
        QTest::newRow("snapped") << true;
        QTest::newRow("as clicked") << false;
    }
    void aSnappedRingtoneEndsWithoutAStep() {
        QFETCH(bool, snap);
        // 441 Hz whose mono sum rises through zero at frames 37, 137, 237 ...
        const std::string song =
            test::Made("window-snap-441.wav",
                       "-f lavfi -i \"aevalsrc=0.5*sin(2*PI*441*(t-37/44100)):s=44100:d=6\" -ac 2 "
                       "-c:a pcm_s16le");
        nextFile = QString::fromStdString(song);
        w->btnselectClick();
        QVERIFY(w->WaitForOpening());
        w->fadeincheck->click();  // no fade: the file's first samples as the song has them
        QVERIFY(!w->fadeincheck->isChecked() && !w->fadeoutcheck->isChecked());
        if (snap) w->snapcheck->click();
        QTest::mouseClick(w->PB, Qt::LeftButton, {}, QPoint(101, 50));
        QTest::mouseClick(w->PB, Qt::RightButton, {}, QPoint(300, 50));
        const int64_t start = w->SelStart / 4, end = w->SelEnd / 4;
        const fs::path out = EmptyFolder("snap") / "snap.m4r";
        w->outedit->setText(QString::fromStdString(out.string()));
        ExportAndWait();
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join("; ")));

        const std::vector<int32_t> source = MonoOf(song);
        const std::vector<int32_t> file = MonoOf(out.string());
        QCOMPARE(static_cast<int64_t>(file.size()), end - start);
        const int32_t startStep = LargestStepNear(source, start);
        const int32_t endStep = LargestStepNear(source, end - 1);
        QVERIFY(startStep > 1000 && endStep > 1000);  // the tone's own, about 2000
        const QString ends = QString("first %1 (limit %2), last %3 (limit %4)")
                                 .arg(file.front())
                                 .arg(startStep)
                                 .arg(file.back())
                                 .arg(endStep);
        if (snap) {
            QVERIFY2(std::abs(file.front()) <= startStep, qPrintable(ends));
            QVERIFY2(std::abs(file.back()) <= endStep, qPrintable(ends));
            QVERIFY2(std::abs(file.back() - file.front()) <= std::max(startStep, endStep),
                     qPrintable(ends));  // the loop's seam
        } else {
            QVERIFY2(std::abs(file.front()) > startStep && std::abs(file.back()) > endStep,
                     qPrintable(ends));
        }
    }
};

int main(int argc, char** argv) {
    return RunWindowTests<ExportWindowTest>(argc, argv);
}

#include "export_window_test.moc"
