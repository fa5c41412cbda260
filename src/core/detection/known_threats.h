#pragma once
// Another user's files already judged threats, for the life of the process. Such a file
// is not remembered by path (its owner could put a harmless file at the path later), but
// while it stays in place, unchanged, every scan and event would analyse, report and
// alert it again. It is known instead by what its owner cannot set back: its device,
// inode, size and change time (the kernel alone sets ctime).
//
// Thread safety: every operation is safe on any thread.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <set>
#include <tuple>

namespace korvane::detection {

class KnownThreats {
public:
    // Beyond this the oldest is forgotten: another user may make as many as he likes.
    static constexpr std::size_t MAX_ENTRIES = 10000;

    // True when the file described by `st` is one already judged a threat, unchanged.
    bool contains(const struct stat& st);
    void add(const struct stat& st);

private:
    using Key = std::tuple<std::uint64_t, std::uint64_t, std::int64_t, std::int64_t, long>;
    static Key key_of(const struct stat& st);

    std::mutex mutex_;
    std::set<Key> known_;
    std::deque<Key> order_;  // oldest first
};

}  // namespace korvane::detection
