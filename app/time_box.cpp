#include "time_box.h"

#include <QFontInfo>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QStyleOptionSpinBox>
#include <algorithm>
#include <cmath>

#include "cli.h"
#include "selection.h"

namespace chime {

TimeBox::TimeBox(QWidget* parent) : QAbstractSpinBox(parent) {
    setContextMenuPolicy(Qt::NoContextMenu);
    setButtonSymbols(QAbstractSpinBox::UpDownArrows);
    setKeyboardTracking(false);
    ShowSeconds(0);
    connect(this, &QAbstractSpinBox::editingFinished, this, [this] { TakeTyped(); });
}

void TimeBox::setMaximum(int seconds) {
    maximum_ = std::max(0, seconds);
    limit_ = maximum_;
}

void TimeBox::ShowSeconds(double seconds) {
    whole_ = seconds > 0 ? static_cast<int>(std::trunc(seconds)) : 0;
    shown_ = QString::fromStdString(FormatTime(seconds));
    lineEdit()->setText(shown_);
    lineEdit()->setCursorPosition(0);  // the minutes first, should the text ever not fit
}

int TimeBox::TextRoom() const {
    QStyleOptionSpinBox option;
    initStyleOption(&option);
    const QRect field =
        style()->subControlRect(QStyle::CC_SpinBox, &option, QStyle::SC_SpinBoxEditField, this);
    // The line edit there has no frame, and keeps two pixels clear on either side of its text.
    return field.width() - 2 * 2;
}

void TimeBox::stepBy(int steps) {
    // One whole step per action, whatever the keyboard or wheel asked for.
    if (steps != 0 && onStep) onStep(steps > 0 ? 1 : -1);
}

QAbstractSpinBox::StepEnabled TimeBox::stepEnabled() const {
    // The handlers decide what a step does; the arrows stay live at the ends of the range.
    return StepUpEnabled | StepDownEnabled;
}

QValidator::State TimeBox::validate(QString& input, int&) const {
    // Digits, one colon and one point, in the forms "65.25" or "1:05.250"; what is still being
    // typed passes as intermediate, and only a whole time is taken.
    for (const QChar c : input) {
        if (!c.isDigit() && c != ':' && c != '.') return QValidator::Invalid;
    }
    if (input.count(':') > 1 || input.count('.') > 1) return QValidator::Invalid;
    return ParseSeconds(input.toStdString()) ? QValidator::Acceptable : QValidator::Intermediate;
}

void TimeBox::fixup(QString& input) const {
    input = shown_;
}

void TimeBox::TakeTyped() {
    const QString text = lineEdit()->text().trimmed();
    // Focus passing through a box that nobody typed in moves nothing (its text is the point's
    // time cut to the millisecond, not the point itself).
    if (text == shown_) return;
    const std::optional<double> typed = ParseSeconds(text.toStdString());
    if (!typed) {
        lineEdit()->setText(shown_);
        return;
    }
    const double seconds = std::clamp(*typed, 0.0, limit_);
    if (onTyped) {
        onTyped(seconds);
    } else {
        ShowSeconds(seconds);
    }
}

int TextRoom(const QLineEdit* edit) {
    QStyleOptionFrame option;
    option.initFrom(edit);
    option.rect = edit->rect();
    option.lineWidth = edit->hasFrame()
                           ? edit->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, edit)
                           : 0;
    option.state |= QStyle::State_Sunken;
    if (edit->isReadOnly()) option.state |= QStyle::State_ReadOnly;
    const QRect contents =
        edit->style()->subElementRect(QStyle::SE_LineEditContents, &option, edit);
    const QMargins text = edit->textMargins();
    // A line edit keeps two pixels clear on either side of its text.
    return contents.width() - text.left() - text.right() - 2 * 2;
}

QFont FittedFont(const QString& sample, int room, bool bold) {
    constexpr int kLargest = 11;  // the window's text, 8 points
    constexpr int kSmallest = 6;
    QFont best;
    int bestSize = 0;
    for (const char* family : {"Nimbus Sans Narrow", "DejaVu Sans Condensed"}) {
        QFont font(family);
        font.setBold(bold);
        // A face the system lacks would come as another, of other widths.
        if (!QFontInfo(font).family().startsWith(family)) continue;
        for (int size = kLargest; size > std::max(bestSize, kSmallest - 1); --size) {
            font.setPixelSize(size);
            if (QFontMetrics(font).horizontalAdvance(sample) > room) continue;
            best = font;
            bestSize = size;
            break;
        }
    }
    if (bestSize == 0) {
        best = QFont("DejaVu Sans Condensed");
        best.setPixelSize(kSmallest);
        best.setBold(bold);
    }
    return best;
}

}  // namespace chime
