#pragma once
// Opening a directory by a path that other users may be able to change.
//
// A path is resolved one component at a time from "/", each component opened through the
// descriptor of the directory before it without following a link, so what is finally
// held is the directory that the checks on the way saw, whatever is renamed meanwhile.
// A symbolic link on the way is followed only when both the link and the directory that
// holds it belong to the user or to root: such a link is the user's own choice or the
// administrator's (a home reached through /home -> /srv/home keeps working); anyone
// else's link is refused. Below a shared folder (sticky or writable by everyone, such as
// /tmp), a directory that belongs to anyone but the user or root is refused too: its
// owner could swap whatever lies beneath it.
//
// Thread safety: the functions keep no state and may be called from any thread.

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "utils/descriptor.h"

namespace korvane::fs {

// Links followed in one walk before it gives up, as the kernel does (ELOOP).
constexpr int MAX_LINKS_FOLLOWED = 40;

struct SafeDirectory {
    // An O_PATH descriptor: good as the directory of the *at calls (openat, mkdirat,
    // renameat, unlinkat, fstatat), not for reading the directory.
    FileDescriptor fd;
    struct stat st {};
    // The path as walked, every link replaced by where it led.
    std::string resolved;
    // After a failure: the system's error number, or 0 when the walk refused to go on.
    int errnum = 0;
    // After a refusal: the walk stopped at a link that it may not follow.
    bool link_refused = false;
};

struct SafeWalkOptions {
    // Creates missing directories on the way (mode 0777, less the umask), each through
    // its parent's descriptor, and refuses one that is not ours once opened.
    bool create_missing = false;
    // Whose links and directories are trusted besides root's; the effective user when
    // not given.
    std::optional<uid_t> user;
    // Passes through other users' directories below a shared folder, for a walk that
    // only looks at what it reaches or acts only through the descriptor it holds: what
    // is held is still the directory that was walked, whatever its owner changes beneath
    // it. Links are judged alike either way.
    bool others_directories = false;
};

// Opens the directory `path` (absolute; "." and ".." are taken as the kernel would, ".."
// going to the directory that was walked through) into `out`. Gives nothing on success,
// or why not: the system's description of a failure ("{path}: {text}") or, for what the
// walk refuses to pass through, one of
//   "le lien symbolique {path} appartient à un autre utilisateur"
//   "le lien symbolique {path} se trouve dans un dossier d'un autre utilisateur"
//   "le dossier {path} appartient à un autre utilisateur"
//   "le dossier {path} a changé pendant l'opération"
// with {path} the component's path as walked. `out.errnum` and `out.link_refused` tell a
// failure from a refusal without reading the text.
std::optional<std::string> open_directory_safely(std::string_view path, SafeDirectory& out,
                                                 const SafeWalkOptions& options = {});

}  // namespace korvane::fs
