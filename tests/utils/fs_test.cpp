/*
 * Tests the path, streaming, writing, copying, backup and error-text helpers by calling them and
 * checking the result on disk with raw POSIX calls such as lstat, readdir, getxattr and pread.
 * Every test works inside its own TempDir. ScopedEnv and ScopedCwd change process-wide state (an
 * environment variable, the working directory) for one scope and restore it on destruction, so a
 * test that needs them must keep the object alive while it calls the function under test. The copy
 * tests share decorate and expect_same_metadata: the first sets a mode, times and an attribute,
 * and the second checks that a copy kept them. One test forks so that a file size limit stays in
 * the child process.
 */
#include "utils/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.h"

namespace korvane::fs {
namespace {

using korvane::testing::read_file;
using korvane::testing::TempDir;
using korvane::testing::write_file;

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
public:
    // The old value is copied into old_ before setenv, because setenv may invalidate the pointer
    // getenv returned; a nullopt value unsets the variable instead of setting it to empty.
    ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // A variable that was absent before is unset again rather than left set to an empty string.
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }

private:
    std::string name_;
    // An empty optional means the variable did not exist, which is different from one set to "".
    std::optional<std::string> old_;
};

// Moves the process into a directory so that relative inputs to normalize_path resolve against a
// known TempDir, and moves back on destruction.
class ScopedCwd {
public:
    explicit ScopedCwd(const std::string& dir) {
        char buffer[4096];
        // If getcwd fails, for example on a path longer than the 4096-byte buffer, "/" is kept so
        // that the destructor still has a directory to return to.
        old_ = ::getcwd(buffer, sizeof buffer) ? buffer : "/";
        EXPECT_EQ(::chdir(dir.c_str()), 0);
    }
    ~ScopedCwd() { EXPECT_EQ(::chdir(old_.c_str()), 0); }

private:
    std::string old_;
};

// Returns the entries of dir without "." and "..", or an empty vector if it cannot be opened; the
// order is readdir's, so the tests only compare it with a one-element vector.
std::vector<std::string> list_dir(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        ::closedir(d);
    }
    return names;
}

// Sets only temp_prefix and leaves every other field at its default: no forced mode, so the umask
// applies, and no creation of a missing parent.
AtomicWriteOptions temp_only(const std::string& prefix) {
    AtomicWriteOptions options;
    options.temp_prefix = prefix;
    return options;
}

