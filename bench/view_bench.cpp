// The waveform box's timer tick in the real window: a song open and scanned, a start and an end
// set, then many ticks (the picture rebuilt, the three markers, the copy to the screen), each
// timed on its own. Prints the median and the 99th percentile in milliseconds. ZOOM is
//   widest         the whole song (the default);
//   finest         zoomed in as far as it goes (2 ms across the box), the samples read from the
//                  view's own stream once and then kept;
//   finest-scroll  the same, each tick after a scroll of a tenth of the box (a notch of the
//                  wheel) to the right, so that it reads the samples anew; from the song's
//                  middle on, and back from the start at the end;
//   finest-jump    the same, each tick after the scroll bar is moved to a place picked at
//                  random (seeded), so that the view's stream seeks there first.
// The ticks of the last two are timed with their scroll, as the window runs them. The processor
// time of the window's thread for each tick goes to standard error: unlike the wall clock, it
// leaves out the time the thread waits for the processor while other work shares the machine.
//
//   view_bench FILE [TICKS] [widest|finest|finest-scroll|finest-jump]

#include <QApplication>
#include <QElapsedTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include "application.h"
#include "mainwindow.h"

int main(int argc, char** argv) {
    chime::Application app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() < 2) {
        std::fprintf(stderr,
                     "usage: view_bench FILE [TICKS] [widest|finest|finest-scroll|finest-jump]\n");
        return 2;
    }
    const int ticks = args.size() > 2 ? args.at(2).toInt() : 2000;
    chime::Tfrmmain window;
    if (!window.FormCreate()) return 1;
    window.show();
    window.OpenNamed(args.at(1));
    window.WaitForOpening();
    if (window.PreviewStream == 0) {
        std::fprintf(stderr, "view_bench: cannot open %s\n", qPrintable(args.at(1)));
        return 1;
    }
    while (window.Scan().Running())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    const QWORD length = BASS_ChannelGetLength(window.PreviewStream, BASS_POS_BYTE);
    window.selection.SetSelectionStart(length / 4);
    window.selection.SetSelectionEnd(length / 2);
    window.Timer1->stop();  // the ticks below are the only ones
    const QString zoom = args.size() > 3 ? args.at(3) : QString("widest");
    const char* what = "over the whole song";
    if (zoom.startsWith("finest")) {
        window.ZoomAt(window.PB->width() / 2, 1e12);
        what = zoom == "finest-scroll" ? "at the finest zoom, each after a scroll"
               : zoom == "finest-jump" ? "at the finest zoom, each after a jump"
                                       : "at the finest zoom";
    } else if (zoom != "widest") {
        std::fprintf(stderr, "view_bench: no zoom %s\n", qPrintable(zoom));
        return 2;
    }
    // Zoomed in, from the song's middle.
    window.zoomBar->setValue(window.zoomBar->maximum() / 2);
    uint32_t seed = 12345;

    auto threadMs = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
    };
    std::vector<double> ms;
    std::vector<double> processorMs;
    for (int i = 0; i < ticks; ++i) {
        const double processorStart = threadMs();
        const auto start = std::chrono::steady_clock::now();
        if (zoom == "finest-scroll") {
            if (window.zoomBar->value() >= window.zoomBar->maximum()) {
                window.zoomBar->setValue(0);  // a tick of its own, not timed as a scroll
                continue;
            }
            window.ScrollColumns(window.PB->width() / 10.0);  // and its tick
        } else if (zoom == "finest-jump") {
            seed = seed * 1664525 + 1013904223;
            window.zoomBar->setValue(static_cast<int>(
                static_cast<uint64_t>(seed >> 8) * window.zoomBar->maximum() >> 24));
        } else {
            window.Timer1Timer();
        }
        ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
        processorMs.push_back(threadMs() - processorStart);
        QCoreApplication::processEvents();
    }
    std::sort(ms.begin(), ms.end());
    std::sort(processorMs.begin(), processorMs.end());
    std::fprintf(stderr,
                 "view_bench: processor time a tick: median %.3f ms, 99th percentile %.3f ms, "
                 "longest %.3f ms\n",
                 processorMs[processorMs.size() / 2], processorMs[processorMs.size() * 99 / 100],
                 processorMs.back());
    std::printf("%zu ticks %s on %s: median %.3f ms, 99th percentile %.3f ms\n", ms.size(), what,
                qPrintable(QGuiApplication::platformName()), ms[ms.size() / 2],
                ms[ms.size() * 99 / 100]);
    return 0;
}
