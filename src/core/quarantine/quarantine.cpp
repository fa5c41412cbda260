// The quarantine store: a file moved in, the moves under way, the start-up sweep. The
// metadata file is metadata_file.cpp's, the way back restore.cpp's.
//
// A file is only ever moved as the inode that was judged: it comes pinned by descriptors
// (its directory and itself), is given a second name in the quarantine (a hard link
// made from its descriptor, or a copy from the descriptor into a temporary file renamed
// into place), recorded, locked at mode 000, and only then is its original name removed,
// through the pinned directory and only while it still names that inode.

#include "core/quarantine/quarantine.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

#include "config.h"
#include "core/quarantine/quarantine_metadata.h"
#include "core/quarantine/store_internal.h"
#include "utils/console.h"
#include "utils/descriptor.h"
#include "utils/fs.h"
#include "utils/no_destructor.h"
#include "utils/pinned_file.h"

namespace korvane::quarantine {

namespace {

constexpr std::string_view SYMLINK_REFUSED = "Lien symbolique refusé";
constexpr std::string_view FILE_CHANGED = "le fichier a été remplacé pendant l'opération";

// Moves under way, so that the end of the process can wait for them: a file is never
// left half-way between its place and the quarantine.
struct MovesInProgress {
    std::mutex mutex;
    std::condition_variable idle;
    int count = 0;
    bool closing = false;
};

// Never destroyed: once finish_moves_before_exit has closed the door, a worker that comes
// to move a file waits on this for good while the process ends, and the mutex and
// condition variable must not be torn down under it by the destructors run at exit.
MovesInProgress& moves_in_progress() {
    static NoDestructor<MovesInProgress> moves;
    return *moves;
}

// The store that CurrentStore installed, if any.
struct StoreState {
    std::mutex mutex;
    const StoreOptions* current = nullptr;
};

StoreState& store_state() {
    static StoreState state;
    return state;
}

// A copy of what the process's store says, read under its lock.
template <typename Member>
Member store_option(Member StoreOptions::*member) {
    StoreState& state = store_state();
    std::lock_guard guard(state.mutex);
    return state.current != nullptr ? state.current->*member : Member{};
}

}  // namespace

namespace detail {

Paths current_paths() {
    Paths paths = store_option(&StoreOptions::paths);
    const config::Settings& settings = config::settings();
    if (paths.quarantine_dir.empty()) paths.quarantine_dir = settings.QUARANTINE_DIR;
    if (paths.metadata_file.empty()) paths.metadata_file = settings.QUARANTINE_METADATA;
    return paths;
}

std::string allow_list_file() {
    std::string file = store_option(&StoreOptions::allow_list_file);
    if (file.empty()) file = fs::join_path(config::settings().BASE_DIR, ".allow_list.json");
    return file;
}

std::optional<std::string> failing_metadata_writes() {
    return store_option(&StoreOptions::failing_metadata_writes);
}

QuarantineDirectory::QuarantineDirectory(const std::string& path, Lock lock) {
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

MoveGuard::MoveGuard() {
    auto& moves = moves_in_progress();
    std::unique_lock guard(moves.mutex);
    moves.idle.wait(guard, [&] { return !moves.closing; });
    ++moves.count;
}

MoveGuard::~MoveGuard() {
    auto& moves = moves_in_progress();
    std::lock_guard guard(moves.mutex);
    if (--moves.count == 0) moves.idle.notify_all();
}

}  // namespace detail

namespace {

using console::say;
using detail::current_paths;
using detail::MoveGuard;
using detail::QuarantineDirectory;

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

// Where a test may stop the process, or hold a move half-way.
void reached(std::string_view step) {
    if (const auto on_step = store_option(&StoreOptions::on_step)) on_step(step);
}

// A link made from the descriptor names exactly the inode that was opened, whatever
// happened to its path meanwhile.
bool link_opened_file(int fd, int dir_fd, const std::string& name) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    return ::linkat(AT_FDCWD, self.c_str(), dir_fd, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
}

std::string octal_mode_text(mode_t mode) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0o%o", static_cast<unsigned>(mode));
    return buffer;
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
        detail::forget_record(id);
        ::unlinkat(qfd, id.c_str(), 0);
        return fail(error);
    };
    if (auto error = detail::record_quarantine(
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

namespace detail {
void reached_step(std::string_view step) { reached(step); }
}  // namespace detail

CurrentStore::CurrentStore(StoreOptions options) : options_(std::move(options)) {
    StoreState& state = store_state();
    std::lock_guard guard(state.mutex);
    previous_ = std::exchange(state.current, &options_);
}

CurrentStore::~CurrentStore() {
    StoreState& state = store_state();
    std::lock_guard guard(state.mutex);
    state.current = previous_;
}

void finish_moves_before_exit() {
    auto& moves = moves_in_progress();
    std::unique_lock guard(moves.mutex);
    moves.idle.wait(guard, [&] { return moves.count == 0; });
    moves.closing = true;
}

void initialize() {
    std::lock_guard guard(detail::metadata_lock());
    const Paths paths = current_paths();
    struct stat st;
    if (::stat(paths.metadata_file.c_str(), &st) != 0 && errno == ENOENT) detail::write_records({});
    sweep_leftovers(paths);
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

}  // namespace korvane::quarantine
