#pragma once
// Whose a file is, as far as the sharing of the machine's effort goes. A file is the
// user's when the user owns it, wherever it lies: another user can write into a team
// folder under the home or onto a medium as easily as into /tmp, and make such files by
// the thousand. Another user's files are served with what the user's own files leave (a
// worker of their own is never theirs, the quota only a small share of it, retries after
// the user's). When the quota is scarce, the user's files in the shared folders (/tmp,
// /var/tmp, /dev/shm; often short-lived temporaries) come after the home and media.
//
// The owner that counts is the owner of the file actually opened: a name looked at
// earlier may name another file by the time it is read.
//
// Thread safety: stateless; safe on any thread.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace korvane::place {

// In the order in which scarce effort goes to them.
enum class Place {
    home_or_media,  // the user's, under the home directory or a removable-media root
    own_shared,     // the user's, elsewhere
    others,         // another user's, wherever it lies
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

// By the file's owner and the path's text.
Place place_of(std::string_view path, uid_t owner);
// The same, looking the owner up without following a final link: a guess, made before
// the file is opened, good for ordering only. A name that names nothing is counted as
// the user's; the file opened later decides.
Place place_of_path(const std::string& path);

bool is_users_own(Place place);
// Whether a file of `owner`'s is the user's own.
bool owned_by_user(uid_t owner);

}  // namespace korvane::place
