/*
 * Tests the quarantine store through its public calls. quarantine_file moves a user's file into
 * the quarantine folder at mode 000 and records where it came from; restore_file puts it back, or
 * into a chosen folder, and drops the record; delete_file removes both; load_quarantine_metadata
 * and save_quarantine_metadata read and write the JSON record file. Each test gets a fresh store
 * in a temporary directory, which the fixture's CurrentStore makes the store every call uses, and
 * tests swap in a scoped CurrentStore whose saves fail or whose process dies at a named step.
 * Helpers capture standard output so the French messages can be compared exactly, snapshot
 * directory trees to show that a refusal changed nothing, and fork children that drop root or die
 * by SIGKILL. Parameterized tests run once beside the quarantine and once on /dev/shm, so both
 * ways of moving a file are covered.
 */
#include "core/quarantine/quarantine.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <ctime>
#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "utils/fs.h"

namespace korvane::quarantine {
namespace {

using korvane::testing::entries_of;
using korvane::testing::exists;
using korvane::testing::read_file;
using korvane::testing::TempDir;
using korvane::testing::write_file;

// The reason quarantine_file returns when its metadata save fails. The tests compare it both in
// the returned pair and in the printed error line.
const std::string WRITE_FAILED = "Échec de l'écriture des métadonnées de quarantaine";

// Returns whatever action printed to standard output, using gtest's capture hooks around the call.
std::string capture(const std::function<void()>& action) {
    ::testing::internal::CaptureStdout();
    action();
    // A failing ASSERT inside action only returns from the lambda, so capturing is still ended
    // here and the text is returned.
    return ::testing::internal::GetCapturedStdout();
}

// Uses lstat, so a symbolic link is described itself and its target is never touched. A failed
// call is reported with the path and still returns the zeroed struct, so callers then read mode 0
// and owner 0.
struct stat lstat_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

// Keeps the permission bits together with set-user-ID, set-group-ID and sticky, and drops the
// file-type bits. For example, a regular file whose st_mode is 0100640 reads as 0640.
mode_t mode_of(const std::string& path) { return lstat_of(path).st_mode & 07777; }

// The one entry of `dir` named "{prefix}{seconds}" with the seconds in [from, to].
std::string find_dated(const std::string& dir, const std::string& prefix, long long from,
                       long long to) {
    // Stays empty when no entry matches, and callers take that to mean that no backup was made.
    std::string found;
    for (const std::string& name : entries_of(dir)) {
        // rfind with position 0 only looks at the start, so this is a starts-with test on the
        // name.
        if (name.rfind(prefix, 0) != 0) continue;
        // stoll reads the leading digits after the prefix and throws if there are none. For
        // example, "notes.txt.bak_1700000000" with prefix "notes.txt.bak_" gives 1700000000.
        const long long seconds = std::stoll(name.substr(prefix.size()));
        // The bounds are clock readings taken just before and just after the call under test, so a
        // name dated outside them did not come from that call.
        EXPECT_GE(seconds, from);
        EXPECT_LE(seconds, to);
        // A second match fails the test, but the loop goes on and the later path is the one
        // returned.
        EXPECT_TRUE(found.empty()) << "two entries start with " << prefix;
        found = dir + "/" + name;
    }
    return found;
}

// Linear search over the key/entry pairs, returning the first match. The pointer points into
// metadata, so it is valid only while that object lives: callers either keep the loaded metadata
// in a variable or use the result within the same full expression, where a temporary still lives.
const QuarantineEntry* find_record(const QuarantineMetadata& metadata, const std::string& id) {
    for (const auto& [key, entry] : metadata)
        if (key == id) return &entry;
    return nullptr;
}

// The user a restore runs for in the tests between users, someone else, and a group that
// the two share (a team's): the test runs as root and hands out what it makes.
constexpr uid_t USER = 61751;
// OTHER owns the files, links and folders that a restore run as USER must refuse, or must only
// pass through.
constexpr uid_t OTHER = 61752;
// The group of team folders at mode 2775, through which USER may write there. as_user makes it
// USER's only supplementary group.
constexpr gid_t TEAM = 61753;

// lchown changes the owner of a symbolic link itself and leaves its target alone; a link's owner
// is what the refusal messages about links report. A failing ASSERT here returns only from this
// helper.
void give(const std::string& path, uid_t owner, gid_t group) {
    ASSERT_EQ(::lchown(path.c_str(), owner, group), 0) << path;
}

// mkdir's mode is filtered by the umask and may lose special bits, so chmod then sets exactly
// mode. This matters for the 02775 and 01777 folders, which need their set-group-ID and sticky
// bits.
void make_dir(const std::string& path, mode_t mode) {
    ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Everything below `base` with what it is, by path.
using Tree = std::vector<std::pair<std::string, struct stat>>;
// Walks everything below base, without base itself, and lstats each entry.
// recursive_directory_iterator does not follow directory links by default. Sorting by path lets
// two snapshots be compared entry by entry.
Tree tree_of(const std::string& base) {
    Tree tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(base))
        tree.emplace_back(entry.path().string(), lstat_of(entry.path().string()));
    std::sort(tree.begin(), tree.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    return tree;
}

// A refusal changes nothing: no entry added, removed, replaced or changed.
void expect_same_tree(const Tree& before, const Tree& after) {
    // Inode, mode, owner and size are compared per path. An entry that was removed and made again,
    // or renamed over, shows a new inode even though its path is the same.
    ASSERT_EQ(after.size(), before.size()) << "something was added or removed";
    for (std::size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(after[i].first, before[i].first);
        EXPECT_EQ(after[i].second.st_ino, before[i].second.st_ino) << after[i].first;
        EXPECT_EQ(after[i].second.st_mode, before[i].second.st_mode) << after[i].first;
        EXPECT_EQ(after[i].second.st_uid, before[i].second.st_uid) << after[i].first;
        EXPECT_EQ(after[i].second.st_size, before[i].second.st_size) << after[i].first;
    }
}

// Runs `action` in a child process that has given up root for USER, with TEAM among its
// groups; whether it gave true. Its lines go to this process's standard output.
bool as_user(const std::function<bool()>& action) {
    // The privilege drop happens in a forked child, so it is permanent there while the test
    // process keeps root for the checks that follow.
    const pid_t pid = ::fork();
    if (pid == 0) {
        const gid_t groups[] = {TEAM};
        // Order matters: the supplementary groups and the group IDs can only be changed while
        // still root, so setresuid comes last. Setting the real, effective and saved IDs together
        // leaves no way back to root. A failed drop exits with 2, which the parent reads as false.
        if (::setgroups(1, groups) != 0 || ::setresgid(USER, USER, USER) != 0 ||
            ::setresuid(USER, USER, USER) != 0)
            ::_exit(2);
        ::_exit(action() ? 0 : 1);
    }
    int status = 0;
    // Only a normal exit with status 0 counts as true. A failed fork (pid -1), a crash, a signal
    // or status 1 or 2 all read as false.
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// The line that follows a refused restore.
std::string way_out(const std::string& id_word) {
    // id_word is spliced in as given, so callers pass the shell-quoted form when the ID holds a
    // quote. For example, id "1_ab_x.quarantine" gives "... --file 1_ab_x.quarantine --to
    // DOSSIER".
    return "Vous pouvez restaurer le fichier ailleurs avec : korvane restore --file " + id_word +
           " --to DOSSIER\n";
}

std::string with_placeholders(std::string text, const std::string& base,
                              const std::string& stored) {
    // Replaces every "{B}" with base and then every "{Q}" with stored, searching from the start
    // each time. For example, "{Q} -> {B}/team/ro/plan.odt" becomes stored + " -> " + base +
    // "/team/ro/plan.odt".
    for (const auto& [mark, value] :
         {std::pair<std::string, std::string>{"{B}", base}, {"{Q}", stored}})
        for (std::size_t at; (at = text.find(mark)) != std::string::npos;)
            text.replace(at, mark.size(), value);
    return text;
}

// A fixture that owns a temporary store. store_ holds the quarantine folder and the home folder,
// and shm_ provides a second file system. Member order matters: qdir_ and metadata_ are built from
// store_, and current_ from them through options(), so each must be declared after what it reads.
class QuarantineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The quarantine folder must exist at 0700 before initialize(), which writes the "{}"
        // metadata file that many tests check for.
        ASSERT_EQ(::mkdir((store_ / "quarantine").c_str(), 0700), 0);
        initialize();
    }

    // This test's store, with its test points set in turn by the test.
    StoreOptions options() const {
        // Only the paths are set, so every other test point keeps its default and the store
        // behaves normally.
        StoreOptions store;
        store.paths = {qdir_, metadata_};
        return store;
    }
    StoreOptions failing_writes(const std::string& failure) const {
        // Under these options every metadata save fails with failure as its reason. That text
        // shows up in the "[!] Erreur lors de la sauvegarde des métadonnées" line.
        StoreOptions failing = options();
        failing.failing_metadata_writes = failure;
        return failing;
    }
    StoreOptions killed_at(const std::string& step) const {
        StoreOptions killing = options();
        // The store reports named steps through on_step. At the matching step the process raises
        // SIGKILL, which cannot be caught, so no cleanup runs; these options are only used inside
        // a forked child.
        killing.on_step = [step](std::string_view reached) {
            if (reached == step) ::raise(SIGKILL);
        };
        return killing;
    }

    // A file of `content` and `mode` under `root`.
    std::string victim(const std::string& root, const std::string& name,
                       const std::string& content = "X5O!P%@AP payload\n", mode_t mode = 0644) {
        // Writing first and then calling chmod gives exactly mode, whatever mode the file was
        // created with. The default content and 0644 serve tests that only need some file.
        const std::string path = root + "/" + name;
        write_file(path, content);
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }

    std::string quarantined(const std::string& path) {
        // On success the second member is the new ID. On failure it holds the reason, which is
        // printed with the failed expectation.
        const auto [ok, id] = quarantine_file(path);
        EXPECT_TRUE(ok) << id;
        return id;
    }

    // Loads the records, edits the one keyed id in place, and saves them all back, so the other
    // records are written out as they were loaded.
    void set_record(const std::string& id, const std::function<void(QuarantineEntry&)>& edit) {
        QuarantineMetadata metadata = load_quarantine_metadata();
        for (auto& [key, entry] : metadata)
            if (key == id) edit(entry);
        ASSERT_TRUE(save_quarantine_metadata(metadata));
    }

    TempDir store_;
    // A second temporary directory under /dev/shm. QuarantineRoadTest uses it as the other file
    // system for its cross_fs runs.
    TempDir shm_{"/dev/shm"};
    const std::string qdir_ = store_ / "quarantine";
    const std::string metadata_ = qdir_ + "/metadata.json";
    const std::string home_ = store_ / "home";  // the same file system as the quarantine
    // Makes this fixture's store current for the whole test. As the last member it is built after
    // the paths it reads and destroyed before them.
    const CurrentStore current_{options()};
};

// Victims beside the quarantine (a rename) or on a tmpfs (a copy, then an unlink).
enum class Road { same_fs, cross_fs };

// Runs each test twice, with root_ either beside the quarantine or under /dev/shm.
class QuarantineRoadTest : public QuarantineTest, public ::testing::WithParamInterface<Road> {
protected:
    void SetUp() override {
        QuarantineTest::SetUp();
        root_ = GetParam() == Road::same_fs ? home_ : shm_ / "home";
        ASSERT_EQ(::mkdir(root_.c_str(), 0755), 0);
        // Checks that the device numbers match only in the same_fs case. A machine where /dev/shm
        // is on the store's file system therefore fails here instead of testing one road twice.
        ASSERT_EQ(lstat_of(root_).st_dev == lstat_of(qdir_).st_dev, GetParam() == Road::same_fs);
    }
    std::string root_;
};

// The third argument names the instances, so the test names end in /SameFileSystem and
// /CrossFileSystem rather than /0 and /1.
INSTANTIATE_TEST_SUITE_P(Roads, QuarantineRoadTest,
                         ::testing::Values(Road::same_fs, Road::cross_fs), [](const auto& info) {
                             return info.param == Road::same_fs ? "SameFileSystem"
                                                                : "CrossFileSystem";
                         });

// ---------------------------------------------------------------------------------------
// Quarantining

TEST_F(QuarantineTest, RefusesSymbolicLinksAndTouchesNothing) {
    ASSERT_EQ(::mkdir(home_.c_str(), 0755), 0);
    const std::string target = victim(home_, "precious.txt", "keep me", 0600);
    // A link to an existing file and a dangling link must both be refused the same way, and the
    // target must keep its content and mode.
    for (const std::string& pointee : {target, home_ + "/nowhere"}) {
        // The same link name is reused each round, so the previous round's link is unlinked first;
        // unlinking a missing path in the first round simply fails.
        const std::string link = home_ + "/link";
        ::unlink(link.c_str());
        ASSERT_EQ(::symlink(pointee.c_str(), link.c_str()), 0);
        std::pair<bool, std::string> result;
        const std::string out = capture([&] { result = quarantine_file(link); });
        EXPECT_EQ(out,
                  "[!] Tentative de mise en quarantaine d'un lien symbolique refusée (TOCTOU) : " +
                      link + "\n");
        EXPECT_EQ(result, std::make_pair(false, std::string("Lien symbolique refusé")));
        // The link itself is still in place: it was neither replaced nor moved.
        EXPECT_TRUE(S_ISLNK(lstat_of(link).st_mode));
    }
    EXPECT_EQ(read_file(target), "keep me");
    EXPECT_EQ(mode_of(target), 0600u);
    // Only the metadata file is in the quarantine folder and it still holds the "{}" written by
    // initialize, so nothing was stored or recorded.
    EXPECT_EQ(entries_of(qdir_), std::vector<std::string>{"metadata.json"});
    EXPECT_EQ(read_file(metadata_), "{}");
}

TEST_F(QuarantineTest, RefusesWhatIsNotARegularFile) {
    ASSERT_EQ(::mkdir(home_.c_str(), 0755), 0);
    const std::string dir = home_ + "/folder";
    const std::string fifo = home_ + "/fifo";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    // A folder, a FIFO and a missing path each fail with a non-empty reason, and the call must
    // return on each of them. The printed line repeats that reason after the path.
    for (const std::string& path : {dir, fifo, home_ + "/missing"}) {
        std::pair<bool, std::string> result;
        const std::string out = capture([&] { result = quarantine_file(path); });
        EXPECT_FALSE(result.first) << path;
        EXPECT_FALSE(result.second.empty());
        EXPECT_EQ(out,
                  "Erreur lors de la mise en quarantaine de " + path + ": " + result.second + "\n");
    }
    // Neither the folder nor the FIFO was moved or replaced.
    EXPECT_TRUE(S_ISDIR(lstat_of(dir).st_mode));
    EXPECT_TRUE(S_ISFIFO(lstat_of(fifo).st_mode));
    EXPECT_EQ(entries_of(qdir_), std::vector<std::string>{"metadata.json"});
}

TEST_P(QuarantineRoadTest, LocksTheFileAwayAndRecordsWhereItCameFrom) {
    const std::string content = "#!/bin/sh\necho gotcha\n";
    const std::string path = victim(root_, "script.sh", content, 0755);
    // The given path holds "." and ".." around a "sub" that does not exist. A walk on disk through
    // "sub/.." would fail, so the path is cleaned as text, and the record must hold the plain
    // path.
    const std::string given = root_ + "/./sub/../script.sh";
    // Clock readings on both sides of the call bound the seconds that start the ID.
    const long long before = std::time(nullptr);
    const auto [ok, id] = quarantine_file(given);
    const long long after = std::time(nullptr);
    ASSERT_TRUE(ok) << id;

    std::smatch match;
    // The ID is the seconds, eight lowercase hex digits and the original name followed by
    // ".quarantine", joined by underscores.
    ASSERT_TRUE(
        std::regex_match(id, match, std::regex(R"(^(\d+)_[0-9a-f]{8}_script\.sh\.quarantine$)")))
        << id;
    EXPECT_GE(std::stoll(match[1]), before);
    EXPECT_LE(std::stoll(match[1]), after);

    EXPECT_FALSE(exists(path));
    const std::string stored = qdir_ + "/" + id;
    EXPECT_TRUE(S_ISREG(lstat_of(stored).st_mode));
    // The stored copy has no permission bits at all, so it cannot be run or read in place by its
    // owner.
    EXPECT_EQ(mode_of(stored), 0u);
    EXPECT_EQ(read_file(stored), content);

    const QuarantineMetadata metadata = load_quarantine_metadata();
    ASSERT_EQ(metadata.size(), 1u);
    EXPECT_EQ(metadata[0].first, id);
    const QuarantineEntry& entry = metadata[0].second;
    EXPECT_EQ(entry.original_path, path);
    EXPECT_EQ(entry.original_name, "script.sh");
    // The mode is recorded as a string: "0o" followed by the octal digits.
    EXPECT_EQ(entry.original_mode, "0o755");
    ASSERT_TRUE(entry.quarantined_at);
    // A date and time joined by "T", with six fractional digits when present.
    EXPECT_TRUE(std::regex_match(*entry.quarantined_at,
                                 std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?$)")))
        << *entry.quarantined_at;
    // Only the nine permission bits are recorded.
    const std::string other = victim(root_, "setuid", "x", 04750);
    // 04750 has the set-user-ID bit, but the record keeps only 0o750.
    EXPECT_EQ(find_record(load_quarantine_metadata(), quarantined(other))->original_mode, "0o750");
}

// A name at the file-name limit still gets an ID that fits (shortened at a character
// boundary), and the record and the restore keep the whole name.
TEST_P(QuarantineRoadTest, LongNamesGetAShortenedIdAndComeBackWhole) {
    // Two names: 255 ASCII bytes, and 84 three-byte characters making 252 bytes, whose cut must
    // fall between characters.
    for (const std::string& name : {std::string(255, 'n'), [] {
                                        std::string cjk;
                                        for (int i = 0; i < 84; ++i)
                                            cjk += "\xe6\x96\x87";  // 252 bytes of "文"
                                        return cjk;
                                    }()}) {
        const std::string path = victim(root_, name, "long", 0640);
        const std::string id = quarantined(path);
        // 255 bytes is the usual limit for one name on Linux file systems, so the ID must stay
        // within it even though the name alone already fills it.
        EXPECT_LE(id.size(), 255u);
        EXPECT_TRUE(id.ends_with(".quarantine")) << id;
        // The ID starts with 20 bytes (ten-digit seconds, an underscore, eight hex digits, an
        // underscore) and ends with the 11 bytes of ".quarantine". What lies between is the kept
        // start of the name; for 255 'n's it is at most 255 - 31 = 224 bytes.
        const std::string kept = id.substr(20, id.size() - 20 - 11);
        EXPECT_EQ(name.substr(0, kept.size()), kept);
        // UTF-8 continuation bytes match 10xxxxxx, so if the first dropped byte is not one, the
        // cut fell between characters. With room for 224 bytes, for example, the CJK name must be
        // cut at 222 bytes (74 characters), because 224 lands inside the 75th character.
        EXPECT_NE((static_cast<unsigned char>(name[kept.size()]) & 0xC0), 0x80)
            << "a character was cut in half";
        EXPECT_EQ(mode_of(qdir_ + "/" + id), 0u);
        const QuarantineMetadata metadata = load_quarantine_metadata();
        const QuarantineEntry* entry = find_record(metadata, id);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->original_name, name);
        EXPECT_EQ(entry->original_path, path);
        EXPECT_FALSE(exists(path));
        // The restore uses the full name from the record, not the shortened one in the ID, and the
        // recorded 0640 comes back with it.
        ASSERT_TRUE(restore_file(id));
        EXPECT_EQ(read_file(path), "long");
        EXPECT_EQ(mode_of(path), 0640u);
    }
}

TEST_P(QuarantineRoadTest, FailedMetadataWritePutsTheFileBack) {
    const std::string path = victim(root_, "trojan.bin", "bytes", 0751);
    // utimensat takes the access time first and the modification time second. The nanosecond part
    // checks that the file put back keeps its modification time exactly.
    const struct timespec times[2] = {{1500000000, 111}, {1600000000, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    std::pair<bool, std::string> result;
    std::string out;
    {
        // Only the quarantine inside this block sees failing saves. The block ends before the
        // checks, so the later load reads the real metadata file.
        const CurrentStore full(failing_writes("disque plein"));
        out = capture([&] { result = quarantine_file(path); });
    }
    EXPECT_EQ(result, std::make_pair(false, WRITE_FAILED));
    EXPECT_EQ(out,
              "[!] Erreur lors de la sauvegarde des métadonnées : disque plein\n"
              "Erreur lors de la mise en quarantaine de " +
                  path + ": " + WRITE_FAILED + "\n");
    EXPECT_EQ(read_file(path), "bytes");
    EXPECT_EQ(mode_of(path), 0751u);
    EXPECT_EQ(lstat_of(path).st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(lstat_of(path).st_mtim.tv_nsec, 123456789);
    // There is no stray copy in the quarantine and no second file beside the original, so the
    // failed quarantine undid its move completely.
    EXPECT_EQ(entries_of(qdir_), std::vector<std::string>{"metadata.json"});
    EXPECT_EQ(entries_of(root_), std::vector<std::string>{"trojan.bin"});
    EXPECT_TRUE(load_quarantine_metadata().empty());
}

TEST_F(QuarantineTest, ConcurrentQuarantinesAreAllRecorded) {
    constexpr int THREADS = 4;
    constexpr int FILES = 12;
    ASSERT_EQ(::mkdir(home_.c_str(), 0755), 0);
    // The same base name everywhere: only the random part tells the IDs apart.
    std::vector<std::string> paths;
    // Each file sits in its own folder "t_f" under home, all are named same.exe, and each holds
    // its own index as content, so a mix-up between IDs shows as wrong content.
    for (int t = 0; t < THREADS; ++t)
        for (int f = 0; f < FILES; ++f)
            paths.push_back(victim(home_ + "/" + std::to_string(t) + "_" + std::to_string(f),
                                   "same.exe", std::to_string(t * FILES + f)));
    std::vector<std::vector<std::string>> ids(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // Each thread writes only its own ids[t], so the vector needs no lock; the shared metadata
        // file is what is under test.
        threads.emplace_back([&, t] {
            for (int f = 0; f < FILES; ++f) {
                const auto [ok, id] = quarantine_file(paths[t * FILES + f]);
                if (ok) ids[t].push_back(id);
            }
        });
    }
    for (auto& thread : threads) thread.join();

    const QuarantineMetadata metadata = load_quarantine_metadata();
    // Four threads with twelve files each give 48 records. If two saves overwrote each other,
    // fewer would remain.
    ASSERT_EQ(metadata.size(), static_cast<std::size_t>(THREADS * FILES));
    std::set<std::string> recorded;
    for (const auto& [id, entry] : metadata) recorded.insert(id);
    for (int t = 0; t < THREADS; ++t) {
        ASSERT_EQ(ids[t].size(), static_cast<std::size_t>(FILES));
        for (int f = 0; f < FILES; ++f) {
            const std::string& id = ids[t][f];
            EXPECT_TRUE(recorded.count(id)) << id;
            // Each ID maps back to the path it was quarantined from, and its stored file holds
            // that path's index.
            EXPECT_EQ(find_record(metadata, id)->original_path, paths[t * FILES + f]);
            EXPECT_EQ(read_file(qdir_ + "/" + id), std::to_string(t * FILES + f));
        }
    }
}

// ---------------------------------------------------------------------------------------
// Restoring

TEST_P(QuarantineRoadTest, RoundTripKeepsContentTimeAndMode) {
    std::string content(300000, '\0');
    // 300000 bytes, including zero bytes, in a pattern with period 251. For example, byte 9 is 279
    // % 251 = 28, so a truncated or shifted copy would not compare equal.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
    const std::string path = victim(root_, "doc.pdf", content, 0750);
    const struct timespec times[2] = {{1500000000, 5}, {1600000000, 987654321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    const std::string id = quarantined(path);
    // The stored copy already carries the nanosecond modification time, on both roads.
    EXPECT_EQ(lstat_of(qdir_ + "/" + id).st_mtim.tv_nsec, 987654321);

    bool restored = false;
    const std::string out = capture([&] { restored = restore_file(id); });
    EXPECT_TRUE(restored);
    EXPECT_EQ(out, "Fichier restauré avec succès vers : " + path + "\n");
    EXPECT_EQ(read_file(path), content);
    EXPECT_EQ(mode_of(path), 0750u);
    EXPECT_EQ(lstat_of(path).st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(lstat_of(path).st_mtim.tv_nsec, 987654321);
    // Both the stored file and its record are gone, and the metadata file is back to "{}".
    EXPECT_EQ(entries_of(qdir_), std::vector<std::string>{"metadata.json"});
    EXPECT_EQ(entries_of(root_), std::vector<std::string>{"doc.pdf"});
    EXPECT_EQ(read_file(metadata_), "{}");
}

TEST_P(QuarantineRoadTest, RestoreUsesOnlyTheLastComponentOfTheId) {
    const std::string path = victim(root_, "a.txt");
    const std::string id = quarantined(path);
    // The leading folders of the given ID are dropped, so "../../elsewhere/<id>" restores the same
    // record from the quarantine folder.
    EXPECT_TRUE(restore_file("../../elsewhere/" + id));
    EXPECT_TRUE(exists(path));
    EXPECT_TRUE(load_quarantine_metadata().empty());
}

TEST_P(QuarantineRoadTest, RestoreRecreatesADeletedDirectory) {
    const std::string path = victim(root_ + "/a/b/c", "deep.txt", "deep");
    const std::string id = quarantined(path);
    // The whole chain of folders a/b/c is gone; the restore must make it again before it can place
    // the file.
    std::filesystem::remove_all(root_ + "/a");
    EXPECT_TRUE(restore_file(id));
    EXPECT_EQ(read_file(path), "deep");
}

TEST_P(QuarantineRoadTest, RestoreOverAFileBacksItUpFirst) {
    const std::string path = victim(root_, "notes.txt", "old", 0600);
    const std::string id = quarantined(path);
    write_file(path, "newer");
    const long long before = std::time(nullptr);
    std::string out = capture([&] { EXPECT_TRUE(restore_file(id)); });
    const long long after = std::time(nullptr);
    // The backup is named "<name>.bak_<seconds>" and sits beside the path, dated within the
    // restore.
    const std::string backup = find_dated(root_, "notes.txt.bak_", before, after);
    ASSERT_FALSE(backup.empty());
    EXPECT_EQ(read_file(backup), "newer");
    EXPECT_EQ(read_file(path), "old");
    EXPECT_EQ(mode_of(path), 0600u);
    // The backup line comes before the success line.
    EXPECT_EQ(out, "[*] Sauvegarde créée : " + backup +
                       "\nFichier restauré avec succès vers : " + path + "\n");
}

TEST_P(QuarantineRoadTest, RestoreOverASymbolicLinkReplacesTheLinkOnly) {
    const std::string path = victim(root_, "report.odt", "mine");
    const std::string id = quarantined(path);
    const std::string target = victim(root_, "target.txt", "untouched", 0640);
    // A link to another of our files now sits at the recorded path. The restore must remove the
    // link and write a regular file there, leaving the target's content and mode unchanged.
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    std::string out = capture([&] { EXPECT_TRUE(restore_file(id)); });
    EXPECT_EQ(out, "[!] Sécurité : La destination '" + path +
                       "' est un lien symbolique. Suppression du lien.\n"
                       "Fichier restauré avec succès vers : " +
                       path + "\n");
    EXPECT_TRUE(S_ISREG(lstat_of(path).st_mode));
    EXPECT_EQ(read_file(path), "mine");
    EXPECT_EQ(read_file(target), "untouched");
    EXPECT_EQ(mode_of(target), 0640u);
}

// The way out of a refused restore: the file goes into a folder of the user's choice,
// under its own name, by the rules of any restore there; a missing folder is not made.
TEST_P(QuarantineRoadTest, RestoreIntoAFolderOfOurChoice) {
    struct Case {
        const char* what;
        // Run on the chosen folder (made first unless `missing`) and the file's name.
        std::function<void(const std::string& chosen, const std::string& name)> prepare;
        // Why the restore is refused ("{C}" for the chosen folder); else the file lands.
        std::optional<std::string> refusal;
        // The chosen folder is not created for this case, and after the refusal it must still not
        // exist.
        bool missing = false;
        // The case gives files or links to OTHER, so it is skipped when the test is not running as
        // root.
        bool needs_root = false;
    };
    const auto nothing = [](const std::string&, const std::string&) {};
    const std::vector<Case> cases = {
        {"an empty folder of ours", nothing, std::nullopt},
        {"a file of ours at the name, copied aside",
         [](const std::string& chosen, const std::string& name) {
             write_file(chosen + "/" + name, "older");
         },
         std::nullopt},
        {"another user's file at the name",
         [](const std::string& chosen, const std::string& name) {
             write_file(chosen + "/" + name, "theirs");
             give(chosen + "/" + name, OTHER, OTHER);
         },
         "le fichier {C}/l'été 2024.odt appartient à un autre utilisateur", false, true},
        {"a folder that is not there", nothing, "{C}: Aucun fichier ou dossier de ce nom", true},
        {"a folder reached through another user's link",
         [](const std::string& chosen, const std::string&) {
             std::filesystem::rename(chosen, chosen + ".real");
             ASSERT_EQ(::symlink((chosen + ".real").c_str(), chosen.c_str()), 0);
             give(chosen, OTHER, OTHER);
         },
         "le lien symbolique {C} appartient à un autre utilisateur", false, true},
    };
    // The name holds a quote and a space, so the ID needs shell quoting in the suggested command.
    const std::string name = "l'été 2024.odt";
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // continue rather than GTEST_SKIP, so the remaining cases still run for a normal user.
        if (c.needs_root && ::geteuid() != 0) continue;
        const std::string path = victim(root_, name, "payload", 0640);
        const std::string id = quarantined(path);
        const std::string stored = qdir_ + "/" + id;
        // As a word of the shell: quoted, its own quote closed, escaped and reopened.
        std::string id_word = id;
        // Only the first quote is rewritten, which is enough for this name's single quote. For
        // example, "..._l'été 2024.odt.quarantine" becomes "'..._l'\''été 2024.odt.quarantine'".
        id_word.replace(id_word.find('\''), 1, "'\\''");
        id_word.insert(0, 1, '\'');
        id_word += '\'';
        // The recorded place refuses the file, and says what else may be done.
        ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
        bool restored = true;
        std::string out = capture([&] { restored = restore_file(id); });
        EXPECT_FALSE(restored);
        EXPECT_EQ(out, "Erreur lors de la restauration: la destination " + path +
                           " est un dossier\n" + way_out(id_word));

        // Each case gets a fresh folder, chosen1, chosen2 and so on, so nothing from an earlier
        // case is found there.
        const std::string chosen = root_ + "/chosen" + std::to_string(++row);
        if (!c.missing) {
            ASSERT_EQ(::mkdir(chosen.c_str(), 0755), 0);
        }
        c.prepare(chosen, name);
        const std::string landed = fs::join_path(chosen, name);
        // Whether something already sits at the landing place decides whether a backup is
        // expected.
        const bool taken = exists(landed);
        const long long started = std::time(nullptr);
        // The folder member of RestoreTarget redirects the restore into chosen, under the file's
        // own name.
        out = capture([&] { restored = restore_file(id, {.folder = chosen}); });
        ::rmdir(path.c_str());
        if (c.refusal) {
            std::string refusal = *c.refusal;
            // Only the first "{C}" is replaced; each refusal text holds exactly one.
            refusal.replace(refusal.find("{C}"), 3, chosen);
            EXPECT_FALSE(restored);
            EXPECT_EQ(out, "Erreur lors de la restauration: " + refusal + "\n" + way_out(id_word));
            // After a refusal the stored file keeps mode 0 and its record. A missing chosen folder
            // stays missing, because the restore does not create it.
            EXPECT_EQ(mode_of(stored), 0u);
            EXPECT_TRUE(find_record(load_quarantine_metadata(), id));
            EXPECT_EQ(exists(chosen), !c.missing);
            continue;
        }
        EXPECT_TRUE(restored);
        // ends_with allows a backup line to come before the success line.
        EXPECT_TRUE(out.ends_with("Fichier restauré avec succès vers : " + landed + "\n")) << out;
        EXPECT_EQ(read_file(landed), "payload");
        EXPECT_EQ(mode_of(landed), 0640u);
        EXPECT_FALSE(exists(stored));
        EXPECT_FALSE(find_record(load_quarantine_metadata(), id));
        const std::string backup = find_dated(chosen, name + ".bak_", started, std::time(nullptr));
        EXPECT_EQ(!backup.empty(), taken);
        if (taken) {
            EXPECT_EQ(read_file(backup), "older");
        }
        // The chosen folder holds only the restored file, plus the backup when one was made.
        EXPECT_EQ(entries_of(chosen).size(), taken ? 2u : 1u);
    }
}

TEST_F(QuarantineTest, RecordedModeDecidesTheRestoredMode) {
    ASSERT_EQ(::mkdir(home_.c_str(), 0755), 0);
    struct Case {
        std::optional<std::string> recorded;
        mode_t expected;
    };
    // An absent, empty or unparsable mode, a digit above 7, a sign, or a value above 07777 each
    // falls back to 0644. A bare "755" without "0o" is accepted, and "0o0" gives no bits at all.
    const std::vector<Case> cases = {
        {std::nullopt, 0644},
        {"", 0644},
        {"0o600", 0600},
        {"755", 0755},
        {"0o0", 0},
        {"abc", 0644},
        {"0o9", 0644},
        {"-0o7", 0644},
        {"0o77777", 0644},
        // Only the permission bits: no set-user-ID file from a forged record.
        {"0o6777", 0777},
        {"0o4755", 0755},
    };
    for (const Case& c : cases) {
        const std::string path = victim(home_, "file", "x", 0700);
        const std::string id = quarantined(path);
        // The record is edited after the quarantine, so the restore reads the edited mode and not
        // the file's real 0700.
        set_record(id, [&](QuarantineEntry& entry) { entry.original_mode = c.recorded; });
        EXPECT_TRUE(restore_file(id)) << c.recorded.value_or("(absent)");
        // The path is unlinked after each case so the next quarantine starts with a fresh file.
        EXPECT_EQ(mode_of(path), c.expected) << c.recorded.value_or("(absent)");
        ::unlink(path.c_str());
    }
}

// Another user's file, even in a folder where we may rename it, stays where it is:
// moving it would protect nobody, since its owner keeps every right to it.
TEST_P(QuarantineRoadTest, AnotherUsersFileIsLeftAlone) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
    const std::string path = victim(root_, "eicar.com", "theirs", 0664);
    // Hands the file to an owner other than the root running the test.
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    std::pair<bool, std::string> result;
    const std::string out = capture([&] { result = quarantine_file(path); });
    EXPECT_FALSE(result.first);
    // The reason names the path, and the printed line repeats it after the path.
    EXPECT_EQ(result.second, path + ": le fichier appartient à un autre utilisateur");
    EXPECT_EQ(out,
              "Erreur lors de la mise en quarantaine de " + path + ": " + result.second + "\n");
    EXPECT_EQ(read_file(path), "theirs");
    EXPECT_EQ(mode_of(path), 0664u);
    EXPECT_EQ(entries_of(qdir_), std::vector<std::string>{"metadata.json"});
    EXPECT_EQ(read_file(metadata_), "{}");
}

// Whatever step a quarantine is killed at, the user's file is either still in its place
// or a complete, recorded copy at mode 000 (or both); the next start removes any
// temporary copy.
TEST_P(QuarantineRoadTest, AKillAtAnyStepLosesNothing) {
    const std::string content(300000, 'k');
    // Each step name gets its own fresh file and its own child process.
    for (const std::string step : {"copied", "placed", "recorded", "locked"}) {
        const std::string path = victim(root_, "kill.bin", content, 0640);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // In the child this store stays current for the rest of its life. Standard output is
            // then redirected and never read.
            const CurrentStore kill_at(killed_at(step));
            ::testing::internal::CaptureStdout();
            quarantine_file(path);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // Only death by SIGKILL counts as killed; reaching _exit(0) means the step was never
        // reported.
        const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        // A link within one file system makes no copy.
        EXPECT_TRUE(killed || (step == "copied" && GetParam() == Road::same_fs)) << step;

        // The original counts only if it is still there with its whole content.
        const bool original = exists(path) && read_file(path) == content;
        bool recorded_copy = false;
        for (const auto& [id, entry] : load_quarantine_metadata()) {
            const std::string copy = qdir_ + "/" + id;
            // A copy counts only if it is complete, at mode 0, and named by a record with the same
            // path and mode 0o640.
            if (exists(copy) && mode_of(copy) == 0 && read_file(copy) == content &&
                entry.original_path == path && entry.original_mode == "0o640")
                recorded_copy = true;
        }
        EXPECT_TRUE(original || recorded_copy) << "killed at " << step;

        // initialize() stands in for the next start, which must remove any temporary copy; such
        // copies are named with a ".korvane_" prefix.
        capture([] { initialize(); });
        for (const std::string& name : entries_of(qdir_))
            EXPECT_FALSE(name.starts_with(".korvane_")) << name << " left after " << step;

        // Back to an empty quarantine for the next step.
        for (const std::string& name : entries_of(qdir_))
            if (name != "metadata.json") ::unlink((qdir_ + "/" + name).c_str());
        // Resets the records to an empty object, so the next step starts from an empty quarantine.
        ASSERT_TRUE(save_quarantine_metadata({}));
        ::unlink(path.c_str());
    }
}

// A team's folder (another user's, mode 2775, the user in its group) and any folder of
// another user that the user may write into: the restore goes through them and into
// them, each held by its descriptor, and the kernel says whether the user may write
// there. What stays refused there: any link on the way, ours included, and another
// user's file or link at the name, in a sticky folder as in any other.
TEST_F(QuarantineTest, RestoreGoesThroughAndIntoFoldersOfOthersThatTheUserMayWrite) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as other users needs root";
    struct Shape {
        const char* what;
        std::string original;  // below the row's folder, which holds the team's "team"
        // Run after the quarantine, on the row's folder.
        std::function<void(const std::string& base)> rearrange;
        // Why the restore is refused ("{B}" for the row's folder, "{Q}" for the
        // quarantined file); else the file lands at its original path.
        std::optional<std::string> refusal;
        bool backed_up = false;  // a file of ours at the path is copied aside first
    };
    // Writes a file, sets its mode, and gives it to OTHER with group TEAM.
    const auto theirs = [](const std::string& path, const std::string& content, mode_t mode) {
        write_file(path, content);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        give(path, OTHER, TEAM);
    };
    // Replaces team/proj with a link owned by owner that points to a fresh world-writable folder
    // "elsewhere". Inside the team's folder, both OTHER's link and USER's own link are refused,
    // each with its own reason.
    const auto link_of = [](uid_t owner) {
        return [owner](const std::string& base) {
            std::filesystem::remove_all(base + "/team/proj");
            make_dir(base + "/elsewhere", 0777);
            ASSERT_EQ(::symlink((base + "/elsewhere").c_str(), (base + "/team/proj").c_str()), 0);
            give(base + "/team/proj", owner, owner);
        };
    };
    // Makes drop world-writable with the sticky bit and gives it to OTHER, so USER may create
    // files there but may not remove or rename OTHER's.
    const auto sticky_drop = [](const std::string& base) {
        ASSERT_EQ(::chmod((base + "/drop").c_str(), 01777), 0);
        give(base + "/drop", OTHER, OTHER);
    };
    // The first four shapes land, with a backup only in the third. The rest are refused, each
    // leaving the row's tree as it was.
    const std::vector<Shape> shapes = {
        {"into the team's folder", "team/plan.odt", [](const std::string&) {}, std::nullopt},
        {"through it, missing folders made", "team/proj/sub/plan.odt",
         [](const std::string& base) { std::filesystem::remove_all(base + "/team/proj"); },
         std::nullopt},
        {"our own file at the path, copied aside", "team/plan.odt",
         [](const std::string& base) {
             write_file(base + "/team/plan.odt", "older");
             give(base + "/team/plan.odt", USER, TEAM);
         },
         std::nullopt, true},
        {"into another user's sticky folder", "drop/plan.odt", sticky_drop, std::nullopt},
        {"a folder of theirs that we may not write", "team/ro/plan.odt",
         [](const std::string& base) {
             ASSERT_EQ(::chmod((base + "/team/ro").c_str(), 0755), 0);
             give(base + "/team/ro", OTHER, TEAM);
         },
         "{Q} -> {B}/team/ro/plan.odt: Permission refusée"},
        {"another user's link in the team's folder", "team/proj/plan.odt", link_of(OTHER),
         "le lien symbolique {B}/team/proj appartient à un autre utilisateur"},
        {"our own link in the team's folder", "team/proj/plan.odt", link_of(USER),
         "le lien symbolique {B}/team/proj se trouve dans un dossier d'un autre utilisateur"},
        {"another user's file at the path", "team/plan.odt",
         [&](const std::string& base) { theirs(base + "/team/plan.odt", "theirs", 0664); },
         "le fichier {B}/team/plan.odt appartient à un autre utilisateur"},
        {"another user's link at the path", "team/plan.odt",
         [](const std::string& base) {
             ASSERT_EQ(::symlink("/etc/passwd", (base + "/team/plan.odt").c_str()), 0);
             give(base + "/team/plan.odt", OTHER, OTHER);
         },
         "le lien symbolique {B}/team/plan.odt appartient à un autre utilisateur"},
        {"another user's file at the path in their sticky folder", "drop/plan.odt",
         [&](const std::string& base) {
             sticky_drop(base);
             theirs(base + "/drop/plan.odt", "theirs", 0666);
         },
         "le fichier {B}/drop/plan.odt appartient à un autre utilisateur"},
    };
    make_dir(home_, 0755);
    int row = 0;
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.what);
        const std::string base = home_ + "/" + std::to_string(++row);
        make_dir(base, 0755);
        // The team folder stays root's until the file has been quarantined, and only then goes to
        // OTHER with group TEAM.
        make_dir(base + "/team", 02775);
        const std::string path = base + "/" + shape.original;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        victim(fs::dir_name(path), fs::base_name(path), "payload", 0640);
        // The quarantine itself runs as root, while the row's folders still belong to root.
        const std::string id = quarantined(path);
        const std::string stored = qdir_ + "/" + id;
        give(base + "/team", OTHER, TEAM);
        // The user's own store: the test quarantined for them.
        for (const std::string& mine : {store_.path(), qdir_, metadata_, stored})
            give(mine, USER, USER);
        // The rearrangement runs as root after the hand-over, so it can build OTHER's links and
        // files.
        shape.rearrange(base);
        // A snapshot after rearranging, so a refusal can be shown to have left everything below
        // the row's folder as it was.
        const Tree before = tree_of(base);

        const long long started = std::time(nullptr);
        bool restored = false;
        // The restore runs in a child as USER. The parent learns the result from the exit status
        // and reads the child's lines through the capture.
        const std::string out =
            capture([&] { restored = as_user([&] { return restore_file(id); }); });
        if (!shape.refusal) {
            EXPECT_TRUE(restored);
            EXPECT_TRUE(out.ends_with("Fichier restauré avec succès vers : " + path + "\n")) << out;
            const struct stat landed = lstat_of(path);
            EXPECT_TRUE(S_ISREG(landed.st_mode));
            // The landed file belongs to USER, because it was made by the child running as USER.
            EXPECT_EQ(landed.st_uid, USER);
            EXPECT_EQ(landed.st_mode & 07777, 0640u);
            EXPECT_EQ(read_file(path), "payload");
            EXPECT_FALSE(exists(stored));
            EXPECT_FALSE(find_record(load_quarantine_metadata(), id));
            const std::string folder = fs::dir_name(path);
            // The folder is searched for a backup only if it exists.
            const std::string backup =
                exists(folder)
                    ? find_dated(folder, fs::base_name(path) + ".bak_", started, std::time(nullptr))
                    : "";
            EXPECT_EQ(!backup.empty(), shape.backed_up);
            if (!backup.empty()) {
                EXPECT_EQ(read_file(backup), "older");
                EXPECT_EQ(lstat_of(backup).st_uid, USER);
            }
            continue;
        }
        EXPECT_FALSE(restored);
        EXPECT_EQ(out, "Erreur lors de la restauration: " +
                           with_placeholders(*shape.refusal, base, stored) + "\n" + way_out(id));
        EXPECT_EQ(mode_of(stored), 0u);
        EXPECT_EQ(read_file(stored), "payload");
        EXPECT_TRUE(find_record(load_quarantine_metadata(), id));
        // Inodes, modes, owners and sizes below the row's folder are the same as before the
        // restore, so nothing was made, moved or replaced.
        expect_same_tree(before, tree_of(base));
    }
}

// The way back is walked one folder at a time: a link that another user put in the
// middle of the path, or a file of theirs at its end, refuses the restore and leaves
// everything as it was; a folder of theirs is passed through, held by its descriptor; the
// user's own links and the administrator's are followed.
TEST_F(QuarantineTest, RestoreWalksThePathAndTouchesNothingOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
    struct Shape {
        const char* what;
        std::string original;  // below the row's folder
        // Run after the quarantine, on the row's folder.
        std::function<void(const std::string& base)> rearrange;
        // Where the file lands, or else why the restore is refused ("{B}" for the folder).
        std::optional<std::string> lands;
        std::string refusal;
    };
    // Two shapes land and the rest are refused. lands is given relative to the row's folder and
    // differs from the original only where one of our links is followed.
    const std::vector<Shape> shapes = {
        {"missing folders to make", "gone/a/b/tool.desktop",
         [](const std::string& base) { std::filesystem::remove_all(base + "/gone"); },
         "gone/a/b/tool.desktop", ""},
        {"a link of ours in our folder in the middle", "proj/tool.desktop",
         [](const std::string& base) {
             std::filesystem::rename(base + "/proj", base + "/moved");
             // A relative link "moved" in our own folder; the restore follows it, and the file
             // lands in moved/.
             ASSERT_EQ(::symlink("moved", (base + "/proj").c_str()), 0);
         },
         "moved/tool.desktop", ""},
        {"another user's link in the middle", "proj/tool.desktop",
         [&](const std::string& base) {
             std::filesystem::remove_all(base + "/proj");
             make_dir(base + "/autostart", 0700);
             // OTHER's link points to a folder of ours at 0700, and the restore must not go
             // through it.
             ASSERT_EQ(::symlink((base + "/autostart").c_str(), (base + "/proj").c_str()), 0);
             give(base + "/proj", OTHER, OTHER);
         },
         std::nullopt, "le lien symbolique {B}/proj appartient à un autre utilisateur"},
        {"another user's folder in a sticky shared folder", "shared/team/proj/tool.desktop",
         [&](const std::string& base) {
             // shared becomes sticky and world-writable and shared/team goes to OTHER. The restore
             // must still pass through team to the root-owned proj folder inside it.
             ASSERT_EQ(::chmod((base + "/shared").c_str(), 01777), 0);
             give(base + "/shared/team", OTHER, OTHER);
         },
         "shared/team/proj/tool.desktop", ""},
        {"another user's set-user-ID program planted at the path", "shared/tool",
         [&](const std::string& base) {
             ASSERT_EQ(::chmod((base + "/shared").c_str(), 01777), 0);
             write_file(base + "/shared/tool", "#!/bin/sh\nid\n");
             give(base + "/shared/tool", OTHER, OTHER);
             // chmod comes after the ownership change, which on Linux clears the set-user-ID bit.
             ASSERT_EQ(::chmod((base + "/shared/tool").c_str(), 04755), 0);
         },
         std::nullopt, "le fichier {B}/shared/tool appartient à un autre utilisateur"},
        {"another user's link at the path in a sticky shared folder", "shared/tool",
         [&](const std::string& base) {
             ASSERT_EQ(::chmod((base + "/shared").c_str(), 01777), 0);
             ASSERT_EQ(::symlink((base + "/bashrc").c_str(), (base + "/shared/tool").c_str()), 0);
             give(base + "/shared/tool", OTHER, OTHER);
         },
         std::nullopt, "le lien symbolique {B}/shared/tool appartient à un autre utilisateur"},
        {"another user's file in our folder", "notes.txt",
         [&](const std::string& base) {
             write_file(base + "/notes.txt", "theirs");
             give(base + "/notes.txt", OTHER, OTHER);
         },
         std::nullopt, "le fichier {B}/notes.txt appartient à un autre utilisateur"},
    };
    ASSERT_EQ(::mkdir(home_.c_str(), 0755), 0);
    int row = 0;
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.what);
        const std::string base = home_ + "/" + std::to_string(++row);
        make_dir(base, 0755);
        const std::string path = base + "/" + shape.original;
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        victim(fs::dir_name(path), fs::base_name(path), "payload", 0640);
        const std::string id = quarantined(path);
        const std::string stored = qdir_ + "/" + id;
        shape.rearrange(base);
        // What the row left in its folder, to see that a refusal changes none of it.
        const Tree before = tree_of(base);

        bool restored = false;
        const std::string out = capture([&] { restored = restore_file(id); });
        if (shape.lands) {
            EXPECT_TRUE(restored);
            // The success line names the recorded path even when the file landed through a link.
            EXPECT_EQ(out, "Fichier restauré avec succès vers : " + path + "\n");
            const std::string landed = base + "/" + *shape.lands;
            EXPECT_TRUE(S_ISREG(lstat_of(landed).st_mode));
            EXPECT_EQ(read_file(landed), "payload");
            EXPECT_EQ(mode_of(landed), 0640u);
            EXPECT_FALSE(find_record(load_quarantine_metadata(), id));
            continue;
        }
        std::string refusal = shape.refusal;
        // Only the first "{B}" is replaced; each refusal text holds exactly one.
        refusal.replace(refusal.find("{B}"), 3, base);
        EXPECT_FALSE(restored);
        EXPECT_EQ(out, "Erreur lors de la restauration: " + refusal + "\n" + way_out(id));
        EXPECT_EQ(mode_of(stored), 0u);
        EXPECT_EQ(read_file(stored), "payload");
        EXPECT_TRUE(find_record(load_quarantine_metadata(), id));
        // A refusal changes nothing below the row's folder, and the stored file and its record
        // stay as they were.
        expect_same_tree(before, tree_of(base));
    }
}

TEST_F(QuarantineTest, FailedRestoreLeavesTheFileQuarantinedAndRecorded) {
    ASSERT_EQ(::mkdir(home_.c_str(), 0755), 0);
    struct Case {
        const char* what;
        std::string name;
        std::function<void(const std::string& path)> block;
        std::function<void(const std::string& path)> unblock;
    };
    const std::vector<Case> cases = {
        {"a folder now at the path", "doc",
         [](const std::string& path) { std::filesystem::create_directories(path + "/inside"); },
         [](const std::string& path) { std::filesystem::remove_all(path); }},
        {"a file where the parent folder should be", "sub/doc",
         [&](const std::string& path) {
             // The parent folder is removed and a regular file written where it was, so the
             // recorded path cannot be reached.
             std::filesystem::remove_all(std::filesystem::path(path).parent_path());
             write_file(std::filesystem::path(path).parent_path(), "a file");
         },
         [](const std::string& path) {
             ::unlink(std::filesystem::path(path).parent_path().c_str());
         }},
        {"a file that cannot be copied aside", "kept",
         [](const std::string& path) {
             write_file(path, "irreplaceable");
             // Every "<path>.bak_<second>" name for the next 30 seconds is taken by a non-empty
             // folder. No backup name is free while the restore runs, so the file at the path must
             // be kept.
             const long long now = std::time(nullptr);
             for (long long s = now; s < now + 30; ++s)
                 std::filesystem::create_directories(path + ".bak_" + std::to_string(s) + "/x");
         },
         [](const std::string& path) {
             // Removes every entry in the parent folder whose name contains ".bak_".
             for (const std::string& name : entries_of(std::filesystem::path(path).parent_path()))
                 if (name.find(".bak_") != std::string::npos)
                     std::filesystem::remove_all(std::filesystem::path(path).parent_path() / name);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = victim(home_, c.name, "payload", 0640);
        const std::string id = quarantined(path);
        const std::string stored = qdir_ + "/" + id;
        c.block(path);
        bool restored = true;
        const std::string out = capture([&] { restored = restore_file(id); });
        EXPECT_FALSE(restored);
        EXPECT_EQ(out.rfind("Erreur lors de la restauration: ", 0), 0u) << out;
        // Exactly two lines: the error and the way out.
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
        EXPECT_TRUE(out.ends_with("\n" + way_out(id))) << out;
        EXPECT_EQ(mode_of(stored), 0u);
        EXPECT_EQ(read_file(stored), "payload");
        EXPECT_TRUE(find_record(load_quarantine_metadata(), id));
        // These checks are chosen by the case's text, so it must match the label in cases exactly.
        if (std::string(c.what) == "a file that cannot be copied aside") {
            EXPECT_EQ(read_file(path), "irreplaceable");
        } else if (std::string(c.what) == "a folder now at the path") {
            EXPECT_EQ(entries_of(path), std::vector<std::string>{"inside"});
        }

        // After unblocking, the same ID restores normally, showing that the refusal left the
        // record usable.
        c.unblock(path);
        EXPECT_TRUE(restore_file(id));
        EXPECT_EQ(read_file(path), "payload");
        EXPECT_EQ(mode_of(path), 0640u);
        EXPECT_FALSE(find_record(load_quarantine_metadata(), id));
    }
}

TEST_F(QuarantineTest, FailedMetadataWriteAfterRestoreStillCountsAsRestored) {
    ASSERT_EQ(::mkdir(home_.c_str(), 0755), 0);
    const std::string path = victim(home_, "x.bin", "x", 0600);
    const std::string id = quarantined(path);
    bool restored = false;
    std::string out;
    {
        // Only this restore sees failing metadata saves.
        const CurrentStore read_only(failing_writes("lecture seule"));
        out = capture([&] { restored = restore_file(id); });
    }
    // The file is back, so the restore reports success even though its record could not be
    // removed.
    EXPECT_TRUE(restored);
    EXPECT_EQ(out,
              "[!] Erreur lors de la sauvegarde des métadonnées : lecture seule\n"
              "Fichier restauré avec succès vers : " +
                  path + "\n");
    EXPECT_EQ(read_file(path), "x");
    EXPECT_EQ(mode_of(path), 0600u);
    // The record survived the failed save.
    EXPECT_TRUE(find_record(load_quarantine_metadata(), id));

    // The stale record names a stored file that is gone, so a second restore fails with the
    // missing-file message.
    out = capture([&] { restored = restore_file(id); });
    EXPECT_FALSE(restored);
    EXPECT_EQ(out,
              "Erreur : Fichier physique introuvable en quarantaine : " + qdir_ + "/" + id + "\n");
}

TEST_F(QuarantineTest, RestoreRefusesUnknownAndIncompleteRecords) {
    // The records lack a path, have an empty path, are not an object, or name a stored file that
    // does not exist.
    write_file(metadata_,
               R"({"no_path": {"original_name": "a"}, "empty_path": {"original_path": ""},
        "not_an_object": [1], "no_file": {"original_path": "/nowhere/x"}})");
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"unknown",
         "Erreur : Fichier 'unknown' introuvable dans les métadonnées de quarantaine.\n"},
        {"no_path", "Erreur : Chemin d'origine introuvable pour 'no_path'.\n"},
        {"empty_path", "Erreur : Chemin d'origine introuvable pour 'empty_path'.\n"},
        {"not_an_object", "Erreur : Chemin d'origine introuvable pour 'not_an_object'.\n"},
        {"no_file",
         "Erreur : Fichier physique introuvable en quarantaine : " + qdir_ + "/no_file\n"},
    };
    for (const auto& [id, message] : cases) {
        bool restored = true;
        // Each ID is given under "dir/", which is dropped before the lookup, so the messages quote
        // the bare ID.
        EXPECT_EQ(capture([&] { restored = restore_file("dir/" + id); }), message);
        EXPECT_FALSE(restored);
    }
}

