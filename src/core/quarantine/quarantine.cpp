// The quarantine store: the four operations on quarantined files and the metadata
// file's lock, reading and atomic replacement (its text is quarantine_metadata's).
//
// A file is only ever moved as the inode that was judged: it comes pinned by descriptors
// (its directory and itself), is given a second name in the quarantine (a hard link
// made from its descriptor, or a copy from the descriptor into a temporary file renamed
// into place), recorded, locked at mode 000, and only then is its original name removed,
// through the pinned directory and only while it still names that inode. A restore
// reaches its destination directory one component at a time, holds it open and writes
// through it, into new files only, and never over a file that is not ours.

#include "core/quarantine/quarantine.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "config.h"
#include "core/quarantine/quarantine_metadata.h"
#include "utils/console.h"
#include "utils/descriptor.h"
#include "utils/fs.h"
#include "utils/pinned_file.h"
#include "utils/safe_path.h"
#include "utils/utf8.h"

namespace korvane::quarantine {

namespace {

constexpr std::string_view SYMLINK_REFUSED = "Lien symbolique refusé";
constexpr std::string_view METADATA_WRITE_FAILED =
    "Échec de l'écriture des métadonnées de quarantaine";
constexpr std::string_view FILE_CHANGED = "le fichier a été remplacé pendant l'opération";
constexpr mode_t DEFAULT_RESTORE_MODE = 0644;

// Serialises every read-modify-write of the metadata file. Not reentrant.
std::mutex _metadata_lock;

// Moves under way, so that the end of the process can wait for them: a file is never
// left half-way between its place and the quarantine.
struct MovesInProgress {
    std::mutex mutex;
    std::condition_variable idle;
    int count = 0;
    bool closing = false;
};

MovesInProgress& moves_in_progress() {
    static MovesInProgress* moves = new MovesInProgress;  // outlives every thread
    return *moves;
}

class MoveGuard {
public:
    MoveGuard() {
        auto& moves = moves_in_progress();
        std::unique_lock guard(moves.mutex);
        // Once the process is closing, a move that has not begun never begins.
        moves.idle.wait(guard, [&] { return !moves.closing; });
        ++moves.count;
    }
    ~MoveGuard() {
        auto& moves = moves_in_progress();
        std::lock_guard guard(moves.mutex);
        if (--moves.count == 0) moves.idle.notify_all();
    }
    MoveGuard(const MoveGuard&) = delete;
    MoveGuard& operator=(const MoveGuard&) = delete;
};

struct StoreState {
    std::mutex mutex;
    std::optional<Paths> paths;
    std::optional<std::string> write_failure;
};

StoreState& store_state() {
    static StoreState state;
    return state;
}

Paths current_paths() {
    StoreState& state = store_state();
    {
        std::lock_guard guard(state.mutex);
        if (state.paths) return *state.paths;
    }
    const config::Settings& settings = config::settings();
    return {settings.QUARANTINE_DIR, settings.QUARANTINE_METADATA};
}

std::optional<std::string> injected_write_failure() {
    StoreState& state = store_state();
    std::lock_guard guard(state.mutex);
    return state.write_failure;
}

using console::say;

// ---------------------------------------------------------------------------------------
// Files

// Longest file name the kernel takes in one component.
constexpr std::size_t NAME_MAX_BYTES = 255;
constexpr std::string_view ID_SUFFIX = ".quarantine";

// "{seconds}_{8 hex}_{name}.quarantine", the name shortened (at a character boundary)
// when the whole would not fit in a file name; the record keeps the whole name.
std::string make_quarantine_id(const std::string& filename) {
    const std::string prefix = std::to_string(static_cast<long long>(std::time(nullptr))) + "_" +
                               fs::random_hex32().substr(0, 8) + "_";
    return prefix + fs::fit_name(filename, NAME_MAX_BYTES - prefix.size() - ID_SUFFIX.size()) +
           std::string(ID_SUFFIX);
}

// The quarantine directory, open, with a lock on it. Every move holds it shared while
// its temporary files may exist; the start-up sweep takes it exclusively, so it removes
// only what no running process of ours is still writing.
class QuarantineDirectory {
public:
    enum class Lock { shared, exclusive_if_free };

