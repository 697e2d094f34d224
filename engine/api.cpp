// The historic calls, a thin layer over the engine's core: each looks its handles up in the table,
// calls the core and turns the core's error into the calling thread's code, which
// BASS_ErrorGetCode reads.

#include <algorithm>
#include <cstring>

#include "engine.h"
#include "mixer.h"
#include "registry.h"

namespace chime {
namespace {

// Starts as BASS_OK on each new thread. Every call that ends through Ok or Fail overwrites it, so
// a code left by an earlier failure never survives a later success on the same thread.
thread_local int lastError = BASS_OK;
// The flag is only pointed to, not owned, so the caller must keep it alive while it is set.
// CreateStream hands it to Stream::Open, which puts it in force only while the decoder opens. Null
// means opening cannot be stopped.
thread_local const std::atomic<bool>* callerStop = nullptr;

// Records the code and returns the value, so every failure is one return statement. The type
// follows the value, which is why calls returning QWORD name it: Fail<QWORD>(..., -1) gives all
// ones.
template <typename T>
T Fail(int code, T value) {
    lastError = code;
    return value;
}

// Clears the thread's code, so a successful call leaves BASS_OK behind.
template <typename T>
T Ok(T value) {
    lastError = BASS_OK;
    return value;
}

BOOL Done(const Status& status) {
    // A Status tests true on success; the core's error code becomes the thread's code.
    return status ? Ok(TRUE) : Fail(status.error().code, FALSE);
}

template <typename T, typename U>
T Done(const Result<U>& result, T failed) {
    // Converts a success value to the call's type. For example, Done(channel->Read(...),
    // DWORD{0xFFFFFFFF}) returns the byte count as a DWORD, or all ones with the core's code.
    return result ? Ok(static_cast<T>(*result)) : Fail(result.error().code, failed);
}

// A routine set by a historic call stays for its channel's life, or until removed by its id.
template <bool kDsp>
DWORD Kept(Result<Attachment<kDsp>> attached) {
    // A failure returns 0, which is never an id, because NewId skips 0 when its counter wraps.
    return attached ? Ok(std::move(*attached).Keep()) : Fail<DWORD>(attached.error().code, 0);
}

// The Listed tests false when the handle is not in the table; every caller checks it before
// touching channel or output.
Listed Find(DWORD handle) {
    return TheRegistry().Find(handle);
}

BOOL EndEncoders(DWORD handle, EncoderEnd how) {
    // The registry reports only whether the handle had encoders, so any failure becomes a handle
    // error.
    return TheRegistry().EndEncoders(handle, how) ? Ok(TRUE) : Fail(BASS_ERROR_HANDLE, FALSE);
}

HSTREAM CreateStream(BOOL mem, const void* file, QWORD offset, QWORD length, DWORD flags) {
    // Only a plain file path is taken: memory streams, offsets, lengths and wide-character names
    // are all refused as illegal parameters.
    if (mem || offset != 0 || length != 0 || (flags & BASS_UNICODE)) {
        return Fail<HSTREAM>(BASS_ERROR_ILLPARAM, 0);
    }
    // A null path counts as a file that cannot be opened, not as a bad parameter.
    if (file == nullptr) return Fail<HSTREAM>(BASS_ERROR_FILEOPEN, 0);
    // The field order is exact length from PRESCAN, float samples from FLOAT, playable unless
    // DECODE is set, then the thread's stop flag.
    const StreamOptions options{(flags & BASS_STREAM_PRESCAN) != 0,
                                (flags & BASS_SAMPLE_FLOAT) != 0, (flags & BASS_STREAM_DECODE) == 0,
                                callerStop};
    auto stream = Stream::Open(static_cast<const char*>(file), options);
    // The caller's flags are kept with the handle; BASS_ChannelGetInfo later hands them back.
    return stream ? Ok(TheRegistry().Add(*stream, flags)) : Fail<HSTREAM>(stream.error().code, 0);
}

}  // namespace
}  // namespace chime

using namespace chime;

DWORD BASS_GetVersion() {
    // The version sits in the high 16 bits; the low word is zero.
    return Ok((BASSVERSION << 16) | 0x0000);
}

BOOL BASS_Init(int device, DWORD, DWORD, void*, const void*) {
    // Only the device number is used; the other arguments are ignored.
    return Done(TheDevice().Start(device));
}

BOOL BASS_Free() {
    // If the device will not stop, nothing is freed. Channels go before the device closes.
    if (!TheDevice().Stop()) return Fail(BASS_ERROR_INIT, FALSE);
    TheRegistry().FreeAll();
    TheDevice().Close();
    return Ok(TRUE);
}