// ---------------------------------------------------------------------------------------
// The metadata file

TEST_F(QuarantineTest, InitializeCreatesAnEmptyFileOnlyWhenMissing) {
    EXPECT_EQ(read_file(metadata_), "{}");
    write_file(metadata_, R"({"a": {}})");
    // An existing file is left as it is.
    initialize();
    EXPECT_EQ(read_file(metadata_), R"({"a": {}})");
    ::unlink(metadata_.c_str());
    // Loading a missing file gives no records and does not create the file.
    EXPECT_TRUE(load_quarantine_metadata().empty());
    EXPECT_FALSE(exists(metadata_));
    initialize();
    EXPECT_EQ(read_file(metadata_), "{}");
}

TEST_F(QuarantineTest, WritesPureAsciiIndentedByFourSpaces) {
    QuarantineMetadata metadata;
    metadata.emplace_back("1765000000_0a1b2c3d_caf\xc3\xa9 \xf0\x9f\x98\x80\xff.quarantine",
                          QuarantineEntry{"/home/u/caf\xc3\xa9 \xf0\x9f\x98\x80\xff",
                                          "caf\xc3\xa9 \xf0\x9f\x98\x80\xff",
                                          "0o644",
                                          "2026-12-15T07:01:02.123456",
                                          {}});
    // A key with quotes and a newline must be escaped. Optional members that are not set are left
    // out rather than written as null.
    metadata.emplace_back(
        "partial \"q\"\n",
        QuarantineEntry{"/tmp/x", std::nullopt, std::nullopt, "2026-12-15T07:01:02", {}});
    // An entry with nothing set is written as "{}".
    metadata.emplace_back("bare", QuarantineEntry{});
    ASSERT_TRUE(save_quarantine_metadata(metadata));
    // Four-space indents, keys in insertion order, and members in a fixed order: original_path,
    // original_name, original_mode, quarantined_at. There is no newline after the closing brace.
    EXPECT_EQ(read_file(metadata_),
              "{\n"
              "    \"1765000000_0a1b2c3d_caf\\u00e9 \\ud83d\\ude00\\udcff.quarantine\": {\n"
              "        \"original_path\": \"/home/u/caf\\u00e9 \\ud83d\\ude00\\udcff\",\n"
              "        \"original_name\": \"caf\\u00e9 \\ud83d\\ude00\\udcff\",\n"
              "        \"original_mode\": \"0o644\",\n"
              "        \"quarantined_at\": \"2026-12-15T07:01:02.123456\"\n"
              "    },\n"
              "    \"partial \\\"q\\\"\\n\": {\n"
              "        \"original_path\": \"/tmp/x\",\n"
              "        \"quarantined_at\": \"2026-12-15T07:01:02\"\n"
              "    },\n"
              "    \"bare\": {}\n"
              "}");
    const QuarantineMetadata loaded = load_quarantine_metadata();
    ASSERT_EQ(loaded.size(), 3u);
    for (std::size_t i = 0; i < loaded.size(); ++i) {
        EXPECT_EQ(loaded[i].first, metadata[i].first);
        EXPECT_EQ(loaded[i].second.original_path, metadata[i].second.original_path);
        EXPECT_EQ(loaded[i].second.original_name, metadata[i].second.original_name);
        EXPECT_EQ(loaded[i].second.original_mode, metadata[i].second.original_mode);
        EXPECT_EQ(loaded[i].second.quarantined_at, metadata[i].second.quarantined_at);
    }
    // No records are written as "{}", with no indent or newline.
    ASSERT_TRUE(save_quarantine_metadata({}));
    EXPECT_EQ(read_file(metadata_), "{}");
}

