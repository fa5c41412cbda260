/*
 * Remembers threat files by a key of device, inode, size and change time (seconds and nanoseconds)
 * taken from a stat. Lookups and additions run under one mutex, and the key is kept in two
 * containers: a set for lookup and a deque in insertion order, so the oldest key is evicted once
 * MAX_ENTRIES is passed.
 */
#include "core/detection/known_threats.h"

namespace korvane::detection {

KnownThreats::Key KnownThreats::key_of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
            static_cast<std::int64_t>(st.st_size), static_cast<std::int64_t>(st.st_ctim.tv_sec),
            st.st_ctim.tv_nsec};
}

bool KnownThreats::contains(const struct stat& st) {
    std::lock_guard lock(mutex_);
    return known_.count(key_of(st)) > 0;
}

void KnownThreats::add(const struct stat& st) {
    std::lock_guard lock(mutex_);
    const Key key = key_of(st);
    // A duplicate returns here, so each key sits in the deque once and both containers keep the
    // same size.
    if (!known_.insert(key).second) return;
    order_.push_back(key);
    if (order_.size() > MAX_ENTRIES) {
        known_.erase(order_.front());
        order_.pop_front();
    }
}

}  // namespace korvane::detection