// Reading the code does not reset it; a second read returns the same code.
int BASS_ErrorGetCode() {
    return lastError;
}

void BASS_SetThreadStop(const std::atomic<bool>* stop) {
    callerStop = stop;
}

BOOL BASS_SetConfig(DWORD option, DWORD value) {
    // The encoder stall time is the only option, taken from 1 ms up to 3600000 ms (one hour).
    if (option != BASS_CONFIG_ENCODE_STALL || value == 0 || value > 3600000) {
        return Fail(BASS_ERROR_ILLPARAM, FALSE);
    }
    EncoderProcess::SetStallMilliseconds(static_cast<int>(value));
    return Ok(TRUE);
}

DWORD BASS_GetConfig(DWORD option) {
    // An unknown option gives all ones, since 0 could be a real value.
    if (option != BASS_CONFIG_ENCODE_STALL) return Fail(BASS_ERROR_ILLPARAM, DWORD{0xFFFFFFFF});
    return Ok(static_cast<DWORD>(EncoderProcess::StallMilliseconds()));
}

BOOL BASS_IsSilentDevice() {
    const auto device = TheDevice().Kind();
    // TRUE only when a device has started and its kind is not a card. With no device it is FALSE,
    // and the thread's code is left as it was.
    return device && *device != DeviceKind::Card ? TRUE : FALSE;
}

BOOL BASS_TestDeviceAdvance(DWORD milliseconds, DWORD period, DWORD flags) {
    // Any bit besides OWNPACE fails the call.
    if (flags & ~BASS_TESTDEVICE_OWNPACE) return Fail(BASS_ERROR_ILLPARAM, FALSE);
    return Done(TheDevice().Advance(milliseconds, period, (flags & BASS_TESTDEVICE_OWNPACE) != 0));
}

// Every create call is the same: each format's accepts whatever FFmpeg decodes.
#define CHIME_CREATE_CALL(name)                                                         \
    HSTREAM name(BOOL mem, const void* file, QWORD offset, QWORD length, DWORD flags) { \
        return CreateStream(mem, file, offset, length, flags);                          \
    }
CHIME_CREATE_CALL(BASS_StreamCreateFile)
CHIME_CREATE_CALL(BASS_FLAC_StreamCreateFile)
CHIME_CREATE_CALL(BASS_AAC_StreamCreateFile)
CHIME_CREATE_CALL(BASS_MP4_StreamCreateFile)
CHIME_CREATE_CALL(BASS_MPC_StreamCreateFile)
CHIME_CREATE_CALL(BASS_ALAC_StreamCreateFile)
CHIME_CREATE_CALL(BASS_AC3_StreamCreateFile)
CHIME_CREATE_CALL(BASS_APE_StreamCreateFile)
CHIME_CREATE_CALL(BASS_WMA_StreamCreateFile)
#undef CHIME_CREATE_CALL

BOOL BASS_StreamFree(HSTREAM handle) {
    return TheRegistry().Free(handle) ? Ok(TRUE) : Fail(BASS_ERROR_HANDLE, FALSE);
}

BOOL BASS_ChannelGetInfo(DWORD handle, BASS_CHANNELINFO* info) {
    const Listed l = Find(handle);
    if (!l) return Fail(BASS_ERROR_HANDLE, FALSE);
    if (info == nullptr) return Fail(BASS_ERROR_ILLPARAM, FALSE);
    const Format& f = l.channel->format();
    // Only a stream has source bits and a path; for any other channel, such as a mixer, bits are 0
    // and the file name is null.
    const auto* stream = dynamic_cast<const Stream*>(l.channel.get());
    const auto rate = static_cast<DWORD>(f.rate), chans = static_cast<DWORD>(f.channels);
    const DWORD bits = stream ? static_cast<DWORD>(stream->SourceBits()) : 0;
    *info = {rate, chans, l.flags, 0, bits, 0, 0, stream ? stream->Path().c_str() : nullptr};
    return Ok(TRUE);
}

QWORD BASS_ChannelGetLength(DWORD handle, DWORD mode) {
    const Listed l = Find(handle);
    if (!l) return Fail<QWORD>(BASS_ERROR_HANDLE, -1);
    // Only byte positions are measured. A channel whose length is unknown (negative) reports it as
    // not available.
    if (mode != BASS_POS_BYTE) return Fail<QWORD>(BASS_ERROR_NOTAVAIL, -1);
    const int64_t length = l.channel->Length();
    return length < 0 ? Fail<QWORD>(BASS_ERROR_NOTAVAIL, -1) : Ok<QWORD>(length);
}

