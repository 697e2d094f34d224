// The engine's typed core used directly, without the historic calls: a stream's exact length,
// pulls and seeks, errors carried by results, syncs and DSP routines attached for exactly the
// life of their attachment, the mixer's checks, an output on the test device, and an encoder
// program started from its words and handed a channel's data once the channel is made.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <vector>

#include "channel.h"
#include "encoder.h"
#include "engine.h"
#include "fixtures.h"
#include "mixer.h"
#include "output.h"

namespace chime::test {
namespace {

std::string ToneWav(const std::string& name, double seconds) {
    return Made(name, "-f lavfi -i \"" + std::string(kToneGraph) +
                          ":s=44100:d=" + std::to_string(seconds) + "\" -c:a pcm_s16le");
}

std::shared_ptr<Stream> OpenTone(double seconds, bool playable = false) {
    const std::string name = "core-tone-" + std::to_string(static_cast<int>(seconds * 1000));
    auto stream = Stream::Open(ToneWav(name + "ms.wav", seconds),
                               StreamOptions{.exactLength = true, .playable = playable});
    EXPECT_TRUE(stream) << stream.error().message;
    return stream ? *stream : nullptr;
}

std::vector<uint8_t> ReadAll(Channel& channel, int64_t block = 4096) {
    std::vector<uint8_t> all;
    std::vector<uint8_t> buffer(static_cast<size_t>(block));
    while (true) {
        const Result<int64_t> got = channel.Read(buffer.data(), block);
        EXPECT_TRUE(got) << got.error().message;
        if (!got || *got == 0) break;
        all.insert(all.end(), buffer.begin(), buffer.begin() + *got);
    }
    return all;
}

TEST(CoreStream, DeliversItsExactLengthAndSeeksToTheSample) {
    auto stream = OpenTone(1.0);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->format().rate, 44100);
    EXPECT_EQ(stream->format().channels, 2);
    EXPECT_EQ(stream->SourceBits(), 16);
    ASSERT_EQ(stream->Length(), 44100 * 4);
    const std::vector<uint8_t> linear = ReadAll(*stream, 3000);
    ASSERT_EQ(static_cast<int64_t>(linear.size()), stream->Length());
    EXPECT_FALSE(stream->Active());

    // Anywhere, odd byte counts included: down to the frame, then what the linear pull gave.
    for (const int64_t at : {int64_t{0}, int64_t{12345 * 4 + 3}, int64_t{44100 * 4 - 8}}) {
        ASSERT_TRUE(stream->Seek(at)) << at;
        const int64_t frameStart = at - at % 4;
        EXPECT_EQ(stream->Position(), frameStart);
        const std::vector<uint8_t> rest = ReadAll(*stream, 1000);
        ASSERT_EQ(static_cast<int64_t>(rest.size()), stream->Length() - frameStart) << at;
        EXPECT_EQ(std::memcmp(rest.data(), linear.data() + frameStart, rest.size()), 0) << at;
    }

    // Past the end: an error of its own, and the position stays.
    ASSERT_TRUE(stream->Seek(400));
    const Status past = stream->Seek(stream->Length() + 4);
    EXPECT_FALSE(past);
    EXPECT_EQ(past.error().code, BASS_ERROR_POSITION);
    EXPECT_EQ(stream->Position(), 400);

    // Freed while another holder keeps it: every call fails, none delivers.
    stream->Free();
    uint8_t block[64];
    const Result<int64_t> read = stream->Read(block, sizeof block);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().code, BASS_ERROR_HANDLE);
    const Result<Dsp> dsp = stream->AddDsp([](uint8_t*, int64_t) {});
    ASSERT_FALSE(dsp);
    EXPECT_EQ(dsp.error().code, BASS_ERROR_HANDLE);
    EXPECT_FALSE(stream->Seek(0));
}