// lstat reports the link itself, not its target; the 07777 mask drops the file-type bits and keeps
// the set-user-ID, set-group-ID and sticky bits, so results compare directly with values such as
// 04755.
mode_t mode_of(const std::string& path) {
    struct stat st;
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(FsPaths, NormalizePath) {
    TempDir home, cwd;
    ScopedEnv env_home("HOME", home.path() + "/");  // a trailing "/" must not double up
    ScopedCwd in_cwd(cwd.path());
    const std::string h = home.path();
    const std::string c = cwd.path();
    // Normalization is lexical: ".." at the root stays at the root ("/../../etc" gives "/etc"),
    // relative and empty inputs get the working directory in front, "~name" expands only for a
    // known user and only at the start, and bytes that are not UTF-8 pass through.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"~/x/../y/./z/", h + "/y/z"},
        {"~", h},
        {"~/", h},
        {"a//b", c + "/a/b"},
        {"", c},
        {".", c},
        {"/", "/"},
        {"//", "/"},
        {"/..", "/"},
        {"/../../etc", "/etc"},
        {"//a//b/", "/a/b"},
        {"/a/./b/../../c", "/c"},
        {"/tmp/../proc/self/status", "/proc/self/status"},
        {"~root/x", "/root/x"},
        {"~no_such_user_korvane/x", c + "/~no_such_user_korvane/x"},
        {"x/~/y", c + "/x/~/y"},
        {"/t/caf\xc3\xa9/\xff", "/t/caf\xc3\xa9/\xff"},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(normalize_path(input), expected) << input;

    // Links are not resolved: the link's name stays.
    ASSERT_EQ(::symlink("/usr", (c + "/link").c_str()), 0);
    // "link" points to /usr, so resolving it would give a path under /usr; the expected c +
    // "/link/bin" shows that ".." removed the name "link" and did not follow it.
    EXPECT_EQ(normalize_path("link/../link/bin"), c + "/link/bin");
}

TEST(FsPaths, HomeDirFallsBackToTheUserDatabase) {
    {
        // The inner block makes this ScopedEnv restore HOME before the next one unsets it.
        ScopedEnv env_home("HOME", std::string("/somewhere/else"));
        EXPECT_EQ(home_dir(), "/somewhere/else");
    }
    ScopedEnv env_home("HOME", std::nullopt);
    // With HOME unset, home_dir must still produce an absolute path rather than an empty one.
    EXPECT_FALSE(home_dir().empty());
    EXPECT_EQ(home_dir()[0], '/');
}

TEST(FsPaths, BaseDirAndJoin) {
    // base_name is the text after the last '/', empty for a trailing slash. dir_name removes the
    // slashes before the base ("a//b" gives "a"), but a prefix made only of slashes is kept ("//x"
    // gives "//"), and a bare name gives "".
    const std::vector<std::vector<std::string>> split = {
        // path, base_name, dir_name
        {"/a/b/c.txt", "c.txt", "/a/b"}, {"/c.txt", "c.txt", "/"},
        {"c.txt", "c.txt", ""},          {"a//b", "b", "a"},
        {"/a/b/", "", "/a/b"},           {"//x", "x", "//"},
    };
    for (const auto& c : split) {
        EXPECT_EQ(base_name(c[0]), c[1]) << c[0];
        EXPECT_EQ(dir_name(c[0]), c[2]) << c[0];
    }
    // Runs of slashes at the join collapse to one ("/a//" + "/b" gives "/a/b"), a leading '/' on
    // the right does not make the result absolute, and an empty left side returns the right side
    // unchanged.
    const std::vector<std::vector<std::string>> joins = {
        {"/a", "b", "/a/b"}, {"/a/", "b", "/a/b"},      {"/a//", "/b", "/a/b"},    {"/", "b", "/b"},
        {"", "b", "b"},      {"/a", ".env", "/a/.env"}, {"rel", "x/y", "rel/x/y"},
    };
    for (const auto& c : joins) EXPECT_EQ(join_path(c[0], c[1]), c[2]) << c[0] << " + " << c[1];
}

TEST(FsStream, PiecesAreExactlyTheChunkSizeExceptTheLast) {
    TempDir dir;
    struct Case {
        std::size_t file_size;
        std::size_t chunk_size;
        std::vector<std::size_t> pieces;
    };
    // These cases rely on DEFAULT_CHUNK_SIZE being 65536: 3 * 65536 + 5 = 196613 bytes gives three
    // full pieces and then 5, and an empty file gives no call at all.
    const std::vector<Case> cases = {
        {0, DEFAULT_CHUNK_SIZE, {}},
        {1, DEFAULT_CHUNK_SIZE, {1}},
        {65536, DEFAULT_CHUNK_SIZE, {65536}},
        {65537, DEFAULT_CHUNK_SIZE, {65536, 1}},
        {3 * 65536 + 5, DEFAULT_CHUNK_SIZE, {65536, 65536, 65536, 5}},
        {10, 3, {3, 3, 3, 1}},
    };
    for (const auto& c : cases) {
        std::string content(c.file_size, '\0');
        // Multiplying by 31 gives bytes that differ within each 256-byte run and include zeros, so
        // a dropped or misplaced byte breaks the comparison of seen with content.
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31);
        const std::string path = dir / ("f" + std::to_string(c.file_size));
        write_file(path, content);
        std::vector<std::size_t> pieces;
        std::string seen;
        const auto error = stream_file_chunks(
            path,
            [&](std::string_view chunk) {
                pieces.push_back(chunk.size());
                seen += chunk;
                return true;
            },
            c.chunk_size);
        // gtest evaluates the streamed message only on failure, so *error is read only when error
        // holds a value.
        EXPECT_FALSE(error) << *error;
        EXPECT_EQ(pieces, c.pieces) << c.file_size;
        EXPECT_EQ(seen, content);
    }
}

