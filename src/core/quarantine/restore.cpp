// Putting a quarantined file back where its record says it came from, or into a folder
// that the user chooses instead. The destination directory is reached one component at a
// time, held open and written through, into new files only, and never over a file that
// is not ours. Its owner does not matter: a team's folder or any folder of another user
// that the user may write into is held by its descriptor like the user's own, no link of
// theirs is ever followed, and the kernel alone decides whether the user may write there.
// What another user may do in such a folder, put a name of theirs at ours between our
// look and our rename, never makes us replace their file: the name is taken only when
// free, or exchanged with the file of ours that was found there and copied aside. Until
// the file stands at its place again, any failure leaves it quarantined at mode 000 with
// its record.

#include <fcntl.h>
#include <stdio.h>  // renameat2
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
    struct stat folder {};  // the directory held by `dir`
    std::string name;
    std::string path;  // what the messages name
};

// Where a restore is asked to put the file: a folder, and the name in it.
struct Place {
    std::string folder;
    std::string name;
    std::string path;
    // The recorded folder is made again when it was removed; a folder of the user's
    // choice must be there: a mistyped one would otherwise spring into being.
    bool create_missing = true;
};

bool same_inode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool ours(uid_t owner) { return owner == ::geteuid(); }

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
        S_ISREG(now.st_mode) && ours(now.st_uid) &&
        ::fchmodat(file.dir, file.name.c_str(), 0, 0) != 0) {
        // Nothing more to try: the directory around it is private all the same.
    }
}

// Gives the directory that the restore writes into, or the reason it may not. The path
// is walked one component at a time, missing directories made on the way when asked, so
// a link or a folder that another user slips into the middle of it cannot lead the file
// elsewhere. Folders of other users are passed through like ours (their owners may
// rename what lies in them, but what is held is the folder that was walked), and their
// links, or any link in a folder of theirs, are refused by the walk.
std::optional<std::string> open_restore_directory(const Place& place, fs::SafeDirectory& dir) {
    const std::string where = place.folder.empty() ? "." : place.folder;
    fs::SafeWalkOptions options;
    options.create_missing = place.create_missing;
    options.others_directories = true;
    return fs::open_directory_safely(fs::normalize_path(where), dir, options);
}

// What another user owns is theirs to keep: it is neither copied (a copy of ours would
// carry their content, perhaps a program, under our name) nor replaced.
std::string foreign_file(const std::string& path) {
    return "le fichier " + path + " appartient à un autre utilisateur";
}

// A link at the destination is removed rather than followed. Another user's link is
// theirs to keep unless it lies in a folder of ours: in a sticky folder only they may
// remove it, and in a folder of someone else's it is no more ours to remove than a file.
std::optional<std::string> remove_link(const Destination& to, const struct stat& link) {
    if (!ours(link.st_uid) && link.st_uid != 0 &&
        ((to.folder.st_mode & S_ISVTX) != 0 || !ours(to.folder.st_uid)))
        return "le lien symbolique " + to.path + " appartient à un autre utilisateur";
    say("[!] Sécurité : La destination '" + to.path +
        "' est un lien symbolique. Suppression du lien.");
    if (::unlinkat(to.dir, to.name.c_str(), 0) != 0) return fs::path_error(to.path, errno);
    return std::nullopt;
}