TEST_P(QuarantineRoadTest, AwkwardNamesSurviveTheRoundTrip) {
    // Spaces, quotes, control characters, a leading dash, bytes that are not valid UTF-8, and
    // non-ASCII names.
    const std::vector<std::string> names = {
        "with space.txt",
        "quote\"d'.txt",
        "new\nline",
        "-leading-dash",
        "bad\xff\xfe.bin",
        "emoji \xf0\x9f\x98\x80.exe",
        "accentu\xc3\xa9.pdf",
        "back\\slash",
        "tab\there",
        "\x7f"
        "del",
        "\xed\xb2\x80surrogate-bytes",
    };
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string path = victim(root_, name, name);
        const std::string id = quarantined(path);
        // These names are short, so each is kept whole at the end of its ID.
        EXPECT_EQ(id.substr(id.size() - name.size() - 11), name + ".quarantine");
        const std::string text = read_file(metadata_);
        // Whatever the names, the metadata file stays ASCII.
        EXPECT_TRUE(std::all_of(text.begin(), text.end(),
                                [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
        const QuarantineMetadata metadata = load_quarantine_metadata();
        const QuarantineEntry* entry = find_record(metadata, id);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->original_path, path);
        EXPECT_EQ(entry->original_name, name);
        EXPECT_TRUE(restore_file(id));
        EXPECT_EQ(read_file(path), name);
    }
    EXPECT_TRUE(load_quarantine_metadata().empty());
}

TEST_F(QuarantineTest, UnknownMembersAndRecordsSurviveARewrite) {
    // "old" has original_path twice, a number for original_mode, and an unknown "note"; "weird" is
    // not an object.
    write_file(metadata_, R"({"old": {"original_path": "/x", "note": [1, 2.5, {"a": null}, []],
        "original_mode": 420, "original_path": "/y"}, "weird": 5, "old2": {}})");
    const QuarantineMetadata metadata = load_quarantine_metadata();
    ASSERT_EQ(metadata.size(), 2u);  // a record that is not an object is not listed
    EXPECT_EQ(metadata[0].first, "old");
    EXPECT_EQ(metadata[0].second.original_path, "/y");
    // The last original_path wins, and a number is not taken as a mode.
    EXPECT_FALSE(metadata[0].second.original_mode);
    EXPECT_EQ(metadata[1].first, "old2");

    ASSERT_EQ(::mkdir(home_.c_str(), 0755), 0);
    const std::string id = quarantined(victim(home_, "new"));
    const std::string text = read_file(metadata_);
    // A rewrite keeps the unknown members, the number 420 and the non-object record in their
    // places and order. The duplicate is written once, at the first one's position with the last
    // one's value, and the new record comes last.
    const std::string kept =
        "{\n"
        "    \"old\": {\n"
        "        \"original_path\": \"/y\",\n"
        "        \"note\": [\n"
        "            1,\n"
        "            2.5,\n"
        "            {\n"
        "                \"a\": null\n"
        "            },\n"
        "            []\n"
        "        ],\n"
        "        \"original_mode\": 420\n"
        "    },\n"
        "    \"weird\": 5,\n"
        "    \"old2\": {},\n"
        "    \"" +
        id + "\": {\n";
    EXPECT_EQ(text.substr(0, kept.size()), kept);
    EXPECT_EQ(load_quarantine_metadata().size(), 3u);
}