    QuarantineDirectory(const std::string& path, Lock lock) {
        fd_.reset(fs::open_retrying(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd_.get() < 0) {
            errnum_ = errno;
            return;
        }
        const int operation = lock == Lock::shared ? LOCK_SH : LOCK_EX | LOCK_NB;
        int result;
        do {
            result = ::flock(fd_.get(), operation);
        } while (result != 0 && errno == EINTR);
        if (result != 0) {
            errnum_ = errno;
            fd_.reset();
        }
    }

    bool ok() const { return fd_.get() >= 0; }
    int fd() const { return fd_.get(); }
    int error() const { return errnum_; }

private:
    fs::FileDescriptor fd_;
    int errnum_ = 0;
};

// Test seam: called at each step of a quarantine, so a test can end the process there.
std::function<void(std::string_view)>& step_hook() {
    static std::function<void(std::string_view)> hook;
    return hook;
}

void reached(std::string_view step) {
    if (step_hook()) step_hook()(step);
}

// A link made from the descriptor names exactly the inode that was opened, whatever
// happened to its path meanwhile.
bool link_opened_file(int fd, int dir_fd, const std::string& name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, self.c_str(), dir_fd, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

// ---------------------------------------------------------------------------------------
// Metadata file

bool write_records(const std::vector<Record>& records) {
    const Paths paths = current_paths();
    std::optional<std::string> error = injected_write_failure();
    if (!error) {
        // The draft lies beside the file until it is renamed: the start-up sweep must
        // not take it for a leftover meanwhile.
        const QuarantineDirectory directory(fs::dir_name(paths.metadata_file),
                                            QuarantineDirectory::Lock::shared);
        fs::AtomicWriteOptions options;
        options.temp_prefix = paths.metadata_file + ".tmp_";
        // Losing this file loses the way back for every quarantined file.
        options.sync = true;
        error = fs::atomic_write_file(paths.metadata_file, render_metadata(records), options);
    }
    if (error) {
        say("[!] Erreur lors de la sauvegarde des métadonnées : " + *error);
        return false;
    }
    return true;
}

std::vector<Record> reset_corrupt(const std::string& metadata_file, const std::string& reason) {
    say("[!] Avertissement : Métadonnées de quarantaine corrompues ou illisibles (" + reason +
        ").");
    fs::create_backup(metadata_file, "corrupted");
    write_records({});
    return {};
}

std::vector<Record> read_records() {
    const std::string metadata_file = current_paths().metadata_file;
    struct stat st;
    if (::stat(metadata_file.c_str(), &st) != 0 && errno == ENOENT) return {};

    std::string error;
    std::optional<std::string> content = fs::read_whole_file(metadata_file, &error);
    if (!content) return reset_corrupt(metadata_file, error);
    ParsedMetadata parsed = parse_metadata(std::move(*content));
    if (parsed.error) return reset_corrupt(metadata_file, *parsed.error);
    return std::move(parsed.records);
}

// ---------------------------------------------------------------------------------------
// Operations

std::string octal_mode_text(mode_t mode) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0o%o", static_cast<unsigned>(mode));
    return buffer;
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

std::string local_iso_time() {
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    struct tm local;
    ::localtime_r(&now.tv_sec, &local);
    char buffer[64];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S", &local);
    std::string text = buffer;
    const long micros = now.tv_nsec / 1000;
    if (micros != 0) {
        std::snprintf(buffer, sizeof buffer, ".%06ld", micros);
        text += buffer;
    }
    return text;
}

std::optional<std::string> record_quarantine(const std::string& id, QuarantineEntry entry) {
    std::lock_guard guard(_metadata_lock);
    std::vector<Record> records = read_records();
    Record record{id, std::move(entry), std::nullopt};
    auto it =
        std::find_if(records.begin(), records.end(), [&](const Record& r) { return r.id == id; });
    if (it != records.end())
        *it = std::move(record);
    else
        records.push_back(std::move(record));
    if (!write_records(records)) return std::string(METADATA_WRITE_FAILED);
    return std::nullopt;
}

// Takes a new record back out, after a quarantine that could not be finished.
void forget_record(const std::string& id) {
    std::lock_guard guard(_metadata_lock);
    std::vector<Record> records = read_records();
    const auto it =
        std::find_if(records.begin(), records.end(), [&](const Record& r) { return r.id == id; });
    if (it == records.end()) return;
    records.erase(it);
    write_records(records);
}

std::pair<bool, std::string> refuse_link(const std::string& path) {
    say("[!] Tentative de mise en quarantaine d'un lien symbolique refusée (TOCTOU) : " + path);
    return {false, std::string(SYMLINK_REFUSED)};
}

// The leftovers of a quarantine that was killed part-way: temporary copies that never
// became a quarantined file, and metadata drafts that were never renamed into place.
bool is_leftover(std::string_view name, std::string_view metadata_name) {
    return (name.starts_with(".korvane_") && name.ends_with(".tmp")) ||
           (name.starts_with(metadata_name) &&
            name.substr(metadata_name.size()).starts_with(".tmp_"));
}

void sweep_leftovers(const Paths& paths) {
    QuarantineDirectory directory(paths.quarantine_dir,
                                  QuarantineDirectory::Lock::exclusive_if_free);
    if (!directory.ok()) return;  // a move is under way somewhere: its files are not ours
    const int listing_fd = ::dup(directory.fd());
    if (listing_fd < 0) return;
    DIR* listing = ::fdopendir(listing_fd);
    if (listing == nullptr) {
        ::close(listing_fd);
        return;
    }
    const std::string metadata_name = fs::base_name(paths.metadata_file);
    std::vector<std::string> leftovers;
    while (const struct dirent* entry = ::readdir(listing)) {
        if (is_leftover(entry->d_name, metadata_name)) leftovers.emplace_back(entry->d_name);
    }
    ::closedir(listing);
    for (const std::string& name : leftovers) ::unlinkat(directory.fd(), name.c_str(), 0);
}

std::pair<bool, std::string> quarantine_pinned(const fs::PinnedFile& file,
                                               const std::string& path) {
    const auto fail = [&](const std::string& error) -> std::pair<bool, std::string> {
        say("Erreur lors de la mise en quarantaine de " + path + ": " + error);
        return {false, error};
    };
    // Its owner keeps every right to a file of someone else's: moving it would protect
    // nobody, and would take it from its owner.
    if (file.st.st_uid != ::geteuid())
        return fail(path + ": le fichier appartient à un autre utilisateur");
    if (!fs::name_still_names_file(file)) return fail(path + ": " + std::string(FILE_CHANGED));
    if (!fs::parent_path_unchanged(file))
        return fail(path + ": le dossier du fichier a changé pendant l'analyse");

    const Paths paths = current_paths();
    QuarantineDirectory quarantine_dir(paths.quarantine_dir, QuarantineDirectory::Lock::shared);
    if (!quarantine_dir.ok())
        return fail(fs::path_error(paths.quarantine_dir, quarantine_dir.error()));

    const std::string filename = fs::base_name(path);
    const std::string id = make_quarantine_id(filename);
    const mode_t mode = file.st.st_mode & 0777;
    const int qfd = quarantine_dir.fd();

    // The file's original name is removed last of all: until then the user's file is
    // still where it was, and from then on a complete copy at mode 000 has its record.
    // A second name for the same inode when both lie on one file system, else a copy.
    const bool linked = link_opened_file(file.fd.get(), qfd, id);
    if (!linked) {
        if (errno != EXDEV && errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK &&
            errno != ENOENT)
            return fail(fs::path_error(path, errno));
        auto error = fs::copy_into_place(file.fd.get(), file.st, qfd, id, path, mode_t{0},
                                         [] { reached("copied"); });
        if (error) return fail(*error);
    }
    reached("placed");

    const auto undo = [&](const std::string& error) {
        if (linked) ::fchmod(file.fd.get(), mode);
        forget_record(id);
        ::unlinkat(qfd, id.c_str(), 0);
        return fail(error);
    };
    if (auto error = record_quarantine(
            id, QuarantineEntry{path, filename, octal_mode_text(mode), local_iso_time(), {}})) {
        ::unlinkat(qfd, id.c_str(), 0);
        return fail(*error);
    }
    reached("recorded");
    if (linked && ::fchmod(file.fd.get(), 0) != 0) return undo(fs::path_error(path, errno));
    reached("locked");
    if (!fs::name_still_names_file(file)) return undo(path + ": " + std::string(FILE_CHANGED));
    if (::unlinkat(file.dir.get(), file.name.c_str(), 0) != 0)
        return undo(fs::path_error(path, errno));
    return {true, id};
}

}  // namespace

void set_paths_for_testing(const Paths& paths) {
    StoreState& state = store_state();
    std::lock_guard guard(state.mutex);
    state.paths = paths;
}

void fail_metadata_writes_for_testing(std::optional<std::string> failure) {
    StoreState& state = store_state();
    std::lock_guard guard(state.mutex);
    state.write_failure = std::move(failure);
}

void finish_moves_before_exit() {
    auto& moves = moves_in_progress();
    std::unique_lock guard(moves.mutex);
    moves.idle.wait(guard, [&] { return moves.count == 0; });
    moves.closing = true;
}

void initialize() {
    std::lock_guard guard(_metadata_lock);
    const Paths paths = current_paths();
    struct stat st;
    if (::stat(paths.metadata_file.c_str(), &st) != 0 && errno == ENOENT) write_records({});
    sweep_leftovers(paths);
}

void set_step_hook_for_testing(std::function<void(std::string_view step)> hook) {
    step_hook() = std::move(hook);
}

QuarantineMetadata load_quarantine_metadata() {
    QuarantineMetadata metadata;
    std::vector<Record> records = read_records();
    metadata.reserve(records.size());
    for (Record& record : records) {
        if (record.raw_value) continue;
        metadata.emplace_back(std::move(record.id), std::move(record.entry));
    }
    return metadata;
}

bool save_quarantine_metadata(const QuarantineMetadata& metadata) {
    std::vector<Record> records;
    records.reserve(metadata.size());
    for (const auto& [id, entry] : metadata) records.push_back({id, entry, std::nullopt});
    return write_records(records);
}

std::pair<bool, std::string> quarantine_file(const fs::PinnedFile& file) {
    const MoveGuard move_guard;
    return quarantine_pinned(file, fs::normalize_path(file.path));
}

std::pair<bool, std::string> quarantine_file(const std::string& filepath) {
    const MoveGuard move_guard;
    const std::string path = fs::normalize_path(filepath);
    fs::PinnedFile file;
    int errnum = 0;
    switch (fs::pin_file(path, file, errnum)) {
        case fs::PinStatus::ok:
            return quarantine_pinned(file, path);
        case fs::PinStatus::link:
            return refuse_link(path);
        case fs::PinStatus::not_regular: {
            const std::string error = path + ": ce n'est pas un fichier ordinaire";
            say("Erreur lors de la mise en quarantaine de " + path + ": " + error);
            return {false, error};
        }
        default: {
            // A refusal on the way to the file has no system error number: its reason.
            const std::string error =
                errnum == 0 && !file.error.empty() ? file.error : fs::path_error(path, errnum);
            say("Erreur lors de la mise en quarantaine de " + path + ": " + error);
            return {false, error};
        }
    }
}

namespace {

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

}  // namespace

bool restore_file(const std::string& safe_name_in) {
    const std::size_t slash = safe_name_in.rfind('/');
    const std::string safe_name =
        slash == std::string::npos ? safe_name_in : safe_name_in.substr(slash + 1);

    const MoveGuard move_guard;
    std::lock_guard guard(_metadata_lock);
    std::vector<Record> records = read_records();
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
    const Paths paths = current_paths();
    const std::string quarantine_path = fs::join_path(paths.quarantine_dir, safe_name);
    QuarantineDirectory quarantine_dir(paths.quarantine_dir, QuarantineDirectory::Lock::shared);
    const int qfd = quarantine_dir.fd();
    struct stat st;
    if (!quarantine_dir.ok() || safe_name.empty() || safe_name == "." || safe_name == ".." ||
        ::fstatat(qfd, safe_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        say("Erreur : Fichier physique introuvable en quarantaine : " + quarantine_path);
        return false;
    }
    // Read now, so that a hand-edited value cannot fail the restore after the move.
    mode_t mode = DEFAULT_RESTORE_MODE;
    if (entry.original_mode && !entry.original_mode->empty())
        mode = parse_octal_mode(*entry.original_mode).value_or(DEFAULT_RESTORE_MODE);

    const auto fail = [&](const std::string& error) {
        struct stat now;
        if (::fstatat(qfd, safe_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISREG(now.st_mode) && ::fchmodat(qfd, safe_name.c_str(), 0, 0) != 0) {
            // Nothing more to try: the directory around it is private all the same.
        }
        say("Erreur lors de la restauration: " + error);
        return false;
    };
    if (!S_ISREG(st.st_mode)) return fail(quarantine_path + ": ce n'est pas un fichier ordinaire");

    const std::string name = fs::base_name(original_path);
    if (name.empty() || name == "." || name == "..")
        return fail("la destination " + original_path + " est un dossier");
    fs::SafeDirectory destination;
    if (auto error = open_restore_directory(fs::dir_name(original_path), destination))
        return fail(*error);
    const int dir = destination.fd.get();

    struct stat there;
    if (::fstatat(dir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(there.st_mode)) {
            // In a sticky folder only its owner may remove another user's link: say so
            // instead of announcing a removal that cannot happen.
            struct stat folder;
            if (there.st_uid != ::geteuid() && there.st_uid != 0 && ::fstat(dir, &folder) == 0 &&
                (folder.st_mode & S_ISVTX) != 0)
                return fail("le lien symbolique " + original_path +
                            " appartient à un autre utilisateur");
            say("[!] Sécurité : La destination '" + original_path +
                "' est un lien symbolique. Suppression du lien.");
            if (::unlinkat(dir, name.c_str(), 0) != 0)
                return fail(fs::path_error(original_path, errno));
        } else if (S_ISDIR(there.st_mode)) {
            // Moving into it would bury the file in the folder under its quarantine name.
            return fail("la destination " + original_path + " est un dossier");
        } else if (there.st_uid != ::geteuid()) {
            return fail(foreign_file(original_path));
        } else {
            // Never replace a file that could not be copied aside first.
            fs::FileDescriptor existing(
                ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            struct stat existing_st;
            const bool opened = existing.get() >= 0 && ::fstat(existing.get(), &existing_st) == 0;
            // The name may have been given to someone else's file since it was looked at.
            if (opened && existing_st.st_uid != ::geteuid())
                return fail(foreign_file(original_path));
            if (!opened || !S_ISREG(existing_st.st_mode) ||
                !fs::backup_opened_file(existing.get(), existing_st, dir, name, original_path,
                                        "bak"))
                return fail("impossible de sauvegarder le fichier existant " + original_path);
        }
    }

    if (::fchmodat(qfd, safe_name.c_str(), 0600, 0) != 0)
        return fail(fs::path_error(quarantine_path, errno));
    fs::FileDescriptor source(
        ::openat(qfd, safe_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat source_st;
    if (source.get() < 0 || ::fstat(source.get(), &source_st) != 0)
        return fail(fs::path_error(quarantine_path, errno));

    if (::renameat(qfd, safe_name.c_str(), dir, name.c_str()) == 0) {
        // The descriptor follows the inode: no path is looked up again to set the mode.
        ::fchmod(source.get(), mode);
    } else {
        if (errno != EXDEV)
            return fail(quarantine_path + " -> " + original_path + ": " + fs::error_text(errno));
        if (auto error =
                fs::copy_into_place(source.get(), source_st, dir, name, original_path, mode))
            return fail(*error);
        ::unlinkat(qfd, safe_name.c_str(), 0);
    }

    records.erase(it);
    write_records(records);
    say("Fichier restauré avec succès vers : " + original_path);
    return true;
}

}  // namespace korvane::quarantine
