// Start-up settings.
//
// The .env reader takes each line literally: no keywords, escapes, comments after a
// value or references to other variables. A variable that the environment already holds
// always wins, and within one file the first line for a name wins. The first candidate
// that is a readable regular file is the only one read, even when it names nothing of
// interest; a candidate that turns out to be unusable part-way (a line that is not UTF-8
// or that cannot be set) is dropped where it stands and the next one is tried.

#include "config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "platform/self_path.h"
#include "utils/descriptor.h"
#include "utils/fs.h"
#include "utils/safe_path.h"
#include "utils/utf8.h"

namespace korvane::config {

namespace {

Settings current_settings;

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

// Quotes of either kind come off both ends, however many: a value written 'x' or "x" and
// one pasted with stray quotes read the same.
std::string_view strip_quotes(std::string_view text) {
    const std::size_t begin = text.find_first_not_of("'\"");
    if (begin == std::string_view::npos) return {};
    const std::size_t end = text.find_last_not_of("'\"");
    return text.substr(begin, end - begin + 1);
}

// Sets every name of one file that the environment does not hold yet. False when the
// file must be abandoned.
bool apply_env_lines(std::string_view content) {
    const EnvAssignments parsed = parse_env_text(content);
    for (const auto& [name, value] : parsed.variables) {
        if (std::getenv(name.c_str())) continue;
        if (::setenv(name.c_str(), value.c_str(), 0) != 0) return false;
    }
    return parsed.complete;
}

// The content of a candidate that is a regular file (links followed) belonging to us or
// to the administrator. A file that someone else put in our way (a ".env" planted in a
// shared directory such as /tmp, where the working directory may be) is passed over:
// its names would reach our children's environment and could point the key at another
// server.
std::optional<std::string> read_env_candidate(const std::string& path) {
    const fs::FileDescriptor fd(fs::open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd.get() < 0) return std::nullopt;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_uid != ::geteuid() && st.st_uid != 0))
        return std::nullopt;
    std::string content;
    if (!fs::read_to_end(fd.get(), content)) return std::nullopt;
    return content;
}

std::string setting_from_environment(const char* name, std::string_view fallback) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string(fallback);
}

// The home directory as the exclusion rules compare it: no trailing "/", "/" at least.
std::string home_for_rules() {
    std::string home = fs::home_dir();
    while (!home.empty() && home.back() == '/') home.pop_back();
    return home.empty() ? "/" : home;
}

std::optional<std::string> make_private_directory(const std::string& path) {
    if (auto error = fs::make_directories(path)) return error;
    if (::chmod(path.c_str(), 0700) != 0) return fs::path_error(path, errno);
    return std::nullopt;
}

constexpr std::string_view API_KEY_NAME = "VIRUSTOTAL_API_KEY";
// A .env of the user's that is larger than this is no settings file of ours.
constexpr std::size_t MAX_ENV_BYTES = 1 << 20;

// A key that the .env reader gives back exactly as written: printable ASCII without the
// white space that it trims, the quotes that it strips, or a backslash that a reader of
// the file might take for an escape.
bool key_fits_env_line(std::string_view key) {
    for (const char c : key) {
        if (c <= ' ' || c > '~' || c == '"' || c == '\'' || c == '\\' || c == '`') return false;
    }
    return !key.empty();
}

// True when `line` is one that sets the key (what the reader would take as its name).
bool sets_api_key(std::string_view line) {
    line = utf8::trim_white_space(line);
    if (line.empty() || line.front() == '#') return false;
    const std::size_t equals = line.find('=');
    return equals != std::string_view::npos &&
           utf8::trim_white_space(line.substr(0, equals)) == API_KEY_NAME;
}

// The file's lines with the key's first line replaced (and later ones dropped, which
// the reader would pass over anyway), or the key's line added at the end.
std::string with_api_key(std::string_view content, const std::string& key) {
    const std::string key_line = std::string(API_KEY_NAME) + "=" + key;
    std::string out;
    bool written = false;
    std::size_t pos = 0;
    while (pos < content.size()) {
        const std::size_t end = content.find('\n', pos);
        const std::string_view line =
            content.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        pos = end == std::string_view::npos ? content.size() : end + 1;
        if (sets_api_key(line)) {
            if (written) continue;
            written = true;
            out += key_line;
            if (line.ends_with('\r')) out += '\r';
        } else {
            out += line;
        }
        if (end != std::string_view::npos) out += '\n';
    }
    if (!written) {
        if (!out.empty() && out.back() != '\n') out += '\n';
        out += key_line + "\n";
    }
    return out;
}

