// Shows the main window with a song open, a start and an end set and the play position held
// still, for pictures of the window (docs/make_window_png.sh). Not part of the program.
//
//   window_picture FILE START END PLAY [ZOOM]     (seconds; ZOOM: a factor, on the play position)
//   window_picture --suggest FILE PLAY [ZOOM]     (the suggestion's bands shown, and its best
//                                                  span marked as "Suggest" marks it)

#include <QElapsedTimer>
#include <QTimer>
#include <cstdio>

#include "application.h"
#include "mainwindow.h"

int main(int argc, char** argv) {
    chime::Application app(argc, argv);
    QStringList args = QCoreApplication::arguments();
    const bool suggest = args.size() > 1 && args.at(1) == "--suggest";
    if (suggest) args.removeAt(1);
    const int given = suggest ? 3 : 5;  // with the program's name
    if (args.size() != given && args.size() != given + 1) {
        std::fprintf(stderr,
                     "usage: window_picture FILE START END PLAY [ZOOM]\n"
                     "       window_picture --suggest FILE PLAY [ZOOM]\n");
        return 2;
    }
    chime::Tfrmmain window;
    if (!window.FormCreate()) return 1;
    window.show();
    window.OpenNamed(args.at(1));
    window.WaitForOpening();
    const HSTREAM song = window.PreviewStream;
    if (song == 0) {
        std::fprintf(stderr, "window_picture: cannot open %s\n", qPrintable(args.at(1)));
        return 1;
    }
    if (suggest) {
        QElapsedTimer clock;
        clock.start();
        // Until the button follows the suggestion's end (its timer looks every few ms).
        using State = chime::SuggestionJob::State;
        auto waiting = [&window] {
            const State state = window.Suggestion().GetState();
            return state == State::Listening ||
                   (state == State::Ready && window.btnsuggest->text() != "Suggest");
        };
        while (waiting() && clock.elapsed() < 60000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 20);
        if (!window.btnsuggest->isEnabled()) {
            std::fprintf(stderr, "window_picture: no suggestion for %s\n", qPrintable(args.at(1)));
            return 1;
        }
        window.btnsuggestClick();
    } else {
        window.selection.SetSelectionStart(BASS_ChannelSeconds2Bytes(song, args.at(2).toDouble()));
        window.selection.SetSelectionEnd(BASS_ChannelSeconds2Bytes(song, args.at(3).toDouble()));
    }
    const QString play = args.at(given - 1);
    window.btnpauseClick();
    BASS_ChannelSetPosition(song, BASS_ChannelSeconds2Bytes(song, play.toDouble()), BASS_POS_BYTE);
    if (args.size() == given + 1) {
        const int64_t at = BASS_ChannelSeconds2Bytes(song, play.toDouble());
        window.ZoomAt(static_cast<int>(window.ViewScale().ColumnOf(at)), args.at(given).toDouble());
    }
    return app.exec();
}
