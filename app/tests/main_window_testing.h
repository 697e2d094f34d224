#pragma once
// What the main window's test programs share: a window whose desktop is replaced by recorders,
// a song opened in it as through the dialog, and the songs they open.

#include <QtTest>
#include <filesystem>
#include <memory>
#include <string>

#include "fixtures.h"
#include "mainwindow.h"

// What the window asked of the desktop, and what the desktop is to answer.
struct Recorder {
    QString nextFile;
    int dialogs = 0;
    QList<QUrl> opened;
    int moves = 0;
    QStringList fatal;
    QStringList errors;
    chime::Shell MakeShell() {
        chime::Shell s;
        s.chooseAudioFile = [this] {
            ++dialogs;
            return nextFile;
        };
        s.openUrl = [this](const QUrl& u) {
            opened << u;
            return true;
        };
        s.startSystemMove = [this] {
            ++moves;
            return true;
        };
        s.showFatalError = [this](const QString& t) { fatal << t; };
        s.showError = [this](const QString& t) { errors << t; };
        return s;
    }
};

// Every test's window and its recorder; a test program makes the window afresh in its init.
struct RecordedWindow {
    Recorder rec;
    std::unique_ptr<chime::Tfrmmain> w;

    // A new window with a fresh recorder, as each test starts; false when it could not start.
    bool NewWindow() {
        rec = Recorder();
        w = std::make_unique<chime::Tfrmmain>(rec.MakeShell());
        return w->FormCreate();
    }

    // A song opened as through the dialog, once it plays with its waveform (or has failed).
    void Open(const QString& file) {
        rec.nextFile = file;
        w->btnselectClick();
        w->WaitForOpening();
    }
};

// A WAV file of a 440 Hz tone on every channel.
inline QString Wav(const std::string& name, int rate, int channels, double seconds) {
    std::string graph = "aevalsrc=";
    for (int c = 0; c < channels; ++c)
        graph += (c ? "|" : "") + std::string("0.3*sin(2*PI*440*t)");
    return QString::fromStdString(
        chime::test::Made(name, "-f lavfi -i \"" + graph + ":s=" + std::to_string(rate) +
                                    ":d=" + std::to_string(seconds) + "\" -c:a pcm_s16le -f wav"));
}

// A copy of a file under another name, in the test's scratch folder.
inline QString CopyAs(const QString& from, const QString& name) {
    namespace fs = std::filesystem;
    const fs::path to = fs::path(chime::test::Scratch("window")) / name.toStdString();
    fs::create_directories(to.parent_path());
    fs::copy_file(from.toStdString(), to, fs::copy_options::overwrite_existing);
    return QString::fromStdString(to.string());
}
