// The window's export: the export button with its progress gauge, the output file's name, the
// tag fields and the length display with the phone's limits.

#include <QCloseEvent>
#include <QFileInfo>
#include <QStyle>

#include "application.h"
#include "mainwindow.h"

namespace chime {

void Tfrmmain::ShowLength(const std::string& text) {
    ShowLengthOf(text, std::atof(text.c_str()));
}

void Tfrmmain::ShowLengthSeconds(double seconds, const std::string& text) {
    ShowLengthOf(text, seconds);
}

// The phone's limit is judged on the exact seconds; a span a frame past 40 s, whose
// milliseconds read 40.000, shows the digits that tell it over ("40.00002 sec").
void Tfrmmain::ShowLengthOf(const std::string& text, double seconds) {
    const bool overLimit = seconds > kRingtoneLimitSeconds;
    const QString whole =
        QString::fromStdString(overLimit ? FormatLength(seconds, kRingtoneLimitSeconds) : text);
    const QString number = whole.section(' ', 0, 0);
    // The style first: the red text is bold and wider, and measured in the old font a number
    // that no longer fits would scroll its first digit out of view.
    if (lengthedit->property("overLimit").toBool() != overLimit) {
        lengthedit->setProperty("overLimit", overLimit);
        lengthedit->style()->unpolish(lengthedit);
        lengthedit->style()->polish(lengthedit);
    }
    // The number always shows whole: the unit gives way first in the narrow box.
    QString shown = whole;
    const int room = TextRoom(lengthedit);
    for (const QString& candidate : {whole, number + " s", number}) {
        shown = candidate;
        if (lengthedit->fontMetrics().horizontalAdvance(candidate) <= room) break;
    }
    lengthedit->setText(shown);
    lengthedit->setCursorPosition(0);
    QString tip = whole;
    if (overLimit) {
        tip += QString(
                   ": longer than the %1 s an iPhone takes for a ringtone (%2 s for an alert "
                   "tone). The ringtone is still made as marked.")
                   .arg(kRingtoneLimitSeconds)
                   .arg(kAlertToneLimitSeconds);
    }
    lengthedit->setToolTip(tip);
}

void Tfrmmain::btnconvertClick() {
    // One export at a time: a click while one runs does nothing.
    if (exportJob_) return;
    ExportRingtone(sEdit1->text(), outedit->text());
}

void Tfrmmain::ExportRingtone(const QString& input, const QString& output) {
    ExportRequest request;
    request.input = input.toStdString();
    request.output = output.toStdString();
    // The span is the points themselves, not the boxes' texts: as a double, a frame count over
    // the song's rate comes back as the same frame in the export's source.
    request.startSeconds = SelStart != kNotSet ? selection.Seconds(SelStart) : sedit->value();
    request.endSeconds = SelEnd != kNotSet ? selection.Seconds(SelEnd) : eedit->value();
    request.effects = EffectControls();
    request.tags.on = tagcheck->isChecked();
    request.tags.title = titedit->text().toStdString();
    request.tags.artist = artedit->text().toStdString();
    request.tags.album = albedit->text().toStdString();
    request.tags.genre = genedit->text().toStdString();
    request.tags.year = yearedit->text().toStdString();
    request.encoder = encoderProgram;

    // The job runs on its own thread; the window goes on meanwhile, its dialogs included, and
    // looks at the job's progress every few milliseconds.
    exportJob_ = std::make_unique<BackgroundExport>(std::move(request));
    exportJob_->Start();
    if (exportTimer_ == nullptr) {
        exportTimer_ = new QTimer(this);
        exportTimer_->setInterval(20);
        connect(exportTimer_, &QTimer::timeout, this, [this] { FollowExport(); });
    }
    exportTimer_->start();
}

void Tfrmmain::FollowExport() {
    if (!exportJob_) return;
    if (!exportJob_->Ended()) {
        onebar->setValue(exportJob_->Progress());
        return;
    }
    exportTimer_->stop();
    const ExportJob& job = exportJob_->Job();
    const bool done = job.GetState() == ExportJob::State::Done;
    const ExportFailure failure = job.Failure();
    const QString message = QString::fromStdString(job.Message());
    const QString loudnessNote = QString::fromStdString(job.LoudnessNote());
    exportJob_.reset();
    if (!done) {
        // A refusal (the song as its own target, a folder that is not there) changes nothing
        // else; a cancel is no error.
        if (failure != ExportFailure::Cancelled) shell_.showError(message);
        return;
    }
    onebar->setValue(100);
    if (autocheck->isChecked()) {
        // The folder of the output path as it reads now.
        const QString now = outedit->text();
        const QString folder = now.left(now.lastIndexOf('/') + 1);
        OpenUrl(QUrl::fromLocalFile(folder));
    }
    // The ringtone is made, but quieter than normalize was asked for: the user hears it at once
    // and should know why, and by how much.
    if (!loudnessNote.isEmpty()) shell_.showNote("Normalize: " + loudnessNote + ".");
}

void Tfrmmain::sButton1Click() {
    const QString chosen = shell_.chooseOutputFile();
    if (chosen.isEmpty()) return;
    outedit->setText(QString::fromStdString(RingtoneFileName(chosen.toStdString())));
}

void Tfrmmain::tagcheckClick() {
    const bool on = tagcheck->isChecked();
    for (QLineEdit* field : {titedit, artedit, albedit, genedit, yearedit})
        field->setEnabled(on);
}

void Tfrmmain::closeEvent(QCloseEvent* event) {
    // The export stops within moments and cleans up behind the closed window; shutdown waits
    // for it.
    if (exportJob_) exportJob_->Cancel();
    QWidget::closeEvent(event);
}

}  // namespace chime
