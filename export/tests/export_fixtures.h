#pragma once
// What the export's end-to-end tests share: a ringtone decoded by FFmpeg alone, a scratch folder
// of the test's own, a tone to export, a request and a job run to its end, a file's mode and
// bytes, and the engine set up for the suite (as Engine, and as Targets for where it writes).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "fixtures.h"
#include "job.h"

namespace chime::test {

namespace fs = std::filesystem;

// Every sample of a file, decoded with FFmpeg alone, as interleaved stereo floats.
inline std::vector<float> DecodeStereo(const std::string& path) {
    std::vector<float> out;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) return out;
    avformat_find_stream_info(format, nullptr);
    const AVCodecParameters* par = format->streams[0]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(ctx, par);
    avcodec_open2(ctx, codec, nullptr);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto drain = [&] {
        while (avcodec_receive_frame(ctx, frame) >= 0) {
            // FFmpeg's AAC decoder gives planar floats.
            for (int i = 0; i < frame->nb_samples; ++i) {
                out.push_back(reinterpret_cast<float*>(frame->data[0])[i]);
                out.push_back(reinterpret_cast<float*>(frame->data[1])[i]);
            }
        }
    };
    while (av_read_frame(format, packet) >= 0) {
        avcodec_send_packet(ctx, packet);
        drain();
        av_packet_unref(packet);
    }
    avcodec_send_packet(ctx, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    avformat_close_input(&format);
    return out;
}

// A scratch folder of its own for the running test, empty.
// Amplitude of a sine of the given frequency in one channel of a stretch of stereo samples.
inline double Amplitude(const std::vector<float>& stereo, int channel, size_t from, size_t frames,
                        double hz) {
    double s = 0, c = 0;
    for (size_t i = 0; i < frames; ++i) {
        const double w = 2 * M_PI * hz * static_cast<double>(from + i) / 44100.0;
        s += stereo[(from + i) * 2 + channel] * std::sin(w);
        c += stereo[(from + i) * 2 + channel] * std::cos(w);
    }
    return 2 * std::hypot(s, c) / static_cast<double>(frames);
}

inline fs::path Folder() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("export ") + info->test_suite_name() + " " + info->name();
    std::replace(name.begin(), name.end(), '/', '-');
    const fs::path folder = Scratch(name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

inline ExportRequest Request(const std::string& input, const fs::path& output, double start,
                             double end) {
    ExportRequest r;
    r.input = input;
    r.output = output.string();
    r.startSeconds = start;
    r.endSeconds = end;
    r.effects.fadeInOn = false;
    return r;
}

// Runs a job to its end.
inline void RunToEnd(ExportJob& job) {
    if (job.Start()) {
        while (job.Step(50)) {
        }
    }
}

class Engine : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { BASS_Init(0, 44100, 0, nullptr, nullptr); }
    static void TearDownTestSuite() { BASS_Free(); }
};

inline std::string Tone(double seconds) {
    return Made("target-tone-" + std::to_string(static_cast<int>(seconds * 1000)) + ".wav",
                "-f lavfi -i \"" + std::string(kToneGraph) +
                    ":s=44100:d=" + std::to_string(seconds) + "\" -c:a pcm_s16le");
}

inline mode_t ModeOf(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

inline mode_t NewFileMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

inline std::string Bytes(const fs::path& p) {
    return FileText(p.string());
}

class Targets : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { BASS_Init(0, 44100, 0, nullptr, nullptr); }
    static void TearDownTestSuite() { BASS_Free(); }
};

}  // namespace chime::test
