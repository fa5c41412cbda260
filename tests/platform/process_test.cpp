/*
 * Tests run_and_wait, spawn_detached and find_program by running small shell scripts placed on
 * PATH or in the working directory. run_and_wait returns the exit status, and gives nullopt when
 * the child dies by a signal, the program is not found or the argument list is empty. ScriptPath
 * puts a script directory in front of PATH and WorkingDirectory switches the current directory,
 * and each undoes its change on destruction. Together they check word-for-word argument passing,
 * closed descriptors and a cleared signal mask in children, lookup through absolute PATH entries
 * only, and detached children that leave nothing to reap.
 */
#include "platform/process.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include "support/scoped_env.h"
#include "support/temp_dir.h"
#include "utils/lock.h"

namespace korvane::process {
namespace {

using korvane::testing::read_file;
using korvane::testing::TempDir;
using korvane::testing::write_file;

// A directory of scripts put in front of PATH for one test.
class ScriptPath {
public:
    // When PATH is unset, /usr/bin:/bin follows the script directory so the scripts' commands are
    // still found. The destructor unsets PATH again in that case.
    ScriptPath() {
        if (const char* old = std::getenv("PATH")) old_path_ = old;
        ::setenv("PATH", (dir_.path() + ":" + old_path_.value_or("/usr/bin:/bin")).c_str(), 1);
    }
    ~ScriptPath() {
        if (old_path_)
            ::setenv("PATH", old_path_->c_str(), 1);
        else
            ::unsetenv("PATH");
    }
    void add(const std::string& name, const std::string& body) {
        write_file(dir_ / name, "#!/bin/sh\n" + body);
        ::chmod((dir_ / name).c_str(), 0755);
    }
    // Record files are also placed in the script directory through this operator.
    std::string operator/(const std::string& name) const { return dir_ / name; }

private:
    TempDir dir_;
    std::optional<std::string> old_path_;
};

// Enters a directory for one test.
class WorkingDirectory {
public:
    // old_ is taken in the initializer before the change. Copying is deleted so the directory is
    // restored exactly once.
    explicit WorkingDirectory(const std::string& dir) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~WorkingDirectory() { std::filesystem::current_path(old_); }
    WorkingDirectory(const WorkingDirectory&) = delete;
    WorkingDirectory& operator=(const WorkingDirectory&) = delete;

private:
    std::filesystem::path old_;
};

// Polls until the file exists and is not empty.
bool wait_for_file(const std::string& path) {
    // Polls every 5 ms for up to 10 s. An empty file is not enough, because the shell creates the
    // file on redirection before printf writes to it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (!read_file(path).empty()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Each word, including a line break, quotes, $HOME, a glob and an empty string, must come back
// unexpanded, and the script's exit status 7 must be returned as is.
TEST(Process, WordsReachTheProgramAsTheyStand) {
    ScriptPath path;
    const std::string record = path / "record.txt";
    path.add("korvane-recorder", "for word in \"$@\"; do printf '%s\\n' \"$word\"; done > \"" +
                                     record + "\"\nexit 7\n");
    const std::vector<std::string> words = {
        "Titre ⚠️", "line one\nline two", "it's \"quoted\"", "$HOME; rm -rf x", "*", ""};
    std::vector<std::string> argv = {"korvane-recorder"};
    argv.insert(argv.end(), words.begin(), words.end());
    EXPECT_EQ(run_and_wait(argv), 7);
    std::string expected;
    for (const auto& word : words) expected += word + "\n";
    EXPECT_EQ(read_file(record), expected);
}

// Death by signal yields nullopt rather than a status. A missing program or an empty argument list
// yields nullopt from run_and_wait and false from spawn_detached.
TEST(Process, HonestResults) {
    ScriptPath path;
    path.add("korvane-ok", "exit 0\n");
    path.add("korvane-killed", "kill -9 $$\n");
    EXPECT_EQ(run_and_wait({"korvane-ok"}), 0);
    EXPECT_EQ(run_and_wait({"korvane-killed"}), std::nullopt);
    EXPECT_EQ(run_and_wait({"korvane-no-such-program"}), std::nullopt);
    EXPECT_EQ(run_and_wait({}), std::nullopt);
    EXPECT_FALSE(spawn_detached({"korvane-no-such-program"}));
    EXPECT_FALSE(spawn_detached({}));
}

// The lock's descriptor is open in this process, so its presence under /proc in the child would
// mean it was inherited. SIGINT and SIGTERM are blocked only around the call and the old mask is
// restored at once. The zero SigBlk mask expected in the child shows the child does not keep the
// caller's blocked signals.
TEST(Process, ChildrenInheritNeitherDescriptorsNorBlockedSignals) {
    ScriptPath path;
    TempDir data;
    auto lock = lock::acquire_single_instance_lock(data.path());
    ASSERT_TRUE(lock);
    const std::string record = path / "seen.txt";
    path.add("korvane-inspect",
             "if [ -e /proc/$$/fd/" + std::to_string(lock->fd()) +
                 " ]; then echo inherited; else echo clean; fi > \"" + record +
                 "\"\n"
                 // Read by the shell itself: a shell that forks a
                 // reader blocks its signals around the fork.
                 "while IFS= read -r line; do case $line in SigBlk*) "
                 "printf '%s\\n' \"$line\";; esac; done < /proc/$$/status >> \"" +
                 record + "\"\n");
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &old), 0);
    const auto status = run_and_wait({"korvane-inspect"});
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_file(record), "clean\nSigBlk:\t0000000000000000\n");
}