double BASS_ChannelBytes2Seconds(DWORD handle, QWORD pos) {
    const Listed l = Find(handle);
    if (!l) return Fail(BASS_ERROR_HANDLE, -1.0);
    if (pos < 0) return Fail(BASS_ERROR_ILLPARAM, -1.0);
    return Ok(l.channel->format().BytesToSeconds(pos));
}

QWORD BASS_ChannelSeconds2Bytes(DWORD handle, double pos) {
    const Listed l = Find(handle);
    if (!l) return Fail<QWORD>(BASS_ERROR_HANDLE, -1);
    // SecondsToBytes gives -1 for negative, NaN or over 1e12 seconds, and otherwise rounds to the
    // nearest frame. At 44100 Hz stereo 16-bit, 1.0005 s gives llround(44122.05) = 44122 frames ×
    // 4 = 176488 bytes.
    const int64_t bytes = l.channel->format().SecondsToBytes(pos);
    return bytes < 0 ? Fail<QWORD>(BASS_ERROR_ILLPARAM, -1) : Ok<QWORD>(bytes);
}

BOOL BASS_ChannelPlay(DWORD handle, BOOL restart) {
    const Listed l = Find(handle);
    if (!l) return Fail(BASS_ERROR_HANDLE, FALSE);
    // A decode channel has no output, so it cannot be played, only read.
    return l.output ? Done(l.output->Play(restart != FALSE)) : Fail(BASS_ERROR_DECODE, FALSE);
}

BOOL BASS_ChannelPause(DWORD handle) {
    const Listed l = Find(handle);
    if (!l) return Fail(BASS_ERROR_HANDLE, FALSE);
    return l.output ? Done(l.output->Pause()) : Fail(BASS_ERROR_DECODE, FALSE);
}

BOOL BASS_ChannelStop(DWORD handle) {
    const Listed l = Find(handle);
    if (!l) return Fail(BASS_ERROR_HANDLE, FALSE);
    // Without an output the channel itself is marked stopped: its reads and levels then fail with
    // NOPLAY until a seek clears the mark.
    l.output ? l.output->Stop() : l.channel->Stop();
    return Ok(TRUE);
}

BOOL BASS_ChannelSetPosition(DWORD handle, QWORD pos, DWORD mode) {
    const Listed l = Find(handle);
    if (!l) return Fail(BASS_ERROR_HANDLE, FALSE);
    if (mode != BASS_POS_BYTE) return Fail(BASS_ERROR_NOTAVAIL, FALSE);
    // The position is cut down to a frame's start; a position past a known length fails with a
    // position error.
    return Done(l.channel->Seek(pos));
}

QWORD BASS_ChannelGetPosition(DWORD handle, DWORD mode) {
    const Listed l = Find(handle);
    if (!l) return Fail<QWORD>(BASS_ERROR_HANDLE, -1);
    if (mode != BASS_POS_BYTE) return Fail<QWORD>(BASS_ERROR_NOTAVAIL, -1);
    // A played channel reports its output's position, a decode channel the position decoding has
    // reached.
    return Ok<QWORD>(l.output ? l.output->Position() : l.channel->Position());
}

DWORD BASS_ChannelIsActive(DWORD handle) {
    const Listed l = Find(handle);
    if (!l) return Fail(BASS_ERROR_HANDLE, BASS_ACTIVE_STOPPED);
    if (l.output) return Ok(static_cast<DWORD>(l.output->State()));
    return Ok(l.channel->Active() ? BASS_ACTIVE_PLAYING : BASS_ACTIVE_STOPPED);
}

DWORD BASS_ChannelGetLevel(DWORD handle) {
    const Listed l = Find(handle);
    if (!l) return Fail(BASS_ERROR_HANDLE, DWORD{0xFFFFFFFF});
    // On a decode channel this pulls about 20 ms of data, which later reads then no longer get.
    const Result<Levels> level = l.output ? l.output->Level() : l.channel->Level();
    if (!level) return Fail(level.error().code, DWORD{0xFFFFFFFF});
    // Left peak in the low word, right in the high: left 0x1234 and right 0x5678 give 0x56781234.
    return Ok(static_cast<DWORD>(level->left) | (static_cast<DWORD>(level->right) << 16));
}