TEST_F(QuarantineTest, ALongNumberInAnUnknownMemberReadsBackAsWritten) {
    // Read with the fast number parsing, this one lands a step off the nearest double, and
    // the member then changed at every rewrite.
    write_file(metadata_, "{\"a\": {\"original_path\": \"/x\", \"extra\": [2" +
                              std::string(154, '6') + ".5]}}");
    // Load, save and load again: the unknown member must read the same after one rewrite.
    const QuarantineMetadata first = load_quarantine_metadata();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_TRUE(save_quarantine_metadata(first));
    const QuarantineMetadata second = load_quarantine_metadata();
    ASSERT_EQ(second.size(), 1u);
    EXPECT_EQ(second[0].second.other_fields, first[0].second.other_fields);
}

// Each number reads as the nearest double or the exact whole number, the same again after
// a rewrite. Zeros with a large negative exponent were undefined behaviour in the
// library's full-precision reading.
TEST_F(QuarantineTest, NumbersInAnUnknownMemberReadAsTheirNearestValue) {
    // Integers within the 64-bit signed and unsigned ranges keep every digit, while 2^64 becomes a
    // double. Values too small for a double become zero and keep their sign, and fractions print
    // with a ".0" or in exponent form.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"0e-220", "0.0"},
        {"-0.000e-400", "-0.0"},
        {"1e-400", "0.0"},
        {"0.1", "0.1"},
        {"1E2", "100.0"},
        {"-9223372036854775808", "-9223372036854775808"},
        {"18446744073709551615", "18446744073709551615"},
        {"18446744073709551616", "1.8446744073709552e+19"},
    };
    for (const auto& [number, read_as] : cases) {
        SCOPED_TRACE(number);
        write_file(metadata_, "{\"a\": {\"original_path\": \"/x\", \"extra\": " + number + "}}");
        // Two rounds of read, check and write back, so the written text reads back unchanged.
        for (int rewrite = 0; rewrite < 2; ++rewrite) {
            const QuarantineMetadata metadata = load_quarantine_metadata();
            ASSERT_EQ(metadata.size(), 1u);
            EXPECT_EQ(metadata[0].second.other_fields,
                      (std::vector<std::pair<std::string, std::string>>{{"extra", read_as}}));
            ASSERT_TRUE(save_quarantine_metadata(metadata));
        }
    }
}

