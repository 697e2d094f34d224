#pragma once
// Chimewright's audio engine: decoding, playback, measuring, syncs and DSP routines, mixing and
// the hand-over to an encoder program. These are its historic calls, a thin layer over the typed
// core of channel.h, mixer.h, output.h and encoder.h: each looks its handles up, calls the core
// and keeps the core's error as the calling thread's code (BASS_ErrorGetCode).
//
// Every call is free-threaded: it may come from any thread, including from inside a sync or
// DSP routine of the same channel. Handles are 32-bit values, 0 meaning failure or none; a
// freed handle is not issued again for a long time, and every call on it fails without effect.
//
// Threads:
// - The callers' threads: any thread that makes a call. A decoding channel's DSP routines and
//   syncs run in the thread that pulls it, inside the pull.
// - The playback thread, one from BASS_Init to BASS_Free (the core's Device): it decodes ahead
//   for every playing output, runs its channel's DSP routines and mixtime syncs as it does,
//   calls the other syncs when their position is heard, and frees an auto-free stream that has
//   played to its end. It also moves the silent device on by the clock.
// - The device's callback thread: PortAudio's for a sound card, or the test device's own, one for
//   each move of its clock (CHIMEWRIGHT_AUDIO=manual). It only copies out of a playing output's
//   ring: no lock, no allocation, no I/O, no call of the caller's. The silent device has no
//   thread of its own.
// - Each encoder's monitor: keeps the last words its program writes to standard error, and
//   judges whether it still makes progress.
//
// Locks, and the order in which they may be taken:
// - Each channel has its own (recursive) lock, held while its routines and syncs run; it also
//   guards the state of the channel's output. A mixer's may be held while a source's is taken,
//   never the reverse. Removing a sync or a DSP routine (or destroying its attachment) takes
//   the channel's lock.
// - The table of handles and encoders has a lock that is taken last: a channel's lock may be
//   held while it is taken, never the reverse, and no other lock is taken under it.
// - The device's lock (the device chosen, the outputs playing, the playback thread's rounds)
//   may be taken under a channel's lock, never the reverse; the playback thread lets go of it
//   before it takes a channel's.
// - The test device holds its own lock around its callbacks, which take none; an output opens
//   and closes its device under its channel's lock, so a channel's lock may be held while the
//   test device's is taken, never the reverse.
// - An encoder's input lock is taken under its channel's lock (its routine writes in the pull);
//   stopping an encoder takes the channel's lock to remove the routine, lets go of it, and only
//   then waits for the program under the encoder's own locks.

#include <atomic>
#include <cstdint>

using DWORD = uint32_t;
using BOOL = int;
// Byte positions and lengths: signed 64-bit counts of bytes of decoded sample data; -1 is the
// error value.
using QWORD = int64_t;
using HSTREAM = DWORD;
using HCHANNEL = DWORD;
using HSYNC = DWORD;
using HDSP = DWORD;
using HENCODE = DWORD;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;

// Version reported by BASS_GetVersion: 2.4 in the high word.
constexpr DWORD BASSVERSION = 0x0204;

// Stream and sample flags.
constexpr DWORD BASS_SAMPLE_FLOAT = 0x100;
constexpr DWORD BASS_STREAM_PRESCAN = 0x20000;
constexpr DWORD BASS_STREAM_AUTOFREE = 0x40000;
constexpr DWORD BASS_STREAM_DECODE = 0x200000;
constexpr DWORD BASS_UNICODE = 0x80000000;

// Mixer flags: the mixer ends when its sources have ended; a source with more channels than
// the mixer is folded down; a source with BASS_STREAM_AUTOFREE is freed with its mixer.
constexpr DWORD BASS_MIXER_END = 0x10000;
constexpr DWORD BASS_MIXER_DOWNMIX = 0x400000;

// Encoder flags.
constexpr DWORD BASS_ENCODE_NOHEAD = 1;    // no WAVE header before the data
constexpr DWORD BASS_ENCODE_FP_16BIT = 4;  // hand float data over as 16-bit samples

// Position modes.
constexpr DWORD BASS_POS_BYTE = 0;

// Channel states reported by BASS_ChannelIsActive.
constexpr DWORD BASS_ACTIVE_STOPPED = 0;
constexpr DWORD BASS_ACTIVE_PLAYING = 1;
constexpr DWORD BASS_ACTIVE_STALLED = 2;
constexpr DWORD BASS_ACTIVE_PAUSED = 3;

// Sync types, as the core's SyncKind and SyncSpec tell them: a position, the end, a move (at once,
// in the thread that moves the channel, with its lock held: routines that carry state from block
// to block learn of the break there).
constexpr DWORD BASS_SYNC_POS = 0;
constexpr DWORD BASS_SYNC_END = 2;
constexpr DWORD BASS_SYNC_MOVE = 0x10;
constexpr DWORD BASS_SYNC_ONETIME = 0x80000000;
constexpr DWORD BASS_SYNC_MIXTIME = 0x40000000;