DWORD BASS_ChannelGetData(DWORD handle, void* buffer, DWORD length) {
    const Listed l = Find(handle);
    if (!l) return Fail(BASS_ERROR_HANDLE, DWORD{0xFFFFFFFF});
    // A played channel's data goes to its output, so it cannot be read here.
    if (l.output) return Fail(BASS_ERROR_NOTAVAIL, DWORD{0xFFFFFFFF});
    // Only plain byte counts are understood; the high bits carry request kinds.
    if ((length & 0xF0000000) != 0 || buffer == nullptr) {
        return Fail(BASS_ERROR_ILLPARAM, DWORD{0xFFFFFFFF});
    }
    // Read drops a partial frame: 1001 bytes asked of 4-byte frames read at most 1000.
    return Done(l.channel->Read(static_cast<uint8_t*>(buffer), length), DWORD{0xFFFFFFFF});
}

HSYNC BASS_ChannelSetSync(DWORD handle, DWORD type, QWORD param, SYNCPROC* proc, void* user) {
    const Listed l = Find(handle);
    if (!l) return Fail<HSYNC>(BASS_ERROR_HANDLE, 0);
    // The low byte is the kind; MIXTIME and ONETIME ride in higher bits.
    const DWORD kind = type & 0xFF;
    if (proc == nullptr ||
        (kind != BASS_SYNC_POS && kind != BASS_SYNC_END && kind != BASS_SYNC_MOVE)) {
        return Fail<HSYNC>(BASS_ERROR_ILLPARAM, 0);
    }
    const SyncSpec spec{kind == BASS_SYNC_POS   ? SyncKind::Position
                        : kind == BASS_SYNC_END ? SyncKind::End
                                                : SyncKind::Move,
                        param, (type & BASS_SYNC_MIXTIME) != 0, (type & BASS_SYNC_ONETIME) != 0};
    // The id is made first so the routine can pass it to proc and the channel stores the same id,
    // which RemoveSync then matches. The data argument is always 0.
    const HSYNC id = NewId();
    return Kept(l.channel->AddSync(
        spec, [=] { proc(id, handle, 0, user); }, id));
}

BOOL BASS_ChannelRemoveSync(DWORD handle, HSYNC sync) {
    const Listed l = Find(handle);
    return l && l.channel->RemoveSync(sync) ? Ok(TRUE) : Fail(BASS_ERROR_HANDLE, FALSE);
}

HDSP BASS_ChannelSetDSP(DWORD handle, DSPPROC* proc, void* user, int priority) {
    const Listed l = Find(handle);
    if (!l) return Fail<HDSP>(BASS_ERROR_HANDLE, 0);
    if (proc == nullptr) return Fail<HDSP>(BASS_ERROR_ILLPARAM, 0);
    // Made first for the same reason as a sync's id: the routine passes it to proc, and RemoveDSP
    // finds the entry by it.
    const HDSP id = NewId();
    return Kept(l.channel->AddDsp(
        [=](uint8_t* data, int64_t bytes) {
            proc(id, handle, data, static_cast<DWORD>(bytes), user);
        },
        priority, id));
}

BOOL BASS_ChannelRemoveDSP(DWORD handle, HDSP dsp) {
    const Listed l = Find(handle);
    return l && l.channel->RemoveDsp(dsp) ? Ok(TRUE) : Fail(BASS_ERROR_HANDLE, FALSE);
}

QWORD BASS_ChannelGetDSPStart(DWORD handle, HDSP dsp) {
    const Listed l = Find(handle);
    // An unknown handle and an unknown DSP on a known handle both give -1 and a handle error.
    const int64_t start = l ? l.channel->DspStart(dsp) : -1;
    return start < 0 ? Fail<QWORD>(BASS_ERROR_HANDLE, -1) : Ok<QWORD>(start);
}

HSTREAM BASS_Mixer_StreamCreate(DWORD freq, DWORD chans, DWORD flags) {
    // Field order: rate, channels, float samples, playable unless DECODE, and end when the sources
    // end.
    auto mixer = Mixer::Create({static_cast<int>(freq), static_cast<int>(chans),
                                (flags & BASS_SAMPLE_FLOAT) != 0, (flags & BASS_STREAM_DECODE) == 0,
                                (flags & BASS_MIXER_END) != 0});
    return mixer ? Ok(TheRegistry().Add(*mixer, flags)) : Fail<HSTREAM>(mixer.error().code, 0);
}

