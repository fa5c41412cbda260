// A quarantined file removed for good: its file, then its record (the order and why are
// in quarantine.h). Like a restore, it holds the metadata lock for its read-modify-write
// and the quarantine directory's shared lock, so that the start-up sweep of another
// process never runs meanwhile.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <vector>

#include "core/quarantine/quarantine.h"
#include "core/quarantine/store_internal.h"
#include "utils/console.h"
#include "utils/fs.h"

namespace korvane::quarantine {

using console::say;

bool delete_file(const std::string& safe_name_in) {
    const std::size_t slash = safe_name_in.rfind('/');
    const std::string safe_name =
        slash == std::string::npos ? safe_name_in : safe_name_in.substr(slash + 1);

    const detail::MoveGuard move_guard;
    std::lock_guard guard(detail::metadata_lock());
    std::vector<Record> records = detail::read_records();
    const auto it = std::find_if(records.begin(), records.end(),
                                 [&](const Record& r) { return r.id == safe_name; });
    if (it == records.end() || safe_name.empty() || safe_name == "." || safe_name == "..") {
        say("Erreur : Fichier '" + safe_name +
            "' introuvable dans les métadonnées de quarantaine.");
        return false;
    }
    const Paths paths = detail::current_paths();
    const std::string path = fs::join_path(paths.quarantine_dir, safe_name);
    const detail::QuarantineDirectory quarantine_dir(paths.quarantine_dir,
                                                     detail::QuarantineDirectory::Lock::shared);
    if (!quarantine_dir.ok()) {
        say("Erreur lors de la suppression : " +
            fs::path_error(paths.quarantine_dir, quarantine_dir.error()));
        return false;
    }
    // The name alone goes (a link there is removed, never followed); a directory that
    // someone put under the ID is no quarantined file and stays.
    struct stat st;
    if (::fstatat(quarantine_dir.fd(), safe_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) {
            say("Erreur lors de la suppression : " + path + " : ce n'est pas un fichier");
            return false;
        }
        if (::unlinkat(quarantine_dir.fd(), safe_name.c_str(), 0) != 0) {
            say("Erreur lors de la suppression : " + fs::path_error(path, errno));
            return false;
        }
    } else if (errno != ENOENT) {
        say("Erreur lors de la suppression : " + fs::path_error(path, errno));
        return false;
    }
    detail::reached_step("unlinked");

    const std::string origin = it->entry.original_path.value_or("");
    records.erase(it);
    // Its own failure line said, the record stays without its file: the next start drops
    // it.
    if (!detail::write_records(records)) return false;
    say("Fichier supprimé définitivement de la quarantaine : " + safe_name +
        (origin.empty() ? std::string() : " (" + origin + ")"));
    return true;
}

}  // namespace korvane::quarantine
