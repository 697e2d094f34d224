#pragma once
// A latest-value slot: one thread publishes whole values of a plain struct, and any thread reads
// the latest of them whole, never a mix of two, and never an older one after a newer. Neither
// side takes a lock or allocates: the slot holds two copies, each stamped with the number of its
// publication, the writer only ever rewrites the older one, and a reader reads both and keeps the
// newer. A reader retries only while the writer is rewriting a copy.
//
// Why both: the index of the latest copy is stored after the copy itself, so a reader can find a
// copy newer than the index it then loads says; one that went by the index alone could read that
// newer value and next time the older one the index still named.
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
        Store(copies_[0], initial, 1);
        Store(copies_[1], initial, 2);
    }
    LatestValue(const LatestValue&) = delete;
    LatestValue& operator=(const LatestValue&) = delete;

    // The writing thread.
    void Publish(const T& value) {
        Store(copies_[older_], value, ++published_);
        older_ = 1 - older_;
    }

    // Any thread.
    T Read() const {
        for (;;) {
            std::array<uint64_t, kWords> words[2];
            uint64_t stamps[2];
            if (!Snapshot(copies_[0], words[0], stamps[0]) ||
                !Snapshot(copies_[1], words[1], stamps[1]))
                continue;  // a copy is being rewritten: look again
            T value;
            std::memcpy(static_cast<void*>(&value), words[stamps[1] > stamps[0] ? 1 : 0].data(),
                        sizeof value);
            return value;
        }
    }

  private:
    static constexpr size_t kWords = (sizeof(T) + sizeof(uint64_t) - 1) / sizeof(uint64_t);
    struct Copy {
        // Twice the number of the copy's publication; odd while the writer rewrites the words.
        std::atomic<uint64_t> version{0};
        std::array<std::atomic<uint64_t>, kWords> words{};
    };
    static_assert(std::atomic<uint64_t>::is_always_lock_free);

    // A copy's words and the number of their publication; false when the copy was being
    // rewritten meanwhile.
    static bool Snapshot(const Copy& copy, std::array<uint64_t, kWords>& words, uint64_t& stamp) {
        // Acquire: the words are read after the version, so a rewrite that began before this
        // look shows in the version read here, and one that began after it in the next.
        const uint64_t before = copy.version.load(std::memory_order_acquire);
        if ((before & 1) != 0) return false;
        for (size_t i = 0; i < kWords; ++i)
            // Acquire: each word is read before the version is looked at again below; a word
            // from a rewrite brings that rewrite's odd version with it.
            words[i] = copy.words[i].load(std::memory_order_acquire);
        if (copy.version.load(std::memory_order_relaxed) != before) return false;
        stamp = before;
        return true;
    }

    // The writing thread: publication number stamped on the copy.
    static void Store(Copy& copy, const T& value, uint64_t number) {
        std::array<uint64_t, kWords> words{};
        std::memcpy(words.data(), &value, sizeof value);
        copy.version.store(2 * number - 1, std::memory_order_relaxed);
        for (size_t i = 0; i < kWords; ++i)
            // Release: a reader that reads this word also finds the odd version stored above.
            copy.words[i].store(words[i], std::memory_order_release);
        // Release: a reader that finds the even version finds every word stored above.
        copy.version.store(2 * number, std::memory_order_release);
    }

    Copy copies_[2];
    // The writing thread's own: the copy it rewrites next, and the last publication's number.
    int older_ = 0;
    uint64_t published_ = 2;
};

}  // namespace chime
