#pragma once
// What the test programs of the window's export share: a shown window whose desktop answers as
// each test says, a song opened and marked in it by clicks, an export run to its end, and the
// songs and folders they use.

#include <QtTest>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "fixtures.h"
#include "mainwindow.h"

// Only against a hang: every wait ends on a condition.
constexpr int kHangGuardMs = 120000;

// The test tone at 48 kHz, seconds long.
inline QString Song(double seconds) {
    return QString::fromStdString(
        chime::test::Made("export-window-" + std::to_string(static_cast<int>(seconds)) + ".wav",
                          "-f lavfi -i \"" + std::string(chime::test::kToneGraph) +
                              ":s=48000:d=" + std::to_string(seconds) + "\" -c:a pcm_s16le"));
}

// An empty folder of the fixture folder, made afresh.
inline std::filesystem::path EmptyFolder(const std::string& name) {
    namespace fs = std::filesystem;
    const fs::path folder = chime::test::Scratch("export window " + name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

struct ExportingWindow {
    QString nextFile;
    QString nextOutput;
    QStringList errors;
    QStringList notes;
    QList<QUrl> opened;
    bool canOpen = true;  // whether a program takes what the window asks the desktop to open
    std::unique_ptr<chime::Tfrmmain> w;

    // A new window, shown, whose open and save dialogs give nextFile and nextOutput.
    void ShowWindow() {
        nextFile.clear();
        nextOutput.clear();
        errors.clear();
        notes.clear();
        opened.clear();
        canOpen = true;
        chime::Shell s;
        s.chooseAudioFile = [this] { return nextFile; };
        s.chooseOutputFile = [this] { return nextOutput; };
        s.openUrl = [this](const QUrl& u) {
            opened << u;
            return canOpen;
        };
        s.startSystemMove = [] { return true; };
        s.showFatalError = [this](const QString& t) { errors << t; };
        s.showError = [this](const QString& t) { errors << t; };
        s.showNote = [this](const QString& t) { notes << t; };
        w = std::make_unique<chime::Tfrmmain>(s);
        QVERIFY(w->FormCreate());
        w->show();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    }

    // Opens the song and marks start and end by clicking on the waveform box.
    void OpenAndMark(const QString& song, int startColumn, int endColumn) {
        nextFile = song;
        w->btnselectClick();
        QVERIFY(w->WaitForOpening());
        QTest::mouseClick(w->PB, Qt::LeftButton, {}, QPoint(startColumn, 50));
        QTest::mouseClick(w->PB, Qt::RightButton, {}, QPoint(endColumn, 50));
        QVERIFY(w->btnconvert->isEnabled());
    }

    // Clicks the export button and lets the window's events run until the export has ended.
    void ExportAndWait() {
        QTest::mouseClick(w->btnconvert, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!w->Exporting(), kHangGuardMs);
    }

    // Runs act every millisecond while an export runs, for as long as the window lives.
    void WhileExporting(std::function<void()> act) {
        auto* timer = new QTimer(w.get());
        QObject::connect(timer, &QTimer::timeout, timer, [this, act] {
            if (w && w->Exporting()) act();
        });
        timer->start(1);
    }
};
