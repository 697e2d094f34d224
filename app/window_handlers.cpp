// The main window's handlers: the transport buttons and the space bar, the pointer on the
// waveform box, the time boxes' steps, About and Help, and dragging the window by its surface.

#include <QKeyEvent>
#include <QMouseEvent>

#include "about_info.h"
#include "aboutwindow.h"
#include "mainwindow.h"

namespace chime {

void Tfrmmain::ShowStartSeconds(int seconds) {
    sedit->ShowSeconds(seconds);
}
void Tfrmmain::ShowEndSeconds(int seconds) {
    eedit->ShowSeconds(seconds);
}

void Tfrmmain::EnableExport(bool enabled) {
    btnconvert->setEnabled(enabled);
}

void Tfrmmain::btnplayClick() {
    // A song being opened plays as soon as it is open.
    if (Opening()) return;
    // With no song open (none chosen yet, or the last one would not open) Play asks for one.
    if (sEdit1->text().isEmpty() || PreviewStream == 0) {
        btnselectClick();
        return;
    }
    // A stopped stream starts with a new fade-in; a paused one goes on without one. With a
    // start set, it starts there: Play plays the part.
    if (BASS_ChannelIsActive(PreviewStream) == BASS_ACTIVE_STOPPED) {
        if (SelStart != kNotSet) BASS_ChannelSetPosition(PreviewStream, SelStart, BASS_POS_BYTE);
        AttachPreviewFade(PreviewEffects, PreviewStream, true);
    }
    BASS_ChannelPlay(PreviewStream, FALSE);
}

void Tfrmmain::btnpauseClick() {
    BASS_ChannelPause(PreviewStream);
}

void Tfrmmain::btnstopClick() {
    if (PreviewStream == 0) return;
    BASS_ChannelStop(PreviewStream);
    BASS_ChannelSetPosition(PreviewStream, 0, BASS_POS_BYTE);
    PB->PlayColumn = 0;
}

void Tfrmmain::PlayOrPause() {
    if (PreviewStream != 0 && BASS_ChannelIsActive(PreviewStream) == BASS_ACTIVE_PLAYING) {
        btnpauseClick();
    } else {
        btnplayClick();
    }
}

void Tfrmmain::PBMouseDown(Qt::MouseButton button, int x) {
    const DragModes mode = button == Qt::LeftButton     ? DragModes::Start
                           : button == Qt::RightButton  ? DragModes::End
                           : button == Qt::MiddleButton ? DragModes::Play
                                                        : DragModes::None;
    if (mode == DragModes::None) return;
    pointer.MouseDown(mode, x, BytesPerColumn);
}

void Tfrmmain::PBMouseMove(int x) {
    pointer.MouseMove(x, BytesPerColumn);
}

void Tfrmmain::PBMouseUp() {
    pointer.MouseUp();
}

// The steps start from the whole seconds the box shows.
void Tfrmmain::StepPoint(TimeBox* box, int direction, bool start) {
    const int64_t to = StepTarget(PreviewStream, box->value(), box->maximum(), direction);
    if (to < 0) return;
    if (start) {
        selection.SetSelectionStart(to);
    } else {
        selection.SetSelectionEnd(to);
    }
}
void Tfrmmain::seditUpClick() {
    StepPoint(sedit, 1, true);
}
void Tfrmmain::seditDownClick() {
    StepPoint(sedit, -1, true);
}
void Tfrmmain::eeditUpClick() {
    StepPoint(eedit, 1, false);
}
void Tfrmmain::eeditDownClick() {
    StepPoint(eedit, -1, false);
}

void Tfrmmain::btnaboutClick() {
    Tfrmabout about(this, [this](const QUrl& url) { OpenUrl(url); });
    about.exec();
}

void Tfrmmain::btnhelpClick() {
    OpenUrl(QUrl::fromLocalFile(QString::fromStdString(ExeFolder + kHelpPageFile)));
}

void Tfrmmain::OpenUrl(const QUrl& url) {
    // Without a program to open it (xdg-open missing) nothing would happen at all.
    if (shell_.openUrl(url)) return;
    const QString what = url.isLocalFile() ? url.toLocalFile() : url.toString();
    shell_.showError(QString("Nothing could open \"%1\": no program to open it was found "
                             "(it takes xdg-open, of the package xdg-utils).")
                         .arg(what));
}

void Tfrmmain::mouseMoveEvent(QMouseEvent* event) {
    FormMouseMove(event);
}

void Tfrmmain::mousePressEvent(QMouseEvent* event) {
    moveStarted_ = false;
    QWidget::mousePressEvent(event);
}

void Tfrmmain::FormMouseMove(QMouseEvent* event) {
    if (!(event->buttons() & Qt::LeftButton)) {
        moveStarted_ = false;
        return;
    }
    // Once per press: the window system follows the pointer from then on, and a second start
    // would leave the window stuck to it after the button is let go.
    if (moveStarted_) return;
    // Only the free surface moves the window. A disabled control lets the pointer through
    // to what holds it, so a disabled one inside an enabled group moves nothing.
    QWidget* under = childAt(event->position().toPoint());
    while (under != nullptr && under != this && !under->isEnabled())
        under = under->parentWidget();
    if (under != nullptr && under != this) return;
    moveStarted_ = shell_.startSystemMove();
}

bool Tfrmmain::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseButtonPress) moveStarted_ = false;
    if (SelectionKeyOverride(watched, event)) return true;
    if (watched == sEdit1) return InputFieldEvent(event);  // drops (open_controls.cpp)
    auto* widget = qobject_cast<QWidget*>(watched);
    if (event->type() == QEvent::MouseMove && widget != nullptr && !widget->isEnabled()) {
        auto* move = static_cast<QMouseEvent*>(event);
        const QPointF here = widget->mapTo(this, move->position());
        QMouseEvent onForm(QEvent::MouseMove, here, move->globalPosition(), move->button(),
                           move->buttons(), move->modifiers());
        FormMouseMove(&onForm);
        return true;
    }
    if (event->type() == QEvent::ShortcutOverride && qobject_cast<QCheckBox*>(watched) &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Space) {
        event->accept();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace chime
