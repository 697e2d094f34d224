#pragma once
// The encoder program as a process: finding it, starting it so that it dies with this program,
// and reading from /proc whether it is still at work. (Finding it and the split of a command line
// are declared in encoder.h.)

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace chime {

// Starts program with the words (the first is its name) and this program's environment, its
// standard input from inputFd, its standard output on /dev/null and its standard error into
// errorFd. The program gets the default action for SIGPIPE and no blocked signals, and is sent
// SIGTERM when this program ends, however it ends. Returns its pid, or -1 with the errno in
// error.
pid_t SpawnProgram(const std::string& program, const std::vector<std::string>& words, int inputFd,
                   int errorFd, int& error);

// What a process and the processes it started have done so far.
struct ProcessWork {
    bool ended = false;    // gone, or a zombie waiting to be reaped
    bool stopped = false;  // stopped by a signal or a tracer: it can do nothing
    // It or a process it started is running or waiting for a processor: at work, even where a
    // busy machine gives it no processor time for a while.
    bool runnable = false;
    uint64_t cpuTicks = 0;  // processor time used, the ended children it waited for included
    uint64_t ioBytes = 0;   // bytes read and written through system calls
    bool SameWork(const ProcessWork& other) const {
        return cpuTicks == other.cpuTicks && ioBytes == other.ioBytes;
    }
};

// Reads pid's state and counters from /proc, adding those of its descendants. The caller makes
// sure that pid has not been reaped yet, so it still names the program.
ProcessWork ReadProcessWork(pid_t pid);

}  // namespace chime
