// The main window's effect controls, bound to the preview's effect chain. UI thread.
//
// Every change of a control hands the chain all the controls' values at once, as one value that
// its routines take whole at their next block; the check boxes attach and remove the gain and
// filter routines. A slider's move only hands the chain its new value: the routine that runs
// goes on with it, a filter keeps its state (attaching it anew would restart it from zero, a
// click) and the gain moves to its new value in a ramp of a few milliseconds. The fade controls
// have no handlers of their own: the fade set-ups on the playback thread read the chain's copy
// of them.

#include <cmath>

#include "mainwindow.h"

namespace chime {

namespace {

// A box's handler: with a stream, its routine runs while the box is ticked.
void SwitchEffect(Tfrmmain& w, EffectKind kind, bool on) {
    w.PreviewEffects.SetSettings(w.PreviewControls());
    if (w.PreviewStream == 0) return;
    w.PreviewEffects.SetEffect(w.PreviewStream, kind, on);
}

QString Decibels(double value, const char* unit) {
    return QString::number(value, 'f', 1) + " " + unit;
}

}  // namespace

EffectSettings Tfrmmain::EffectControls() const {
    EffectSettings s = ControlSettings();
    if (LoudnessMeasured()) s.spanLoudnessLufs = spanLoudness_.lufs;
    return s;
}

EffectSettings Tfrmmain::PreviewControls() const {
    EffectSettings s = ControlSettings();
    if (measured_.stream != 0 && measured_.stream == PreviewStream) {
        s.spanLoudnessLufs = spanLoudness_.lufs;
    }
    return s;
}

EffectSettings Tfrmmain::ControlSettings() const {
    EffectSettings s;
    s.gainOn = checkgain->isChecked();
    s.gainDb = gaintrack->value();
    s.highPassOn = chighpass->isChecked();
    s.highCutHz = CutoffOfPosition(barhighcut->value());
    s.lowPassOn = clowpass->isChecked();
    s.lowCutHz = CutoffOfPosition(barlowcut->value());
    s.normalizeOn = normalizecheck->isChecked();
    s.fadeInOn = fadeincheck->isChecked();
    s.fadeInSeconds = spinfadein->value();
    s.fadeOutOn = fadeoutcheck->isChecked();
    s.fadeOutSeconds = spinfadeout->value();
    return s;
}

// Normalize sets the gain in place of the slider: one routine serves both.
void Tfrmmain::checkgainClick() {
    SwitchEffect(*this, EffectKind::Gain, checkgain->isChecked() || normalizecheck->isChecked());
}

void Tfrmmain::normalizecheckClick() {
    checkgainClick();
    gaintrack->setToolTip(GainHint());
}

void Tfrmmain::chighpassClick() {
    SwitchEffect(*this, EffectKind::HighPass, chighpass->isChecked());
}

void Tfrmmain::clowpassClick() {
    SwitchEffect(*this, EffectKind::LowPass, clowpass->isChecked());
}

QString Tfrmmain::GainHint() const {
    QString hint = QString::number(gaintrack->value()) + " db";
    if (normalizecheck->isChecked()) {
        const EffectSettings s = PreviewControls();
        hint = std::isfinite(s.spanLoudnessLufs)
                   ? "Normalize: " + QString::number(GainDbOf(s), 'f', 1) + " db"
                   : QString("Normalize: measuring");
        if (std::isfinite(s.spanLoudnessLufs) && !LoudnessMeasured()) hint += " (measuring)";
    }
    if (limiting_) hint += ", limiter acting";
    return hint;
}

void Tfrmmain::gaintrackChange() {
    checkgainClick();
    gaintrack->setToolTip(GainHint());
}

void Tfrmmain::barhighcutChange() {
    chighpassClick();
    barhighcut->setToolTip(
        QString::fromStdString(CutoffText(CutoffOfPosition(barhighcut->value()))));
}

void Tfrmmain::barlowcutChange() {
    clowpassClick();
    barlowcut->setToolTip(QString::fromStdString(CutoffText(CutoffOfPosition(barlowcut->value()))));
}

Tfrmmain::MeasuredSpan Tfrmmain::SpanKey() const {
    return {PreviewStream, SelStart.load(), SelEnd.load(), ControlSettings()};
}

void Tfrmmain::ShowLoudness() {
    QString text;
    if (LoudnessMeasured() && spanLoudness_.Known()) {
        text = Decibels(spanLoudness_.lufs, "LUFS") + "\n" +
               Decibels(spanLoudness_.truePeakDbtp, "dBTP");
    } else if (spanMeasure_.Running()) {
        text = "Measuring...";
    }
    if (limiting_) text += (text.isEmpty() ? "" : " ") + QString("LIM");
    loudnesslabel->setText(text);
    loudnesslabel->setToolTip(limiting_ ? "The limiter holds the peaks under -1 dBTP" : "");
}

void Tfrmmain::WatchLevels() {
    // A span's measure starts once the span is there, and again each time it or the filters and
    // fades change.
    const MeasuredSpan key = SpanKey();
    const bool whole =
        key.stream != 0 && key.start != kNotSet && key.end != kNotSet && key.start < key.end;
    if (!(key == measuring_)) {
        measuring_ = key;
        spanMeasure_.Stop();
        if (whole) {
            spanMeasure_.Start(sEdit1->text().toStdString(),
                               BASS_ChannelBytes2Seconds(key.stream, key.start),
                               BASS_ChannelBytes2Seconds(key.stream, key.end), key.effects);
        }
        if (normalizecheck->isChecked()) gaintrack->setToolTip(GainHint());
        ShowLoudness();
    }
    Loudness result;
    if (spanMeasure_.TakeResult(result)) {
        spanLoudness_ = result;
        measured_ = measuring_;
        // Normalize takes the new gain at once.
        PreviewEffects.SetSettings(PreviewControls());
        gaintrack->setToolTip(GainHint());
        ShowLoudness();
    }
    const int64_t limited = PreviewEffects.LimitedFrames();
    const bool acting = limited != limitedSeen_;
    limitedSeen_ = limited;
    if (acting != limiting_) {
        limiting_ = acting;
        gaintrack->setToolTip(GainHint());
        ShowLoudness();
    }
}

void Tfrmmain::ApplyEffectControls() {
    limitedSeen_ = PreviewEffects.LimitedFrames();
    // A new stream starts with the effects that are ticked, whether or not the opening moved a
    // slider.
    checkgainClick();
    chighpassClick();
    clowpassClick();
}

void Tfrmmain::BindEffectControls() {
    connect(checkgain, &QCheckBox::clicked, this, [this] { checkgainClick(); });
    connect(chighpass, &QCheckBox::clicked, this, [this] { chighpassClick(); });
    connect(clowpass, &QCheckBox::clicked, this, [this] { clowpassClick(); });
    connect(gaintrack, &QSlider::valueChanged, this, [this] { gaintrackChange(); });
    connect(barhighcut, &QSlider::valueChanged, this, [this] { barhighcutChange(); });
    connect(barlowcut, &QSlider::valueChanged, this, [this] { barlowcutChange(); });
    connect(normalizecheck, &QCheckBox::clicked, this, [this] { normalizecheckClick(); });
    levelsTimer_ = new QTimer(this);
    levelsTimer_->setInterval(100);
    connect(levelsTimer_, &QTimer::timeout, this, [this] { WatchLevels(); });
    levelsTimer_->start();
    auto publish = [this] { PreviewEffects.SetSettings(PreviewControls()); };
    connect(fadeincheck, &QCheckBox::toggled, this, publish);
    connect(fadeoutcheck, &QCheckBox::toggled, this, publish);
    connect(spinfadein, &QSpinBox::valueChanged, this, publish);
    connect(spinfadeout, &QSpinBox::valueChanged, this, publish);
    publish();
}

}  // namespace chime
