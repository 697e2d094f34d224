// The main window's effect controls on the preview: what the boxes and sliders attach and hand
// the preview's chain, their hints, the effects a newly opened song keeps, the fade-in that
// Play after Stop really plays, normalize with the span's loudness, the limiter's mark, and the
// fade-out that follows its seconds.

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <complex>
#include <numbers>

#include "application.h"
#include "fixtures.h"
#include "mainwindow.h"
#include "window_testing.h"

using namespace chime;

namespace {

// A steady 440 Hz tone at 0.3 of full scale on every channel.
constexpr int kToneLevel = 9830;
QString Tone(int rate, int channels, double seconds) {
    std::string graph = "aevalsrc=";
    for (int c = 0; c < channels; ++c)
        graph += (c ? "|" : "") + std::string("0.3*sin(2*PI*440*t)");
    const std::string name = "fxw-" + std::to_string(rate) + "-" + std::to_string(channels) + "-" +
                             std::to_string(static_cast<int>(seconds * 10)) + ".wav";
    return QString::fromStdString(
        test::Made(name, "-f lavfi -i \"" + graph + ":s=" + std::to_string(rate) +
                             ":d=" + std::to_string(seconds) + "\" -c:a pcm_s16le -f wav"));
}

const EffectKind kSwitched[] = {EffectKind::Gain, EffectKind::HighPass, EffectKind::LowPass};

// Long enough for the slowest machine; the waits end as soon as their condition holds.
constexpr int kHangGuardMs = 120000;

QString Decibels(double value, const char* unit) {
    return QString::number(value, 'f', 1) + " " + unit;
}

// The level of a tone at hz through the filter at a slider position, relative to the tone: the
// second-order Butterworth response, 1 / sqrt(1 + (f / fc)^4) for the low-pass and
// 1 / sqrt(1 + (fc / f)^4) for the high-pass (near enough at these frequencies).
double FilterGain(EffectKind kind, int position, double hz) {
    const double r = CutoffOfPosition(position) / hz;
    return 1 / std::sqrt(1 + std::pow(kind == EffectKind::LowPass ? 1 / r : r, 4));
}

}  // namespace

class EffectsWindowTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<Tfrmmain> w;
    QString next;

    void Open(const QString& file) {
        next = file;
        w->btnselectClick();
        QVERIFY(w->WaitForOpening());
    }
    QCheckBox* Box(EffectKind kind) {
        return kind == EffectKind::Gain       ? w->checkgain
               : kind == EffectKind::HighPass ? w->chighpass
                                              : w->clowpass;
    }
    QSlider* Slider(EffectKind kind) {
        return kind == EffectKind::Gain       ? w->gaintrack
               : kind == EffectKind::HighPass ? w->barhighcut
                                              : w->barlowcut;
    }
    // Whether the routine runs on the stream now.
    bool Runs(HSTREAM stream, HDSP dsp) { return BASS_ChannelGetDSPStart(stream, dsp) >= 0; }

  private slots:
    void init() {
        Shell shell;
        shell.chooseAudioFile = [this] { return next; };
        shell.openUrl = [](const QUrl&) { return true; };
        shell.startSystemMove = [] { return true; };
        shell.showFatalError = [](const QString&) {};
        shell.showError = [](const QString& t) { QFAIL(qPrintable(t)); };
        w = std::make_unique<Tfrmmain>(shell);
        QVERIFY(w->FormCreate());
    }
    void cleanup() { w.reset(); }

    void withoutAFileNothingAttachesAndTheHintFollows_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("position");
        QTest::addColumn<QString>("hint");
        QTest::newRow("gain") << static_cast<int>(EffectKind::Gain) << -6 << "-6 db";
        // 20 Hz times 1000 to the power of position / 240.
        const auto high = static_cast<int>(EffectKind::HighPass);
        const auto low = static_cast<int>(EffectKind::LowPass);
        QTest::newRow("high-pass lowest") << high << 0 << "20 Hz";
        QTest::newRow("high-pass next") << high << 1 << "21 Hz";  // 20.6 Hz
        QTest::newRow("high-pass 100 Hz") << high << 56 << "100 Hz";
        QTest::newRow("high-pass 200 Hz") << high << 80 << "200 Hz";
        QTest::newRow("low-pass 2 kHz") << low << 160 << "2.0 kHz";
        QTest::newRow("low-pass 8 kHz") << low << 208 << "8.0 kHz";  // 7962 Hz
        QTest::newRow("low-pass top") << low << 240 << "20.0 kHz";
    }
    void withoutAFileNothingAttachesAndTheHintFollows() {
        QFETCH(int, kind);
        QFETCH(int, position);
        QFETCH(QString, hint);
        const auto k = static_cast<EffectKind>(kind);
        Box(k)->click();
        QVERIFY(Box(k)->isChecked());
        // From elsewhere, so that the default positions change too.
        Slider(k)->setValue(position == 0 ? 1 : 0);
        Slider(k)->setValue(position);
        QCOMPARE(Slider(k)->toolTip(), hint);
        for (EffectKind any : kSwitched)
            QCOMPARE(w->PreviewEffects.Routine(any), 0u);
    }

    void theGainSliderSetsTheFactor_data() {
        QTest::addColumn<int>("position");
        QTest::addColumn<float>("factor");
        QTest::newRow("6") << 6 << 1.9952623f;
        QTest::newRow("-12") << -12 << 0.25118864f;
        QTest::newRow("12") << 12 << 3.9810717f;
        QTest::newRow("0") << 0 << 1.0f;
    }
    void theGainSliderSetsTheFactor() {
        QFETCH(int, position);
        QFETCH(float, factor);
        Open(Tone(44100, 2, 2));
        w->checkgain->click();
        QVERIFY(w->PreviewEffects.Routine(EffectKind::Gain) != 0);
        w->gaintrack->setValue(position);
        QCOMPARE(w->PreviewEffects.GainFactor(), factor);
        if (position != 0) QCOMPARE(w->gaintrack->toolTip(), QString::number(position) + " db");
    }

    // Moving a slider hands the running routine its value; it is not attached anew.
    void slidersReachTheRunningRoutines() {
        Open(Tone(44100, 2, 2));
        HDSP before[3];
        for (int i = 0; i < 3; ++i) {
            Box(kSwitched[i])->click();
            before[i] = w->PreviewEffects.Routine(kSwitched[i]);
            QVERIFY(Runs(w->PreviewStream, before[i]));
        }
        for (int step = 1; step <= 3; ++step) {
            w->gaintrack->setValue(-step);
            w->barhighcut->setValue(77 + step);
            w->barlowcut->setValue(157 + step);
        }
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(w->PreviewEffects.Routine(kSwitched[i]), before[i]);
            QVERIFY(Runs(w->PreviewStream, before[i]));
        }
        const EffectSettings s = w->PreviewEffects.Settings();
        QVERIFY(std::abs(s.highCutHz - 200) < 1e-9);
        QVERIFY(std::abs(s.lowCutHz - 2000) < 1e-9);
        QCOMPARE(w->PreviewEffects.GainFactor(), GainFactorOf(-3));
        QCOMPARE(w->barlowcut->toolTip(), QString("2.0 kHz"));
        // Unticked: the routine goes.
        for (int i = 0; i < 3; ++i) {
            Box(kSwitched[i])->click();
            QCOMPARE(w->PreviewEffects.Routine(kSwitched[i]), 0u);
            QVERIFY(!Runs(w->PreviewStream, before[i]));
        }
    }

    // A song opened with effects ticked plays with them, whether or not its rate moves a
    // slider; the chain takes the song's format.
    void aNewSongKeepsTheTickedEffects_data() {
        QTest::addColumn<int>("rate");
        QTest::addColumn<int>("channels");
        QTest::newRow("same rate") << 44100 << 2;
        QTest::newRow("mono 22050") << 22050 << 1;
        QTest::newRow("48000") << 48000 << 2;
    }
    void aNewSongKeepsTheTickedEffects() {
        QFETCH(int, rate);
        QFETCH(int, channels);
        Open(Tone(44100, 2, 2));
        for (EffectKind k : kSwitched)
            Box(k)->click();
        const HSTREAM first = w->PreviewStream;
        Open(Tone(rate, channels, 1.5));
        QVERIFY(w->PreviewStream != first);
        for (EffectKind k : kSwitched)
            QVERIFY2(Runs(w->PreviewStream, w->PreviewEffects.Routine(k)), "not on the new song");
        const EffectFormat f = w->PreviewEffects.Format();
        QCOMPARE(f.Bits, 16);
        QCOMPARE(f.Rate, rate);
        QCOMPARE(f.Channels, channels);
        // The sliders end below the song's Nyquist frequency, the next position past it; the
        // default low-pass (8 kHz) stays where it is when the song allows it.
        const int top = w->barlowcut->maximum();
        QCOMPARE(w->barhighcut->maximum(), top);
        QVERIFY(CutoffOfPosition(top) <= 0.49 * rate);
        QVERIFY(top == kCutoffSteps || CutoffOfPosition(top + 1) > 0.49 * rate);
        QCOMPARE(w->PreviewEffects.Settings().lowCutHz, CutoffOfPosition(std::min(208, top)));
    }

    // Each control is heard: once the position heard has passed what was decoded ahead at the
    // change, the level is the tone's through the effect; unticked, the tone comes back whole.
    void eachEffectIsHeard_data() {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("position");
        QTest::addColumn<double>("ratio");
        const auto gain = static_cast<int>(EffectKind::Gain);
        const auto low = static_cast<int>(EffectKind::LowPass);
        const auto high = static_cast<int>(EffectKind::HighPass);
        QTest::newRow("gain -12") << gain << -12 << 0.25118864;
        QTest::newRow("gain 6") << gain << 6 << 1.9952623;
        QTest::newRow("low-pass 400 Hz") << low << 104 << FilterGain(EffectKind::LowPass, 104, 440);
        QTest::newRow("high-pass 800 Hz")
            << high << 128 << FilterGain(EffectKind::HighPass, 128, 440);
    }
    void eachEffectIsHeard() {
        QFETCH(int, kind);
        QFETCH(int, position);
        QFETCH(double, ratio);
        const auto k = static_cast<EffectKind>(kind);
        w->fadeincheck->setChecked(false);
        Open(Tone(44100, 2, 6));
        const HSTREAM h = w->PreviewStream;
        auto levelAfterWhatWasAhead = [h] {
            // The engine decodes a quarter of a second ahead of what is heard.
            return test::Advance(400) ? static_cast<double>(BASS_ChannelGetLevel(h) & 0xFFFF)
                                      : -1.0;
        };
        Box(k)->click();
        Slider(k)->setValue(position);
        const double through = levelAfterWhatWasAhead();
        QVERIFY2(std::abs(through / kToneLevel - ratio) < 0.03 * ratio,
                 qPrintable(QString("level %1, expected %2").arg(through).arg(ratio * kToneLevel)));
        Box(k)->click();
        const double whole = levelAfterWhatWasAhead();
        QVERIFY2(std::abs(whole - kToneLevel) < 0.02 * kToneLevel,
                 qPrintable(QString::number(whole)));
    }

    // Play after Stop starts again with a fade-in of the set length: the level heard rises
    // with the position heard, along the ramp.
    void playAfterStopFadesIn_data() {
        QTest::addColumn<bool>("ticked");
        QTest::addColumn<int>("seconds");
        QTest::newRow("1 s") << true << 1;
        QTest::newRow("2 s") << true << 2;
        QTest::newRow("unticked") << false << 1;
    }
    void playAfterStopFadesIn() {
        QFETCH(bool, ticked);
        QFETCH(int, seconds);
        // Set before the opening, whose own fade-in would otherwise go on running.
        w->fadeincheck->setChecked(ticked);
        w->spinfadein->setValue(seconds);
        Open(Tone(44100, 2, 4));
        QVERIFY(test::Advance(300));
        w->btnstopClick();
        w->btnplayClick();
        const HSTREAM h = w->PreviewStream;
        int onTheRamp = 0;
        int afterIt = 0;
        double at = 0;
        while (at < seconds + 0.4) {
            const DWORD level = BASS_ChannelGetLevel(h);
            at = BASS_ChannelBytes2Seconds(h, BASS_ChannelGetPosition(h, BASS_POS_BYTE));
            const double heard = static_cast<double>(level & 0xFFFF);
            // The level is the peak of the last 20 ms heard.
            if (at > 0.05 && at < seconds - 0.05) {
                const double expected = ticked ? kToneLevel * at / seconds : kToneLevel;
                QVERIFY2(std::abs(heard - expected) < 0.04 * kToneLevel,
                         qPrintable(QString("level %1 at %2 s, the ramp gives %3")
                                        .arg(heard)
                                        .arg(at)
                                        .arg(expected)));
                ++onTheRamp;
            } else if (at > seconds + 0.05) {
                QVERIFY(std::abs(heard - kToneLevel) < 0.02 * kToneLevel);
                ++afterIt;
            }
            QVERIFY(test::Advance(10));
        }
        QVERIFY(onTheRamp >= 10);
        QVERIFY(afterIt >= 1);
    }

    // Normalize and the span's loudness: measured off the window's thread as the export makes
    // the span (here with and without the fade-in), shown beside the box, and the gain that
    // brings the span to -16 LUFS handed to the preview; measured again when the span or the
    // fades change, the last measure standing in meanwhile.
    void normalizeMeasuresTheSpanAsTheExportMakesIt() {
        w->fadeincheck->setChecked(false);
        const QString song = Tone(44100, 2, 6);
        Open(song);
        const HSTREAM h = w->PreviewStream;
        w->selection.SetSelectionStart(BASS_ChannelSeconds2Bytes(h, 1.0));
        w->selection.SetSelectionEnd(BASS_ChannelSeconds2Bytes(h, 5.0));
        w->WatchLevels();
        QVERIFY(!w->LoudnessMeasured());
        QCOMPARE(w->loudnesslabel->text(), QString("Measuring..."));
        QTRY_VERIFY_WITH_TIMEOUT(w->LoudnessMeasured(), kHangGuardMs);
        const Loudness plain = w->SpanLoudness();
        Loudness expected;
        std::string error;
        QVERIFY(MeasureSpan(song.toStdString(), 1, 5, w->ControlSettings(), expected, error));
        QCOMPARE(plain.lufs, expected.lufs);
        QCOMPARE(w->loudnesslabel->text(),
                 Decibels(plain.lufs, "LUFS") + "\n" + Decibels(plain.truePeakDbtp, "dBTP"));
        // A 0.3 tone at 440 Hz on both sides: -11.1 LUFS, its peak -10.5 dBTP.
        QVERIFY(std::abs(plain.lufs - (20 * std::log10(0.3) - 0.691)) < 0.2);
        QVERIFY(std::abs(plain.truePeakDbtp - 20 * std::log10(0.3)) < 0.1);

        w->normalizecheck->click();
        QVERIFY(w->PreviewEffects.Routine(EffectKind::Gain) != 0);
        QCOMPARE(w->PreviewEffects.GainFactor(), GainFactorOf(-16 - plain.lufs));
        QCOMPARE(w->gaintrack->toolTip(),
                 "Normalize: " + QString::number(-16 - plain.lufs, 'f', 1) + " db");
        QVERIFY(std::isfinite(w->EffectControls().spanLoudnessLufs));

        // The fade-in (5 s over the 4 s span) makes the ringtone quieter: measured again.
        w->fadeincheck->setChecked(true);
        w->WatchLevels();
        QVERIFY(!w->LoudnessMeasured());
        QVERIFY2(!std::isfinite(w->EffectControls().spanLoudnessLufs), "an export measures");
        QCOMPARE(w->PreviewEffects.GainFactor(), GainFactorOf(-16 - plain.lufs));
        QVERIFY(w->gaintrack->toolTip().endsWith("(measuring)"));
        QTRY_VERIFY_WITH_TIMEOUT(w->LoudnessMeasured(), kHangGuardMs);
        const Loudness faded = w->SpanLoudness();
        QVERIFY(faded.lufs < plain.lufs - 2);
        QCOMPARE(w->PreviewEffects.GainFactor(), GainFactorOf(-16 - faded.lufs));

        // A new span: measured again.
        w->selection.SetSelectionEnd(BASS_ChannelSeconds2Bytes(h, 3.0));
        w->WatchLevels();
        QVERIFY(!w->LoudnessMeasured());
        QTRY_VERIFY_WITH_TIMEOUT(w->LoudnessMeasured(), kHangGuardMs);
        QVERIFY(w->SpanLoudness().lufs != faded.lufs);

        // Off, with Gain unticked: the gain routine goes.
        w->normalizecheck->click();
        QCOMPARE(w->PreviewEffects.Routine(EffectKind::Gain), 0u);
        QCOMPARE(w->gaintrack->toolTip(), QString("0 db"));
    }

    // The limiter's mark: "LIM" beside the loudness and in the gain's hint while the limiter
    // turns the level down (a 0.3 tone turned up 12 dB passes the ceiling), gone once it has
    // nothing more to do.
    void theLimitersMarkShowsWhileItActs() {
        w->fadeincheck->setChecked(false);
        Open(Tone(44100, 2, 6));
        w->checkgain->click();
        w->gaintrack->setValue(12);
        QVERIFY(test::Advance(500));
        w->WatchLevels();
        QVERIFY(w->loudnesslabel->text().endsWith("LIM"));
        QCOMPARE(w->loudnesslabel->toolTip(), QString("The limiter holds the peaks under -1 dBTP"));
        QCOMPARE(w->gaintrack->toolTip(), QString("12 db, limiter acting"));
        // At 0 dB the tone stays far under the ceiling: once the release is over (it takes the
        // gain back to exactly 1 within a second), no mark.
        w->gaintrack->setValue(0);
        for (int i = 0; i < 8 && w->loudnesslabel->text().contains("LIM"); ++i) {
            QVERIFY(test::Advance(500));
            w->WatchLevels();
        }
        QVERIFY(!w->loudnesslabel->text().contains("LIM"));
        QCOMPARE(w->loudnesslabel->toolTip(), QString());
        QCOMPARE(w->gaintrack->toolTip(), QString("0 db"));
    }

    // The fade-out's seconds move the preview's fade-out at once: the level heard starts down
    // where the new length puts it before the span's end, and follows the new ramp to silence.
    void theFadeOutSecondsMoveThePreviewsFadeOut() {
        w->fadeincheck->setChecked(false);
        w->fadeoutcheck->setChecked(true);
        w->spinfadeout->setValue(2);
        Open(Tone(44100, 2, 10));
        const HSTREAM h = w->PreviewStream;
        w->selection.SetSelectionStart(BASS_ChannelSeconds2Bytes(h, 1.0));
        w->selection.SetSelectionEnd(BASS_ChannelSeconds2Bytes(h, 8.0));
        w->spinfadeout->setValue(4);  // from 6 s to 4 s
        QVERIFY(BASS_ChannelSetPosition(h, BASS_ChannelSeconds2Bytes(h, 3.0), BASS_POS_BYTE));
        int full = 0, onTheRamp = 0;
        for (double at = 0; at < 7.8;) {
            QVERIFY(test::Advance(10));
            const double heard = static_cast<double>(BASS_ChannelGetLevel(h) & 0xFFFF);
            at = BASS_ChannelBytes2Seconds(h, BASS_ChannelGetPosition(h, BASS_POS_BYTE));
            // The level is the peak of the last 20 ms heard.
            if (at > 3.1 && at < 3.95) {
                QVERIFY2(std::abs(heard - kToneLevel) < 0.02 * kToneLevel,
                         qPrintable(QString("level %1 at %2 s").arg(heard).arg(at)));
                ++full;
            } else if (at > 4.1 && at < 7.8) {
                const double expected = kToneLevel * (1 - (at - 0.01 - 4) / 4);
                QVERIFY2(std::abs(heard - expected) < 0.04 * kToneLevel,
                         qPrintable(QString("level %1 at %2 s, the ramp gives %3")
                                        .arg(heard)
                                        .arg(at)
                                        .arg(expected)));
                ++onTheRamp;
            }
        }
        QVERIFY(full >= 20);
        QVERIFY(onTheRamp >= 100);
    }
};

int main(int argc, char** argv) {
    // The test device: playing songs move on only when a test moves its clock.
    return RunWindowTests<EffectsWindowTest>(argc, argv, "manual");
}

#include "effects_window_test.moc"