// Error codes reported by BASS_ErrorGetCode for the calling thread's last call.
constexpr int BASS_OK = 0;
constexpr int BASS_ERROR_MEM = 1;
constexpr int BASS_ERROR_FILEOPEN = 2;
constexpr int BASS_ERROR_DRIVER = 3;
constexpr int BASS_ERROR_HANDLE = 5;
constexpr int BASS_ERROR_FORMAT = 6;
constexpr int BASS_ERROR_POSITION = 7;
constexpr int BASS_ERROR_INIT = 8;
constexpr int BASS_ERROR_ALREADY = 14;
constexpr int BASS_ERROR_ILLPARAM = 20;
constexpr int BASS_ERROR_DEVICE = 23;
constexpr int BASS_ERROR_NOPLAY = 24;
constexpr int BASS_ERROR_CREATE = 33;
constexpr int BASS_ERROR_DECODE = 38;
constexpr int BASS_ERROR_FILEFORM = 41;
constexpr int BASS_ERROR_NOTAVAIL = 37;
constexpr int BASS_ERROR_ENDED = 45;
constexpr int BASS_ERROR_CANCEL = 47;  // the calling thread's stop was set
constexpr int BASS_ERROR_UNKNOWN = -1;

struct BASS_CHANNELINFO {
    DWORD freq;            // sample rate
    DWORD chans;           // channel count
    DWORD flags;           // the flags the channel was created with
    DWORD ctype;           // reserved: 0
    DWORD origres;         // bits per sample of the source where known, else 0
    DWORD plugin;          // reserved: 0
    DWORD sample;          // reserved: 0
    const char* filename;  // the path the stream was opened from; valid while the handle is
};

// A sync routine: (sync handle, channel, data, user value); data is 0.
using SYNCPROC = void(HSYNC handle, DWORD channel, DWORD data, void* user);
// A DSP routine edits length bytes of the channel's samples in place.
using DSPPROC = void(HDSP handle, DWORD channel, void* buffer, DWORD length, void* user);

// Options of BASS_SetConfig: how many milliseconds an encoder program that is waited for may make
// no progress at all before it counts as stuck (EncoderProcess::StallMilliseconds, 15000).
constexpr DWORD BASS_CONFIG_ENCODE_STALL = 0x10100;

// Library.
DWORD BASS_GetVersion();
BOOL BASS_SetConfig(DWORD option, DWORD value);
DWORD BASS_GetConfig(DWORD option);
// Starts the output as Device::Start does; freq and flags are accepted and unused (each playing
// stream opens the output at its own rate).
BOOL BASS_Init(int device, DWORD freq, DWORD flags, void* win, const void* clsid);
// Frees every channel, sync, DSP routine and encoder, then the output.
BOOL BASS_Free();
int BASS_ErrorGetCode();
// A stop for the calling thread's long calls: a stream's creation, which may read or decode the
// whole file to know its exact length, checks *stop often and gives up soon after it turns true,
// failing with BASS_ERROR_CANCEL. The flag is another thread's to set and must outlive the calls
// made while it is in place; nullptr removes it.
void BASS_SetThreadStop(const std::atomic<bool>* stop);
// True when the output makes no sound: the silent device or the test device (after BASS_Init).
BOOL BASS_IsSilentDevice();

// For tests: moves the test device's clock on (Device::Advance).
BOOL BASS_TestDeviceAdvance(DWORD milliseconds, DWORD period, DWORD flags);
// Flag of BASS_TestDeviceAdvance: Device::Advance's ownPace.
constexpr DWORD BASS_TESTDEVICE_OWNPACE = 1;

// Streams. mem must be FALSE, file is an 8-bit (UTF-8) path, offset and length must be 0. The
// format's twins are the same call: each accepts whatever FFmpeg decodes.
using CREATEPROC = HSTREAM(BOOL mem, const void* file, QWORD offset, QWORD length, DWORD flags);
CREATEPROC BASS_StreamCreateFile, BASS_FLAC_StreamCreateFile, BASS_AAC_StreamCreateFile,
    BASS_MP4_StreamCreateFile, BASS_MPC_StreamCreateFile, BASS_ALAC_StreamCreateFile,
    BASS_AC3_StreamCreateFile, BASS_APE_StreamCreateFile, BASS_WMA_StreamCreateFile;
BOOL BASS_StreamFree(HSTREAM handle);

// Facts.
BOOL BASS_ChannelGetInfo(DWORD handle, BASS_CHANNELINFO* info);
QWORD BASS_ChannelGetLength(DWORD handle, DWORD mode);
// Exact: bytes divided by the bytes of one second of the channel's format.
double BASS_ChannelBytes2Seconds(DWORD handle, QWORD pos);
// The nearest whole sample frame.
QWORD BASS_ChannelSeconds2Bytes(DWORD handle, double pos);

