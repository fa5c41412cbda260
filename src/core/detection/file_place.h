#pragma once
// Whose a file is, as far as the sharing of the machine's effort goes. The user's home
// and removable media hold the user's own files; in the shared folders (/tmp, /var/tmp,
// /dev/shm) a file is the user's when the user owns it. Everything else belongs to
// another user, who can make such files by the thousand: they are served with what the
// user's own files leave (a worker of their own is never theirs, the quota only a small
// share of it, retries after the user's). When the quota is scarce, the user's files in
// the shared folders (often short-lived temporaries) come after the home and media.
//
// Thread safety: stateless; safe on any thread.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace korvane::place {

// In the order in which scarce effort goes to them.
enum class Place {
    home_or_media,  // under the home directory or a removable-media root
    own_shared,     // elsewhere, and the user's
    others,         // elsewhere, and another user's
};

// The name of the account the process runs as, from the user database ("" when it has
// none): USER is only what the environment claims, and may be unset or wrong.
std::string account_name();

// The user's own media folders, "/run/media/{user}" then "/media/{user}", where the
// desktop mounts the user's media: everything below them is the user's.
std::vector<std::string> media_roots();

// Whether a mount point found directly inside the shared "/media" is the user's medium:
// the user's own media folder, or a medium the user mounted there (its root is the
// user's). Another user's medium or media folder is not the user's. `owner` owns the
// mount point's root.
bool is_users_medium(std::string_view name, uid_t owner);

// By the path's text and the file's owner.
Place place_of(std::string_view path, uid_t owner);
// The same, looking the owner up without following a final link. A name that names
// nothing is counted as the user's: there is nothing of another user's to hold back.
Place place_of_path(const std::string& path);

bool is_users_own(Place place);

}  // namespace korvane::place