BOOL BASS_Mixer_StreamAddChannel(HSTREAM handle, DWORD channel, DWORD flags) {
    const Listed source = Find(channel);
    auto* mixer = dynamic_cast<Mixer*>(Find(handle).channel.get());
    // The handle must be a mixer: a stream's handle fails the cast and counts as a bad handle.
    if (mixer == nullptr || !source) return Fail(BASS_ERROR_HANDLE, FALSE);
    const Status added = mixer->Add(source.channel);
    // Only after a successful add does the registry tie the source's freeing to the mixer's.
    if (added && (flags & BASS_STREAM_AUTOFREE)) TheRegistry().FreeWith(handle, channel);
    return Done(added);
}

QWORD BASS_Mixer_ChannelGetMixerPosition(DWORD handle, QWORD pos) {
    const Listed l = Find(handle);
    // The source's mixer, while that mixer is listed too.
    const auto mixer = l ? l.channel->mixer() : nullptr;
    // The mixer object can outlive its entry in the table, so it must still be listed under its
    // own id.
    if (!mixer || !Find(mixer->Id())) return Fail<QWORD>(BASS_ERROR_HANDLE, -1);
    return Done(mixer->PositionOf(*l.channel, pos), QWORD{-1});
}

HENCODE BASS_Encode_Start(DWORD handle, const char* cmdline, DWORD flags, ENCODEPROC* proc,
                          void* user) {
    // A limit of 0 means no limit.
    return BASS_Encode_StartLimit(handle, cmdline, flags, proc, user, 0);
}

HENCODE BASS_Encode_StartLimit(DWORD handle, const char* cmdline, DWORD flags, ENCODEPROC* proc,
                               void*, QWORD limit) {
    const Listed l = Find(handle);
    if (!l) return Fail<HENCODE>(BASS_ERROR_HANDLE, 0);
    // Only a command line is taken: a callback is refused, and the user pointer is never used.
    if (proc != nullptr || cmdline == nullptr || limit < 0) {
        return Fail<HENCODE>(BASS_ERROR_ILLPARAM, 0);
    }
    auto process = EncoderProcess::Start(SplitCommandLine(cmdline));
    if (!process) return Fail<HENCODE>(process.error().code, 0);
    return Done(
        TheRegistry().AttachEncoder(l.channel, std::move(*process), flags, limit == 0 ? -1 : limit),
        HENCODE{0});
}

// The in-program form takes a started process and passes the limit unchanged; unlike the BASS
// calls it leaves the thread's code alone.
Result<uint32_t> chime::AttachEncoder(uint32_t handle, std::unique_ptr<EncoderProcess> process,
                                      uint32_t flags, int64_t limit) {
    const Listed l = Find(handle);
    if (!l) return Error{BASS_ERROR_HANDLE, "no such channel"};
    if (!process) return Error{BASS_ERROR_ILLPARAM, "no program"};
    return TheRegistry().AttachEncoder(l.channel, std::move(process), flags, limit);
}

BOOL BASS_Encode_Stop(DWORD handle) {
    return EndEncoders(handle, EncoderEnd::Stop);
}

BOOL BASS_Encode_Finish(DWORD handle) {
    return EndEncoders(handle, EncoderEnd::Finish);
}

BOOL BASS_Encode_Abort(DWORD handle) {
    return EndEncoders(handle, EncoderEnd::Abort);
}

DWORD BASS_Encode_IsActive(DWORD handle) {
    const auto records = TheRegistry().Encoders(handle);
    // A channel without encoders is a bad handle. With several, any one still running makes it
    // active.
    if (records.empty()) return Fail(BASS_ERROR_HANDLE, BASS_ACTIVE_STOPPED);
    const bool active = std::any_of(records.begin(), records.end(),
                                    [](const auto& r) { return r->process->Active(); });
    return Ok(active ? BASS_ACTIVE_PLAYING : BASS_ACTIVE_STOPPED);
}

BOOL BASS_Encode_GetResult(HENCODE handle, BASS_ENCODE_RESULT* result) {
    const auto r = TheRegistry().FindEncoder(handle);
    if (!r) return Fail(BASS_ERROR_HANDLE, FALSE);
    if (result == nullptr) return Fail(BASS_ERROR_ILLPARAM, FALSE);
    const EncoderResult o = r->process->Outcome();
    *result = {o.running, o.exited, o.exitCode, o.writeFailed, {}, o.stuck};
    // The last words of a long message.
    const size_t kept = std::min(o.message.size(), sizeof result->message - 1);
    // Copies the message's tail into a field left zeroed by the brace above, so its last byte
    // stays zero. With a 64-byte field, a 100-character message keeps its last 63 characters and
    // the zero after them.
    std::memcpy(result->message, o.message.data() + o.message.size() - kept, kept);
    return Ok(TRUE);
}
