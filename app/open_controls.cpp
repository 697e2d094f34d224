// Opening a song: the "Select File" button and its dialog, a drop on the input field, a name
// from the command line; the window's reset for the new song and the song's arrival, or the box
// that says why it could not be opened.

#include <QCoreApplication>
#include <QDropEvent>
#include <QElapsedTimer>
#include <QMimeData>
#include <cmath>

#include "file_kinds.h"
#include "formats.h"
#include "mainwindow.h"
#include "open_failure.h"

namespace chime {

void Tfrmmain::btnselectClick() {
    const QString name = shell_.chooseAudioFile();
    if (name.isEmpty()) return;
    OpenNamed(name);
}

void Tfrmmain::audiodropDrop(const QStringList& names) {
    if (names.isEmpty()) return;
    // Only the first name counts; a later one is never tried.
    const QString& first = names.front();
    if (!AcceptedByDrop(ExtensionOf(first.toStdString()))) return;
    OpenNamed(first);
}

void Tfrmmain::OpenNamed(const QString& name) {
    ResetForNewFile(name);
    const std::string path = name.toStdString();
    openingTicket_ = opener_.Start(path, PreviewCreateFor(ExtensionOf(path)));
    previewOpen_ = false;
    // The window looks for the song's arrival every few milliseconds meanwhile.
    openingTimer_->start();
}

void Tfrmmain::FinishOpening() {
    if (!previewOpen_) {
        const std::optional<OpenedStream> preview = opener_.TakePreview(openingTicket_);
        if (!preview) return;
        if (!OpenSource(preview->handle)) {
            FailOpening(preview->error);
            return;
        }
        previewOpen_ = true;  // it plays: the waveform's stream follows
        PB->setEnabled(true);
        Timer1->start();
    }
    const std::optional<OpenedStream> scan = opener_.TakeScan(openingTicket_);
    if (!scan) return;
    openingTimer_->stop();
    openingTicket_ = 0;
    if (scan->handle == 0) {
        FailOpening(scan->error);  // nothing of the song goes on playing
        return;
    }
    StartWaveform(scan->handle);
}

void Tfrmmain::FailOpening(int engineError) {
    openingTimer_->stop();
    openingTicket_ = 0;
    // Nothing of it stays: the window has no song, and says why.
    const QString name = sEdit1->text();
    ResetForNewFile(QString());
    PB->setEnabled(false);
    Timer1->stop();
    shell_.showError(
        QString("Cannot open \"%1\": %2.")
            .arg(name, QString::fromStdString(OpenFailureReason(name.toStdString(), engineError))));
}

bool Tfrmmain::WaitForOpening(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (openingTicket_ != 0 && clock.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
    return openingTicket_ == 0 && PreviewStream != 0;
}

void Tfrmmain::ResetForNewFile(const QString& name) {
    if (PreviewStream != 0) {
        BASS_ChannelStop(PreviewStream);
        BASS_StreamFree(PreviewStream);
        PreviewStream = 0;
        PB->PlayColumn = 0;
    }
    StopWaveform();
    // Points set while no stream was open (after a failed opening) must not carry over.
    selection.Clear();
    selection.SetStream(0);
    sEdit1->setText(name);
    onebar->setValue(0);
    btnconvert->setEnabled(false);
    sedit->setMaximum(0);
    sedit->ShowSeconds(0);
    eedit->setMaximum(0);
    eedit->ShowSeconds(0);
    ShowLength("0.000 sec");
    ForgetSnapStream();
}

bool Tfrmmain::OpenSource(HSTREAM preview) {
    PreviewStream = preview;
    if (PreviewStream == 0) return false;
    selection.SetStream(PreviewStream);
    BASS_CHANNELINFO info{};
    BASS_ChannelGetInfo(PreviewStream, &info);
    const int rate = static_cast<int>(info.freq);
    PreviewEffects.SetFormat({16, rate, static_cast<int>(info.chans)});
    // The cut-offs stay below the song's Nyquist frequency; the positions stay where the user
    // left them when they can.
    barhighcut->setMaximum(TopCutoffPosition(rate));
    barlowcut->setMaximum(TopCutoffPosition(rate));
    ApplyEffectControls();

    const QWORD length = BASS_ChannelGetLength(PreviewStream, BASS_POS_BYTE);
    const int seconds =
        static_cast<int>(std::trunc(BASS_ChannelBytes2Seconds(PreviewStream, length)));
    sedit->setMaximum(seconds);
    eedit->setMaximum(seconds);
    // A typed time can go anywhere in the song, to its last frame's end.
    const double exact = BASS_ChannelBytes2Seconds(PreviewStream, length);
    sedit->SetLimit(exact);
    eedit->SetLimit(exact);

    // One column of the waveform box covers at least 0.02 s.
    const int64_t perColumn = length / kColumns;
    const int64_t floor = BASS_ChannelSeconds2Bytes(PreviewStream, 0.02);
    BytesPerColumn = static_cast<uint32_t>(perColumn < floor ? floor : perColumn);

    // With looping on and a start set, the end of the file goes back to the start too.
    BASS_ChannelSetSync(PreviewStream, BASS_SYNC_MIXTIME | BASS_SYNC_END, 0,
                        Selection::LoopSyncProc, &selection);
    AttachPreviewFade(PreviewEffects, PreviewStream, true);
    BASS_ChannelPlay(PreviewStream, FALSE);

    return true;
}

bool Tfrmmain::InputFieldEvent(QEvent* event) {
    switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove: {
            auto* drag = static_cast<QDropEvent*>(event);
            if (drag->mimeData()->hasUrls() &&
                (drag->possibleActions() & (Qt::CopyAction | Qt::LinkAction))) {
                drag->setDropAction(drag->possibleActions() & Qt::CopyAction ? Qt::CopyAction
                                                                             : Qt::LinkAction);
                drag->accept();
            } else {
                drag->ignore();
            }
            return true;
        }
        case QEvent::Drop: {
            auto* drop = static_cast<QDropEvent*>(event);
            QStringList names;
            for (const QUrl& url : drop->mimeData()->urls()) {
                if (url.isLocalFile()) names << url.toLocalFile();
            }
            // Only ever a copy or a link: a move would let the source delete the song.
            drop->setDropAction(drop->possibleActions() & Qt::CopyAction ? Qt::CopyAction
                                                                         : Qt::LinkAction);
            drop->accept();
            audiodropDrop(names);
            return true;
        }
        default:
            return QWidget::eventFilter(sEdit1, event);
    }
}

}  // namespace chime