TEST(CoreStream, AFailedOpeningSaysWhyInItsResult) {
    const std::string notAudio = Scratch("core-not-audio.txt");
    {
        FILE* f = std::fopen(notAudio.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("these are words, not sound\n", f);
        std::fclose(f);
    }
    struct Case {
        std::string path;
        int code;
    };
    for (const Case& c : {Case{Scratch("core-no-such-file.wav"), BASS_ERROR_FILEOPEN},
                          Case{notAudio, BASS_ERROR_FILEFORM}}) {
        const auto stream = Stream::Open(c.path, {});
        ASSERT_FALSE(stream) << c.path;
        EXPECT_EQ(stream.error().code, c.code) << c.path;
        EXPECT_NE(stream.error().message.find(c.path), std::string::npos) << stream.error().message;
    }
}

// Counts the bytes a routine is handed.
struct Counter {
    std::atomic<int64_t> bytes{0};
    std::atomic<int> calls{0};
    DspFn Dsp() {
        return [this](uint8_t*, int64_t n) {
            bytes += n;
            ++calls;
        };
    }
    SyncFn Sync() {
        return [this] { ++calls; };
    }
};

TEST(CoreAttachments, ARoutineRunsForExactlyAsLongAsItsAttachmentLives) {
    auto stream = OpenTone(1.0);
    ASSERT_TRUE(stream);
    uint8_t block[4096];
    Counter kept, scoped, moved, self;
    std::optional<Dsp> selfHolder;
    {
        Result<Dsp> a = stream->AddDsp(scoped.Dsp());
        ASSERT_TRUE(a);
        // Moved out, the routine belongs to the new holder: the old one detaches nothing.
        Result<Dsp> b = stream->AddDsp(moved.Dsp());
        ASSERT_TRUE(b);
        Dsp movedTo = std::move(*b);
        ASSERT_TRUE(stream->Read(block, sizeof block));
        EXPECT_EQ(scoped.bytes, 4096);
        EXPECT_EQ(moved.bytes, 4096);
        // One that detaches itself from inside its own routine runs that once.
        selfHolder = std::move(*stream->AddDsp([&](uint8_t* d, int64_t n) {
            self.Dsp()(d, n);
            selfHolder.reset();
        }));
        // Kept, it stays for the channel's life, removable by its id.
        Result<Dsp> k = stream->AddDsp(kept.Dsp());
        ASSERT_TRUE(k);
        const uint32_t keptId = std::move(*k).Keep();
        ASSERT_NE(keptId, 0u);
        EXPECT_EQ(stream->DspStart(keptId), 4096);
        ASSERT_TRUE(stream->Read(block, sizeof block));
        ASSERT_TRUE(stream->Read(block, sizeof block));
        EXPECT_EQ(self.calls, 1);
        EXPECT_FALSE(selfHolder.has_value());
        EXPECT_EQ(kept.bytes, 8192);
        EXPECT_EQ(moved.bytes, 3 * 4096);
    }
    // The scope's attachments are gone, and with them their routines.
    ASSERT_TRUE(stream->Read(block, sizeof block));
    EXPECT_EQ(scoped.bytes, 3 * 4096);
    EXPECT_EQ(moved.bytes, 3 * 4096);
    EXPECT_EQ(kept.bytes, 3 * 4096);

    // A position sync, likewise: once per pass while attached, never once its attachment goes.
    Counter sync;
    std::optional<Sync> attached =
        std::move(*stream->AddSync({SyncKind::Position, 44100 * 2}, sync.Sync()));
    ReadAll(*stream);
    EXPECT_EQ(sync.calls, 1);
    ASSERT_TRUE(stream->Seek(0));
    ReadAll(*stream);
    EXPECT_EQ(sync.calls, 2);
    attached.reset();
    ASSERT_TRUE(stream->Seek(0));
    ReadAll(*stream);
    EXPECT_EQ(sync.calls, 2);

    // An attachment that outlives its channel detaches nothing and harms nothing.
    Result<Sync> late = stream->AddSync({SyncKind::End}, sync.Sync());
    ASSERT_TRUE(late);
    stream.reset();
    late->Remove();
    EXPECT_EQ(late->Id(), 0u);
}

TEST(CoreMixer, RefusesWhatItCannotMixAndPassesItsOwnFormatThrough) {
    const Result<std::shared_ptr<Mixer>> tooSlow = Mixer::Create({.rate = 999});
    ASSERT_FALSE(tooSlow);
    EXPECT_EQ(tooSlow.error().code, BASS_ERROR_FORMAT);

    auto made = Mixer::Create({.rate = 44100, .channels = 2, .endWithSources = true});
    ASSERT_TRUE(made) << made.error().message;
    std::shared_ptr<Mixer> mixer = *made;
    auto played = OpenTone(0.5, true);
    auto source = OpenTone(0.5);
    ASSERT_TRUE(played && source);
    struct Case {
        std::shared_ptr<Channel> channel;
        int code;
    };
    ASSERT_TRUE(mixer->Add(source));
    for (const Case& c : {Case{played, BASS_ERROR_DECODE}, Case{mixer, BASS_ERROR_ILLPARAM},
                          Case{source, BASS_ERROR_ALREADY}}) {
        const Status added = mixer->Add(c.channel);
        EXPECT_EQ(added.error().code, c.code) << added.error().message;
    }
    EXPECT_EQ(source->mixer(), mixer);

    // A source in the mixer's own format comes out as it went in, to the sample and the byte.
    const std::vector<uint8_t> mixed = ReadAll(*mixer);
    ASSERT_TRUE(source->Seek(0));
    const std::vector<uint8_t> direct = ReadAll(*source);
    ASSERT_EQ(mixed.size(), direct.size());
    EXPECT_EQ(MaxDifference16(mixed.data(), direct.data(), mixed.size()), 0);
    const Result<int64_t> at = mixer->PositionOf(*source, 4000);
    ASSERT_TRUE(at) << at.error().message;
    EXPECT_EQ(*at, 4000);
}

// The device as a whole, started on the test device for as long as this lives.
class CoreOutput : public ::testing::Test {
  protected:
    void SetUp() override {
        const char* was = std::getenv("CHIMEWRIGHT_AUDIO");
        if (was != nullptr) was_ = was;
        ::setenv("CHIMEWRIGHT_AUDIO", "manual", 1);
    }
    void TearDown() override {
        TheDevice().Stop();
        TheDevice().Close();
        if (was_) {
            ::setenv("CHIMEWRIGHT_AUDIO", was_->c_str(), 1);
        } else {
            ::unsetenv("CHIMEWRIGHT_AUDIO");
        }
    }
    std::optional<std::string> was_;
};

TEST_F(CoreOutput, AnOutputPlaysItsChannelToTheEndAndLetsGoOfIt) {
    auto stream = OpenTone(0.5, true);
    ASSERT_TRUE(stream);
    auto decoding = OpenTone(0.5);
    const Result<std::shared_ptr<Output>> refused = Output::Create(decoding);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, BASS_ERROR_DECODE);

    std::atomic<int> ended{0};
    std::optional<std::shared_ptr<Output>> output = *Output::Create(stream, [&] { ++ended; });
    const Result<std::shared_ptr<Output>> second = Output::Create(stream);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().code, BASS_ERROR_ALREADY);
    const Status early = (*output)->Play();
    EXPECT_EQ(early.error().code, BASS_ERROR_INIT);

    ASSERT_TRUE(TheDevice().Start(-1));
    ASSERT_TRUE((*output)->Play());
    ASSERT_TRUE(TheDevice().Advance(300, 0, false));
    EXPECT_EQ((*output)->Position(), stream->format().SecondsToBytes(0.3));
    EXPECT_EQ((*output)->State(), PlayState::Playing);
    EXPECT_EQ(ended, 0);
    ASSERT_TRUE(TheDevice().Advance(300, 0, false));
    EXPECT_EQ((*output)->State(), PlayState::Stopped);
    EXPECT_EQ((*output)->Position(), stream->Length());
    EXPECT_EQ(ended, 1);

    // Once the output is gone, the channel can have another.
    output.reset();
    const Result<std::shared_ptr<Output>> again = Output::Create(stream);
    ASSERT_TRUE(again) << again.error().message;
}

