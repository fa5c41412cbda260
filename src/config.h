#pragma once
// Settings fixed once at program start: the API key and the VirusTotal address, the
// watched roots, the data directory and the paths inside it, and the path filter that
// keeps the program's own files and pure noise out of every analysis.
//
// Thread safety: `initialize` runs once, before any other thread starts; afterwards the
// settings are only read, from every thread. `is_excluded_path` keeps no state.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvane::config {

inline constexpr std::string_view API_KEY_PLACEHOLDER = "VOTRE_CLE_API_ICI";
inline constexpr std::string_view DEFAULT_VIRUSTOTAL_BASE_URL = "https://www.virustotal.com";

struct Settings {
    std::string VIRUSTOTAL_API_KEY{API_KEY_PLACEHOLDER};
    // The key came from the process's environment, not from a .env file: a key saved
    // through `save_api_key` does not replace it.
    bool api_key_from_environment = false;
    // Scheme and host of the VirusTotal service, without a trailing "/".
    std::string VIRUSTOTAL_BASE_URL{DEFAULT_VIRUSTOTAL_BASE_URL};
    // A PEM file of trusted certificates; empty: the system's store.
    std::string VIRUSTOTAL_CA_BUNDLE;
    std::vector<std::string> MONITORED_DIRS;
    std::string BASE_DIR;
    std::string QUARANTINE_DIR;
    std::string REPORTS_DIR;
    std::string QUARANTINE_METADATA;
    std::string SCAN_CACHE_FILE;
    std::string VT_QUOTA_FILE;
    // The directory that holds the program: the source tree's top for a run from the
    // build tree, the executable's directory for the installed program.
    std::string program_root;
    bool from_source_tree = false;
};

// Where the program runs from.
struct ProgramLocation {
    std::string program_root;
    bool from_source_tree = false;
};

// Finds the program root from the running executable (see self_path.h).
ProgramLocation locate_program();

// The start-up: reads the .env files, fixes the key and the watched roots, creates the
// data directory (installed program only) and its "quarantine" and "reports"
// sub-directories with mode 0700. Gives the system's description of a failure that must
// end the program, or nothing.
std::optional<std::string> initialize(const ProgramLocation& location);

// The settings; valid after `initialize`.
const Settings& settings();

// Replaces the watched roots, for tests whose switch-on must not watch the real /tmp.
// Only before any watcher or worker runs.
void set_monitored_dirs_for_testing(std::vector<std::string> dirs);

// True when a real key is configured (the placeholder means none; an empty key counts).
bool has_api_key();

// The assignments of one .env file's text, in file order, up to the line that makes the
// file unusable (not UTF-8, an empty name, a NUL byte); `complete` is false when there
// was such a line. Names are never empty and hold neither NUL nor "=".
struct EnvAssignments {
    std::vector<std::pair<std::string, std::string>> variables;
    bool complete = true;
};
EnvAssignments parse_env_text(std::string_view content);

// Reads the four .env candidates in order and stops after the first regular file that
// could be read; sets every name that the environment does not hold yet. A candidate
// owned by another user than us or root is passed over.
void load_env(const std::string& program_root);

// The .env file where the user's key is saved: "~/.config/korvane/.env".
std::string user_env_file();

// Writes "VIRUSTOTAL_API_KEY={key}" into `user_env_file()` (the directory made 0700, the
// file 0600, replaced whole), in place of the line that set it before; every other line
// of the file stays as it was. A link at ~/.config/korvane or at the file, a directory or
// file of another user, and a key that the .env reader would not give back unchanged
// (white space, quotes, control characters, beyond ASCII) are refused. Gives a French
// text that says why it failed, or nothing. The running process keeps the key it started
// with; the next start reads the new one, unless the environment names a key.
std::optional<std::string> save_api_key(const std::string& key);

// The home directory, /tmp, /var/tmp and /dev/shm, each kept when it is a readable
// directory, in that order.
std::vector<std::string> get_initial_monitored_dirs();

// True when the path must never be analysed (the program's own data, kernel file
// systems, the user's caches and settings, version-control internals, database journals).
bool is_excluded_path(std::string_view filepath);

}  // namespace korvane::config