// Opens (making it 0700 when missing) the directory `name` inside `parent` without
// following a link, and only when it is ours. The failure's French text, or nothing.
std::optional<std::string> open_own_directory(int parent, const std::string& name,
                                              const std::string& shown, fs::FileDescriptor& out) {
    struct stat st;
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return fs::path_error(shown, errno);
        if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST)
            return fs::path_error(shown, errno);
    } else if (S_ISLNK(st.st_mode)) {
        return shown + " est un lien symbolique : la clé n'y est pas enregistrée.";
    }
    out.reset(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (out.get() < 0) {
        if (errno == ELOOP || errno == ENOTDIR)
            return shown + " n'est pas un dossier : la clé n'y est pas enregistrée.";
        return fs::path_error(shown, errno);
    }
    if (::fstat(out.get(), &st) != 0) return fs::path_error(shown, errno);
    if (st.st_uid != ::geteuid())
        return shown + " appartient à un autre utilisateur : la clé n'y est pas enregistrée.";
    // The key's own folder: nobody else needs to list it.
    if ((st.st_mode & 077) != 0 && ::fchmod(out.get(), st.st_mode & 0700) != 0)
        return fs::path_error(shown, errno);
    return std::nullopt;
}

// What the .env in `dir` holds now: "" when there is none. Only a regular file of ours,
// reached without a link.
bool read_own_env(int dir, const std::string& shown, std::string& content, std::string& error) {
    fs::FileDescriptor fd(::openat(dir, ".env", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
        if (errno == ENOENT) return true;
        error = errno == ELOOP ? shown + " est un lien symbolique : la clé n'y est pas enregistrée."
                               : fs::path_error(shown, errno);
        return false;
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) {
        error = fs::path_error(shown, errno);
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() ||
        static_cast<std::size_t>(st.st_size) > MAX_ENV_BYTES) {
        error =
            shown + " n'est pas un fichier de réglages à vous : la clé n'y est pas enregistrée.";
        return false;
    }
    if (!fs::read_to_end(fd.get(), content)) {
        error = fs::path_error(shown, errno);
        return false;
    }
    return true;
}

}  // namespace

std::string user_env_file() { return fs::join_path(fs::home_dir(), ".config/korvane/.env"); }

std::optional<std::string> save_api_key(const std::string& key) {
    if (key.empty()) return std::string("Aucune clé saisie.");
    if (!key_fits_env_line(key))
        return std::string(
            "La clé contient un caractère qui ne peut pas être enregistré (espace, guillemet, "
            "barre oblique inverse, saut de ligne ou caractère non ASCII).");
    const std::string home = fs::home_dir();
    const std::string config_dir = fs::join_path(home, ".config");
    const std::string korvane_dir = fs::join_path(config_dir, "korvane");
    const std::string env_file = fs::join_path(korvane_dir, ".env");

    // The home and ~/.config may be links of the user's own (a dotfiles tree); the
    // folder that holds the key may not.
    fs::SafeDirectory config;
    fs::SafeWalkOptions walk;
    walk.create_missing = true;
    if (auto error = fs::open_directory_safely(config_dir, config, walk)) return error;
    fs::FileDescriptor dir;
    if (auto error = open_own_directory(config.fd.get(), "korvane", korvane_dir, dir)) return error;

    std::string content;
    std::string error;
    if (!read_own_env(dir.get(), env_file, content, error)) return error;

    // Written through the descriptor of the folder just checked, whatever its path
    // names meanwhile.
    const std::string held = "/proc/self/fd/" + std::to_string(dir.get());
    fs::AtomicWriteOptions options;
    options.temp_prefix = held + "/.env.tmp_";
    options.mode = 0600;
    options.sync = true;
    if (auto failure = fs::atomic_write_file(held + "/.env", with_api_key(content, key), options)) {
        // The failure names the descriptor's path; the user knows the file by its own.
        const std::size_t cut = failure->rfind(": ");
        return "Impossible d'enregistrer la clé dans " + env_file + " : " +
               (cut == std::string::npos ? *failure : failure->substr(cut + 2));
    }
    return std::nullopt;
}

EnvAssignments parse_env_text(std::string_view content) {
    EnvAssignments parsed;
    std::size_t pos = 0;
    while (pos < content.size()) {
        const std::size_t end = content.find_first_of("\r\n", pos);
        std::string_view line =
            content.substr(pos, end == std::string_view::npos ? end : end - pos);
        if (end == std::string_view::npos) {
            pos = content.size();
        } else {
            pos = end + 1;
            if (content[end] == '\r' && pos < content.size() && content[pos] == '\n') ++pos;
        }
        parsed.complete = utf8::is_valid(line);
        if (!parsed.complete) break;
        line = utf8::trim_white_space(line);
        if (line.empty() || line.front() == '#') continue;
        const std::size_t equals = line.find('=');
        if (equals == std::string_view::npos) continue;
        std::string name(utf8::trim_white_space(line.substr(0, equals)));
        std::string value(strip_quotes(utf8::trim_white_space(line.substr(equals + 1))));
        // The environment cannot hold an empty name or a NUL byte.
        parsed.complete = !name.empty() && name.find('\0') == std::string::npos &&
                          value.find('\0') == std::string::npos;
        if (!parsed.complete) break;
        parsed.variables.emplace_back(std::move(name), std::move(value));
    }
    return parsed;
}