TEST(FsStream, ConsumerStopsEarly) {
    TempDir dir;
    write_file(dir / "big", std::string(10 * 65536, 'x'));
    int calls = 0;
    // On 640 KiB of data the consumer returns true on its first call and false on its second, so
    // exactly two calls happen; stopping early is not reported as an error.
    EXPECT_FALSE(stream_file_chunks(dir / "big", [&](std::string_view) { return ++calls < 2; }));
    EXPECT_EQ(calls, 2);
}

TEST(FsStream, RefusesWhatIsNotARegularFile) {
    TempDir dir;
    write_file(dir / "target", "content");
    ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir((dir / "subdir").c_str(), 0700), 0);
    // Each of a link, a fifo, a directory and a missing name must fail with its path in the
    // message, before the consumer runs. A blocking open of the fifo would wait for a writer that
    // never comes.
    for (const std::string name : {"link", "fifo", "subdir", "missing"}) {
        bool called = false;
        const auto error = stream_file_chunks(dir / name, [&](std::string_view) {
            called = true;
            return true;
        });
        ASSERT_TRUE(error) << name;
        EXPECT_NE(error->find(dir / name), std::string::npos) << *error;
        EXPECT_FALSE(called) << name;
    }
}

TEST(FsAtomicWrite, ReplacesTheTargetWithTheForcedMode) {
    TempDir dir;
    const std::string target = dir / "state.json";
    write_file(target, "old");
    // The umask is process-wide, so it is restored right after the call. Under umask 077 a result
    // of 0644 can only come from the forced mode given as the second and third fields.
    const mode_t old_umask = ::umask(077);
    const auto error = atomic_write_file(target, "new content", {dir / ".state.json.", 0644, true});
    ::umask(old_umask);
    ASSERT_FALSE(error) << *error;
    EXPECT_EQ(read_file(target), "new content");
    EXPECT_EQ(mode_of(target), 0644u);
    // Only the target is left, so the temporary file made from the ".state.json." prefix was
    // renamed away or removed.
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"state.json"});

    // Without a forced mode the umask applies to 0666.
    const mode_t saved = ::umask(027);
    // With no forced mode the file is created as 0666 minus umask 027, which gives 0640.
    ASSERT_FALSE(atomic_write_file(dir / "plain", "x", temp_only(dir / ".plain.")));
    ::umask(saved);
    EXPECT_EQ(mode_of(dir / "plain"), 0640u);
}

TEST(FsAtomicWrite, CreatesTheParentWhenAsked) {
    TempDir dir;
    const std::string target = dir / "a/b/file";
    // Under the default options the missing a/b directories make the write fail; the fourth field
    // set to true lets the same call create them.
    EXPECT_TRUE(atomic_write_file(target, "x", temp_only(dir / "a/b/.file.")));
    ASSERT_FALSE(atomic_write_file(target, "x", {dir / "a/b/.file.", 0600, false, true}));
    EXPECT_EQ(read_file(target), "x");
}

TEST(FsAtomicWrite, FailureLeavesNoTemporaryFile) {
    TempDir dir;
    // A directory at the target makes the rename fail after the content was written.
    ASSERT_EQ(::mkdir((dir / "target").c_str(), 0700), 0);
    write_file(dir / "target/inside", "kept");
    // The rename fails because a non-empty directory sits at the target. The error must name the
    // target, no temporary file may remain, and the directory's contents must be untouched.
    const auto error = atomic_write_file(dir / "target", "x", temp_only(dir / ".target."));
    ASSERT_TRUE(error);
    EXPECT_NE(error->find(dir / "target"), std::string::npos) << *error;
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"target"});
    EXPECT_EQ(read_file(dir / "target/inside"), "kept");
}

