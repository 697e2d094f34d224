#include "measurements.h"

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include "decoder.h"

namespace chime {

namespace {

// How often a thread waiting for another's measure looks at its own stop: a cancel is answered
// well within half a second.
constexpr std::chrono::milliseconds kStopCheck{20};

struct Entry {
    std::weak_ptr<const Measurement> measured;
    uint64_t measurer = 0;  // the claim measuring the file now, 0 for none
};

// Every file measured whose measurement some stream still holds, and every file being
// measured now.
struct Table {
    std::mutex mutex;
    std::condition_variable changed;  // a measure published or given up
    std::map<FileIdentity, Entry> entries;
    uint64_t lastClaim = 0;

    // Entries of files that no stream holds and nobody measures.
    void DropUnused() {
        std::erase_if(entries, [](const auto& e) {
            return e.second.measurer == 0 && e.second.measured.expired();
        });
    }
};

Table& TheTable() {
    static Table table;
    return table;
}

}  // namespace

std::optional<FileIdentity> IdentityOf(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    return FileIdentity{info.st_dev, info.st_ino, info.st_size,
                        int64_t{info.st_mtim.tv_sec} * 1000000000 + info.st_mtim.tv_nsec};
}

std::shared_ptr<const Measurement> FindMeasurement(const FileIdentity& file, MeasureClaim& claim,
                                                   bool& cancelled) {
    cancelled = false;
    Table& table = TheTable();
    std::unique_lock lock(table.mutex);
    table.DropUnused();
    for (;;) {
        Entry& entry = table.entries[file];
        if (auto measured = entry.measured.lock()) return measured;
        if (entry.measurer == 0) {
            entry.measurer = ++table.lastClaim;
            claim.file_ = file;
            claim.id_ = entry.measurer;
            return nullptr;
        }
        if (ThreadStopRequested()) {
            cancelled = true;
            return nullptr;
        }
        table.changed.wait_for(lock, kStopCheck);
    }
}

void MeasureClaim::Publish(const std::shared_ptr<const Measurement>& measurement) {
    Release(&measurement);
}

MeasureClaim::~MeasureClaim() {
    Release(nullptr);
}

void MeasureClaim::Release(const std::shared_ptr<const Measurement>* measurement) {
    if (!file_) return;
    Table& table = TheTable();
    {
        std::lock_guard lock(table.mutex);
        Entry& entry = table.entries[*file_];
        if (measurement != nullptr) entry.measured = *measurement;
        if (entry.measurer == id_) entry.measurer = 0;
        table.DropUnused();
    }
    file_.reset();
    table.changed.notify_all();
}

}  // namespace chime
