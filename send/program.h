#pragma once
// Runs another program (adb) to its end and keeps what it printed, with a stop that ends it
// early. Called from the thread that waits for it; the stop may be triggered from any thread
// and from a signal handler.

#include <chrono>
#include <string>
#include <vector>

#include "expected.h"

namespace chime::send {

// A switch that stops what waits on it: its descriptor turns readable once it is thrown.
class StopSwitch {
  public:
    StopSwitch();
    ~StopSwitch();
    StopSwitch(const StopSwitch&) = delete;
    StopSwitch& operator=(const StopSwitch&) = delete;

    // Safe from any thread and from a signal handler (one write(2)).
    void Throw() const;
    bool Thrown() const;
    // Readable once thrown; for poll(2) beside other descriptors.
    int Fd() const { return readEnd_; }
    // The end that Throw writes to, for a signal handler that cannot reach this object.
    int WriteFd() const { return writeEnd_; }

  private:
    int readEnd_ = -1;
    int writeEnd_ = -1;
};

struct ProgramRun {
    int status = -1;  // the exit status; -1 when it was killed
    std::string out;  // its standard output
    std::string err;  // its standard error
};

// Runs argv (argv[0] looked up on PATH) with no input, and waits for it to end. Fails when it
// cannot be started, when the stop is thrown (the program is then ended) or when it runs for
// longer than limit (likewise).
Expected<ProgramRun> RunProgram(const std::vector<std::string>& argv, const StopSwitch& stop,
                                std::chrono::milliseconds limit);

// Where a program of that name lies on PATH; empty when nowhere.
std::string FindOnPath(const std::string& name);

}  // namespace chime::send