ProgramLocation locate_program() {
    if (auto root = self::source_root()) return {*root, true};
    return {self::executable_dir(), false};
}

void load_env(const std::string& program_root) {
    const std::string home = fs::home_dir();
    const std::string candidates[] = {
        fs::join_path(program_root, ".env"),
        fs::join_path(fs::join_path(home, ".config/korvane"), ".env"),
        fs::join_path(fs::join_path(home, ".local/share/korvane"), ".env"),
        ".env",
    };
    for (const auto& candidate : candidates) {
        const auto content = read_env_candidate(candidate);
        if (!content) continue;
        if (apply_env_lines(*content)) return;
    }
}

std::vector<std::string> get_initial_monitored_dirs() {
    std::vector<std::string> dirs;
    for (const std::string& candidate :
         {fs::home_dir(), std::string("/tmp"), std::string("/var/tmp"), std::string("/dev/shm")}) {
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
            ::access(candidate.c_str(), R_OK) == 0)
            dirs.push_back(candidate);
    }
    return dirs;
}

std::optional<std::string> initialize(const ProgramLocation& location) {
    Settings s;
    s.program_root = location.program_root;
    s.from_source_tree = location.from_source_tree;

    s.api_key_from_environment = std::getenv("VIRUSTOTAL_API_KEY") != nullptr;
    load_env(location.program_root);
    s.VIRUSTOTAL_API_KEY = setting_from_environment("VIRUSTOTAL_API_KEY", API_KEY_PLACEHOLDER);
    s.VIRUSTOTAL_BASE_URL =
        setting_from_environment("VIRUSTOTAL_BASE_URL", DEFAULT_VIRUSTOTAL_BASE_URL);
    if (s.VIRUSTOTAL_BASE_URL.empty()) s.VIRUSTOTAL_BASE_URL = DEFAULT_VIRUSTOTAL_BASE_URL;
    if (s.VIRUSTOTAL_BASE_URL.back() == '/') s.VIRUSTOTAL_BASE_URL.pop_back();
    s.VIRUSTOTAL_CA_BUNDLE = setting_from_environment("VIRUSTOTAL_CA_BUNDLE", "");
    s.MONITORED_DIRS = get_initial_monitored_dirs();

    if (location.from_source_tree) {
        s.BASE_DIR = location.program_root;
    } else {
        s.BASE_DIR = fs::join_path(fs::home_dir(), ".local/share/korvane");
        if (auto error = fs::make_directories(s.BASE_DIR)) return error;
        ::chmod(s.BASE_DIR.c_str(), 0700);  // a mode that cannot be set is not fatal here
    }
    s.QUARANTINE_DIR = fs::join_path(s.BASE_DIR, "quarantine");
    s.REPORTS_DIR = fs::join_path(s.BASE_DIR, "reports");
    s.QUARANTINE_METADATA = fs::join_path(s.QUARANTINE_DIR, "metadata.json");
    s.SCAN_CACHE_FILE = fs::join_path(s.BASE_DIR, ".scan_cache.json");
    s.VT_QUOTA_FILE = fs::join_path(s.BASE_DIR, ".vt_quota.json");

    // Published before the directories are made so that a failing start still reports
    // where it meant to put them.
    current_settings = s;
    if (auto error = make_private_directory(s.QUARANTINE_DIR)) return error;
    if (auto error = make_private_directory(s.REPORTS_DIR)) return error;
    return std::nullopt;
}

const Settings& settings() { return current_settings; }

void set_monitored_dirs_for_testing(std::vector<std::string> dirs) {
    current_settings.MONITORED_DIRS = std::move(dirs);
}

bool has_api_key() { return current_settings.VIRUSTOTAL_API_KEY != API_KEY_PLACEHOLDER; }

bool is_excluded_path(std::string_view filepath) {
    const std::string path = fs::normalize_path(filepath);
    // By whole components: ~/.local/share/korvane-notes is not the data directory, nor
    // ~/.configuration the settings folder.
    const auto lies_under = [&path](std::string_view root) {
        return starts_with(path, root) &&
               (path.size() == root.size() || root.ends_with('/') || path[root.size()] == '/');
    };
    const std::string& base = current_settings.BASE_DIR;
    if (!base.empty() && lies_under(base)) return true;
    if (lies_under("/dev/shm")) return false;
    if (lies_under("/proc") || lies_under("/sys") || lies_under("/dev")) return true;
    const std::string home = home_for_rules();
    for (const char* name : {".cache", ".gemini", ".config"}) {
        if (lies_under(fs::join_path(home, name))) return true;
    }
    if (path.find("/.git/") != std::string::npos || path.ends_with("/.git")) return true;
    for (const char* suffix : {".db-wal", ".db-shm", ".sqlite-wal", ".sqlite-shm"}) {
        if (path.ends_with(suffix)) return true;
    }
    return false;
}

}  // namespace korvane::config