TEST(FsFiles, ReadWholeFileAndMakeDirectories) {
    TempDir dir;
    write_file(dir / "f", std::string("a\0b", 3));
    EXPECT_EQ(read_whole_file(dir / "f"), std::string("a\0b", 3));
    std::string error;
    EXPECT_FALSE(read_whole_file(dir / "missing", &error));
    // The error out-parameter holds "path: text" with the text in French, here the ENOENT message,
    // and later the EISDIR message when a directory is read.
    EXPECT_EQ(error, dir / "missing" + ": Aucun fichier ou dossier de ce nom");
    EXPECT_FALSE(read_whole_file(dir.path(), &error));
    EXPECT_EQ(error, dir.path() + ": Est un dossier");

    // A falsy result means success; intermediate x and x/y are created too, and only the owner
    // bits are checked against 0700.
    EXPECT_FALSE(make_directories(dir / "x/y/z", 0700));
    EXPECT_EQ(mode_of(dir / "x/y/z") & 0700, 0700u);
    EXPECT_FALSE(make_directories(dir / "x/y/z"));  // exists: fine
    EXPECT_FALSE(make_directories(dir / "x//y/"));  // written loosely: fine
    // An existing regular file at the path gives the EEXIST text, and a path that goes through a
    // file gives the ENOTDIR text.
    EXPECT_EQ(make_directories(dir / "f"), dir / "f" + ": Le fichier existe déjà");
    EXPECT_EQ(make_directories(dir / "f/sub"), dir / "f/sub" + ": N'est pas un dossier");
}

TEST(FsFiles, RandomHexAndErrorText) {
    // The result must be exactly 32 lowercase hex digits, and two calls must differ.
    const std::string a = random_hex32();
    const std::string b = random_hex32();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
    EXPECT_NE(a, b);
}

// The tests run in the untranslated locale, as a user's session does when its French
// locale data is missing: the failures people meet still read in French. One that the
// program does not translate keeps the library's text, never nothing.
TEST(FsFiles, ErrorTextsAreFrenchWithoutTheLocalesData) {
    // Messages the program translates come out in French; ENOTBLK, which it does not translate,
    // keeps the library's English text, and an unknown number such as -1 gets a French "unknown
    // error" text.
    const std::vector<std::pair<int, std::string>> cases = {
        {EACCES, "Permission refusée"},
        {ENOENT, "Aucun fichier ou dossier de ce nom"},
        {ENOSPC, "Plus d'espace disponible sur le périphérique"},
        {EXDEV, "Lien entre systèmes de fichiers différents impossible"},
        {ECONNREFUSED, "Connexion refusée"},
        {EMFILE, "Trop de fichiers ouverts"},
        {ENOTBLK, "Block device required"},
        {-1, "Erreur inconnue -1"},
    };
    for (const auto& [errnum, text] : cases) EXPECT_EQ(error_text(errnum), text) << errnum;
    // path_error puts the path, a colon and a space before the message.
    EXPECT_EQ(path_error("/media/autre", EACCES), "/media/autre: Permission refusée");
}

// Gives the file a distinctive mode, times with nanoseconds and a user attribute; false
// when the file system takes no user attributes.
bool decorate(const std::string& path) {
    // 0751 is unlikely to come from a umask by chance, so finding it on a copy shows that the mode
    // was copied.
    EXPECT_EQ(::chmod(path.c_str(), 0751), 0);
    // utimensat takes the access time first and the modification time second; the nonzero
    // nanoseconds catch a copy that keeps only whole seconds.
    const struct timespec times[2] = {{1600000000, 123456789}, {1700000000, 987654321}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    // The 5-byte value contains a NUL, so a copy that treated it as a C string would lose the
    // trailing "x".
    return ::setxattr(path.c_str(), "user.korvane", "tag\0x", 5, 0) == 0;
}

void expect_same_metadata(const std::string& path, bool with_xattr) {
    struct stat st;
    // stat follows links, so a backup or copy reached through a link is judged by the file it
    // points to.
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0751u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 987654321);
    EXPECT_EQ(st.st_atim.tv_sec, 1600000000);
    EXPECT_EQ(st.st_atim.tv_nsec, 123456789);
    if (with_xattr) {
        char value[16];
        // A 16-byte buffer is more than the 5 bytes expected, so a longer stored value shows up as
        // n != 5 instead of an error.
        const ssize_t n = ::getxattr(path.c_str(), "user.korvane", value, sizeof value);
        ASSERT_EQ(n, 5);
        EXPECT_EQ(std::string(value, 5), std::string("tag\0x", 5));
    }
}

