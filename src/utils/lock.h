#pragma once
// The single-instance lock of the monitoring: a `lockf` record lock on
// "{data dir}/.korvane.lock", taken by the background monitor and by the window while its
// monitoring is on, so that one data directory is watched by one process at a time and no
// event is analysed twice. The kernel drops it when the holder dies, so a holder that was
// killed leaves no stale lock behind.
//
// The holder writes who it is into the file ("monitor 1234" or "gui 1234") right after
// taking the lock, so that a refusal can say which one runs. The text is only a hint for
// that message: the lock itself is the record lock, never the file's content.
//
// Thread safety: every function may be called from any thread.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace korvane::lock {

// Who takes the lock.
inline constexpr std::string_view MONITOR_HOLDER = "monitor";
inline constexpr std::string_view WINDOW_HOLDER = "gui";

// An open descriptor that holds the lock; closing it (destruction) releases the lock.
class InstanceLock {
public:
    InstanceLock(int fd, std::string data_dir);
    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();
    int fd() const { return fd_; }

private:
    void release_();

    int fd_;
    std::string data_dir_;
};

// Opens (creating when missing, never through a link) ".korvane.lock" in `data_dir`,
// takes an exclusive lock over it without waiting and writes `holder` and the process's
// ID into it. Nothing when another process holds it or the file cannot be opened. Within
// one process a second call is granted (record locks do not conflict inside a process);
// but closing any of the process's handles on the lock file ends its lock, so a process
// keeps exactly one.
std::optional<InstanceLock> acquire_single_instance_lock(const std::string& data_dir,
                                                         std::string_view holder = MONITOR_HOLDER);

// What the lock file says of its holder.
struct LockHolder {
    std::string kind;  // MONITOR_HOLDER, WINDOW_HOLDER, or what another version wrote
    pid_t pid = 0;
};

// The holder the lock file names; nothing when it names none (no file, not ours, empty
// because its holder has only just taken the lock, or unreadable). When this process
// holds the lock, its own holder, without opening the file (which would end the lock).
std::optional<LockHolder> lock_holder(const std::string& data_dir);

// In French, what holds the lock, for a sentence such as "… est déjà active." :
// "la surveillance en arrière-plan (korvane monitor, processus 1234)", "la surveillance de
// la fenêtre de Korvane (processus 1234)", else "une autre instance de Korvane".
std::string lock_holder_description(const std::string& data_dir);

}  // namespace korvane::lock
