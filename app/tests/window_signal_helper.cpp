// A window that starts an export as a user does and then runs as the program runs it, for a test
// to send it SIGTERM, SIGINT or SIGHUP: window_signal_helper SONG SECONDS OUTPUT. It says "ready"
// on its standard output once the encoder is at work on the ringtone (its part file is there),
// and ends as the program does.

#include <QDir>
#include <QTimer>
#include <cstdio>
#include <cstdlib>

#include "application.h"
#include "mainwindow.h"
#include "stop_signals.h"

namespace {

int RunWindow(int argc, char** argv, int& caught) {
    chime::Application app(argc, argv);
    if (argc != 4) return 2;
    chime::Shell shell;
    auto say = [](const QString& text) { std::fprintf(stderr, "%s\n", qPrintable(text)); };
    shell.showError = say;
    shell.showFatalError = say;
    shell.openUrl = [](const QUrl&) { return true; };
    chime::Tfrmmain window(shell);
    if (!window.FormCreate()) return 3;
    window.show();
    window.OpenNamed(QString::fromLocal8Bit(argv[1]));
    if (!window.WaitForOpening()) return 4;
    window.selection.SetSelectionStart(0);
    window.selection.SetSelectionEnd(
        BASS_ChannelSeconds2Bytes(window.PreviewStream, std::atof(argv[2])));
    const QString output = QString::fromLocal8Bit(argv[3]);
    window.outedit->setText(output);
    window.btnconvertClick();
    if (!window.Exporting()) return 5;
    QTimer ready;
    QObject::connect(&ready, &QTimer::timeout, [&] {
        const QDir folder = QFileInfo(output).dir();
        if (folder.entryList({"*.part-*"}, QDir::Files | QDir::Hidden).isEmpty()) return;
        ready.stop();
        std::printf("ready\n");
        std::fflush(stdout);
    });
    ready.start(2);
    return chime::RunUntilClosed(window, caught);
}

}  // namespace

int main(int argc, char** argv) {
    int caught = 0;
    const int status = RunWindow(argc, argv, caught);
    chime::EndBySignal(caught);
    return status;
}
