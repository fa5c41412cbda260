// The quarantine store.
//
// Moving a file is where a swapped-in symbolic link could make us move, lock up or
// overwrite something else, so every move works from a descriptor opened with
// O_NOFOLLOW on the file that was checked: a rename is verified afterwards to have
// moved that very inode (and undone otherwise), and a copy across file systems is made
// from the descriptor into a fresh temporary name beside the destination, renamed into
// place, and the source unlinked only while its path still names the same inode.
// Mode changes by path never follow a link either.
//
// The metadata file is one JSON object written the way its earlier releases wrote it
// (4-space indentation, ASCII only). What this program does not know in it is carried
// through a rewrite rather than dropped: members of a record other than its four
// string fields, and records that are not objects at all (kept, but not listed).

#include "core/quarantine.h"

#include <dirent.h>
#include <fcntl.h>
#include <rapidjson/document.h>
#include <rapidjson/error/error.h>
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
#include <unordered_map>
#include <vector>

#include "config.h"
#include "utils/console.h"
#include "utils/descriptor.h"
#include "utils/fs.h"
#include "utils/json.h"
#include "utils/pinned_file.h"

namespace korvane::quarantine {

namespace {

constexpr std::string_view SYMLINK_REFUSED = "Lien symbolique refusé";
constexpr std::string_view METADATA_WRITE_FAILED =
    "Échec de l'écriture des métadonnées de quarantaine";
constexpr std::string_view FILE_CHANGED = "le fichier a été remplacé pendant l'opération";
constexpr mode_t DEFAULT_RESTORE_MODE = 0644;
// Nesting deeper than this in a hand-edited metadata file is refused as corrupt rather
// than walked recursively.
constexpr int MAX_JSON_DEPTH = 256;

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

std::string failure(const std::string& path, int errnum) {
    return path + ": " + fs::error_text(errnum);
}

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
// Metadata text

using JsonValue = rapidjson::Value;

// One member of the top-level object.
struct Record {
    std::string id;
    QuarantineEntry entry;
    // A record that is not an object, as JSON text indented for its place.
    std::optional<std::string> raw_value;
};

std::string indent(int depth) { return std::string(static_cast<std::size_t>(depth) * 4, ' '); }

std::string string_of(const JsonValue& value) {
    return json::decode_surrogate_escapes(
        std::string_view(value.GetString(), value.GetStringLength()));
}

// Writes `value` as it would appear at nesting `depth` (the depth of the line that holds
// it), in the same layout as the rest of the file.
void append_value(std::string& out, const JsonValue& value, int depth) {
    switch (value.GetType()) {
        case rapidjson::kNullType:
            out += "null";
            return;
        case rapidjson::kFalseType:
            out += "false";
            return;
        case rapidjson::kTrueType:
            out += "true";
            return;
        case rapidjson::kStringType:
            json::append_quoted(out, string_of(value));
            return;
        case rapidjson::kNumberType:
            if (value.IsInt64())
                out += std::to_string(value.GetInt64());
            else if (value.IsUint64())
                out += std::to_string(value.GetUint64());
            else
                json::append_double(out, value.GetDouble());
            return;
        case rapidjson::kArrayType: {
            if (value.Empty()) {
                out += "[]";
                return;
            }
            out += "[\n";
            bool first = true;
            for (const JsonValue& item : value.GetArray()) {
                if (!first) out += ",\n";
                first = false;
                out += indent(depth + 1);
                append_value(out, item, depth + 1);
            }
            out += "\n" + indent(depth) + "]";
            return;
        }
        case rapidjson::kObjectType: {
            if (value.ObjectEmpty()) {
                out += "{}";
                return;
            }
            out += "{\n";
            bool first = true;
            for (const auto& member : value.GetObject()) {
                if (!first) out += ",\n";
                first = false;
                out += indent(depth + 1);
                json::append_quoted(out, string_of(member.name));
                out += ": ";
                append_value(out, member.value, depth + 1);
            }
            out += "\n" + indent(depth) + "}";
            return;
        }
    }
}

bool too_deep(const JsonValue& value, int depth) {
    if (depth > MAX_JSON_DEPTH) return true;
    if (value.IsArray()) {
        for (const JsonValue& item : value.GetArray())
            if (too_deep(item, depth + 1)) return true;
    } else if (value.IsObject()) {
        for (const auto& member : value.GetObject())
            if (too_deep(member.value, depth + 1)) return true;
    }
    return false;
}

std::string render_value(const JsonValue& value, int depth) {
    std::string out;
    append_value(out, value, depth);
    return out;
}

std::optional<std::string> QuarantineEntry::*known_field(std::string_view key) {
    if (key == "original_path") return &QuarantineEntry::original_path;
    if (key == "original_name") return &QuarantineEntry::original_name;
    if (key == "original_mode") return &QuarantineEntry::original_mode;
    if (key == "quarantined_at") return &QuarantineEntry::quarantined_at;
    return nullptr;
}

void set_other_field(QuarantineEntry& entry, const std::string& key, std::string text) {
    for (auto& [name, value] : entry.other_fields) {
        if (name == key) {
            value = std::move(text);
            return;
        }
    }
    entry.other_fields.emplace_back(key, std::move(text));
}

void erase_other_field(QuarantineEntry& entry, const std::string& key) {
    std::erase_if(entry.other_fields, [&](const auto& field) { return field.first == key; });
}

// Records sit at depth 1, their fields at depth 2. A repeated key keeps its first place
// and its last value.
Record to_record(const std::string& id, const JsonValue& value) {
    Record record{id, {}, std::nullopt};
    if (!value.IsObject()) {
        record.raw_value = render_value(value, 1);
        return record;
    }
    for (const auto& member : value.GetObject()) {
        const std::string key = string_of(member.name);
        const auto field = known_field(key);
        if (field && member.value.IsString()) {
            record.entry.*field = string_of(member.value);
            erase_other_field(record.entry, key);
        } else {
            if (field) (record.entry.*field).reset();
            set_other_field(record.entry, key, render_value(member.value, 2));
        }
    }
    return record;
}

void append_entry(std::string& out, const QuarantineEntry& entry) {
    std::vector<std::pair<std::string_view, std::string>> fields;
    const auto add_known = [&](std::string_view key, const std::optional<std::string>& value) {
        if (value) fields.emplace_back(key, json::quote(*value));
    };
    add_known("original_path", entry.original_path);
    add_known("original_name", entry.original_name);
    add_known("original_mode", entry.original_mode);
    add_known("quarantined_at", entry.quarantined_at);
    for (const auto& [key, text] : entry.other_fields) {
        const auto field = known_field(key);
        if (field && entry.*field) continue;
        fields.emplace_back(key, text);
    }
    if (fields.empty()) {
        out += "{}";
        return;
    }
    out += "{\n";
    bool first = true;
    for (const auto& [key, text] : fields) {
        if (!first) out += ",\n";
        first = false;
        out += indent(2);
        json::append_quoted(out, key);
        out += ": ";
        out += text;
    }
    out += '\n';
    out += indent(1);
    out += '}';
}

std::string render_records(const std::vector<Record>& records) {
    if (records.empty()) return "{}";
    std::string out = "{\n";
    bool first = true;
    for (const Record& record : records) {
        if (!first) out += ",\n";
        first = false;
        out += indent(1);
        json::append_quoted(out, record.id);
        out += ": ";
        if (record.raw_value)
            out += *record.raw_value;
        else
            append_entry(out, record.entry);
    }
    out += "\n}";
    return out;
}

std::string parse_error_text(rapidjson::ParseErrorCode code, std::size_t offset) {
    std::string_view what;
    switch (code) {
        case rapidjson::kParseErrorDocumentEmpty:
            what = "document vide";
            break;
        case rapidjson::kParseErrorDocumentRootNotSingular:
            what = "contenu en trop après la valeur";
            break;
        case rapidjson::kParseErrorValueInvalid:
            what = "valeur invalide";
            break;
        case rapidjson::kParseErrorObjectMissName:
            what = "nom de membre attendu";
            break;
        case rapidjson::kParseErrorObjectMissColon:
            what = "« : » attendu";
            break;
        case rapidjson::kParseErrorObjectMissCommaOrCurlyBracket:
            what = "« , » ou « } » attendu";
            break;
        case rapidjson::kParseErrorArrayMissCommaOrSquareBracket:
            what = "« , » ou « ] » attendu";
            break;
        case rapidjson::kParseErrorStringUnicodeEscapeInvalidHex:
            what = "échappement \\u invalide";
            break;
        case rapidjson::kParseErrorStringUnicodeSurrogateInvalid:
            what = "paire de substitution invalide";
            break;
        case rapidjson::kParseErrorStringEscapeInvalid:
            what = "échappement invalide";
            break;
        case rapidjson::kParseErrorStringMissQuotationMark:
            what = "guillemet fermant manquant";
            break;
        case rapidjson::kParseErrorStringInvalidEncoding:
            what = "texte UTF-8 invalide";
            break;
        case rapidjson::kParseErrorNumberTooBig:
            what = "nombre trop grand";
            break;
        case rapidjson::kParseErrorNumberMissFraction:
            what = "partie décimale manquante";
            break;
        case rapidjson::kParseErrorNumberMissExponent:
            what = "exposant manquant";
            break;
        default:
            what = "erreur de syntaxe";
            break;
    }
    return "JSON invalide à l'octet " + std::to_string(offset) + " : " + std::string(what);
}

std::string_view trim_white_space(std::string_view text) {
    // The characters that a text-mode reader strips as white space.
    constexpr std::string_view WHITE = " \t\n\r\v\f\x1c\x1d\x1e\x1f";
    const std::size_t begin = text.find_first_not_of(WHITE);
    if (begin == std::string_view::npos) return {};
    const std::size_t end = text.find_last_not_of(WHITE);
    return text.substr(begin, end - begin + 1);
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
        error = fs::atomic_write_file(paths.metadata_file, render_records(records), options);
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
    const std::string_view text = trim_white_space(*content);
    if (text.empty()) return {};

    // Parsed in place: the strings stay in the buffer just read instead of being copied,
    // which keeps `list` of a large quarantine quick to start. The encoding check reads a
    // whole UTF-8 sequence at a time, so a file that ends inside one must still find
    // terminating bytes after it rather than the end of the buffer.
    const std::size_t offset = static_cast<std::size_t>(text.data() - content->data());
    const std::size_t size = text.size();
    content->resize(offset + size);
    content->append(4, '\0');
    char* begin = content->data() + offset;
    rapidjson::Document document;
    if (json::is_ascii(std::string_view(begin, size))) {
        document.ParseInsitu<rapidjson::kParseIterativeFlag>(begin);
    } else {
        document
            .ParseInsitu<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag>(
                begin);
    }
    if (document.HasParseError())
        return reset_corrupt(metadata_file,
                             parse_error_text(document.GetParseError(), document.GetErrorOffset()));
    // Every operation needs a mapping of IDs; anything else cannot be kept up to date, so
    // it is set aside like broken text.
    if (!document.IsObject())
        return reset_corrupt(metadata_file, "le contenu n'est pas un objet JSON");
    if (too_deep(document, 0)) return reset_corrupt(metadata_file, "imbrication trop profonde");

    std::vector<Record> records;
    records.reserve(document.MemberCount());
    // Keys view the ids inside `records`, which never reallocates (reserved above) and
    // whose ids never change once stored.
    std::unordered_map<std::string_view, std::size_t> index;
    index.reserve(document.MemberCount());
    for (const auto& member : document.GetObject()) {
        Record record = to_record(string_of(member.name), member.value);
        const auto found = index.find(record.id);
        if (found == index.end()) {
            records.push_back(std::move(record));
            index.emplace(records.back().id, records.size() - 1);
        } else {
            records[found->second].entry = std::move(record.entry);
            records[found->second].raw_value = std::move(record.raw_value);
        }
    }
    return records;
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
    text = trim_white_space(text);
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
    if (!quarantine_dir.ok()) return fail(failure(paths.quarantine_dir, quarantine_dir.error()));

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
            return fail(failure(path, errno));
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
    if (linked && ::fchmod(file.fd.get(), 0) != 0) return undo(failure(path, errno));
    reached("locked");
    if (!fs::name_still_names_file(file)) return undo(path + ": " + std::string(FILE_CHANGED));
    if (::unlinkat(file.dir.get(), file.name.c_str(), 0) != 0) return undo(failure(path, errno));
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
            const std::string error = failure(path, errnum);
            say("Erreur lors de la mise en quarantaine de " + path + ": " + error);
            return {false, error};
        }
    }
}

