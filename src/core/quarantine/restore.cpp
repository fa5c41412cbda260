// Putting a quarantined file back where its record says it came from. The destination
// directory is reached one component at a time, held open and written through, into new
// files only, and never over a file that is not ours. Until the file stands at its place
// again, any failure leaves it quarantined at mode 000 with its record.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/quarantine/quarantine.h"
#include "core/quarantine/quarantine_metadata.h"
#include "core/quarantine/store_internal.h"
#include "utils/console.h"
#include "utils/descriptor.h"
#include "utils/fs.h"
#include "utils/safe_path.h"
#include "utils/utf8.h"

namespace korvane::quarantine {

namespace {

constexpr mode_t DEFAULT_RESTORE_MODE = 0644;

using console::say;
using detail::MoveGuard;
using detail::QuarantineDirectory;

// The file as the quarantine holds it: its ID, a name in the quarantine directory.
struct QuarantinedFile {
    int dir = -1;
    std::string name;
    std::string path;  // what the messages name
};

// Where the file goes back: its name in the destination directory, held open.
struct Destination {
    int dir = -1;
    std::string name;
    std::string path;  // the recorded original path
};

// A quarantine ID is a file name: of whatever path the user gives, the last component.
std::string last_component(const std::string& name) {
    const std::size_t slash = name.rfind('/');
    return slash == std::string::npos ? name : name.substr(slash + 1);
}

// "0o755" or "755" (white space around it and a "+" sign tolerated); nothing for text
// that is not a permission value.
std::optional<mode_t> parse_octal_mode(std::string_view text) {
    text = utf8::trim_white_space(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'o' || text[1] == 'O'))
        text.remove_prefix(2);
    if (text.empty()) return std::nullopt;
    unsigned value = 0;
    for (const char c : text) {
        if (c < '0' || c > '7') return std::nullopt;
        value = value * 8 + static_cast<unsigned>(c - '0');
        if (value > 07777) return std::nullopt;
    }
    // Only the permission bits: a hand-edited record must not give a restored file
    // set-user-ID, set-group-ID or sticky bits.
    return static_cast<mode_t>(value & 0777);
}

// Read before anything moves, so that a hand-edited value cannot fail the restore after
// the move.
mode_t restore_mode(const QuarantineEntry& entry) {
    if (!entry.original_mode || entry.original_mode->empty()) return DEFAULT_RESTORE_MODE;
    return parse_octal_mode(*entry.original_mode).value_or(DEFAULT_RESTORE_MODE);
}

// After a failure the file is locked again as the quarantine keeps it, whatever mode the
// restore had given it meanwhile.
void lock_again(const QuarantinedFile& file) {
    struct stat now;
    if (::fstatat(file.dir, file.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISREG(now.st_mode) && ::fchmodat(file.dir, file.name.c_str(), 0, 0) != 0) {
        // Nothing more to try: the directory around it is private all the same.
    }
}

// Gives a directory that the restore may write into, or the reason it may not. The path
// is walked one component at a time, missing directories made on the way, so a link or
// a folder that another user slips into the middle of it cannot lead the file elsewhere.
std::optional<std::string> open_restore_directory(const std::string& parent,
                                                  fs::SafeDirectory& dir) {
    const std::string where = parent.empty() ? "." : parent;
    fs::SafeWalkOptions options;
    options.create_missing = true;
    if (auto error = fs::open_directory_safely(fs::normalize_path(where), dir, options))
        return error;
    // Whoever owns the directory decides what happens to what lands in it.
    if (dir.st.st_uid != ::geteuid() && dir.st.st_uid != 0)
        return "le dossier " + where + " appartient à un autre utilisateur";
    return std::nullopt;
}

// What another user owns is theirs to keep: it is neither copied (a copy of ours would
// carry their content, perhaps a program, under our name) nor replaced.
std::string foreign_file(const std::string& path) {
    return "le fichier " + path + " appartient à un autre utilisateur";
}

// A link at the destination is removed rather than followed.
std::optional<std::string> remove_link(const Destination& to, const struct stat& link) {
    // In a sticky folder only its owner may remove another user's link: say so instead of
    // announcing a removal that cannot happen.
    struct stat folder;
    if (link.st_uid != ::geteuid() && link.st_uid != 0 && ::fstat(to.dir, &folder) == 0 &&
        (folder.st_mode & S_ISVTX) != 0)
        return "le lien symbolique " + to.path + " appartient à un autre utilisateur";
    say("[!] Sécurité : La destination '" + to.path +
        "' est un lien symbolique. Suppression du lien.");
    if (::unlinkat(to.dir, to.name.c_str(), 0) != 0) return fs::path_error(to.path, errno);
    return std::nullopt;
}

// Never replace a file that could not be copied aside first.
std::optional<std::string> back_up_existing(const Destination& to) {
    fs::FileDescriptor existing(
        ::openat(to.dir, to.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat existing_st;
    const bool opened = existing.get() >= 0 && ::fstat(existing.get(), &existing_st) == 0;
    // The name may have been given to someone else's file since it was looked at.
    if (opened && existing_st.st_uid != ::geteuid()) return foreign_file(to.path);
    if (!opened || !S_ISREG(existing_st.st_mode) ||
        !fs::backup_opened_file(existing.get(), existing_st, to.dir, to.name, to.path, "bak"))
        return "impossible de sauvegarder le fichier existant " + to.path;
    return std::nullopt;
}

// Makes room at the destination, or gives the reason the restore may not go there.
std::optional<std::string> clear_destination(const Destination& to) {
    struct stat there;
    if (::fstatat(to.dir, to.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (S_ISLNK(there.st_mode)) return remove_link(to, there);
    // Moving into a folder would bury the file in it under its quarantine name.
    if (S_ISDIR(there.st_mode)) return "la destination " + to.path + " est un dossier";
    if (there.st_uid != ::geteuid()) return foreign_file(to.path);
    return back_up_existing(to);
}

// Opens the quarantined file for the move, readable by us again in case it must be
// copied to another file system.
std::optional<std::string> open_quarantined(const QuarantinedFile& file, fs::FileDescriptor& source,
                                            struct stat& st) {
    if (::fchmodat(file.dir, file.name.c_str(), 0600, 0) != 0)
        return fs::path_error(file.path, errno);
    source.reset(
        ::openat(file.dir, file.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (source.get() < 0 || ::fstat(source.get(), &st) != 0)
        return fs::path_error(file.path, errno);
    return std::nullopt;
}

// Renames the file into place, or copies it there when the destination lies on another
// file system, and gives it back its permission bits.
std::optional<std::string> move_into_place(const QuarantinedFile& file, int source,
                                           const struct stat& st, const Destination& to,
                                           mode_t mode) {
    if (::renameat(file.dir, file.name.c_str(), to.dir, to.name.c_str()) == 0) {
        // The descriptor follows the inode: no path is looked up again to set the mode.
        ::fchmod(source, mode);
        return std::nullopt;
    }
    const int errnum = errno;
    if (errnum != EXDEV) return file.path + " -> " + to.path + ": " + fs::error_text(errnum);
    if (auto error = fs::copy_into_place(source, st, to.dir, to.name, to.path, mode)) return error;
    ::unlinkat(file.dir, file.name.c_str(), 0);
    return std::nullopt;
}

// Everything from the quarantined file found to the file at its place again; the
// failure's text, or nothing.
std::optional<std::string> put_back(const QuarantinedFile& file, const struct stat& st,
                                    const std::string& original_path, mode_t mode) {
    if (!S_ISREG(st.st_mode)) return file.path + ": ce n'est pas un fichier ordinaire";
    const std::string name = fs::base_name(original_path);
    if (name.empty() || name == "." || name == "..")
        return "la destination " + original_path + " est un dossier";
    fs::SafeDirectory destination_dir;
    if (auto error = open_restore_directory(fs::dir_name(original_path), destination_dir))
        return error;
    const Destination to{destination_dir.fd.get(), name, original_path};
    if (auto error = clear_destination(to)) return error;
    fs::FileDescriptor source;
    struct stat source_st;
    if (auto error = open_quarantined(file, source, source_st)) return error;
    return move_into_place(file, source.get(), source_st, to, mode);
}

}  // namespace

bool restore_file(const std::string& safe_name_in) {
    const std::string safe_name = last_component(safe_name_in);

    const MoveGuard move_guard;
    std::lock_guard guard(detail::metadata_lock());
    std::vector<Record> records = detail::read_records();
    const auto it = std::find_if(records.begin(), records.end(),
                                 [&](const Record& r) { return r.id == safe_name; });
    if (it == records.end()) {
        say("Erreur : Fichier '" + safe_name +
            "' introuvable dans les métadonnées de quarantaine.");
        return false;
    }
    const QuarantineEntry& entry = it->entry;
    if (it->raw_value || !entry.original_path || entry.original_path->empty()) {
        say("Erreur : Chemin d'origine introuvable pour '" + safe_name + "'.");
        return false;
    }
    const std::string original_path = *entry.original_path;
    const Paths paths = detail::current_paths();
    QuarantineDirectory quarantine_dir(paths.quarantine_dir, QuarantineDirectory::Lock::shared);
    const QuarantinedFile file{quarantine_dir.fd(), safe_name,
                               fs::join_path(paths.quarantine_dir, safe_name)};
    struct stat st;
    if (!quarantine_dir.ok() || safe_name.empty() || safe_name == "." || safe_name == ".." ||
        ::fstatat(file.dir, safe_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        say("Erreur : Fichier physique introuvable en quarantaine : " + file.path);
        return false;
    }
    const mode_t mode = restore_mode(entry);

    if (auto error = put_back(file, st, original_path, mode)) {
        lock_again(file);
        say("Erreur lors de la restauration: " + *error);
        return false;
    }
    records.erase(it);
    detail::write_records(records);
    say("Fichier restauré avec succès vers : " + original_path);
    return true;
}

}  // namespace korvane::quarantine