TEST(FsCopy, KeepsContentModeTimesAndAttributes) {
    TempDir dir;
    const std::string content(200000, 'k');
    write_file(dir / "src", content);
    const bool xattr = decorate(dir / "src");
    // The destination starts out longer than the source, so the content check also proves that the
    // copy truncated it.
    write_file(dir / "dst", std::string(500000, 'o'));  // longer: must be truncated
    ASSERT_FALSE(copy_file_with_metadata(dir / "src", dir / "dst"));
    expect_same_metadata(dir / "dst", xattr);  // before reading, which moves the access time
    EXPECT_EQ(read_file(dir / "dst"), content);

    // Copying a file onto itself must not empty it.
    EXPECT_TRUE(copy_file_with_metadata(dir / "src", dir / "src"));
    EXPECT_EQ(read_file(dir / "src"), content);
}

TEST(FsCopy, LinksAreFollowedOnlyWhenAsked) {
    TempDir dir;
    write_file(dir / "target", "through the link");
    ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "link").c_str()), 0);
    // By default a link as source is refused and no destination file appears; the third argument
    // set to true copies the link's target instead.
    EXPECT_TRUE(copy_file_with_metadata(dir / "link", dir / "a"));
    EXPECT_FALSE(testing::exists(dir / "a"));
    ASSERT_FALSE(copy_file_with_metadata(dir / "link", dir / "b", true));
    EXPECT_EQ(read_file(dir / "b"), "through the link");
    // A link at the destination is replaced, not written through.
    write_file(dir / "b", "new");
    ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "dlink").c_str()), 0);
    // The copy must replace the link dlink with a regular file and leave the file it pointed to
    // unchanged.
    ASSERT_FALSE(copy_file_with_metadata(dir / "b", dir / "dlink"));
    EXPECT_EQ(read_file(dir / "target"), "through the link");
    struct stat st;
    ASSERT_EQ(::lstat((dir / "dlink").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(read_file(dir / "dlink"), "new");
}

// No file we make carries a set-user-ID, set-group-ID or sticky bit, whatever the source
// had: a copy of someone's set-user-ID program, made by us, would run as us for them.
TEST(FsCopy, CopiesKeepThePermissionBitsOnly) {
    TempDir dir;
    // Each road makes a copy by one of three functions and returns the copy's path, or nullopt on
    // failure, which the ASSERT_TRUE below reports.
    struct Road {
        const char* what;
        std::function<std::optional<std::string>(const std::string& source)> copy;
    };
    const std::vector<Road> roads = {
        {"copy_file_with_metadata",
         [&](const std::string& source) {
             const std::string copy = source + ".copy";
             if (auto error = copy_file_with_metadata(source, copy)) return error;
             return std::optional<std::string>(copy);
         }},
        {"create_backup",
         [](const std::string& source) {
             ::testing::internal::CaptureStdout();
             // create_backup prints a line to stdout; it is captured only to keep the test output
             // quiet and then thrown away.
             auto backup = create_backup(source);
             ::testing::internal::GetCapturedStdout();
             return backup;
         }},
        {"copy_into_place",
         [&](const std::string& source) -> std::optional<std::string> {
             FileDescriptor in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
             FileDescriptor out_dir(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
             struct stat st;
             // Any failure to open or stat returns nullopt, so it is reported by the ASSERT_TRUE
             // on the result instead of by a check here.
             if (in.get() < 0 || out_dir.get() < 0 || ::fstat(in.get(), &st) != 0) return {};
             const std::string name = base_name(source) + ".placed";
             // copy_into_place returns a truthy value on failure, which also turns into nullopt.
             if (copy_into_place(in.get(), st, out_dir.get(), name, dir / name)) return {};
             return dir / name;
         }},
    };
    // Each pair maps a source mode to the mode the copy must have: 04000, 02000 and 01000 are
    // removed (06711 becomes 0711) and the permission bits stay; 0640 carries none of them and is
    // unchanged.
    const std::vector<std::pair<mode_t, mode_t>> modes = {
        {04755, 0755}, {02750, 0750}, {01777, 0777}, {06711, 0711}, {0640, 0640}};
    for (const Road& road : roads) {
        for (const auto& [source_mode, expected] : modes) {
            SCOPED_TRACE(std::string(road.what) + " of mode " + std::to_string(source_mode));
            const std::string source = dir / ("prog" + std::to_string(source_mode));
            // The source and its copy are unlinked at the end of each round, so the next mode
            // starts from a new file and name.
            write_file(source, "#!/bin/sh\nid\n");
            ASSERT_EQ(::chmod(source.c_str(), source_mode), 0);
            ASSERT_EQ(mode_of(source), source_mode);
            const std::optional<std::string> copy = road.copy(source);
            ASSERT_TRUE(copy);
            EXPECT_EQ(mode_of(*copy), expected);
            EXPECT_EQ(read_file(*copy), "#!/bin/sh\nid\n");
            ::unlink(copy->c_str());
            ::unlink(source.c_str());
        }
    }
}

TEST(FsCopy, APartlyWrittenDestinationIsRemoved) {
    TempDir dir;
    // The 1 MiB source is far beyond the 4096-byte limit set in the child, so the copy fails
    // part-way through writing.
    write_file(dir / "src", std::string(1 << 20, 'z'));
    // A file size limit makes the writes fail part-way; the child keeps it to itself.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Without ignoring SIGXFSZ, going over the limit would kill the child with that signal,
        // WIFEXITED would be false, and the error text would never be checked.
        std::signal(SIGXFSZ, SIG_IGN);
        const struct rlimit limit = {4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const auto error = copy_file_with_metadata(dir / "src", dir / "dst");
        ::_exit(error && error->find("Fichier trop gros") != std::string::npos ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // After the failed copy, the partly written destination must be gone.
    EXPECT_FALSE(testing::exists(dir / "dst"));
}

TEST(FsBackup, CopiesBesideTheFileAndSaysSo) {
    TempDir dir;
    write_file(dir / "meta.json", "{}");
    const bool xattr = decorate(dir / "meta.json");
    ::testing::internal::CaptureStdout();
    const time_t before = std::time(nullptr);
    // The backup name is the path, ".", the given suffix, "_" and the time in seconds; the stamp
    // must fall between the clock readings taken before and after.
    const auto backup = create_backup(dir / "meta.json", "corrupted");
    const time_t after = std::time(nullptr);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(backup);
    const std::string prefix = dir / "meta.json.corrupted_";
    ASSERT_EQ(backup->substr(0, prefix.size()), prefix);
    // stol parses the digits after the prefix, so a non-numeric stamp throws and fails the test.
    const long stamp = std::stol(backup->substr(prefix.size()));
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(out, "[*] Sauvegarde créée : " + *backup + "\n");
    expect_same_metadata(*backup, xattr);
    EXPECT_EQ(read_file(*backup), "{}");

    // Through a link: the copy lies beside the link and holds the target's content.
    ASSERT_EQ(::symlink((dir / "meta.json").c_str(), (dir / "link").c_str()), 0);
    ::testing::internal::CaptureStdout();
    const auto via_link = create_backup(dir / "link");
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(via_link);
    // Without a suffix the name uses "bak" and the link's own path, while the content comes from
    // the file the link points to.
    EXPECT_EQ(via_link->substr(0, (dir / "link.bak_").size()), dir / "link.bak_");
    EXPECT_EQ(read_file(*via_link), "{}");
}

// Someone who planted files at the coming seconds' backup names, and kept them open,
// must find nothing of ours in them: the backup is a new file renamed over the name.
TEST(FsBackup, NeverWritesIntoAFilePlantedAtItsName) {
    TempDir dir;
    write_file(dir / "secret", "VICTIM SECRET");
    ASSERT_EQ(::chmod((dir / "secret").c_str(), 0600), 0);
    std::vector<int> planted;
    const time_t now = std::time(nullptr);
    // Five names cover the current second and the next four, whichever second create_backup stamps
    // within that span.
    for (time_t t = now; t < now + 5; ++t) {
        const std::string name = dir / ("secret.bak_" + std::to_string(t));
        planted.push_back(::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
        ASSERT_GE(planted.back(), 0);
    }
    ::testing::internal::CaptureStdout();
    const auto backup = create_backup(dir / "secret");
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(backup);
    EXPECT_EQ(read_file(*backup), "VICTIM SECRET");
    struct stat st;
    ASSERT_EQ(::stat(backup->c_str(), &st), 0);
    // The backup keeps the source's 0600 and not the 0666 of the planted file, which shows that a
    // new file took the name.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const int fd : planted) {
        char buffer[64];
        // A read of 0 bytes at offset 0 means the planted file's inode is still empty, so nothing
        // was written through the descriptor kept open.
        EXPECT_EQ(::pread(fd, buffer, sizeof buffer, 0), 0) << "our copy went into a planted file";
        ::close(fd);
    }
}

TEST(FsNames, FitNameCutsAtACharacterBoundary) {
    const struct {
        std::string name;
        std::size_t max;
        std::string expected;
    } cases[] = {
        {"short", 10, "short"},
        {"exactly10!", 10, "exactly10!"},
        {"abcdefghijk", 10, "abcdefghij"},
        {"\xe6\x96\x87\xe6\x96\x87", 4, "\xe6\x96\x87"},  // never half of a character
        {"ab\xf0\x9f\x9b\xa1", 5, "ab"},
        {"\xff\xfe\xfd", 2, "\xff\xfe"},  // bytes that are not UTF-8 cut anywhere
    };
    // At most max bytes, never splitting a UTF-8 sequence: two 3-byte characters cut at 4 keep
    // only the first (3 bytes), and "ab" followed by a 4-byte character cut at 5 keeps "ab"; bytes
    // that are not UTF-8 are cut at the byte count.
    for (const auto& c : cases) EXPECT_EQ(fit_name(c.name, c.max), c.expected) << c.name;
}

TEST(FsBackup, SameSecondOverwrites) {
    TempDir dir;
    for (int attempt = 0; attempt < 5; ++attempt) {
        write_file(dir / "f", "first");
        ::testing::internal::CaptureStdout();
        const auto one = create_backup(dir / "f");
        write_file(dir / "f", "second");
        const auto two = create_backup(dir / "f");
        ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(one && two);
        // Backups made in the same second share one name and the second must overwrite the first;
        // the loop tries five times so that one tick of the clock does not fail the test.
        if (*one != *two) continue;  // the clock ticked in between: try again
        EXPECT_EQ(read_file(*two), "second");
        return;
    }
    FAIL() << "never made two backups within one second";
}

TEST(FsBackup, NothingAndSilentWhenThereIsNoFile) {
    TempDir dir;
    ASSERT_EQ(::symlink((dir / "gone").c_str(), (dir / "broken").c_str()), 0);
    ASSERT_EQ(::mkdir((dir / "subdir").c_str(), 0700), 0);
    write_file(dir / "file", "x");
    for (const std::string name : {"missing", "broken", "subdir"}) {
        ::testing::internal::CaptureStdout();
        // A missing file, a broken link and a directory each return nullopt and print nothing.
        EXPECT_FALSE(create_backup(dir / name)) << name;
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << name;
    }
    // A failed copy (the directory cannot take the backup) is silent too.
    ASSERT_EQ(::mkdir((dir / "file.bak_dir").c_str(), 0700), 0);
    ::testing::internal::CaptureStdout();
    // The suffix sends the backup name through file.bak_dir and up into a "nowhere" directory that
    // does not exist, so the copy itself fails, and it must fail without printing anything.
    EXPECT_FALSE(create_backup(dir / "file", "bak_dir/../../nowhere/x"));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace korvane::fs
