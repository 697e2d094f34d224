#pragma once
// SIGTERM, SIGINT and SIGHUP for the window: each closes it as its close button does (a running
// export cancelled and what it began removed, the scan stopped) and ends the event loop, so that
// the program shuts down cleanly rather than dying where it stands. UI thread.

#include <QObject>
#include <functional>

class QSocketNotifier;

namespace chime {

class Tfrmmain;

// Catches the three signals for as long as it lives and answers them on the UI thread. The
// handler only writes the signal's number into a pipe, which the event loop reads.
class StopSignals : public QObject {
  public:
    // onSignal runs on the UI thread for the first signal that comes; later ones change
    // nothing. Only one may live at a time.
    explicit StopSignals(std::function<void()> onSignal);
    // The signals' earlier handling again.
    ~StopSignals() override;
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // The first signal that came, 0 while none has.
    int Caught() const { return caught_; }

  private:
    void Read();

    std::function<void()> onSignal_;
    int readEnd_ = -1;
    int writeEnd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    int caught_ = 0;
};

// Runs the event loop with window shown until it ends: closed by the user, or by one of the
// signals. The window is shut down (its export cleaned up, its scan stopped) before the signals
// are let go of. Returns the event loop's status, with the signal that closed it in caught (0
// for none); the caller then ends by that signal once everything else has been freed, as a
// program killed by it would.
int RunUntilClosed(Tfrmmain& window, int& caught);

// Ends the program by signalNumber with its default action (nothing when it is 0).
void EndBySignal(int signalNumber);

}  // namespace chime
