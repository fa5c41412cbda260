#pragma once
// The quarantine: a threat is moved, content unaltered, into the quarantine directory
// under a new name (its quarantine ID) with mode 000, and its origin is recorded in
// metadata.json; restoring puts it back with its former permission bits.
//
// Every step that checks a path and then acts on it works on an opened descriptor or
// re-checks the inode it acted on, so a symbolic link swapped in meanwhile is refused.
//
// Thread safety: every function may be called from any thread. Every read-modify-write
// of the metadata file runs under one process-wide lock; listing reads without it (the
// file is always replaced whole).
//
// The metadata file is one JSON object from quarantine ID to record. A file that cannot
// be read, is not valid UTF-8 JSON, or holds anything but an object is copied aside
// ("{file}.corrupted_{seconds}") and reset to "{}". A record that is not an object is
// kept through rewrites but not listed.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/quarantine/quarantine_metadata.h"

namespace korvane::fs {
struct PinnedFile;
}

namespace korvane::quarantine {

// Where the store keeps its files.
struct Paths {
    std::string quarantine_dir;
    std::string metadata_file;
};

// The store of the process: where it lies, and the points where a test steps in (none is
// set in the program).
struct StoreOptions {
    // The settings' when empty.
    Paths paths;
    // The digests that the user allowed (allow_list.h); ".allow_list.json" in the data
    // directory when empty.
    std::string allow_list_file;
    // Called with the name of each step a quarantine reaches ("copied": a copy's
    // temporary file is complete; "placed", "recorded", "locked") and that a delete
    // reaches ("unlinked": the file is gone, its record not yet), so a test can stop there.
    std::function<void(std::string_view step)> on_step;
    // When set, every metadata write fails with this text instead of writing.
    std::optional<std::string> failing_metadata_writes;
};

// Makes these options the process's store for as long as this lives (the engine's, or a
// test's), then gives the place back to the one before. Install and remove from one
// thread; a move under way keeps what it read at its start.
class CurrentStore {
public:
    explicit CurrentStore(StoreOptions options);
    ~CurrentStore();
    CurrentStore(const CurrentStore&) = delete;
    CurrentStore& operator=(const CurrentStore&) = delete;

private:
    StoreOptions options_;
    const StoreOptions* previous_;
};

// Creates an empty metadata file when none exists, and removes what a quarantine killed
// part-way left behind, unless a move is under way in some process (start-up).
void initialize();

// The records in file order; empty when there is nothing to read. Never fails.
QuarantineMetadata load_quarantine_metadata();
// Replaces the whole file (atomically, synced); prints its own failure line.
bool save_quarantine_metadata(const QuarantineMetadata& metadata);

// (true, quarantine ID) or (false, failure text); prints its own failure line.
//
// Only the file that was judged is ever moved: the pinned form moves the inode held by
// `file` through its pinned directory, and refuses (nothing moved) when the name no
// longer names that inode, when the path's directories have changed since the file was
// pinned, or when the file belongs to another user (its owner keeps every right to it,
// so moving it would protect nobody). The path form pins the file first.
//
// Steps, in this order, so that a process killed at any point leaves the file either at
// its place or as a complete, recorded copy at mode 000 (or both): a second name or a
// copy in the quarantine directory, the record, mode 000, and only then the removal of
// the original name. Any failure undoes what was done, each undo step regardless of the
// others. A copy killed part-way is left as a temporary file that the next start removes.
std::pair<bool, std::string> quarantine_file(const std::string& filepath);
std::pair<bool, std::string> quarantine_file(const fs::PinnedFile& file);

// Where a restore puts the file.
struct RestoreTarget {
    // A folder of the user's choice instead of the recorded one: the file goes into it
    // under its recorded name. It must exist (nothing is made on the way) and is reached
    // the same way as the recorded folder.
    std::optional<std::string> folder;
    // Called once the file stands at its place again, before the restore's success line,
    // with a descriptor open for reading on the restored content (the inode that was
    // quarantined, or the quarantined file that was copied there) and the path it went
    // to: what the caller reads from it is what was restored, whatever the path names by
    // then.
    std::function<void(int fd, const std::string& restored_path)> on_restored = {};
};

// Puts the file back at its recorded path (or into `target.folder`); prints its own
// success or error line, and after a refusal at the destination a line that names the
// command for another folder. Only the last component of `safe_name` counts. The
// destination directory is reached one component at a time from "/"
// (fs::open_directory_safely: missing directories made on the way, a link followed only
// when it and its folder are ours or root's), opened once and written through; folders
// of other users are passed through and written into like ours, as far as the kernel
// lets us write there. A file of ours at the destination is first copied aside
// ("{path}.bak_{seconds}", a new file renamed into place) and the restore fails if that
// copy cannot be made; a file of anyone else's there is neither copied nor replaced: the
// restore is refused, also when it takes the name after our look; a link there is
// removed, unless it is another user's in a sticky folder or in a folder that is not
// ours; a directory there fails the restore. Only the permission bits of the record's
// mode are restored. Whenever it fails, the file stays quarantined at mode 000 with its
// record.
bool restore_file(const std::string& safe_name, const RestoreTarget& target = {});

// Removes a quarantined file for good, file and record; prints its own success or error
// line (the restore's wording for an unknown ID). Only the last component of `safe_name`
// counts. False for an ID that is not recorded or a file that cannot be removed (it then
// stays, with its record). A record whose file is already gone is just removed.
//
// The file goes first, then its record: a process killed between the two leaves a record
// without file, still listed, which a restore refuses and a second delete removes. Such
// a record is not dropped at start: the listing shows every record as the file holds it,
// and a record without file is also what a user who removed a file by hand sees. The
// other order would leave, after a kill, a threat on
// disk that no record names and that nothing shows; a sweep could not tell such a file
// from a quarantine whose record was lost to a damaged metadata file, and would delete the
// only copy that could still be restored.
bool delete_file(const std::string& safe_name);

// Waits until no quarantine or restore move is under way in this process, then holds
// back every later one for good: the program calls it right before it ends while worker
// threads may still be analysing, so that no file is left half-way.
void finish_moves_before_exit();

}  // namespace korvane::quarantine
