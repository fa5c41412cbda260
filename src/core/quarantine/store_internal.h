#pragma once
// What the quarantine's own files share: where the store and its allow-list lie, the
// lock on its metadata file and the records in it, the lock on its directory, and the
// count of moves under way. Private to the quarantine: nothing outside this folder
// includes it.

#include <sys/types.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/quarantine/quarantine.h"
#include "core/quarantine/quarantine_metadata.h"
#include "utils/descriptor.h"

namespace korvane::quarantine::detail {

// The paths of the process's store, else the settings'.
Paths current_paths();
// Where the process's store keeps the allow-list.
std::string allow_list_file();
// The failure that the process's store makes every metadata write report, if any.
std::optional<std::string> failing_metadata_writes();

// Serialises every read-modify-write of the metadata file. Not reentrant.
std::mutex& metadata_lock();

// The records of the metadata file; a file that cannot be read or parsed is copied aside
// and reset to none. Callers that write back hold metadata_lock().
std::vector<Record> read_records();
// Replaces the metadata file with these records (synced); prints its own failure line.
bool write_records(const std::vector<Record>& records);

// Adds (or replaces) the record of `id`; the failure's text, or nothing.
std::optional<std::string> record_quarantine(const std::string& id, QuarantineEntry entry);
// Takes a new record back out, after a quarantine that could not be finished.
void forget_record(const std::string& id);

// Hands `step` to the process's store's `on_step`, when it has one.
void reached_step(std::string_view step);

// The quarantine directory, open, with a lock on it. Every move holds it shared while
// its temporary files may exist; the start-up sweep takes it exclusively, so it removes
// only what no running process of ours is still writing.
class QuarantineDirectory {
public:
    enum class Lock { shared, exclusive_if_free };

    QuarantineDirectory(const std::string& path, Lock lock);

    bool ok() const { return fd_.get() >= 0; }
    int fd() const { return fd_.get(); }
    int error() const { return errnum_; }

private:
    fs::FileDescriptor fd_;
    int errnum_ = 0;
};

// Held for the whole of a quarantine or a restore, so that the end of the process can
// wait for it: a file is never left half-way between its place and the quarantine. Once
// the process is closing, a move that has not begun never begins.
class MoveGuard {
public:
    MoveGuard();
    ~MoveGuard();
    MoveGuard(const MoveGuard&) = delete;
    MoveGuard& operator=(const MoveGuard&) = delete;
};

}  // namespace korvane::quarantine::detail