// Never replace a file that could not be copied aside first. Gives what was copied.
std::optional<std::string> back_up_existing(const Destination& to, struct stat& existing_st) {
    fs::FileDescriptor existing(
        ::openat(to.dir, to.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    const bool opened = existing.get() >= 0 && ::fstat(existing.get(), &existing_st) == 0;
    // The name may have been given to someone else's file since it was looked at.
    if (opened && !ours(existing_st.st_uid)) return foreign_file(to.path);
    if (!opened || !S_ISREG(existing_st.st_mode) ||
        !fs::backup_opened_file(existing.get(), existing_st, to.dir, to.name, to.path, "bak"))
        return "impossible de sauvegarder le fichier existant " + to.path;
    return std::nullopt;
}

// Makes room at the destination, or gives the reason the restore may not go there. A
// file of ours left there, copied aside, is described in `replaced`.
std::optional<std::string> clear_destination(const Destination& to,
                                             std::optional<struct stat>& replaced) {
    struct stat there;
    if (::fstatat(to.dir, to.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (S_ISLNK(there.st_mode)) return remove_link(to, there);
    // Moving into a folder would bury the file in it under its quarantine name.
    if (S_ISDIR(there.st_mode)) return "la destination " + to.path + " est un dossier";
    if (!ours(there.st_uid)) return foreign_file(to.path);
    struct stat copied;
    if (auto error = back_up_existing(to, copied)) return error;
    replaced = copied;
    return std::nullopt;
}

// Why a name that was free is taken now.
std::string taken(const Destination& to) {
    struct stat there;
    if (::fstatat(to.dir, to.name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(there.st_mode)) return "la destination " + to.path + " est un dossier";
        if (!ours(there.st_uid)) {
            if (S_ISLNK(there.st_mode))
                return "le lien symbolique " + to.path + " appartient à un autre utilisateur";
            return foreign_file(to.path);
        }
    }
    return fs::path_error(to.path, EEXIST);
}

// Gives the file named `from_name` in `from_dir` the destination's name. A free name is
// taken only while it is free. The file of ours found there (`replaced`) is exchanged
// with it in one step, and what comes out is checked: anything but the very file that
// was copied aside goes back to the name, and the restore is refused. `errnum` keeps the
// system's error number of a failed rename (EXDEV: another file system).
std::optional<std::string> take_name(int from_dir, const std::string& from_name,
                                     const std::string& from_path, const Destination& to,
                                     const std::optional<struct stat>& replaced, int& errnum) {
    errnum = 0;
    const auto failed = [&] {
        errnum = errno;
        if (errnum == EEXIST) return taken(to);
        return from_path + " -> " + to.path + ": " + fs::error_text(errnum);
    };
    const char* from = from_name.c_str();
    const char* name = to.name.c_str();
    if (!replaced) {
        if (::renameat2(from_dir, from, to.dir, name, RENAME_NOREPLACE) == 0) return std::nullopt;
        if (errno != EINVAL && errno != ENOSYS) return failed();
        // A file system without the no-replace rename: a second link never replaces either.
        if (::linkat(from_dir, from, to.dir, name, 0) != 0) return failed();
        ::unlinkat(from_dir, from, 0);
        return std::nullopt;
    }
    if (::renameat2(from_dir, from, to.dir, name, RENAME_EXCHANGE) != 0) {
        if (errno != EINVAL && errno != ENOSYS) return failed();
        // A file system without the exchange: the plain rename over our own file.
        if (::renameat(from_dir, from, to.dir, name) != 0) return failed();
        return std::nullopt;
    }
    struct stat out;
    if (::fstatat(from_dir, from, &out, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(out, *replaced)) {
        ::unlinkat(from_dir, from, 0);
        return std::nullopt;
    }
    ::renameat2(from_dir, from, to.dir, name, RENAME_EXCHANGE);
    return taken(to);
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
                                           const std::optional<struct stat>& replaced,
                                           mode_t mode) {
    int errnum = 0;
    auto error = take_name(file.dir, file.name, file.path, to, replaced, errnum);
    if (!error) {
        // The descriptor follows the inode: no path is looked up again to set the mode.
        ::fchmod(source, mode);
        return std::nullopt;
    }
    if (errnum != EXDEV) return error;
    // The copy is made complete beside the destination under a name of our own, then
    // given the destination's name by the same rules as a rename.
    const std::string staged = ".korvane_" + fs::random_hex32() + ".restore";
    if ((error = fs::copy_into_place(source, st, to.dir, staged, to.path, mode))) return error;
    struct stat copy;
    const bool copied = ::fstatat(to.dir, staged.c_str(), &copy, AT_SYMLINK_NOFOLLOW) == 0;
    if ((error = take_name(to.dir, staged, file.path, to, replaced, errnum))) {
        // Our copy goes, and nothing else that might stand under its name by now.
        struct stat now;
        if (copied && ::fstatat(to.dir, staged.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            same_inode(now, copy))
            ::unlinkat(to.dir, staged.c_str(), 0);
        return error;
    }
    ::unlinkat(file.dir, file.name.c_str(), 0);
    return std::nullopt;
}

// Everything from the quarantined file found to the file at its place again; the
// failure's text, or nothing.
std::optional<std::string> put_back(const QuarantinedFile& file, const struct stat& st,
                                    const Place& place, mode_t mode, fs::FileDescriptor& source) {
    if (!S_ISREG(st.st_mode)) return file.path + ": ce n'est pas un fichier ordinaire";
    if (place.name.empty() || place.name == "." || place.name == "..")
        return "la destination " + place.path + " est un dossier";
    fs::SafeDirectory destination_dir;
    if (auto error = open_restore_directory(place, destination_dir)) return error;
    const Destination to{destination_dir.fd.get(), destination_dir.st, place.name, place.path};
    std::optional<struct stat> replaced;
    if (auto error = clear_destination(to, replaced)) return error;
    struct stat source_st;
    if (auto error = open_quarantined(file, source, source_st)) return error;
    return move_into_place(file, source.get(), source_st, to, replaced, mode);
}

// The ID as one word of the shell, so that the line can be copied as it stands.
std::string shell_word(const std::string& text) {
    constexpr std::string_view PLAIN =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.,:+=@%/";
    if (!text.empty() && text.find_first_not_of(PLAIN) == std::string::npos) return text;
    std::string word = "'";
    for (const char c : text) word += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return word + "'";
}

// The recorded place, or the folder of the user's choice with the recorded name in it.
Place place_of(const std::string& original_path, const RestoreTarget& target) {
    const std::string name = fs::base_name(original_path);
    if (!target.folder) return {fs::dir_name(original_path), name, original_path, true};
    const std::string folder = fs::normalize_path(*target.folder);
    return {folder, name, fs::join_path(folder, name), false};
}

}  // namespace

bool restore_file(const std::string& safe_name_in, const RestoreTarget& target) {
    const std::string safe_name = last_component(safe_name_in);

    const MoveGuard move_guard;
    std::unique_lock guard(detail::metadata_lock());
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
    const Place place = place_of(*entry.original_path, target);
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

    fs::FileDescriptor restored;
    if (auto error = put_back(file, st, place, mode, restored)) {
        lock_again(file);
        say("Erreur lors de la restauration: " + *error);
        say("Vous pouvez restaurer le fichier ailleurs avec : korvane restore --file " +
            shell_word(safe_name) + " --to DOSSIER");
        return false;
    }
    records.erase(it);
    detail::write_records(records);
    // The caller's reading (a digest, a list of its own) runs without the metadata lock.
    guard.unlock();
    if (target.on_restored) target.on_restored(restored.get(), place.path);
    say("Fichier restauré avec succès vers : " + place.path);
    return true;
}

}  // namespace korvane::quarantine
