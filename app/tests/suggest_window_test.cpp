// The suggestion in the window: the button still listening until the waveform is complete,
// then "Suggest" (and S) marking the best span as a user marks one (the boxes, the length, the
// export button, the preview from the start, the file), the bands drawn on the waveform whole
// and zoomed, a click on a band's bar taking it while clicks elsewhere edit as before, and the
// length chosen.

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>
#include <filesystem>

#include "application.h"
#include "check.h"
#include "fixtures.h"
#include "mainwindow.h"
#include "synth.h"
#include "window_testing.h"

using namespace chime;
namespace fs = std::filesystem;

namespace {

// Only against a hang: every wait below ends on a condition.
constexpr int kHangGuardMs = 120000;

// Verse, chorus, verse, chorus, bridge, chorus at 120 beats a minute, 22.05 kHz.
QString ChorusSong() {
    const std::string path = test::Scratch("suggest-window-song.wav");
    if (!fs::exists(path)) {
        test::SongPlan plan{120, 1.0, 0, "VCVCBC", {}};
        plan.styles = {{'V', {62, {0, 5, 3, 4}, 1, 0.45, test::Drums::Backbeat, 12}},
                       {'C', {57, {3, 4, 0, 0}, 5, 0.8, test::Drums::Busy, 17}},
                       {'B', {64, {1, 4}, 2, 0.5, test::Drums::Stabs, 8}}};
        test::WriteWav(path + ".part", test::MakeSong(plan, 3, 22050));
        fs::rename(path + ".part", path);
    }
    return QString::fromStdString(path);
}

// Twelve seconds of a tone: shorter than every length offered.
QString ShortSong() {
    return QString::fromStdString(
        test::Made("suggest-window-short.wav",
                   "-f lavfi -i \"sine=f=330:r=22050:d=12\" -ac 2 -c:a pcm_s16le"));
}

bool IsBandColour(QRgb pixel) {
    // Amber over the box's dark blue: far more red than blue, more green than blue.
    return qRed(pixel) - qBlue(pixel) > 80 && qGreen(pixel) - qBlue(pixel) > 40;
}

}  // namespace

class SuggestWindowTest : public QObject {
    Q_OBJECT

  private:
    QString nextFile;
    QStringList errors;
    std::unique_ptr<Tfrmmain> w;

    // Opens the song and listens with the window.
    void OpenAndListen(const QString& song) {
        nextFile = song;
        w->btnselectClick();
        QVERIFY(w->WaitForOpening());
        Listen();
    }

