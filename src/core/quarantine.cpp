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

#include <fcntl.h>
#include <rapidjson/document.h>
#include <rapidjson/error/error.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config.h"
#include "utils/console.h"
#include "utils/descriptor.h"
#include "utils/fs.h"
#include "utils/json.h"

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

bool same_inode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool path_exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// chmod that refuses a symbolic link instead of changing its target.
std::optional<std::string> chmod_no_follow(const std::string& path, mode_t mode) {
    if (::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0)
        return failure(path, errno == EOPNOTSUPP ? ELOOP : errno);
    return std::nullopt;
}

// A regular file opened without following a final link and without blocking on a
// FIFO, with what fstat says of it.
struct OpenedFile {
    fs::FileDescriptor fd;
    struct stat st {};
    // False for an O_PATH descriptor: enough to identify the file and rename it, not to
    // copy it.
    bool readable = false;
};

enum class OpenResult { ok, link, not_regular, error };

OpenResult open_checked(const std::string& path, OpenedFile& file, int& errnum) {
    int fd = fs::open_retrying(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    file.readable = fd >= 0;
    // A file that its owner may not read can still be renamed.
    if (fd < 0 && errno == EACCES)
        fd = fs::open_retrying(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        errnum = errno;
        return errnum == ELOOP ? OpenResult::link : OpenResult::error;
    }
    file.fd.reset(fd);
    if (::fstat(fd, &file.st) != 0) {
        errnum = errno;
        return OpenResult::error;
    }
    if (S_ISLNK(file.st.st_mode)) return OpenResult::link;  // only through O_PATH
    if (!S_ISREG(file.st.st_mode)) return OpenResult::not_regular;
    return OpenResult::ok;
}

// Creates `target` (which must not exist, and is never a followed link) as a copy of
// the file open on `in`: content, extended attributes, permission bits and times, synced
// to disk since the source is deleted next. Removes what it made on failure.
std::optional<std::string> copy_into_new_file(int in, const struct stat& st,
                                              const std::string& target) {
    fs::FileDescriptor out(
        fs::open_retrying(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.get() < 0) return failure(target, errno);
    const auto fail = [&](int errnum) {
        out.reset();
        ::unlink(target.c_str());
        return failure(target, errnum);
    };
    if (auto error = fs::copy_opened_file(in, st, out.get(), target)) {
        out.reset();
        ::unlink(target.c_str());
        return error;
    }
    if (::fsync(out.get()) != 0) return fail(errno);
    if (!out.close()) {
        const int e = errno;
        ::unlink(target.c_str());
        return failure(target, e);
    }
    return std::nullopt;
}

std::string sibling_path(const std::string& path, const std::string& name) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return name;
    return path.substr(0, slash + 1) + name;
}

// Moves the file open on `source` from `from` to `to`, replacing a file (or the link
// itself) at `to`. On failure the file is where it was and nothing was left at `to`.
std::optional<std::string> move_opened_file(const OpenedFile& source, const std::string& from,
                                            const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) == 0) {
        struct stat moved;
        if (::lstat(to.c_str(), &moved) == 0 && same_inode(moved, source.st)) return std::nullopt;
        // Something else had been put at `from` after it was checked: give it back.
        if (!path_exists(from)) ::rename(to.c_str(), from.c_str());
        return from + ": " + std::string(FILE_CHANGED);
    }
    if (errno != EXDEV) return from + " -> " + to + ": " + fs::error_text(errno);
    if (!source.readable) return failure(from, EACCES);

    // A temporary name beside the destination keeps a link swapped in at `to` from
    // being written through, and leaves `to` whole until the copy is complete.
    // The ".tmp" ending tells the download watcher to let it pass.
    const std::string temp = sibling_path(to, ".korvane_" + fs::random_hex32() + ".tmp");
    if (auto error = copy_into_new_file(source.fd.get(), source.st, temp)) return error;
    if (::rename(temp.c_str(), to.c_str()) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        return failure(to, e);
    }
    struct stat now;
    if (::lstat(from.c_str(), &now) != 0) {
        // Someone else removed the source meanwhile: the copy is all there is.
        if (errno == ENOENT) return std::nullopt;
        const int e = errno;
        ::unlink(to.c_str());
        return failure(from, e);
    }
    if (!same_inode(now, source.st)) {
        ::unlink(to.c_str());
        return from + ": " + std::string(FILE_CHANGED);
    }
    if (::unlink(from.c_str()) != 0) {
        const int e = errno;
        ::unlink(to.c_str());
        return failure(from, e);
    }
    return std::nullopt;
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
    // which keeps `list` of a large quarantine quick to start.
    char* begin = content->data() + (text.data() - content->data());
    begin[text.size()] = '\0';
    rapidjson::Document document;
    if (json::is_ascii(text)) {
        document.ParseInsitu<rapidjson::kParseIterativeFlag>(begin);
    } else {
        document.ParseInsitu<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag>(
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
    return static_cast<mode_t>(value);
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

std::pair<bool, std::string> refuse_link(const std::string& path) {
    say("[!] Tentative de mise en quarantaine d'un lien symbolique refusée (TOCTOU) : " + path);
    return {false, std::string(SYMLINK_REFUSED)};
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
    struct stat st;
    if (::stat(current_paths().metadata_file.c_str(), &st) != 0 && errno == ENOENT)
        write_records({});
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

std::pair<bool, std::string> quarantine_file(const std::string& filepath) {
    const MoveGuard move_guard;
    const std::string path = fs::normalize_path(filepath);
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return refuse_link(path);

    const auto fail = [&](const std::string& error) -> std::pair<bool, std::string> {
        say("Erreur lors de la mise en quarantaine de " + path + ": " + error);
        return {false, error};
    };

    // From here on the file is known by its descriptor, so a link swapped in after the
    // check above is noticed rather than followed.
    OpenedFile source;
    int errnum = 0;
    switch (open_checked(path, source, errnum)) {
        case OpenResult::ok:
            break;
        case OpenResult::link:
            return refuse_link(path);
        case OpenResult::not_regular:
            return fail(path + ": ce n'est pas un fichier ordinaire");
        case OpenResult::error:
            return fail(failure(path, errnum));
    }

    const std::string filename = fs::base_name(path);
    const std::string id = std::to_string(static_cast<long long>(std::time(nullptr))) + "_" +
                           fs::random_hex32().substr(0, 8) + "_" + filename + ".quarantine";
    const Paths paths = current_paths();
    const std::string destination = fs::join_path(paths.quarantine_dir, id);
    const mode_t mode = source.st.st_mode & 0777;

    if (auto error = move_opened_file(source, path, destination)) return fail(*error);
    // A copy across file systems is a new inode: what the rollback must find there.
    struct stat moved_st {};
    ::lstat(destination.c_str(), &moved_st);

    std::optional<std::string> error = chmod_no_follow(destination, 0);
    if (!error) {
        error = record_quarantine(
            id, QuarantineEntry{path, filename, octal_mode_text(mode), local_iso_time(), {}});
    }
    if (!error) return {true, id};

    // The file did reach the quarantine: put it back where it was, unless something has
    // taken its place meanwhile, in which case it stays locked up rather than lost.
    if (!path_exists(path)) {
        OpenedFile moved;
        int ignored = 0;
        if (!chmod_no_follow(destination, 0600) &&
            open_checked(destination, moved, ignored) == OpenResult::ok &&
            same_inode(moved.st, moved_st) && !move_opened_file(moved, destination, path))
            chmod_no_follow(path, mode);
    }
    return fail(*error);
}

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
    const std::string quarantine_path = fs::join_path(current_paths().quarantine_dir, safe_name);
    struct stat st;
    if (::lstat(quarantine_path.c_str(), &st) != 0) {
        say("Erreur : Fichier physique introuvable en quarantaine : " + quarantine_path);
        return false;
    }
    // Read now, so that a hand-edited value cannot fail the restore after the move.
    mode_t mode = DEFAULT_RESTORE_MODE;
    if (entry.original_mode && !entry.original_mode->empty())
        mode = parse_octal_mode(*entry.original_mode).value_or(DEFAULT_RESTORE_MODE);

    const auto fail = [&](const std::string& error) {
        struct stat now;
        if (::lstat(quarantine_path.c_str(), &now) == 0 && S_ISREG(now.st_mode))
            chmod_no_follow(quarantine_path, 0);
        say("Erreur lors de la restauration: " + error);
        return false;
    };
    if (!S_ISREG(st.st_mode)) return fail(quarantine_path + ": ce n'est pas un fichier ordinaire");

    const std::string parent = fs::dir_name(original_path);
    if (!parent.empty()) {
        if (auto error = fs::make_directories(parent)) return fail(*error);
    }

    struct stat there;
    if (::lstat(original_path.c_str(), &there) == 0) {
        if (S_ISLNK(there.st_mode)) {
            say("[!] Sécurité : La destination '" + original_path +
                "' est un lien symbolique. Suppression du lien.");
            if (::unlink(original_path.c_str()) != 0) return fail(failure(original_path, errno));
        } else if (S_ISDIR(there.st_mode)) {
            // Moving into it would bury the file in the folder under its quarantine name.
            return fail("la destination " + original_path + " est un dossier");
        } else if (S_ISREG(there.st_mode)) {
            // Never replace a file that could not be copied aside first.
            if (!fs::create_backup(original_path, "bak"))
                return fail("impossible de sauvegarder le fichier existant " + original_path);
        }
    }

    if (auto error = chmod_no_follow(quarantine_path, 0600)) return fail(*error);
    OpenedFile source;
    int errnum = 0;
    switch (open_checked(quarantine_path, source, errnum)) {
        case OpenResult::ok:
            break;
        case OpenResult::link:
        case OpenResult::not_regular:
            return fail(quarantine_path + ": ce n'est pas un fichier ordinaire");
        case OpenResult::error:
            return fail(failure(quarantine_path, errnum));
    }
    if (auto error = move_opened_file(source, quarantine_path, original_path)) return fail(*error);
    chmod_no_follow(original_path, mode);

    records.erase(it);
    write_records(records);
    say("Fichier restauré avec succès vers : " + original_path);
    return true;
}

}  // namespace korvane::quarantine
