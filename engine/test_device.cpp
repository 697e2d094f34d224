/*
 * Keeps open outputs in a list under one mutex; Tick runs each output's CopyOut on a new thread
 * and joins it, so Open and Close wait out any callback.
 */
#include "test_device.h"

#include <algorithm>
#include <thread>

#include "output.h"

namespace chime {

TestDevice& TestDevice::Instance() {
    static TestDevice* device = new TestDevice();
    return *device;
}

void TestDevice::Open(Output* output, int rate) {
    std::lock_guard lock(mutex_);
    outputs_.push_back({output, rate, 0});
}

void TestDevice::Close(Output* output) {
    std::lock_guard lock(mutex_);
    std::erase_if(outputs_, [output](const Client& c) { return c.output == output; });
}

void TestDevice::Tick(int64_t microseconds) {
    std::thread([this, microseconds] {
        std::lock_guard lock(mutex_);
        for (Client& o : outputs_) {
            // The remainder carries over: at 44100 Hz, 1000 microseconds owes 44100000, which
            // gives 44 frames and keeps 100000.
            o.owed += int64_t{o.rate} * microseconds;
            const int64_t frames = o.owed / 1000000;
            o.owed %= 1000000;
            const size_t bytes = static_cast<size_t>(frames * o.output->DeviceFrameBytes());
            // Only grows; outputs share it in turn.
            if (buffer_.size() < bytes) buffer_.resize(bytes);
            o.output->CopyOut(buffer_.data(), frames);
        }
    }).join();
}

}  // namespace chime
