#pragma once
// The start and end boxes: a time to the millisecond ("1:05.250"), whose arrows, Up and Down
// keys and mouse wheel step whole seconds, and into which a time can be typed. UI thread.

#include <QAbstractSpinBox>
#include <QFont>
#include <QLineEdit>
#include <functional>

namespace chime {

class TimeBox : public QAbstractSpinBox {
  public:
    explicit TimeBox(QWidget* parent);

    // The whole seconds the box shows (its steps start from them) and their largest.
    int value() const { return whole_; }
    int maximum() const { return maximum_; }
    void setMaximum(int seconds);
    // The song's exact length: a typed time past it is pulled back to it.
    void SetLimit(double seconds) { limit_ = seconds; }
    // Shows a time to the millisecond.
    void ShowSeconds(double seconds);

    // A step of the arrows, keys or wheel: +1 or -1.
    std::function<void(int)> onStep;
    // A time typed, on Enter or when the box loses the focus, pulled into 0 .. the limit.
    std::function<void(double)> onTyped;

    // The pixels the box gives its text, between its frame and its arrows, as the style
    // lays it out.
    int TextRoom() const;

    void stepBy(int steps) override;
    QValidator::State validate(QString& input, int& pos) const override;
    void fixup(QString& input) const override;

  protected:
    StepEnabled stepEnabled() const override;

  private:
    void TakeTyped();
    int whole_ = 0;
    int maximum_ = 0;
    double limit_ = 0;
    QString shown_;  // the text the program put there last
};

// The pixels a line edit gives its text, as its style lays it out.
int TextRoom(const QLineEdit* edit);

// The face and pixel size at which sample shows whole within room pixels, in bold when asked:
// the largest size up to the window's own text, in a narrow face where the system has one
// (the boxes of the first layout are 50 pixels wide), else in the window's face.
QFont FittedFont(const QString& sample, int room, bool bold);

}  // namespace chime
