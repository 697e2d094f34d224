// The waveform scan of one song as the window runs it: a decoding stream of the file with an
// exact length, the scale of the box's columns, then the scan thread to its end, building the
// summary of finer levels as well unless --no-summary says not to. One whole process, so that
// bench/waveform.sh can time it against ffmpeg's full decode and against itself without the
// summary. --summary-memory gives the bytes the summary takes for a song of that length.
//
//   waveform_bench [--no-summary] FILE
//   waveform_bench --summary-memory MINUTES RATE

#include <algorithm>
#include <cstdio>
#include <string>

#include "engine.h"
#include "levels.h"
#include "peaks.h"
#include "scan.h"

int main(int argc, char** argv) {
    const std::string first = argc > 1 ? argv[1] : "";
    if (first == "--summary-memory" && argc == 4) {
        chime::PeakSummary summary;
        const double frames = std::stod(argv[2]) * 60 * std::stod(argv[3]);
        summary.Reset(static_cast<int64_t>(frames));
        std::printf("%.2f MiB\n", summary.MemoryBytes() / 1048576.0);
        return 0;
    }
    const bool withSummary = first != "--no-summary";
    if (argc != (withSummary ? 2 : 3)) {
        std::fprintf(stderr,
                     "usage: waveform_bench [--no-summary] FILE\n"
                     "       waveform_bench --summary-memory MINUTES RATE\n");
        return 2;
    }
    const char* path = argv[argc - 1];
    const HSTREAM stream =
        BASS_StreamCreateFile(FALSE, path, 0, 0, BASS_STREAM_DECODE | BASS_STREAM_PRESCAN);
    if (stream == 0) {
        std::fprintf(stderr, "waveform_bench: cannot open %s (engine error %d)\n", path,
                     BASS_ErrorGetCode());
        return 1;
    }
    // The window's scale: the length over the columns, at least 0.02 s a column.
    const QWORD length = BASS_ChannelGetLength(stream, BASS_POS_BYTE);
    const QWORD perColumn = std::max<QWORD>(length / chime::WaveLevels::kColumns,
                                            BASS_ChannelSeconds2Bytes(stream, 0.02));
    chime::WaveLevels levels;
    chime::WaveScan scan(levels);
    chime::PeakSummary summary;
    if (withSummary) scan.SetSummary(&summary);
    scan.Start(stream, static_cast<uint32_t>(perColumn));
    scan.Wait();
    int loudest = 0;
    for (int i = 0; i < chime::WaveLevels::kColumns; ++i)
        loudest = std::max({loudest, int{levels.Left(i)}, int{levels.Right(i)}});
    std::printf("%d columns done, loudest %d pixels, summary of %lld frames\n",
                levels.ColumnsDone(), loudest, static_cast<long long>(summary.FramesDone()));
    return levels.ColumnsDone() > 0 ? 0 : 1;
}