TEST_F(QuarantineTest, BrokenMetadataIsSetAsideAndReset) {
    // Syntax errors, an unclosed object, a key that is not valid UTF-8, a top-level value that is
    // not an object, text after the object, and a number too large for a double are each refused.
    const std::vector<std::string> contents = {
        "{broken",
        R"({"a": {"original_path": "/x"})",
        "{\"name\xff\": {}}",
        "[1, 2]",
        "null",
        "\"text\"",
        "{\"a\": 1} {}",
        "{\"a\": {\"original_path\": \"/x\", \"extra\": -1e400}}",
        // Ends inside a multi-byte sequence: the check must not read past the text.
        "{\"" + std::string(30, 'a') + "\xef",
        // Far deeper than any record: refused rather than walked.
        "{\"a\": {\"x\": " + std::string(100000, '[') + std::string(100000, ']') + "}}",
    };
    for (const std::string& content : contents) {
        SCOPED_TRACE(content.substr(0, 40));
        write_file(metadata_, content);
        const long long before = std::time(nullptr);
        QuarantineMetadata metadata;
        const std::string out = capture([&] { metadata = load_quarantine_metadata(); });
        const long long after = std::time(nullptr);
        EXPECT_TRUE(metadata.empty());
        // The broken text is kept as "metadata.json.corrupted_<seconds>", and then the file is
        // reset to "{}".
        const std::string backup = find_dated(qdir_, "metadata.json.corrupted_", before, after);
        ASSERT_FALSE(backup.empty());
        EXPECT_EQ(read_file(backup), content);
        const std::string warning =
            "[!] Avertissement : Métadonnées de quarantaine corrompues ou illisibles (";
        EXPECT_EQ(out.rfind(warning, 0), 0u) << out;
        // The reason in parentheses differs from case to case; only the text around it is fixed.
        const std::size_t end = out.find(").\n");
        ASSERT_NE(end, std::string::npos) << out;
        EXPECT_EQ(out.substr(end + 3), "[*] Sauvegarde créée : " + backup + "\n");
        EXPECT_EQ(read_file(metadata_), "{}");
        ::unlink(backup.c_str());
    }
    // For "{broken" the reason gives the byte offset counted from zero (1, the 'b' after the
    // brace) and what was expected there.
    write_file(metadata_, "{broken");
    const std::string out = capture([] { load_quarantine_metadata(); });
    EXPECT_EQ(out.substr(0, out.find('\n') + 1),
              "[!] Avertissement : Métadonnées de quarantaine corrompues ou illisibles (JSON "
              "invalide à l'octet 1 : nom de membre attendu).\n");
}

