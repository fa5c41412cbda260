/*
 * Checks that pin_file reaches a file's parent one component at a time and refuses some symlinks
 * depending on who owns them and the folder they sit in. Trees are built as root, with parts
 * handed to two unprivileged users. For each tree, a forked child drops to USER, runs pin_file
 * from the tree and sends a plain Outcome struct back through a pipe. The parent then compares the
 * held directory and file with inodes read by lstat, or checks that nothing was held when a link
 * was refused.
 */
#include "utils/pinned_file.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace korvane::fs {
namespace {

using korvane::testing::TempDir;
using korvane::testing::write_file;

// The user the analysis runs for, and someone else; the test itself runs as root, who
// also owns whatever it does not hand to one of them.
constexpr uid_t USER = 61743;
constexpr uid_t OTHER = 61744;
constexpr uid_t ROOT = 0;

// chmod runs after mkdir because the umask can strip bits from the mode, such as the sticky and
// world-write bits of 01777; lchown changes the entry itself, never a link's target.
void make_dir(const std::string& path, uid_t owner, mode_t mode = 0755) {
    ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0);
}

// lchown sets the owner of the link itself, which is what the rows about whose link it is depend
// on.
void make_link(const std::string& path, const std::string& target, uid_t owner) {
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
    ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0);
}

// What pin_file gave, told by the child that ran it.
struct Outcome {
    // The defaults stand for a child that never reported: ran stays false, so the test fails at
    // ASSERT_TRUE(out.ran). The struct holds only plain values so it can cross the pipe as raw
    // bytes.
    bool ran = false;
    PinStatus status = PinStatus::error;
    bool dir_held = false;
    bool file_held = false;
    ino_t dir_ino = 0;
    ino_t file_ino = 0;
    bool still_names_file = false;
    bool parent_unchanged = false;
};

// Runs pin_file on `path` as USER, in a child process that has given up root, from
// `cwd`.
Outcome pin_as_user(const std::string& path, const std::string& cwd) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        Outcome out;
        // Groups and gids are dropped before the uid, since once the uid is no longer root the
        // process may not change them. Any failure exits without writing, which the parent reads
        // as a child that never ran.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(USER, USER, USER) != 0 ||
            ::setresuid(USER, USER, USER) != 0 || ::chdir(cwd.c_str()) != 0)
            ::_exit(1);
        PinnedFile file;
        int errnum = 0;
        out.ran = true;
        out.status = pin_file(path, file, errnum);
        out.dir_held = file.dir.get() >= 0;
        out.file_held = file.fd.get() >= 0;
        struct stat st;
        if (out.dir_held && ::fstat(file.dir.get(), &st) == 0) out.dir_ino = st.st_ino;
        if (out.file_held && ::fstat(file.fd.get(), &st) == 0) out.file_ino = st.st_ino;
        // Both checks take the pinned directory, so they run only when one is held.
        if (out.dir_held) {
            out.still_names_file = name_still_names_file(file);
            out.parent_unchanged = parent_path_unchanged(file);
        }
        const bool written = ::write(pipe_fds[1], &out, sizeof out) == sizeof out;
        ::_exit(written ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    Outcome out;
    // A failed fork or a short read leaves a default Outcome, with ran false.
    if (pid < 0 || ::read(pipe_fds[0], &out, sizeof out) != sizeof out) out = {};
    ::close(pipe_fds[0]);
    int status = 0;
    if (pid > 0) ::waitpid(pid, &status, 0);
    return out;
}

// lstat does not follow a final link; a missing path gives 0.
ino_t inode_of(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

struct Shape {
    const char* what;
    std::function<void(const std::string& tree)> build;
    std::string path;  // below the tree, or relative to it
    PinStatus status;
    // For a pinned file: the directory that must be held, below the tree.
    std::optional<std::string> held_dir;
};

TEST(PinnedFile, ParentReachedOneComponentAtATime) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving files to other users needs root";
    // The user's folder with the file to analyse, which the links below lead to.
    const auto users_file = [](const std::string& t) {
        make_dir(t + "/home", USER);
        make_dir(t + "/home/docs", USER);
        write_file(t + "/home/docs/f", "a file");
        // The file is written by root, so it is handed to USER here.
        ASSERT_EQ(::lchown((t + "/home/docs/f").c_str(), USER, USER), 0);
    };
    const std::vector<Shape> shapes = {
        {"a plain path", users_file, "/home/docs/f", PinStatus::ok, "home/docs"},
        {"a plain relative path", users_file, "home/docs/f", PinStatus::ok, "home/docs"},
        {"another user's link in the middle, in a shared folder",
         [&](const std::string& t) {
             users_file(t);
             make_dir(t + "/shared", ROOT, 01777);
             make_link(t + "/shared/b", t + "/home", OTHER);
         },
         "/shared/b/docs/f", PinStatus::link, std::nullopt},
        {"the user's link in another user's folder",
         [&](const std::string& t) {
             users_file(t);
             make_dir(t + "/bob", OTHER);
             make_link(t + "/bob/proj", t + "/home", USER);
         },
         "/bob/proj/docs/f", PinStatus::link, std::nullopt},
        {"root's link in root's shared folder",
         [&](const std::string& t) {
             users_file(t);
             make_dir(t + "/shared", ROOT, 01777);
             make_link(t + "/shared/r", t + "/home", ROOT);
         },
         "/shared/r/docs/f", PinStatus::ok, "home/docs"},
        {"the user's own link in the user's folder",
         [&](const std::string& t) {
             users_file(t);
             make_link(t + "/home/here", "docs", USER);
         },
         "/home/here/f", PinStatus::ok, "home/docs"},
        {"another user's file in their folder of a shared one",
         [](const std::string& t) {
             make_dir(t + "/shared", ROOT, 01777);
             make_dir(t + "/shared/team", OTHER);
             // The file itself stays root's, inside OTHER's folder, and still pins with status ok.
             write_file(t + "/shared/team/f", "their file");
         },
         "/shared/team/f", PinStatus::ok, "shared/team"},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.what);
        TempDir dir;
        // The tree is opened up to 0755 so that USER, once root is dropped, can search into it.
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        shape.build(dir.path());
        // A leading slash means below the tree. Otherwise the path is relative and resolves from
        // the child's cwd, which is the tree.
        const std::string path = shape.path.front() == '/' ? dir.path() + shape.path : shape.path;
        const Outcome out = pin_as_user(path, dir.path());
        ASSERT_TRUE(out.ran);
        // Compared as ints so that a mismatch prints readable numbers.
        EXPECT_EQ(static_cast<int>(out.status), static_cast<int>(shape.status));
        if (shape.held_dir) {
            EXPECT_EQ(out.dir_ino, inode_of(dir / *shape.held_dir));
            EXPECT_EQ(out.file_ino, inode_of(dir / (*shape.held_dir + "/f")));
            EXPECT_TRUE(out.still_names_file);
            EXPECT_TRUE(out.parent_unchanged);
        } else {
            // Nothing was opened through the refused link.
            EXPECT_FALSE(out.dir_held);
            EXPECT_FALSE(out.file_held);
        }
    }
}

}  // namespace
}  // namespace korvane::fs
