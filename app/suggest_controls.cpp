// The window's side of the suggestion: "Suggest" and its length in the strip, the S key, the
// candidates drawn as bands on the waveform, and a click on a band's bar taking it. The
// suggestion itself is worked out off this thread (SuggestionJob); the window only follows it.
//
// A band's bar lies along the bottom edge of the waveform box, under the levels: a left click
// there takes the band, while a click anywhere else on the box sets the start, the end or the
// play position as it always has. A band spans half a minute of the song, so a click inside
// it is as likely to mean "start here" as "this one": the bar gives the choice its own place.

#include <QComboBox>
#include <QEvent>
#include <QHelpEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QShortcut>
#include <QToolTip>
#include <algorithm>

#include "mainwindow.h"
#include "placement.h"

namespace chime {

namespace {

// The rows of the box's bottom edge that hold the bands' bars: below the loudest level and its
// dots.
constexpr int kBandBarRows = 8;
constexpr QRgb kBandColour = 0xFFFFC850;  // amber
constexpr int kBandShade = 40;            // of 255: the band over the background
constexpr int kBestBarAlpha = 230;        // its bar, the best one's and the others'
constexpr int kOtherBarAlpha = 150;
constexpr int kPollMs = 40;

const char* const kSuggestHint =
    "Marks the best part of the song, of the length chosen beside it, and plays it (the key S "
    "does the same): the part that comes back, as a chorus does, where the song is loud and full, "
    "from a bar's first beat to a bar's end. "
    "The faint bands on the waveform are the best three; a click on a band's bar along the "
    "bottom of the waveform takes that one.";

// Tells what the band's bar under the pointer holds.
class BandHints : public QObject {
  public:
    explicit BandHints(Tfrmmain& window) : QObject(&window), window_(window) {}

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() != QEvent::ToolTip) return false;
        auto* help = static_cast<QHelpEvent*>(event);
        const QString hint = window_.SuggestionHintAt(help->pos().x(), help->pos().y());
        if (hint.isEmpty()) return false;  // the box's own hint, if it has one
        QToolTip::showText(help->globalPos(), hint, qobject_cast<QWidget*>(watched));
        return true;
    }

  private:
    Tfrmmain& window_;
};

}  // namespace

void Tfrmmain::BindSuggestControls() {
    btnsuggest = Place(new QPushButton("Suggest", this), "btnsuggest", 392, kStripTop + 3, 72, 24);
    suggestlength = Place(new QComboBox(this), "suggestlength", 468, kStripTop + 3, 60, 24);
    for (const double seconds : SuggestionJob::kLengths)
        suggestlength->addItem(QString("%1 s").arg(seconds), seconds);
    suggestlength->setCurrentIndex(1);  // 30 s
    suggestlength->setToolTip(
        "The length of the part Suggest marks: 20, 30 or 40 seconds (an iPhone takes ringtones "
        "of up to 40 s, alert tones of up to 30 s), never longer than the song.");
    suggestTimer_ = new QTimer(this);
    suggestTimer_->setInterval(kPollMs);
    connect(suggestTimer_, &QTimer::timeout, this, [this] { FollowSuggestion(); });
    connect(btnsuggest, &QPushButton::clicked, this, [this] { btnsuggestClick(); });
    // The bands follow the length at the next tick.
    connect(suggestlength, &QComboBox::currentIndexChanged, this, [this] { PB->update(); });
    auto* key = new QShortcut(QKeySequence(Qt::Key_S), this);
    key->setContext(Qt::WindowShortcut);
    connect(key, &QShortcut::activated, this, [this] {
        if (btnsuggest->isEnabled()) btnsuggestClick();
    });
    // A left click on a band's bar takes the band; every other click edits as before.
    auto edit = PB->onPress;
    PB->onPress = [this, edit](QMouseEvent* e) {
        const QPoint at = e->position().toPoint();
        if (e->button() == Qt::LeftButton && TakeSuggestionAt(at.x(), at.y())) return;
        if (edit) edit(e);
    };
    PB->installEventFilter(new BandHints(*this));
    ShowSuggestionState();
}