namespace {

// Gives a directory that the restore may write into, or the reason it may not.
std::optional<std::string> open_restore_directory(const std::string& parent,
                                                  fs::FileDescriptor& dir) {
    const std::string where = parent.empty() ? "." : parent;
    if (!parent.empty()) {
        if (auto error = fs::make_directories(parent)) return error;
    }
    dir.reset(fs::open_retrying(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return failure(where, errno);
    struct stat st;
    if (::fstat(dir.get(), &st) != 0) return failure(where, errno);
    // Whoever owns the directory decides what happens to what lands in it.
    if (st.st_uid != ::geteuid() && st.st_uid != 0)
        return "le dossier " + where + " appartient à un autre utilisateur";
    return std::nullopt;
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

    fs::FileDescriptor dir;
    if (auto error = open_restore_directory(fs::dir_name(original_path), dir)) return fail(*error);
    const std::string name = fs::base_name(original_path);
    if (name.empty() || name == "." || name == "..")
        return fail("la destination " + original_path + " est un dossier");

    struct stat there;
    if (::fstatat(dir.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(there.st_mode)) {
            say("[!] Sécurité : La destination '" + original_path +
                "' est un lien symbolique. Suppression du lien.");
            if (::unlinkat(dir.get(), name.c_str(), 0) != 0)
                return fail(failure(original_path, errno));
        } else if (S_ISDIR(there.st_mode)) {
            // Moving into it would bury the file in the folder under its quarantine name.
            return fail("la destination " + original_path + " est un dossier");
        } else {
            // Never replace a file that could not be copied aside first.
            fs::FileDescriptor existing(
                ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            struct stat existing_st;
            if (existing.get() < 0 || ::fstat(existing.get(), &existing_st) != 0 ||
                !S_ISREG(existing_st.st_mode) ||
                !fs::backup_opened_file(existing.get(), existing_st, dir.get(), name, original_path,
                                        "bak"))
                return fail("impossible de sauvegarder le fichier existant " + original_path);
        }
    }

    if (::fchmodat(qfd, safe_name.c_str(), 0600, 0) != 0)
        return fail(failure(quarantine_path, errno));
    fs::FileDescriptor source(
        ::openat(qfd, safe_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat source_st;
    if (source.get() < 0 || ::fstat(source.get(), &source_st) != 0)
        return fail(failure(quarantine_path, errno));

    if (::renameat(qfd, safe_name.c_str(), dir.get(), name.c_str()) == 0) {
        // The descriptor follows the inode: no path is looked up again to set the mode.
        ::fchmod(source.get(), mode);
    } else {
        if (errno != EXDEV)
            return fail(quarantine_path + " -> " + original_path + ": " + fs::error_text(errno));
        if (auto error =
                fs::copy_into_place(source.get(), source_st, dir.get(), name, original_path, mode))
            return fail(*error);
        ::unlinkat(qfd, safe_name.c_str(), 0);
    }

    records.erase(it);
    write_records(records);
    say("Fichier restauré avec succès vers : " + original_path);
    return true;
}

}  // namespace korvane::quarantine