TEST(CoreEncoderProcess, EachWordArrivesWholeAndTheProgramsWordsComeBackInItsResult) {
    const std::string script = "n=$(wc -c); printf '%s|%s|%s' \"$1\" \"$2\" \"$n\" >&2; exit 3";
    auto started = EncoderProcess::Start({"sh", "-c", script, "sh", "two words", "\"quoted\" \\"});
    ASSERT_TRUE(started) << started.error().message;
    EncoderProcess& process = **started;
    ASSERT_TRUE(process.WriteHeader(44100, 2, false, 1000));
    std::vector<uint8_t> data(1000, 7);
    ASSERT_TRUE(process.Write(data.data(), data.size()));
    process.CloseInput();
    ASSERT_TRUE(process.Finished(120000)) << "hang guard";
    const EncoderResult outcome = process.Outcome();
    EXPECT_FALSE(outcome.running);
    EXPECT_TRUE(outcome.exited);
    EXPECT_EQ(outcome.exitCode, 3);
    EXPECT_FALSE(outcome.writeFailed);
    EXPECT_EQ(outcome.message, "two words|\"quoted\" \\|1044");

    const auto missing = EncoderProcess::Start({"core-test-no-such-encoder", "-x"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, BASS_ERROR_FILEOPEN);
    EXPECT_NE(missing.error().message.find("core-test-no-such-encoder"), std::string::npos);
}

// A span past the 4 GB that RIFF's 32-bit sizes can state is announced as RF64 does: those
// sizes all bits set, the true ones in a 'ds64' chunk before 'fmt ', so that the program can code
// it as it arrives.
TEST(CoreEncoderProcess, AHeaderPastFourGigabytesIsRf64) {
    auto started = EncoderProcess::Start({"sh", "-c", "od -An -v -tx1 >&2"});
    ASSERT_TRUE(started) << started.error().message;
    EncoderProcess& process = **started;
    const int64_t bytes = int64_t{5} << 30;
    ASSERT_TRUE(process.WriteHeader(44100, 2, false, bytes));
    process.CloseInput();
    ASSERT_TRUE(process.Finished(120000)) << "hang guard";
    std::vector<uint8_t> header;
    std::istringstream hex(process.Outcome().message);
    for (unsigned byte; hex >> std::hex >> byte;)
        header.push_back(static_cast<uint8_t>(byte));
    ASSERT_EQ(header.size(), 80u);
    auto id = [&](size_t at) { return std::string(header.begin() + at, header.begin() + at + 4); };
    auto word = [&](size_t at, int size) {
        uint64_t v = 0;
        for (int i = size - 1; i >= 0; --i)
            v = v << 8 | header[at + i];
        return v;
    };
    EXPECT_EQ(id(0), "RF64");
    EXPECT_EQ(word(4, 4), 0xFFFFFFFFu);
    EXPECT_EQ(id(8), "WAVE");
    EXPECT_EQ(id(12), "ds64");
    EXPECT_EQ(word(16, 4), 28u);
    EXPECT_EQ(word(20, 8),
              static_cast<uint64_t>(bytes) + 72);  // all that follows "RF64" and its size
    EXPECT_EQ(word(28, 8), static_cast<uint64_t>(bytes));
    EXPECT_EQ(word(36, 8), static_cast<uint64_t>(bytes) / 4);  // frames
    EXPECT_EQ(id(48), "fmt ");
    EXPECT_EQ(id(72), "data");
    EXPECT_EQ(word(76, 4), 0xFFFFFFFFu);
}

TEST(CoreEncoderProcess, AProgramEndsWithItsOwner) {
    const std::string mark = "61.2345";  // a word that picks the program out among processes
    const auto running = [&] {
        for (const ProcessInfo& p : Processes()) {
            if (p.parent == ::getpid() && p.arguments.find(mark) != std::string::npos) return true;
        }
        return false;
    };
    {
        auto started = EncoderProcess::Start({"sleep", mark});
        ASSERT_TRUE(started) << started.error().message;
        EXPECT_TRUE((*started)->Active());
        EXPECT_TRUE(running());
    }
    EXPECT_FALSE(running());
}

TEST(CoreEncoderProcess, AStartedProgramTakesAChannelsDataOnceAttached) {
    // The program says how many bytes it took: the header, and no byte past the limit.
    auto started = EncoderProcess::Start({"sh", "-c", "n=$(wc -c); printf '%s' \"$n\" >&2"});
    ASSERT_TRUE(started) << started.error().message;
    const std::string wav = ToneWav("core-tone-attach.wav", 0.5);
    const HSTREAM stream = BASS_StreamCreateFile(FALSE, wav.c_str(), 0, 0, BASS_STREAM_DECODE);
    ASSERT_NE(stream, 0u);
    const Result<uint32_t> attached = AttachEncoder(stream, std::move(*started), 0, 10000);
    ASSERT_TRUE(attached) << attached.error().message;
    std::vector<uint8_t> buffer(4096);
    for (DWORD got = 1; got != 0 && got != 0xFFFFFFFF;)
        got = BASS_ChannelGetData(stream, buffer.data(), static_cast<DWORD>(buffer.size()));
    ASSERT_TRUE(BASS_Encode_Finish(*attached));
    BASS_ENCODE_RESULT result{};
    for (int waited = 0; BASS_Encode_GetResult(*attached, &result) && result.running; ++waited) {
        ASSERT_LT(waited, 120000) << "hang guard";
        usleep(1000);
    }
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitcode, 0);
    EXPECT_STREQ(result.message, "10044");
    BASS_StreamFree(stream);

    // A channel that is gone takes no program.
    auto another = EncoderProcess::Start({"sh", "-c", "cat > /dev/null"});
    ASSERT_TRUE(another) << another.error().message;
    const Result<uint32_t> refused = AttachEncoder(stream, std::move(*another), 0, -1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, BASS_ERROR_HANDLE);
}

}  // namespace
}  // namespace chime::test