    // While the window follows the scan and the analysis, the button never offers what is not
    // there: until the waveform is complete it is disabled and says it is still listening; it
    // is enabled only with the suggestion ready. Returns once it is enabled.
    void Listen() {
        QElapsedTimer guard;
        guard.start();
        while (!w->btnsuggest->isEnabled() && guard.elapsed() < kHangGuardMs) {
            // Read before the columns: what they show was there before the scan's end, if
            // the columns then were still short of complete.
            const bool enabled = w->btnsuggest->isEnabled();
            const QString text = w->btnsuggest->text();
            const bool offered = !w->OfferedSpans().empty();
            if (w->Levels().ColumnsDone() < Tfrmmain::kColumns) {
                QVERIFY(!enabled);
                QCOMPARE(text, QString::fromUtf8("Listening\u2026"));
                QVERIFY(!offered);
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        QVERIFY(w->btnsuggest->isEnabled());
        QCOMPARE(w->btnsuggest->text(), QString("Suggest"));
        QCOMPARE(w->Suggestion().GetState(), SuggestionJob::State::Ready);
        QCOMPARE(w->Levels().ColumnsDone(), Tfrmmain::kColumns);
    }

    int64_t Bytes(int64_t frame) const {
        BASS_CHANNELINFO info{};
        BASS_ChannelGetInfo(w->PreviewStream, &info);
        return frame * 2 * static_cast<int64_t>(info.chans);
    }

    // The selection and every display of it show the span.
    void CheckMarked(const SpanSuggestion& span) {
        QCOMPARE(w->SelStart.load(), Bytes(span.startFrame));
        QCOMPARE(w->SelEnd.load(), Bytes(span.endFrame));
        const double start = w->selection.Seconds(w->SelStart);
        const double end = w->selection.Seconds(w->SelEnd);
        QCOMPARE(w->sedit->text(), QString::fromStdString(FormatTime(start)));
        QCOMPARE(w->eedit->text(), QString::fromStdString(FormatTime(end)));
        // The box may drop the unit for room; its tooltip holds the whole text.
        QVERIFY2(
            w->lengthedit->toolTip().startsWith(QString::fromStdString(FormatLength(end - start))),
            qPrintable(w->lengthedit->toolTip()));
        QVERIFY(w->btnconvert->isEnabled());
        // Heard from its start: on the test device the clock stands still.
        QCOMPARE(BASS_ChannelIsActive(w->PreviewStream), BASS_ACTIVE_PLAYING);
        QCOMPARE(static_cast<int64_t>(BASS_ChannelGetPosition(w->PreviewStream, BASS_POS_BYTE)),
                 w->SelStart.load());
    }

    // The middle column of a span in the view as it stands; and a point of its bar.
    int MiddleColumn(const SpanSuggestion& span) const {
        const WaveScale scale = w->ViewScale();
        return static_cast<int>(
            (scale.ColumnOf(Bytes(span.startFrame)) + scale.ColumnOf(Bytes(span.endFrame))) / 2);
    }
    int BarRow() const { return w->PB->height() - 3; }

  private slots:
    void init() {
        nextFile.clear();
        errors.clear();
        Shell s;
        s.chooseAudioFile = [this] { return nextFile; };
        s.openUrl = [](const QUrl&) { return true; };
        s.startSystemMove = [] { return true; };
        s.showFatalError = [this](const QString& t) { errors << t; };
        s.showError = [this](const QString& t) { errors << t; };
        w = std::make_unique<Tfrmmain>(s);
        QVERIFY(w->FormCreate());
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    }
    void cleanup() { w.reset(); }

    void theButtonMarksTheBestSpanAndTheExportFollows() {
        // Nothing to suggest without a song.
        QVERIFY(!w->btnsuggest->isEnabled());
        OpenAndListen(ChorusSong());
        const std::vector<SpanSuggestion> spans = w->OfferedSpans();
        QVERIFY(!spans.empty() && spans.size() <= 3);
        for (const SpanSuggestion& span : spans)
            QVERIFY(span.endFrame - span.startFrame <= 30 * 22050);
        // A point set before is replaced, whichever side of the span it stood.
        w->selection.SetSelectionStart(Bytes(spans[0].endFrame + 22050));
        w->btnsuggestClick();
        CheckMarked(spans[0]);

        const QTemporaryDir folder;
        const QString out = folder.filePath("suggested.m4r");
        w->outedit->setText(out);
        w->btnconvertClick();
        QTRY_VERIFY_WITH_TIMEOUT(!w->Exporting(), kHangGuardMs);
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join("; ")));
        RingtoneFacts facts;
        std::string error;
        QVERIFY2(ReadRingtone(out.toStdString(), facts, error), error.c_str());
        // The span's own samples, made 44.1 kHz (within the resampler's rounding).
        const int64_t frames = (spans[0].endFrame - spans[0].startFrame) * 2;
        QVERIFY2(std::llabs(facts.frames - frames) <= 1, qPrintable(QString::number(facts.frames)));

        // The key does the same with the focus anywhere but in a box being typed in.
        w->selection.SetSelectionStart(0);
        w->selection.SetSelectionEnd(Bytes(22050));
        w->sEdit1->setFocus();
        QTest::keyClick(w.get(), Qt::Key_S);
        CheckMarked(spans[0]);
        w->selection.SetSelectionEnd(Bytes(spans[0].endFrame + 22050));
        w->titedit->setEnabled(true);
        w->titedit->setFocus();
        QTest::keyClick(w->titedit, Qt::Key_S);
        QCOMPARE(w->titedit->text(), QString("s"));
        QCOMPARE(w->SelEnd.load(), Bytes(spans[0].endFrame + 22050));
    }