ScanSink* Tfrmmain::BeginSuggestion() {
    ScanSink* sink = suggestion_.Start();
    suggestTimer_->start();
    ShowSuggestionState();
    return sink;
}

void Tfrmmain::EndSuggestion() {
    suggestTimer_->stop();
    suggestion_.Stop();
    ShowSuggestionState();
}

void Tfrmmain::FollowSuggestion() {
    if (suggestion_.GetState() == SuggestionJob::State::Listening) return;
    suggestTimer_->stop();
    ShowSuggestionState();
    PB->update();
}

void Tfrmmain::ShowSuggestionState() {
    const SuggestionJob::State state = suggestion_.GetState();
    const bool listening = state == SuggestionJob::State::Listening;
    btnsuggest->setText(listening ? QString::fromUtf8("Listening\u2026") : QString("Suggest"));
    btnsuggest->setEnabled(state == SuggestionJob::State::Ready && !OfferedSpans().empty());
    QString hint = kSuggestHint;
    if (listening) {
        hint =
            "Still listening to the song: the suggestion is ready once its waveform is "
            "complete.";
    } else if (state == SuggestionJob::State::Failed) {
        hint = "No suggestion: the song could not be read to its end.";
    }
    btnsuggest->setToolTip(hint);
}

double Tfrmmain::SuggestLengthSeconds() const {
    return suggestlength->currentData().toDouble();
}

std::vector<SpanSuggestion> Tfrmmain::OfferedSpans() const {
    if (suggestion_.GetState() != SuggestionJob::State::Ready || PreviewStream == 0) return {};
    BASS_CHANNELINFO info{};
    BASS_ChannelGetInfo(PreviewStream, &info);
    // The scan read the song the preview plays, with its own decoder of the same file.
    if (static_cast<int>(info.freq) != suggestion_.Rate()) return {};
    return suggestion_.Spans(SuggestLengthSeconds());
}

int64_t Tfrmmain::SuggestionBytes(int64_t frame) const {
    BASS_CHANNELINFO info{};
    BASS_ChannelGetInfo(PreviewStream, &info);
    const int64_t frameBytes =
        int64_t{std::max<DWORD>(1, info.chans)} * ((info.flags & BASS_SAMPLE_FLOAT) ? 4 : 2);
    return frame * frameBytes;
}

void Tfrmmain::btnsuggestClick() {
    const std::vector<SpanSuggestion> spans = OfferedSpans();
    if (!spans.empty()) MarkSuggestion(spans[0]);
}

void Tfrmmain::MarkSuggestion(const SpanSuggestion& span) {
    const int64_t start = SuggestionBytes(span.startFrame);
    const int64_t end = SuggestionBytes(span.endFrame);
    // Through the selection's setters, as a user marks: every display, sync and the export
    // follow. Each setter keeps the start before the end, so the point that would cross the
    // other goes second.
    if (SelEnd != kNotSet && start >= SelEnd) {
        selection.SetSelectionEnd(end);
        selection.SetSelectionStart(start);
    } else {
        selection.SetSelectionStart(start);
        selection.SetSelectionEnd(end);
    }
    // Heard from its start, as Stop then Play would.
    btnstopClick();
    btnplayClick();
    Timer1Timer();
}

int Tfrmmain::SuggestionBandAt(int x, int y) const {
    if (y < PB->height() - kBandBarRows || y >= PB->height()) return -1;
    const std::vector<SpanSuggestion> spans = OfferedSpans();
    const WaveScale scale = ViewScale();
    if (scale.bytesPerColumn <= 0) return -1;
    // The best is drawn on top: it wins where bands overlap.
    for (size_t i = 0; i < spans.size(); ++i) {
        const int64_t first = scale.ColumnOf(SuggestionBytes(spans[i].startFrame));
        const int64_t last = scale.ColumnOf(SuggestionBytes(spans[i].endFrame));
        if (first <= x && x <= std::max(first, last)) return static_cast<int>(i);
    }
    return -1;
}

