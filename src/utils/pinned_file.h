#pragma once
// A file held by descriptors from the moment it is first looked at: its parent directory,
// reached once, one component at a time, and the file itself, opened through that
// directory without following a final link. Everything done to the file afterwards
// (hashing, checking, moving) goes through these descriptors, so another user who renames
// or swaps a directory of the path, or plants a link at its name or in the middle of its
// path, cannot make us act on anything but the inode that was judged.
//
// Thread safety: a PinnedFile belongs to one thread; the functions share no state.

#include <sys/stat.h>

#include <string>

#include "utils/descriptor.h"

namespace korvane::fs {

struct PinnedFile {
    std::string path;  // as given
    std::string name;  // its last component
    // An O_PATH descriptor, for the *at calls (fstatat, openat, linkat, renameat,
    // unlinkat); not for listing the directory.
    FileDescriptor dir;
    struct stat dir_st {};
    // Read-only; -1 when the file is there but may not be read (`st` then comes from the
    // directory entry).
    FileDescriptor fd;
    struct stat st {};
    // Why the parent could not be reached, in French, when pin_file failed there.
    std::string error;
};

enum class PinStatus { ok, missing, link, not_regular, unreadable, error };

// Opens `path`'s parent one component at a time from "/" (a relative path from the working
// directory), following a link on the way only when the link and the directory that
// holds it belong to the user or to root, then the file in it. A link of anyone else's
// on the way gives `link`, as a link at the file's own name does: nothing is opened
// through it. `ok` and `unreadable` fill `file`; `errnum` tells why anything else failed,
// and for a parent refused or not reached `file.error` says it (`errnum` is then 0 for a
// refusal).
PinStatus pin_file(const std::string& path, PinnedFile& file, int& errnum);

// True while the name in the pinned directory still names the pinned inode.
bool name_still_names_file(const PinnedFile& file);

// True while the parent path, walked again the same way, still leads to the pinned
// directory: a directory of the path renamed or swapped meanwhile makes it false.
bool parent_path_unchanged(const PinnedFile& file);

}  // namespace korvane::fs