TEST_F(QuarantineTest, EmptyMetadataReadsAsEmptyWithoutAReset) {
    for (const std::string content : {"", "  \n\t\r\n  "}) {
        write_file(metadata_, content);
        QuarantineMetadata metadata;
        // Empty or whitespace-only text reads as no records, with no warning, no backup and no
        // rewrite.
        EXPECT_EQ(capture([&] { metadata = load_quarantine_metadata(); }), "");
        EXPECT_TRUE(metadata.empty());
        EXPECT_EQ(read_file(metadata_), content);
        EXPECT_EQ(entries_of(qdir_), std::vector<std::string>{"metadata.json"});
    }
    // The next quarantine writes a whole file again.
    ASSERT_EQ(::mkdir(home_.c_str(), 0755), 0);
    // The next save replaces the empty text with a complete file.
    const std::string id = quarantined(victim(home_, "f"));
    EXPECT_TRUE(find_record(load_quarantine_metadata(), id));
}

}  // namespace
}  // namespace korvane::quarantine

// ---------------------------------------------------------------------------------------
// Deleting for good

namespace korvane::quarantine {
namespace {

TEST_F(QuarantineTest, DeleteRemovesTheFileAndItsRecordAndRefusesWhatIsNotRecorded) {
    make_dir(home_, 0755);
    const std::string keep = quarantined(victim(home_, "keep.com"));
    const std::string path = victim(home_, "gone.com");
    const std::string id = quarantined(path);
    bool deleted = false;
    // The ID is given under "some/dir/", which is dropped. The message names the bare ID and the
    // recorded path.
    EXPECT_EQ(capture([&] { deleted = delete_file("some/dir/" + id); }),
              "Fichier supprimé définitivement de la quarantaine : " + id + " (" + path + ")\n");
    EXPECT_TRUE(deleted);
    EXPECT_FALSE(exists(qdir_ + "/" + id));
    EXPECT_EQ(find_record(load_quarantine_metadata(), id), nullptr);
    // The others stay as they were.
    EXPECT_TRUE(exists(qdir_ + "/" + keep));
    EXPECT_NE(find_record(load_quarantine_metadata(), keep), nullptr);

    // A second delete of the same ID, an unknown ID, and ".." each fail at the metadata lookup.
    for (const std::string& unknown : {id, std::string("nope"), std::string("..")}) {
        EXPECT_EQ(capture([&] { deleted = delete_file(unknown); }),
                  "Erreur : Fichier '" + unknown +
                      "' introuvable dans les métadonnées de quarantaine.\n");
        EXPECT_FALSE(deleted);
    }
}

// With its stored file already gone, delete still removes the record and reports success.
TEST_F(QuarantineTest, DeleteOfARecordWithoutItsFileRemovesTheRecord) {
    make_dir(home_, 0755);
    const std::string id = quarantined(victim(home_, "x.com"));
    ASSERT_EQ(::unlink((qdir_ + "/" + id).c_str()), 0);
    bool deleted = false;
    capture([&] { deleted = delete_file(id); });
    EXPECT_TRUE(deleted);
    EXPECT_TRUE(load_quarantine_metadata().empty());
}

// A folder at the stored name is neither removed nor accepted: the call fails and the record
// stays.
TEST_F(QuarantineTest, DeleteLeavesADirectoryUnderTheIdAndItsRecord) {
    make_dir(home_, 0755);
    const std::string id = quarantined(victim(home_, "x.com"));
    ASSERT_EQ(::unlink((qdir_ + "/" + id).c_str()), 0);
    make_dir(qdir_ + "/" + id, 0700);
    bool deleted = true;
    capture([&] { deleted = delete_file(id); });
    EXPECT_FALSE(deleted);
    EXPECT_TRUE(exists(qdir_ + "/" + id));
    EXPECT_NE(find_record(load_quarantine_metadata(), id), nullptr);
}

// Killed before the file goes, both stay; killed between the file and the record, the
// record stays alone, is refused by a restore and removed by a second delete. Never a
// quarantined file that no record names.
TEST_F(QuarantineTest, AKillDuringADeleteLeavesNoFileWithoutItsRecord) {
    make_dir(home_, 0755);
    struct KillCase {
        const char* step;  // where the child dies; "" for a child that dies before deleting
        bool file_left;
    };
    // Two kill points: before the delete starts, and at the "unlinked" step.
    for (const KillCase& c : {KillCase{"", true}, KillCase{"unlinked", false}}) {
        SCOPED_TRACE(c.step);
        const std::string id = quarantined(victim(home_, "k.com"));
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            const std::string step = c.step;
            // An empty step kills the child before it deletes anything, so both the file and the
            // record remain.
            if (step.empty()) ::raise(SIGKILL);
            const CurrentStore kill_at(killed_at(step));
            ::testing::internal::CaptureStdout();
            delete_file(id);
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        EXPECT_EQ(exists(qdir_ + "/" + id), c.file_left);
        ASSERT_NE(find_record(load_quarantine_metadata(), id), nullptr);
        // A restart keeps the record whose file is gone, as the restore and the second delete
        // below show.
        capture([] { initialize(); });
        if (!c.file_left) {
            // A restore of a record without its file fails with the missing-file message.
            EXPECT_EQ(capture([&] { restore_file(id); }),
                      "Erreur : Fichier physique introuvable en quarantaine : " + qdir_ + "/" + id +
                          "\n");
        }
        bool deleted = false;
        capture([&] { deleted = delete_file(id); });
        EXPECT_TRUE(deleted);
        EXPECT_FALSE(exists(qdir_ + "/" + id));
        EXPECT_TRUE(load_quarantine_metadata().empty());
    }
}

// The restore hands its caller the content it put back, whatever the path names by then.
TEST_F(QuarantineTest, RestoreHandsTheRestoredContentToItsCaller) {
    make_dir(home_, 0755);
    const std::string path = victim(home_, "back.com", "le contenu\n");
    const std::string id = quarantined(path);
    std::string seen_path;
    std::string seen_content;
    // Only the callback is set, so the file goes back to its recorded path.
    RestoreTarget target;
    // on_restored gets a descriptor of the restored file and the path it was written to.
    target.on_restored = [&](int fd, const std::string& restored) {
        seen_path = restored;
        // Swapped meanwhile: the descriptor still reads what was restored.
        ::rename(path.c_str(), (path + ".moved").c_str());
        write_file(path, "autre chose\n");
        char buffer[64] = {};
        // pread reads from offset 0 whatever the descriptor's current position.
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
        // A failed or empty read leaves seen_content empty.
        seen_content.assign(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    };
    bool restored = false;
    capture([&] { restored = restore_file(id, target); });
    EXPECT_TRUE(restored);
    EXPECT_EQ(seen_path, path);
    EXPECT_EQ(seen_content, "le contenu\n");
}

}  // namespace
}  // namespace korvane::quarantine
