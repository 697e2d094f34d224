/*
 * Turns SIGTERM, SIGINT and SIGHUP into a call on the UI thread: the handler writes the signal's
 * number into a non-blocking pipe, a socket notifier wakes the event loop on its read end, and
 * Read hands only the first number to onSignal. The constructor saves each signal's earlier
 * action, and the destructor restores them before closing the pipe.
 */
#include "stop_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <cerrno>

#include "mainwindow.h"

namespace chime {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// The pipe's write end for the handler; -1 while no StopSignals lives.
volatile sig_atomic_t signalPipe = -1;
struct sigaction earlier[3];

void OnStopSignal(int signalNumber) {
    // The write may change errno under the interrupted code, so it is restored on the way out.
    const int saved = errno;
    const unsigned char number = static_cast<unsigned char>(signalNumber);
    if (signalPipe >= 0) {
        const ssize_t n = ::write(signalPipe, &number, 1);  // a full pipe has a signal already
        (void)n;
    }
    errno = saved;
}

}  // namespace

StopSignals::StopSignals(std::function<void()> onSignal) : onSignal_(std::move(onSignal)) {
    int ends[2];
    // On failure no handler is installed and readEnd_ stays -1, so the destructor returns at once.
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return;
    readEnd_ = ends[0];
    writeEnd_ = ends[1];
    signalPipe = writeEnd_;
    notifier_ = new QSocketNotifier(readEnd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { Read(); });
    struct sigaction action {};
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i)
        ::sigaction(kSignals[i], &action, &earlier[i]);
}

StopSignals::~StopSignals() {
    if (readEnd_ < 0) return;
    for (int i = 0; i < 3; ++i)
        ::sigaction(kSignals[i], &earlier[i], nullptr);
    signalPipe = -1;
    delete notifier_;
    ::close(readEnd_);
    ::close(writeEnd_);
}

void StopSignals::Read() {
    unsigned char number = 0;
    // Drains every waiting byte; once the pipe is empty, the non-blocking read stops the loop.
    while (::read(readEnd_, &number, 1) == 1) {
        if (caught_ != 0) continue;
        caught_ = number;
        if (onSignal_) onSignal_();
    }
}

int RunUntilClosed(Tfrmmain& window, int& caught) {
    StopSignals stopSignals([&window] {
        window.close();
        // Also out of a dialog's own loop (an error box, the About window) that is open.
        QCoreApplication::quit();
    });
    const int status = QApplication::exec();
    // Runs while stopSignals still lives, so a signal during shutdown is caught rather than
    // killing the program midway.
    window.FormDestroy();
    caught = stopSignals.Caught();
    return status;
}

void EndBySignal(int signalNumber) {
    // With the default action back, raising the signal ends the process as that signal would,
    // which a parent sees in its wait status.
    if (signalNumber == 0) return;
    ::signal(signalNumber, SIG_DFL);
    ::raise(signalNumber);
}

}  // namespace chime