// A name is looked up in absolute directories only: an empty or relative PATH entry
// stands for the working directory, which may be a shared folder holding anyone's
// program of that name.
TEST(Process, ProgramsAreFoundInAbsoluteDirectoriesOnly) {
    TempDir dir;
    for (const char* sub : {"a", "b", "work", "plain", "dir/korvane-tool"})
        std::filesystem::create_directories(dir / sub);
    for (const char* where : {"a", "b", "work"}) {
        write_file(dir / (std::string(where) + "/korvane-tool"), "#!/bin/sh\nexit 0\n");
        ::chmod((dir / (std::string(where) + "/korvane-tool")).c_str(), 0755);
    }
    write_file(dir / "plain/korvane-tool", "#!/bin/sh\nexit 0\n");  // not executable
    const std::string a = dir / "a", b = dir / "b";
    // Relative entries are taken against the working directory, which holds the program.
    const WorkingDirectory cwd(dir / "work");

    struct Case {
        std::optional<std::string> path_list;
        std::string name;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {a + ":" + b, "korvane-tool", a + "/korvane-tool"},
        {b + ":" + a, "korvane-tool", b + "/korvane-tool"},
        {a + "/", "korvane-tool", a + "/korvane-tool"},
        {":" + b, "korvane-tool", b + "/korvane-tool"},
        {b + ":", "korvane-tool", b + "/korvane-tool"},
        {".:" + b, "korvane-tool", b + "/korvane-tool"},
        {"work:" + b, "korvane-tool", b + "/korvane-tool"},
        {"", "korvane-tool", std::nullopt},
        {":", "korvane-tool", std::nullopt},
        {".", "korvane-tool", std::nullopt},
        {dir / "plain:" + dir.path() + "/dir:" + b, "korvane-tool", b + "/korvane-tool"},
        {a, "korvane-missing", std::nullopt},
        {a, "", std::nullopt},
        {"", "/bin/sh", "/bin/sh"},
        {std::nullopt, "korvane-tool", std::nullopt},  // the system's own list
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path_list.value_or("(unset)") + " " + c.name);
        EXPECT_EQ(find_program(c.name, c.path_list ? c.path_list->c_str() : nullptr), c.expected);
    }
    // With the system list, sh must resolve to an absolute path ending in /sh.
    const auto system_sh = find_program("sh", nullptr);
    ASSERT_TRUE(system_sh);
    EXPECT_TRUE(system_sh->starts_with("/") && system_sh->ends_with("/sh")) << *system_sh;
}

// The same rule when a program is started: the one in the working directory never runs.
TEST(Process, AProgramInTheWorkingDirectoryIsNeverStarted) {
    TempDir dir;
    const std::string record = dir / "ran";
    write_file(dir / "korvane-planted", "#!/bin/sh\necho ran > \"" + record + "\"\n");
    ::chmod((dir / "korvane-planted").c_str(), 0755);
    const WorkingDirectory cwd(dir.path());
    // The planted program exists only in the working directory, which each list names through an
    // empty, trailing, "." or wholly empty entry. Neither function may start it, and the record
    // file must never appear.
    for (const char* list : {":/usr/bin:/bin", "/usr/bin:/bin:", ".:/usr/bin", ""}) {
        SCOPED_TRACE(list);
        const korvane::testing::ScopedEnv path{{"PATH", list}};
        EXPECT_EQ(run_and_wait({"korvane-planted"}), std::nullopt);
        EXPECT_FALSE(spawn_detached({"korvane-planted"}));
        EXPECT_FALSE(korvane::testing::exists(record));
    }
}

// waitpid returning -1 with ECHILD means this process has no children at all. An unreaped
// intermediate would give its pid or 0 instead. The detached program runs on its own, so its
// record is polled for, and an argument with a space and an accent must arrive as one word.
TEST(Process, DetachedChildLeavesNoZombie) {
    ScriptPath path;
    const std::string record = path / "detached.txt";
    path.add("korvane-detached", "printf '%s\\n' \"$1\" > \"" + record + "\"\n");
    ASSERT_TRUE(spawn_detached({"korvane-detached", "bonjour à tous"}));
    // The intermediate is reaped before spawn_detached returns and the program itself is
    // not our child: nothing is left for us to wait for.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    ASSERT_TRUE(wait_for_file(record));
    EXPECT_EQ(read_file(record), "bonjour à tous\n");
}

}  // namespace
}  // namespace korvane::process
