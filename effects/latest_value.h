#pragma once
// A latest-value slot: one thread publishes whole values of a plain struct, and any thread reads
// the latest of them whole, never a mix of two. Neither side takes a lock or allocates, and a
// reader never waits for the writer: the slot holds two copies, the writer only ever writes the
// one that is not the latest, and a reader that finds the copy it read rewritten meanwhile (the
// writer has published twice since it looked) reads the latest again.
//
// Threads: Publish on the one thread that writes the value; Read on any thread.

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace chime {

template <typename T>
class LatestValue {
    static_assert(std::is_trivially_copyable_v<T>, "the value is copied as plain bytes");

  public:
    explicit LatestValue(const T& initial = T{}) {
        Store(copies_[0], initial);
        Store(copies_[1], initial);
    }
    LatestValue(const LatestValue&) = delete;
    LatestValue& operator=(const LatestValue&) = delete;

    // The writing thread.
    void Publish(const T& value) {
        // Only this thread stores latest_, so its own last store is what it reads.
        const int next = 1 - latest_.load(std::memory_order_relaxed);
        Store(copies_[next], value);
        // Release: a reader that finds the new index finds the copy complete.
        latest_.store(next, std::memory_order_release);
    }

    // Any thread.
    T Read() const {
        for (;;) {
            // Acquire: the copy that the index names is complete as of its publication.
            const Copy& copy = copies_[latest_.load(std::memory_order_acquire)];
            // Acquire: the words are read after the version, so a rewrite that began before this
            // look shows in the version read here, and one that began after it in the next.
            const uint32_t before = copy.version.load(std::memory_order_acquire);
            if ((before & 1) != 0) continue;  // being written: the latest is the other copy now
            std::array<uint64_t, kWords> words;
            for (size_t i = 0; i < kWords; ++i)
                // Acquire: each word is read before the version is looked at again below; a word
                // from a rewrite brings that rewrite's odd version with it.
                words[i] = copy.words[i].load(std::memory_order_acquire);
            if (copy.version.load(std::memory_order_relaxed) != before) continue;
            T value;
            std::memcpy(static_cast<void*>(&value), words.data(), sizeof value);
            return value;
        }
    }

  private:
    static constexpr size_t kWords = (sizeof(T) + sizeof(uint64_t) - 1) / sizeof(uint64_t);
    struct Copy {
        std::atomic<uint32_t> version{0};  // odd while the writer rewrites the words
        std::array<std::atomic<uint64_t>, kWords> words{};
    };
    static_assert(std::atomic<uint64_t>::is_always_lock_free);

    // The writing thread.
    static void Store(Copy& copy, const T& value) {
        std::array<uint64_t, kWords> words{};
        std::memcpy(words.data(), &value, sizeof value);
        const uint32_t version = copy.version.load(std::memory_order_relaxed);
        copy.version.store(version + 1, std::memory_order_relaxed);
        for (size_t i = 0; i < kWords; ++i)
            // Release: a reader that reads this word also finds the odd version stored above.
            copy.words[i].store(words[i], std::memory_order_release);
        // Release: a reader that finds the even version finds every word stored above.
        copy.version.store(version + 2, std::memory_order_release);
    }

    Copy copies_[2];
    std::atomic<int> latest_{0};
};

}  // namespace chime