bool Tfrmmain::TakeSuggestionAt(int x, int y) {
    const int band = SuggestionBandAt(x, y);
    if (band < 0) return false;
    MarkSuggestion(OfferedSpans()[band]);
    return true;
}

QString Tfrmmain::SuggestionHintAt(int x, int y) const {
    const int band = SuggestionBandAt(x, y);
    if (band < 0) return {};
    const SpanSuggestion span = OfferedSpans()[band];
    const double rate = suggestion_.Rate();
    return QString("Suggestion %1: %2 to %3 (%4): %5. Click to take it.")
        .arg(band + 1)
        .arg(QString::fromStdString(FormatTime(span.startFrame / rate)),
             QString::fromStdString(FormatTime(span.endFrame / rate)),
             QString::fromStdString(FormatLength((span.endFrame - span.startFrame) / rate)),
             QString::fromStdString(span.reason));
}

void Tfrmmain::DrawSuggestionBands(const WaveMarks& marks) {
    const std::vector<SpanSuggestion> spans = OfferedSpans();
    if (spans.empty()) return;
    QImage& picture = PB->FrontBitmap;
    const QImage& back = PB->BackBitmap;
    if (back.size() != picture.size() || back.format() != QImage::Format_RGB32 ||
        picture.format() != QImage::Format_RGB32)
        return;
    const WaveScale scale = marks.Scale(PB->Columns());
    const int width = PB->Columns();
    const int bar = picture.height() - kBandBarRows;
    const int mid = picture.height() / 2;
    // A band shades the background only: the levels, the dots and the centre line keep their
    // colours, so the band lies behind the waveform.
    auto shade = [](QRgb under) {
        auto mix = [](int a, int b) { return a + (b - a) * kBandShade / 255; };
        return qRgb(mix(qRed(under), qRed(kBandColour)), mix(qGreen(under), qGreen(kBandColour)),
                    mix(qBlue(under), qBlue(kBandColour)));
    };
    QPainter p(&picture);
    QFont font = p.font();
    font.setPixelSize(kBandBarRows);
    font.setBold(true);
    p.setFont(font);
    // The best last, its bar on top of the others'.
    std::vector<bool> shaded(width, false);
    for (size_t i = spans.size(); i-- > 0;) {
        const int64_t first = scale.ColumnOf(SuggestionBytes(spans[i].startFrame));
        const int64_t last = scale.ColumnOf(SuggestionBytes(spans[i].endFrame));
        if (last < 0 || first >= width) continue;
        const int a = static_cast<int>(std::max<int64_t>(first, 0));
        const int b = static_cast<int>(std::min<int64_t>(last, width - 1));
        for (int x = a; x <= b; ++x) {
            if (shaded[x]) continue;  // where bands overlap, shaded once
            shaded[x] = true;
            for (int y = 0; y < bar; ++y) {
                const QRgb under = reinterpret_cast<const QRgb*>(back.constScanLine(y))[x];
                QRgb& pixel = reinterpret_cast<QRgb*>(picture.scanLine(y))[x];
                if (y != mid && pixel == under) pixel = shade(under);
            }
        }
        QColor colour = QColor::fromRgb(kBandColour);
        colour.setAlpha(i == 0 ? kBestBarAlpha : kOtherBarAlpha);
        p.fillRect(QRect(a, bar, b - a + 1, kBandBarRows), colour);
        if (b - a >= 10) {
            p.setPen(QColor(70, 52, 19));
            p.drawText(QRect(a + 3, bar, b - a, kBandBarRows), Qt::AlignLeft | Qt::AlignVCenter,
                       QString::number(i + 1));
        }
    }
}

}  // namespace chime