// Transport: a playable stream's Output, a decoding channel's own calls. The position of a
// playing channel is the one being heard; a seek is sample-accurate, and one past the end fails
// and changes nothing.
BOOL BASS_ChannelPlay(DWORD handle, BOOL restart);
BOOL BASS_ChannelPause(DWORD handle);
BOOL BASS_ChannelStop(DWORD handle);
BOOL BASS_ChannelSetPosition(DWORD handle, QWORD pos, DWORD mode);
QWORD BASS_ChannelGetPosition(DWORD handle, DWORD mode);
DWORD BASS_ChannelIsActive(DWORD handle);

// Measuring and pulling (Output::Level, Channel::Level, Channel::Read): the left peak is in the
// low word and the right peak in the high word, 0..32768. All bits set on error, and a level
// call on a decoding channel once it has ended.
DWORD BASS_ChannelGetLevel(DWORD handle);
DWORD BASS_ChannelGetData(DWORD handle, void* buffer, DWORD length);

// Syncs and DSP routines (Channel::AddSync, Channel::AddDsp), each kept until it is removed by
// its handle or its channel is freed. type is BASS_SYNC_POS (param = byte position), BASS_SYNC_END
// or BASS_SYNC_MOVE, optionally with BASS_SYNC_MIXTIME and BASS_SYNC_ONETIME.
HSYNC BASS_ChannelSetSync(DWORD handle, DWORD type, QWORD param, SYNCPROC* proc, void* user);
BOOL BASS_ChannelRemoveSync(DWORD handle, HSYNC sync);
HDSP BASS_ChannelSetDSP(DWORD handle, DSPPROC* proc, void* user, int priority);
BOOL BASS_ChannelRemoveDSP(DWORD handle, HDSP dsp);
// Where a routine acts from (Channel::DspStart); -1 on error.
QWORD BASS_ChannelGetDSPStart(DWORD handle, HDSP dsp);

// Mixer (Mixer): a decoding mixer (BASS_STREAM_DECODE) is pulled like a decoding stream, and
// delivers 16-bit samples unless BASS_SAMPLE_FLOAT asks for float.
HSTREAM BASS_Mixer_StreamCreate(DWORD freq, DWORD chans, DWORD flags);
BOOL BASS_Mixer_StreamAddChannel(HSTREAM handle, DWORD channel, DWORD flags);
// Mixer::PositionOf; -1 on error.
QWORD BASS_Mixer_ChannelGetMixerPosition(DWORD handle, QWORD pos);

// Encoder hand-over. Splits the command line by the Windows rules (SplitCommandLine), starts the
// program of its words (EncoderProcess::Start: BASS_ERROR_FILEOPEN when it was not found,
// BASS_ERROR_CREATE when it did not start) and writes it a WAVE header (unless
// BASS_ENCODE_NOHEAD), then every block delivered by the channel, after all its DSP routines.
// proc must be null.
using ENCODEPROC = void(HENCODE handle, DWORD channel, const void* buffer, DWORD length,
                        void* user);
HENCODE BASS_Encode_Start(DWORD handle, const char* cmdline, DWORD flags, ENCODEPROC* proc,
                          void* user);
// The same, for a known length: the program takes at most limit bytes (of what it receives, 16-bit
// samples with BASS_ENCODE_FP_16BIT), and the WAVE header announces that length, so that the
// program can work on the data as it arrives. A limit of 0 is none.
HENCODE BASS_Encode_StartLimit(DWORD handle, const char* cmdline, DWORD flags, ENCODEPROC* proc,
                               void* user, QWORD limit);
// Stop, Finish and Abort end the encoder as EncoderProcess::Stop, CloseInput and Abort do, once
// its routine has left the channel. handle is the encoder's, or a channel's (every encoder on it).
BOOL BASS_Encode_Stop(DWORD handle);
BOOL BASS_Encode_Finish(DWORD handle);
BOOL BASS_Encode_Abort(DWORD handle);
// BASS_ACTIVE_PLAYING while the encoder takes data, BASS_ACTIVE_STOPPED once it has stopped,
// died, failed to take a write or was found stuck.
DWORD BASS_Encode_IsActive(DWORD handle);

// How an encoder finished, for reporting a failed export.
struct BASS_ENCODE_RESULT {
    BOOL running;  // the process has not been waited for yet
    BOOL exited;   // it ended by itself (exitcode is valid) rather than by a signal
    int exitcode;
    BOOL writefailed;   // a write to its input failed (it died or stopped reading)
    char message[512];  // the last lines it wrote to its standard error, or why it failed
    BOOL stuck;         // it made no progress at all for the stall time and was stopped
};
// EncoderProcess::Outcome, kept for the encoder's handle after it has stopped, until its channel
// is freed.
BOOL BASS_Encode_GetResult(HENCODE handle, BASS_ENCODE_RESULT* result);
