/*
 * Tests the configuration layer against real files, directories and the process environment.
 * load_env copies the first usable of four .env candidates into the environment without overriding
 * what is already set, and parse_env_text turns text into ordered assignments and reports whether
 * a bad line cut the text short. initialize creates the data directories with private modes and
 * fills settings(), is_excluded_path decides which paths stay out of analysis, and save_api_key
 * rewrites the key's line in the second candidate. ConfigTest gives each test its own HOME,
 * working directory and program root, and clears every name in TOUCHED in SetUp and restores it in
 * TearDown, so variables set by one test do not leak into the next.
 */
#include "config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/self_path.h"
#include "support/temp_dir.h"

namespace korvane::config {
namespace {

using korvane::testing::TempDir;
using korvane::testing::write_file;

// Every variable a test touches, cleared before and put back after.
const std::vector<std::string> TOUCHED = {
    "HOME",
    "VIRUSTOTAL_API_KEY",
    "VIRUSTOTAL_BASE_URL",
    "VIRUSTOTAL_CA_BUNDLE",
    "KVT_A",
    "KVT_B",
    "KVT_C",
    "KVT_D",
    "KVT_E",
    "export KVT_F",
    "KVT_G",
    "KVT_H",
    "KVT_DUP",
    "KVT_SPACE",
};

// A clean stage: its own HOME, working directory and program root, and none of the
// variables above set.
class ConfigTest : public ::testing::Test {
protected:
    // Each name's prior value is saved before it is unset, so TearDown can tell a variable that
    // was absent from one that was set to empty text.
    void SetUp() override {
        for (const auto& name : TOUCHED) {
            // The value is copied into a std::string before the unsetenv below, which may
            // invalidate the pointer that getenv returned.
            if (const char* value = std::getenv(name.c_str())) saved_[name] = value;
            ::unsetenv(name.c_str());
        }
        ::setenv("HOME", home_.path().c_str(), 1);
        // If getcwd fails, for example on a path longer than the buffer, the test returns to "/"
        // afterwards.
        char buffer[4096];
        old_cwd_ = ::getcwd(buffer, sizeof buffer) ? buffer : "/";
        // The working directory's .env, candidate 3, now lies in a temporary directory. A failed
        // chdir ends the test here rather than letting it read a real .env.
        ASSERT_EQ(::chdir(cwd_.path().c_str()), 0);
    }
    // The working directory is restored first. Each TOUCHED variable is then set back to its saved
    // value, or unset if it had none before SetUp.
    void TearDown() override {
        EXPECT_EQ(::chdir(old_cwd_.c_str()), 0);
        for (const auto& name : TOUCHED) {
            auto it = saved_.find(name);
            if (it != saved_.end())
                ::setenv(name.c_str(), it->second.c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }
    // The four candidates, in order.
    std::string candidate(int index) const {
        // Index 3 and any other value map to the working directory's file.
        switch (index) {
            case 0:
                return root_ / ".env";
            case 1:
                return home_ / ".config/korvane/.env";
            case 2:
                return home_ / ".local/share/korvane/.env";
            default:
                return cwd_ / ".env";
        }
    }

    // The three directories are created with the fixture and live as long as it does. saved_ holds
    // the values from before SetUp, and old_cwd_ is where TearDown returns.
    TempDir home_, cwd_, root_;
    std::map<std::string, std::string> saved_;
    std::string old_cwd_;
};

// An unset variable maps to nullopt, so expectations can tell it apart from a variable set to
// empty text, as the "an empty value" case needs.
std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

// When a case's content equals this text, the candidate is created as a directory instead of a
// file. The comparison is on the text, since content is a std::string.
constexpr const char* DIRECTORY = "<dir>";

// Each case stages files by candidate index (0 to 3) and sets the preset variables before loading.
// It then checks expected, where nullopt means the variable must stay unset.
struct EnvCase {
    const char* title;
    std::map<int, std::string> files;  // candidate index -> content, or DIRECTORY
    std::map<std::string, std::string> preset;
    std::map<std::string, std::optional<std::string>> expected;
};

TEST_F(ConfigTest, LoadEnvCases) {
    // The table encodes these rules. A readable file, even an empty one, ends the search. A
    // directory, or a file abandoned at a bad line, passes on to the next candidate. Values set
    // before the bad line remain set. In the UTF-8 case, KVT_A=1 comes from candidate 0. Candidate
    // 1's KVT_A=other loses because KVT_A is already set, while its KVT_D=4 is new.
    const std::vector<EnvCase> cases = {
        {"the environment wins over every file",
         {{0, "VIRUSTOTAL_API_KEY=from_file\n"}},
         {{"VIRUSTOTAL_API_KEY", "from_env"}},
         {{"VIRUSTOTAL_API_KEY", "from_env"}}},
        {"white space and quotes",
         {{0, "  KVT_A  =  \"  hello world \"  \nKVT_B='abc\nKVT_C=\"'x'\"'\nKVT_D=\"\"\n"}},
         {},
         {{"KVT_A", "  hello world "}, {"KVT_B", "abc"}, {"KVT_C", "x"}, {"KVT_D", ""}}},
        {"an empty value is set as empty text",
         {{0, "VIRUSTOTAL_API_KEY=\n"}},
         {},
         {{"VIRUSTOTAL_API_KEY", ""}}},
        {"a readable first file hides later ones",
         {{0, "KVT_A=1\n"}, {1, "VIRUSTOTAL_API_KEY=hidden\n"}},
         {},
         {{"KVT_A", "1"}, {"VIRUSTOTAL_API_KEY", std::nullopt}}},
        {"an empty first file hides later ones too",
         {{0, ""}, {3, "KVT_A=1\n"}},
         {},
         {{"KVT_A", std::nullopt}}},
        {"a directory is skipped",
         {{0, DIRECTORY}, {1, "KVT_A=from_config\n"}, {2, "KVT_B=never\n"}},
         {},
         {{"KVT_A", "from_config"}, {"KVT_B", std::nullopt}}},
        {"invalid UTF-8 abandons the file, keeping what it set",
         {{0, "KVT_A=1\nKVT_B=caf\xe9\nKVT_C=3\n"}, {1, "KVT_A=other\nKVT_D=4\n"}},
         {},
         {{"KVT_A", "1"}, {"KVT_B", std::nullopt}, {"KVT_C", std::nullopt}, {"KVT_D", "4"}}},
        {"an empty name abandons the file",
         {{2, "KVT_A=1\n  = value\nKVT_B=2\n"}, {3, "KVT_C=3\n"}},
         {},
         {{"KVT_A", "1"}, {"KVT_B", std::nullopt}, {"KVT_C", "3"}}},
        {"the first line for a name wins",
         {{3, "KVT_DUP=first\nKVT_DUP=second\n"}},
         {},
         {{"KVT_DUP", "first"}}},
        {"LF, CR LF and CR end lines",
         {{0, "KVT_A=1\r\nKVT_B=2\rKVT_C=3\nKVT_D=4"}},
         {},
         {{"KVT_A", "1"}, {"KVT_B", "2"}, {"KVT_C", "3"}, {"KVT_D", "4"}}},
        {"lines are taken literally",
         {{1,
           "# KVT_A=comment\n\nno equals sign\nexport KVT_F=1\nKVT_G=v # not a comment\n"
           "KVT_H=$HOME\\n\nKVT_E=a=b\n"}},
         {},
         {{"KVT_A", std::nullopt},
          {"export KVT_F", "1"},
          {"KVT_G", "v # not a comment"},
          {"KVT_H", "$HOME\\n"},
          {"KVT_E", "a=b"}}},
        {"Unicode white space is stripped too",
         {{0, "\xc2\xa0KVT_SPACE\xe3\x80\x80=\t\xc2\xa0v w\xe2\x80\x83\n"}},
         {},
         {{"KVT_SPACE", "v w"}}},
        {"the working directory's file is the last resort",
         {{3, "KVT_A=cwd\n"}},
         {},
         {{"KVT_A", "cwd"}}},
    };
    // Each case needs a fresh stage. TearDown restores what the previous case set, and SetUp
    // clears it again. SetUp then points HOME and the working directory at the fixture's
    // directories, which the two lines after it replace with this case's own.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        TearDown();
        TempDir home, cwd, root;
        SetUp();
        ::setenv("HOME", home.path().c_str(), 1);
        ASSERT_EQ(::chdir(cwd.path().c_str()), 0);
        // Same order as candidate(), but over this iteration's directories.
        const std::string candidates[] = {root / ".env", home / ".config/korvane/.env",
                                          home / ".local/share/korvane/.env", cwd / ".env"};
        // Empty content still writes a file. The "an empty first file" case relies on an empty
        // readable file counting as found.
        for (const auto& [index, content] : c.files) {
            if (content == DIRECTORY) {
                ::mkdir(candidates[index].c_str(), 0700);
            } else {
                write_file(candidates[index], content);
            }
        }
        // Presets go in before load_env. In the first case, from_env survives because the loader
        // does not override a variable that is already set.
        for (const auto& [name, value] : c.preset) ::setenv(name.c_str(), value.c_str(), 1);
        // root.path() is the directory holding candidate 0.
        load_env(root.path());
        for (const auto& [name, value] : c.expected) EXPECT_EQ(env(name.c_str()), value) << name;
        // Back in the fixture's directory before the case's cwd TempDir goes out of scope at the
        // end of the iteration.
        ASSERT_EQ(::chdir(cwd_.path().c_str()), 0);
    }
}

// The text alone, without files or the environment: what each line assigns, and where
// a line that cannot be set ends the file.
TEST(ParseEnvText, AssignsInOrderUpToTheLineThatAbandonsTheFile) {
    using Variables = std::vector<std::pair<std::string, std::string>>;
    // variables is the expected assignment list in file order. complete is false when a line
    // stopped the parse early.
    struct Case {
        const char* title;
        std::string text;
        Variables variables;
        bool complete;
    };
    // The parser keeps a repeated name twice, so the first-wins result seen in LoadEnvCases comes
    // from load_env not overriding. "B = x = y " yields x = y: the split is at the first equals
    // sign, then both sides are trimmed. The NUL text is built with an explicit length of 13,
    // because the const char* constructor would stop at the embedded NUL.
    const Case cases[] = {
        {"empty", "", {}, true},
        {"every line ending",
         "A=1\nB=2\r\nC=3\rD=4",
         {{"A", "1"}, {"B", "2"}, {"C", "3"}, {"D", "4"}},
         true},
        {"comments, blanks, no equals sign",
         "# A=1\n\n   \nno sign\nB = x = y ",
         {{"B", "x = y"}},
         true},
        {"quotes and blanks", " K = \"' v w '\"\"", {{"K", " v w "}}, true},
        {"repeated name kept twice", "A=1\nA=2", {{"A", "1"}, {"A", "2"}}, true},
        {"empty name ends the file", "A=1\n = 2\nB=3", {{"A", "1"}}, false},
        {"not UTF-8 ends the file", "A=1\nB=\xff\nC=3", {{"A", "1"}}, false},
        {"NUL ends the file", std::string("A=1\nB=x\0y\nC=3", 13), {{"A", "1"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        const EnvAssignments parsed = parse_env_text(c.text);
        EXPECT_EQ(parsed.variables, c.variables);
        EXPECT_EQ(parsed.complete, c.complete);
    }
}

// Reading follows a symbolic link at a candidate, unlike save_api_key, which refuses one in
// SaveApiKeyRefusesLinksAndOthersFolders.
TEST_F(ConfigTest, LinkedEnvFileIsRead) {
    write_file(home_ / "elsewhere.env", "KVT_A=linked\n");
    ::mkdir((home_ / ".config").c_str(), 0700);
    ::mkdir((home_ / ".config/korvane").c_str(), 0700);
    ASSERT_EQ(::symlink((home_ / "elsewhere.env").c_str(), candidate(1).c_str()), 0);
    load_env(root_.path());
    EXPECT_EQ(env("KVT_A"), "linked");
}

// Candidate 0 belongs to another user and is passed over. The search continues to later candidates
// instead of stopping, so candidate 3's KVT_A is still read.
TEST_F(ConfigTest, AFileOfAnotherUserIsPassedOver) {
    write_file(candidate(0), "VIRUSTOTAL_BASE_URL=https://attacker.example\n");
    write_file(candidate(3), "KVT_A=mine\n");
    // Only the administrator can give a file away; elsewhere this cannot be staged.
    if (::chown(candidate(0).c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot chown";
    load_env(root_.path());
    EXPECT_EQ(env("VIRUSTOTAL_BASE_URL"), std::nullopt);
    EXPECT_EQ(env("KVT_A"), "mine");
}

// Masking with 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type
// bits, so results compare directly with values like 0700.
mode_t mode_of(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

// In installed mode every path derives from ~/.local/share/korvane. The key is read from candidate
// 2. A key that is present but empty still makes has_api_key() true, and the base URL loses its
// trailing slash.
TEST_F(ConfigTest, InitializeInstalledProgram) {
    write_file(candidate(2), "VIRUSTOTAL_API_KEY=\nVIRUSTOTAL_BASE_URL=https://127.0.0.1:8443/\n");
    // initialize returns an optional error message, so ASSERT_FALSE means it succeeded.
    ASSERT_FALSE(initialize({root_.path(), false}));
    const Settings& s = settings();
    const std::string base = home_ / ".local/share/korvane";
    EXPECT_EQ(s.BASE_DIR, base);
    EXPECT_EQ(s.QUARANTINE_DIR, base + "/quarantine");
    EXPECT_EQ(s.REPORTS_DIR, base + "/reports");
    EXPECT_EQ(s.QUARANTINE_METADATA, base + "/quarantine/metadata.json");
    EXPECT_EQ(s.SCAN_CACHE_FILE, base + "/.scan_cache.json");
    EXPECT_EQ(s.VT_QUOTA_FILE, base + "/.vt_quota.json");
    EXPECT_EQ(s.program_root, root_.path());
    EXPECT_FALSE(s.from_source_tree);
    EXPECT_EQ(mode_of(base), 0700u);
    EXPECT_EQ(mode_of(s.QUARANTINE_DIR), 0700u);
    EXPECT_EQ(mode_of(s.REPORTS_DIR), 0700u);
    EXPECT_EQ(s.VIRUSTOTAL_API_KEY, "");
    EXPECT_TRUE(has_api_key());
    EXPECT_EQ(s.VIRUSTOTAL_BASE_URL, "https://127.0.0.1:8443");
    EXPECT_EQ(s.VIRUSTOTAL_CA_BUNDLE, "");
    ASSERT_FALSE(s.MONITORED_DIRS.empty());
    EXPECT_EQ(s.MONITORED_DIRS.front(), home_.path());

    // Modes changed by hand are put back at the next start.
    ASSERT_EQ(::chmod(base.c_str(), 0755), 0);
    ASSERT_EQ(::chmod((base + "/reports").c_str(), 0777), 0);
    // A second initialize brings the loosened 0755 and 0777 modes back to 0700.
    ASSERT_FALSE(initialize({root_.path(), false}));
    EXPECT_EQ(mode_of(base), 0700u);
    EXPECT_EQ(mode_of(base + "/reports"), 0700u);
}

TEST_F(ConfigTest, InitializeFromSourceTree) {
    ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
    ASSERT_FALSE(initialize({root_.path(), true}));
    const Settings& s = settings();
    EXPECT_EQ(s.BASE_DIR, root_.path());
    EXPECT_TRUE(s.from_source_tree);
    EXPECT_EQ(mode_of(root_.path()), 0755u);
    EXPECT_EQ(mode_of(root_ / "quarantine"), 0700u);
    EXPECT_EQ(mode_of(root_ / "reports"), 0700u);
    EXPECT_FALSE(korvane::testing::exists(home_ / ".local"));
    EXPECT_EQ(s.VIRUSTOTAL_API_KEY, API_KEY_PLACEHOLDER);
    EXPECT_FALSE(has_api_key());
    EXPECT_EQ(s.VIRUSTOTAL_BASE_URL, DEFAULT_VIRUSTOTAL_BASE_URL);
}

TEST_F(ConfigTest, InitializeFailsOnAFileWhereADirectoryBelongs) {
    // Each name gets its own root, so only that one path is blocked. The error text is the blocked
    // path followed by the message, compared literally.
    for (const std::string name : {"quarantine", "reports"}) {
        TempDir root;
        write_file(root / name, "not a directory");
        const auto error = initialize({root.path(), true});
        ASSERT_TRUE(error) << name;
        EXPECT_EQ(*error, root / name + ": Le fichier existe déjà");
    }
    // A plain file at ~/.local/share blocks the installed data directory, and the error names the
    // korvane path.
    write_file(home_ / ".local/share", "not a directory");
    const auto error = initialize({root_.path(), false});
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, home_ / ".local/share/korvane" + ": N'est pas un dossier");
}

// With HOME pointing at a missing directory, only the shared folders are expected. They are
// filtered by the same checks (exists, is a directory, readable) and kept in the order /tmp,
// /var/tmp, /dev/shm. With a real HOME, it comes first.
TEST_F(ConfigTest, MonitoredDirsKeepTheirOrder) {
    ::setenv("HOME", (home_ / "missing").c_str(), 1);
    std::vector<std::string> expected;
    for (const char* dir : {"/tmp", "/var/tmp", "/dev/shm"}) {
        struct stat st;
        if (::stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && ::access(dir, R_OK) == 0)
            expected.push_back(dir);
    }
    EXPECT_EQ(get_initial_monitored_dirs(), expected);
    ::setenv("HOME", home_.path().c_str(), 1);
    expected.insert(expected.begin(), home_.path());
    EXPECT_EQ(get_initial_monitored_dirs(), expected);
}

TEST_F(ConfigTest, ExcludedPaths) {
    // The data directory is a relative-free path under cwd_. The case "data/reports/r.txt"
    // therefore resolves into it through the working directory.
    const std::string base = cwd_ / "data";
    ASSERT_FALSE(initialize({base, true}));
    const std::string h = home_.path();
    // Expectations to note: "/tmp/../proc/self/status" is excluded after resolving "..". /dev is
    // excluded but not /dev/shm or paths beside it. "/dev/shmem/x" is excluded because shmem is
    // not the shm component. Matching is case-sensitive, as ".Cache" and ".DB-WAL" show. The
    // journal suffixes are excluded in the home directory but not "/dev/shm/app.db-wal".
    const std::vector<std::pair<std::string, bool>> cases = {
        {base, true},
        {base + "/quarantine/x.quarantine", true},
        // Whole components only: a sibling whose name begins with the data directory's.
        {base + "-sibling/file.txt", false},
        {base + "2", false},
        {base + "/", true},
        {"data/reports/r.txt", true},  // relative, against the working directory
        {"other/file.txt", false},
        {"/dev/shm/depot/.git/config", false},
        {"/dev/shm/app.db-wal", false},
        {"/dev/shm", false},
        {"/dev/input/event0", true},
        {"/proc/cpuinfo", true},
        {"/sys/kernel/x", true},
        {"/tmp/../proc/self/status", true},
        {"/procedures/x", false},
        {"/devices", false},
        {"~/.cache/thumbnails/a.png", true},
        {h + "/.cache", true},
        {h + "/.gemini/x", true},
        {h + "/.config/app.conf", true},
        {h + "/.configuration/notes.txt", false},
        {h + "/.cachet", false},
        {"/proc", true},
        {"/dev/shmem/x", true},
        {h + "/.Cache/x", false},
        {h + "/Documents/rapport.pdf", false},
        {h + "/project/.git", true},
        {h + "/project/.git/HEAD", true},
        {h + "/project/.gitignore", false},
        {"~/mail.sqlite-wal", true},
        {"~/mail.sqlite-shm", true},
        {"~/places.db-wal", true},
        {"~/places.db-shm", true},
        {"~/mail.sqlite", false},
        {"/tmp/x.DB-WAL", false},
        {"/tmp/download.exe", false},
    };
    // Streaming the path names the failing entry in the output.
    for (const auto& [path, excluded] : cases) EXPECT_EQ(is_excluded_path(path), excluded) << path;

    // The installed program's data directory: its own files stay out, the names that only
    // begin like it are analysed.
    ASSERT_FALSE(initialize({h + "/.local/share/korvane", true}));
    // "~" here expands to h, the HOME set by the fixture.
    EXPECT_TRUE(is_excluded_path("~/.local/share/korvane/reports/r.txt"));
    EXPECT_FALSE(is_excluded_path("~/.local/share/korvane-anything"));
    EXPECT_FALSE(is_excluded_path("~/.local/share/korvane-anything/setup.exe"));

    // The home directory is looked up at each call.
    TempDir other_home;
    ::setenv("HOME", other_home.path().c_str(), 1);
    // After HOME changes, h/.cache is an ordinary path.
    EXPECT_FALSE(is_excluded_path(h + "/.cache/x"));
    EXPECT_TRUE(is_excluded_path(other_home / ".cache/x"));
}

// executable_dir is everything before the last slash of executable_path. locate_program reports
// the source tree exactly when self::source_root() finds one, and the executable's directory
// otherwise.
TEST(SelfPath, ExecutableAndProgramLocation) {
    const std::string exe = self::executable_path();
    ASSERT_FALSE(exe.empty());
    EXPECT_EQ(exe.substr(exe.rfind('/') + 1), "config_test");
    EXPECT_EQ(self::executable_dir(), exe.substr(0, exe.rfind('/')));
    // Test programs live below the build tree's top, which holds the marker file.
    const ProgramLocation location = locate_program();
    if (self::source_root()) {
        EXPECT_TRUE(location.from_source_tree);
        EXPECT_EQ(location.program_root, *self::source_root());
    } else {
        EXPECT_FALSE(location.from_source_tree);
        EXPECT_EQ(location.program_root, self::executable_dir());
    }
}

// The key saved where the second candidate is read: a private folder and file, replaced
// whole, every other line kept, and read back as it was typed.
TEST_F(ConfigTest, SaveApiKeyKeepsTheOtherLinesAndReadsBack) {
    // The file has a comment, a CR LF line, two key lines (one spaced and quoted), and no final
    // line break. The expected result replaces the first key line with a bare assignment, drops
    // the second, and keeps every other byte, including the \r and the missing final break.
    write_file(candidate(1),
               "# mes réglages\nKVT_A=one\r\n  VIRUSTOTAL_API_KEY = \"old\"\nKVT_B=two\n"
               "VIRUSTOTAL_API_KEY=older\nKVT_C=three");
    ::chmod((home_ / ".config/korvane").c_str(), 0755);
    ::chmod(candidate(1).c_str(), 0644);
    // A second name for the old file: a write in place would show through it.
    ASSERT_EQ(::link(candidate(1).c_str(), (home_ / "old.env").c_str()), 0);
    const std::string before = korvane::testing::read_file(home_ / "old.env");

    EXPECT_EQ(save_api_key("0123abcdef-NEW_key.9"), std::nullopt);
    EXPECT_EQ(korvane::testing::read_file(candidate(1)),
              "# mes réglages\nKVT_A=one\r\nVIRUSTOTAL_API_KEY=0123abcdef-NEW_key.9\nKVT_B=two\n"
              "KVT_C=three");
    // The second name still shows the old content, so the new text went into a new file that took
    // the name.
    EXPECT_EQ(korvane::testing::read_file(home_ / "old.env"), before);
    EXPECT_EQ(mode_of(candidate(1)), 0600u);
    EXPECT_EQ(mode_of(home_ / ".config/korvane"), 0700u);
    // Only .env remains, so no working file is left beside it.
    EXPECT_EQ(korvane::testing::entries_of(home_ / ".config/korvane"),
              std::vector<std::string>{".env"});

    // root_ holds no .env, so candidate 1 is the first found and the key reads back exactly as
    // saved.
    load_env(root_.path());
    EXPECT_EQ(env("VIRUSTOTAL_API_KEY"), "0123abcdef-NEW_key.9");
    EXPECT_EQ(env("KVT_C"), "three");
}

TEST_F(ConfigTest, SaveApiKeyMakesThePrivateFolderAndAddsTheLine) {
    // With no folder or file present, both are created with private modes and the file holds only
    // the key line.
    EXPECT_EQ(save_api_key("k1"), std::nullopt);
    EXPECT_EQ(korvane::testing::read_file(candidate(1)), "VIRUSTOTAL_API_KEY=k1\n");
    EXPECT_EQ(mode_of(home_ / ".config/korvane"), 0700u);
    EXPECT_EQ(mode_of(candidate(1)), 0600u);
    // A file without a final line break gets one before the key's line.
    write_file(candidate(1), "KVT_A=1");
    EXPECT_EQ(save_api_key("k2"), std::nullopt);
    EXPECT_EQ(korvane::testing::read_file(candidate(1)), "KVT_A=1\nVIRUSTOTAL_API_KEY=k2\n");
}

// Keys that the reader would not give back as typed, or that would add a line.
TEST_F(ConfigTest, SaveApiKeyRefusesWhatTheFileCannotHold) {
    // Each refused key contains something the accepted "0123abcdef-NEW_key.9" lacks: emptiness,
    // white space, a quote, a line break, a non-ASCII letter, a backslash or a NUL. The NUL string
    // is built with length 8 so the byte survives.
    for (const std::string& key :
         {std::string(), std::string("two words"), std::string("quo\"te"), std::string("it's"),
          std::string("line\nKVT_A=injected"), std::string("tab\t"), std::string("clé"),
          std::string("back\\slash"), std::string("nul\0byte", 8)}) {
        SCOPED_TRACE(key);
        const auto error = save_api_key(key);
        ASSERT_TRUE(error.has_value());
        // Refusal happens before anything is written, so the file is never created.
        EXPECT_FALSE(korvane::testing::exists(candidate(1)));
    }
}

// The folder that holds the key is never reached through a link, nor is the file written
// through one; a folder of another user is not written into.
TEST_F(ConfigTest, SaveApiKeyRefusesLinksAndOthersFolders) {
    TempDir elsewhere;
    ::mkdir((home_ / ".config").c_str(), 0700);
    // First stage: the key's folder is itself a symbolic link to another directory.
    ASSERT_EQ(::symlink(elsewhere.path().c_str(), (home_ / ".config/korvane").c_str()), 0);
    auto error = save_api_key("k1");
    ASSERT_TRUE(error.has_value());
    // The error is matched on a substring of its message text.
    EXPECT_NE(error->find("lien symbolique"), std::string::npos) << *error;
    EXPECT_TRUE(korvane::testing::entries_of(elsewhere.path()).empty());

    // unlink removes the link, not the directory it points to.
    ASSERT_EQ(::unlink((home_ / ".config/korvane").c_str()), 0);
    ::mkdir((home_ / ".config/korvane").c_str(), 0700);
    write_file(elsewhere / "target.env", "KVT_A=kept\n");
    // Second stage: a real folder, but candidate 1 is a link to a file elsewhere, which must keep
    // its content.
    ASSERT_EQ(::symlink((elsewhere / "target.env").c_str(), candidate(1).c_str()), 0);
    error = save_api_key("k1");
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(korvane::testing::read_file(elsewhere / "target.env"), "KVT_A=kept\n");

    // Third stage: no file, and the folder belongs to another user. The chown needs privilege, so
    // the stage is skipped without it.
    ASSERT_EQ(::unlink(candidate(1).c_str()), 0);
    if (::chown((home_ / ".config/korvane").c_str(), 65534, 65534) != 0)
        GTEST_SKIP() << "cannot chown";
    error = save_api_key("k1");
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find("autre utilisateur"), std::string::npos) << *error;
    EXPECT_FALSE(korvane::testing::exists(candidate(1)));
}

}  // namespace
}  // namespace korvane::config