    void aClickOnABandsBarTakesItWholeAndZoomed() {
        OpenAndListen(ChorusSong());
        const std::vector<SpanSuggestion> spans = w->OfferedSpans();
        QVERIFY2(spans.size() >= 2, "the song's three choruses give more than one band");
        w->Timer1Timer();
        // Drawn: each band's bar in its middle column, and none beyond the song's end.
        for (const SpanSuggestion& span : spans) {
            const QRgb pixel = w->PB->FrontBitmap.pixel(MiddleColumn(span), BarRow());
            QVERIFY2(IsBandColour(pixel), qPrintable(QString::number(pixel, 16)));
        }
        const QImage& picture = w->PB->FrontBitmap;
        const WaveScale whole = w->ViewScale();
        for (int x = 0; x < picture.width(); ++x) {
            // 1 inside a band, 0 outside every band, -1 at an edge or the band's number.
            int inside = 0;
            for (const SpanSuggestion& span : spans) {
                const int64_t a = whole.ColumnOf(Bytes(span.startFrame));
                const int64_t b = whole.ColumnOf(Bytes(span.endFrame));
                if ((x >= a && x <= a + 12) || x == b) inside = -1;
                if (x > a && x < b && inside == 0) inside = 1;
            }
            if (inside >= 0) QCOMPARE(IsBandColour(picture.pixel(x, BarRow())), inside == 1);
        }

        // A left click on the second band's bar takes it; its hint says which it is.
        const int x = MiddleColumn(spans[1]);
        QVERIFY(w->SuggestionHintAt(x, BarRow()).startsWith("Suggestion 2: "));
        QTest::mouseClick(w->PB, Qt::LeftButton, {}, QPoint(x, BarRow()));
        CheckMarked(spans[1]);
        // Above the bar, the same column sets the start as it always has; so does a right click
        // on the bar the end.
        QVERIFY(w->SuggestionHintAt(x, 60).isEmpty());
        QTest::mouseClick(w->PB, Qt::LeftButton, {}, QPoint(x, 60));
        QCOMPARE(w->SelStart.load(), w->ViewScale().PositionOf(x));
        QCOMPARE(w->SelEnd.load(), Bytes(spans[1].endFrame));
        const int beyond = MiddleColumn(spans[1]) + 5;
        QTest::mouseClick(w->PB, Qt::RightButton, {}, QPoint(beyond, BarRow()));
        QCOMPARE(w->SelEnd.load(), w->ViewScale().PositionOf(beyond));

        // Zoomed in on the best band: its bar is drawn and taken at that scale too.
        w->ZoomAt(MiddleColumn(spans[0]), 4);
        QVERIFY(w->Zoomed());
        w->Timer1Timer();
        const int zoomed = MiddleColumn(spans[0]);
        QVERIFY(zoomed > 0 && zoomed < w->PB->Columns());
        QVERIFY(IsBandColour(w->PB->FrontBitmap.pixel(zoomed, BarRow())));
        QVERIFY(w->TakeSuggestionAt(zoomed, BarRow()));
        CheckMarked(spans[0]);
        QVERIFY(!w->TakeSuggestionAt(zoomed, 60));
    }

    void theLengthChosenAndASongShorterThanIt() {
        OpenAndListen(ChorusSong());
        QCOMPARE(w->suggestlength->currentText(), QString("30 s"));
        QCOMPARE(w->suggestlength->count(), 3);
        const std::vector<SpanSuggestion> thirty = w->OfferedSpans();
        w->suggestlength->setCurrentIndex(0);  // 20 s
        const std::vector<SpanSuggestion> twenty = w->OfferedSpans();
        QVERIFY(!twenty.empty());
        QVERIFY(twenty[0].endFrame - twenty[0].startFrame <= 20 * 22050);
        QVERIFY(twenty[0].endFrame - twenty[0].startFrame > 15 * 22050);
        w->btnsuggestClick();
        CheckMarked(twenty[0]);
        w->suggestlength->setCurrentIndex(2);  // 40 s
        QVERIFY(w->OfferedSpans()[0].endFrame - w->OfferedSpans()[0].startFrame > 30 * 22050);

        // Shorter than every length: all of it, said so.
        OpenAndListen(ShortSong());
        const std::vector<SpanSuggestion> all = w->OfferedSpans();
        QCOMPARE(all.size(), size_t{1});
        QCOMPARE(all[0].startFrame, int64_t{0});
        QCOMPARE(Bytes(all[0].endFrame),
                 static_cast<int64_t>(BASS_ChannelGetLength(w->PreviewStream, BASS_POS_BYTE)));
        QVERIFY(QString::fromStdString(all[0].reason).contains("shorter than"));
        w->btnsuggestClick();
        CheckMarked(all[0]);
    }

    void aNewSongListensAgain() {
        OpenAndListen(ChorusSong());
        nextFile = ShortSong();
        w->btnselectClick();
        // From the moment the song goes, nothing of it is offered.
        QVERIFY(w->OfferedSpans().empty());
        QVERIFY(!w->btnsuggest->isEnabled());
        QVERIFY(w->WaitForOpening());
        Listen();
        QCOMPARE(w->OfferedSpans().size(), size_t{1});
    }
};

int main(int argc, char** argv) {
    return RunWindowTests<SuggestWindowTest>(argc, argv, "manual");
}

#include "suggest_window_test.moc"
