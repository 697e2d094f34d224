#pragma once
// The built faac program run as the export runs it, fed through a pipe, and its output read back
// with libavformat and libavcodec: what the program's tests share.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "test_wave.h"

extern char** environ;

namespace chime::faac {

namespace fs = std::filesystem;
using test::Bytes;
using test::DataSize;
using test::WaveParams;

// The parameters of a WAVE stream for the program.
inline WaveParams Params(SampleFormat format, int rate, int channels,
                         DataSize size = DataSize::kExact, bool extensible = false,
                         bool listChunk = false) {
    WaveParams params;
    params.format = format;
    params.rate = rate;
    params.channels = channels;
    params.dataSize = size;
    params.extensible = extensible;
    params.listChunk = listChunk;
    return params;
}

constexpr auto kS16 = SampleFormat::kS16;

// A child process with its standard input on a pipe and its messages in a file.
class Child {
  public:
    explicit Child(const std::vector<std::string>& args) {
        ::signal(SIGPIPE, SIG_IGN);  // a child that quits early must not end the test
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        input_ = fds[1];
        std::string pattern = (fs::temp_directory_path() / "faac-test-stderr-XXXXXX").string();
        messages_ = ::mkostemp(pattern.data(), O_CLOEXEC);
        ::unlink(pattern.c_str());
        std::vector<char*> argv{const_cast<char*>(FAAC_PROGRAM)};
        for (const auto& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, messages_, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, messages_, STDERR_FILENO);
        if (::posix_spawn(&pid_, FAAC_PROGRAM, &actions, nullptr, argv.data(), environ) != 0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(fds[0]);
    }
    ~Child() {
        CloseInput();
        if (pid_ > 0) Wait();
        if (messages_ >= 0) ::close(messages_);
    }

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // Writes into the pipe; stops quietly when the child has stopped reading.
    void Feed(const Bytes& bytes) {
        for (size_t done = 0; done < bytes.size();) {
            const ssize_t n = ::write(input_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += n;
        }
    }
    void CloseInput() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }
    // The raw wait status.
    int Wait() {
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }
    std::string Messages() const {
        std::string text;
        char buffer[4096];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(messages_, buffer, sizeof buffer, at);
            if (n <= 0) return text;
            text.append(buffer, n);
            at += n;
        }
    }

  private:
    pid_t pid_ = -1;
    int input_ = -1;
    int messages_ = -1;
};

struct RunResult {
    int exitCode = -1;  // -1 when the program did not exit normally
    std::string messages;
};

inline RunResult RunFaac(const std::vector<std::string>& args, const Bytes& input) {
    Child child(args);
    EXPECT_TRUE(child.started()) << FAAC_PROGRAM;
    if (!child.started()) return {};
    child.Feed(input);
    child.CloseInput();
    const int status = child.Wait();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, child.Messages()};
}

// What libavformat and libavcodec make of an output file.
struct Decoded {
    std::string error;  // empty when the file was read to its end
    std::string codec;
    std::string profile;
    int rate = 0;
    int channels = 0;
    int64_t length = 0;  // in samples, as the container states it (its edit list, in ms)
    std::map<std::string, std::string> tags;  // the container's, as ffprobe -show_format lists them
    std::vector<std::vector<float>> planes;   // the decoded samples, one array per channel
    int64_t frames() const { return planes.empty() ? 0 : static_cast<int64_t>(planes[0].size()); }
};

inline Decoded Decode(const std::string& path) {
    Decoded out;
    AVFormatContext* format = nullptr;
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) {
        out.error = "cannot open";
        return out;
    }
    AVCodecContext* codec = nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    const auto receive = [&] {
        while (avcodec_receive_frame(codec, frame) == 0) {
            if (frame->format != AV_SAMPLE_FMT_FLTP) out.error = "unexpected sample format";
            for (int c = 0; c < out.channels && out.error.empty(); ++c) {
                const auto* samples = reinterpret_cast<const float*>(frame->extended_data[c]);
                out.planes[c].insert(out.planes[c].end(), samples, samples + frame->nb_samples);
            }
            av_frame_unref(frame);
        }
    };
    if (avformat_find_stream_info(format, nullptr) < 0 || format->nb_streams != 1) {
        out.error = "no single stream";
    } else {
        const AVCodecParameters* par = format->streams[0]->codecpar;
        out.codec = avcodec_get_name(par->codec_id);
        const char* profile = avcodec_profile_name(par->codec_id, par->profile);
        out.profile = profile != nullptr ? profile : "";
        out.rate = par->sample_rate;
        out.channels = par->ch_layout.nb_channels;
        out.planes.resize(out.channels);
        const AVStream* stream = format->streams[0];
        out.length = av_rescale_q(stream->duration, stream->time_base, AVRational{1, out.rate});
        const AVDictionaryEntry* tag = nullptr;
        while ((tag = av_dict_get(format->metadata, "", tag, AV_DICT_IGNORE_SUFFIX)) != nullptr) {
            out.tags[tag->key] = tag->value;
        }
        codec = avcodec_alloc_context3(avcodec_find_decoder(par->codec_id));
        bool opened = avcodec_parameters_to_context(codec, par) >= 0;
        // Without it the decoder warns that it cannot shift timestamps past the priming.
        codec->pkt_timebase = format->streams[0]->time_base;
        opened = opened && avcodec_open2(codec, nullptr, nullptr) >= 0;
        if (!opened) {
            out.error = "cannot open the decoder";
        } else {
            while (out.error.empty() && av_read_frame(format, packet) >= 0) {
                if (avcodec_send_packet(codec, packet) < 0) out.error = "cannot decode";
                av_packet_unref(packet);
                receive();
            }
            avcodec_send_packet(codec, nullptr);
            receive();
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
    return out;
}

// How closely decoded follows the input, in dB; a shift by even a few samples or a swapped
// channel brings a sine far below the encoder's own noise.
inline double SignalToNoise(const std::vector<float>& input, int channels, int channel,
                            const std::vector<float>& decoded) {
    double signal = 0, noise = 0;
    for (size_t i = 0; i < decoded.size(); ++i) {
        const double x = input[i * channels + channel];
        signal += x * x;
        noise += (x - decoded[i]) * (x - decoded[i]);
    }
    return 10 * std::log10(signal / std::max(noise, 1e-20));
}

class TempFolder {
  public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "faac-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    // The names in the folder, sorted: a run must leave nothing else behind.
    std::vector<std::string> Names() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(path_)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

  private:
    std::string path_;
};

inline std::string ReadText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace chime::faac
