/*
 * Checks open_directory_safely, which walks an absolute path to a directory for a given user. It
 * follows or refuses each symlink and folder on the way by who owns it and whether the folder
 * holding it is shared, and creates missing folders when asked. A table of trees, built as root
 * under a fresh TempDir, gives for each path either the resolved directory or the exact refusal
 * text. A resolved directory's inode must match what the returned fd and stat describe. Rows that
 * need no shared folder above the tree run only where tree_parent finds such a place.
 */
#include "utils/safe_path.h"

#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "utils/fs.h"

namespace korvane::fs {
namespace {

using korvane::testing::TempDir;
using korvane::testing::write_file;

// The user the walk works for, and someone else; the test itself runs as root, who
// also owns whatever it does not hand to one of them.
constexpr uid_t USER = 61733;
constexpr uid_t OTHER = 61734;
constexpr uid_t ROOT = 0;

// True when a folder on the way to `path` (itself included) lets others add names.
bool below_shared_folder(const std::string& path) {
    // Climbs from the path through dir_name up to "/" and then stops. A folder with the sticky or
    // others-write bit counts as shared, and so does one that stat cannot read.
    for (std::string at = path; !at.empty(); at = at == "/" ? "" : dir_name(at)) {
        struct stat st;
        if (::stat(at.c_str(), &st) != 0 || (st.st_mode & (S_ISVTX | S_IWOTH)) != 0) return true;
    }
    return false;
}

// A tree for the table: under the build tree when nothing above it is shared (so the
// rows about folders outside any shared one mean what they say), else under $TMPDIR.
std::string tree_parent() {
    char self[PATH_MAX];
    // readlink writes no terminator, so the string is built from the returned length; one byte of
    // the buffer is kept spare.
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return {};
    const std::string dir = dir_name(std::string(self, static_cast<std::size_t>(n)));
    return below_shared_folder(dir) ? std::string() : dir;
}

// Builds entries below one base with a chosen owner. The mode is set again after mkdir because the
// umask can strip bits such as the sticky bit of 01777, and lchown gives a link its own owner
// without touching its target.
class Tree {
public:
    explicit Tree(const std::string& base) : base_(base) {}
    void dir(const std::string& name, uid_t owner, mode_t mode = 0755) const {
        const std::string path = base_ + "/" + name;
        ASSERT_EQ(::mkdir(path.c_str(), mode), 0) << path;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
        ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0);
    }
    void link(const std::string& name, const std::string& target, uid_t owner) const {
        const std::string path = base_ + "/" + name;
        ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << path;
        ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0);
    }
    void file(const std::string& name) const { write_file(base_ + "/" + name, "a file"); }
    const std::string& base() const { return base_; }

private:
    std::string base_;
};

struct Shape {
    const char* what;
    std::function<void(const Tree&)> build;
    std::string path;  // below the tree
    bool create_missing;
    // Where the walk ends (below the tree), or else why it refuses ("{T}" for the tree).
    std::optional<std::string> resolved;
    std::string refusal;
    // Marks rows whose outcome holds only when no folder above the tree is shared; they are
    // skipped when tree_parent finds none.
    bool needs_unshared_parent = false;
};

// Replaces every {T} with the tree's path: for example, "{T}/u/new: ..." under /tmp/x becomes
// "/tmp/x/u/new: ...".
std::string expand(std::string text, const std::string& base) {
    for (std::size_t at; (at = text.find("{T}")) != std::string::npos;) text.replace(at, 3, base);
    return text;
}

TEST(SafePath, PathShapes) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving files to other users needs root";
    const std::string T = "{T}";
    const std::vector<Shape> shapes = {
        {"the user's folders all the way",
         [](const Tree& t) {
             t.dir("u", USER);
             t.dir("u/proj", USER);
         },
         "u/proj", false, "u/proj", ""},
        {"missing folders are made, each one ours", [](const Tree& t) { t.dir("u", USER); },
         "u/new/deeper", true, "u/new/deeper", ""},
        {"missing folders without leave to make them", [](const Tree& t) { t.dir("u", USER); },
         "u/new/deeper", false, std::nullopt, T + "/u/new: " + error_text(ENOENT)},
        {"a link in the middle that another user owns",
         [&](const Tree& t) {
             // A world-writable folder of the user's, inside a sticky shared one, holds OTHER's
             // link to autostart. The walk may create folders here, and the check after the walk
             // proves nothing was made through the link.
             t.dir("shared", ROOT, 01777);
             t.dir("shared/mine", USER, 0777);
             t.dir("autostart", USER);
             t.link("shared/mine/proj", t.base() + "/autostart", OTHER);
         },
         "shared/mine/proj/deeper", true, std::nullopt,
         "le lien symbolique " + T + "/shared/mine/proj appartient à un autre utilisateur"},
        {"a link of root's in root's folder (an administrator's)",
         [&](const Tree& t) {
             // Root's link in root's folder is followed, and resolved names where it leads,
             // real/user, not the path as given.
             t.dir("admin", ROOT);
             t.dir("real", ROOT);
             t.dir("real/user", USER);
             t.link("admin/home", t.base() + "/real", ROOT);
         },
         "admin/home/user", false, "real/user", ""},
        {"a link of the user's in the user's folder, relative, through ..",
         [](const Tree& t) {
             t.dir("u", USER);
             t.dir("u/real", USER);
             t.dir("u/real/proj", USER);
             // The relative target is read from the link's folder, u, so b/../real ends at u/real.
             // b is made after the link, which may point at nothing when created.
             t.link("u/a", "b/../real", USER);
             t.dir("u/b", USER);
         },
         "u/a/proj", true, "u/real/proj", ""},
        {"links that lead to links",
         [&](const Tree& t) {
             t.dir("u", USER);
             t.dir("u/real", USER);
             t.link("u/one", t.base() + "/u/two", USER);
             t.link("u/two", "real", USER);
         },
         "u/one", false, "u/real", ""},
        {"a link of the user's in another user's folder",
         [&](const Tree& t) {
             t.dir("real", USER);
             t.dir("bob", OTHER);
             t.link("bob/proj", t.base() + "/real", USER);
         },
         "bob/proj", false, std::nullopt,
         "le lien symbolique " + T + "/bob/proj se trouve dans un dossier d'un autre utilisateur",
         true},
        {"another user's folder outside any shared one (their home)",
         [](const Tree& t) {
             // OTHER's folder outside any shared one is crossed, which is why this row needs an
             // unshared parent.
             t.dir("bob", OTHER);
             t.dir("bob/ours", USER);
         },
         "bob/ours", false, "bob/ours", "", true},
        {"another user's folder in a sticky shared folder",
         [](const Tree& t) {
             t.dir("shared", ROOT, 01777);
             t.dir("shared/team", OTHER, 0777);
             t.dir("shared/team/proj", USER);
         },
         "shared/team/proj", true, std::nullopt,
         "le dossier " + T + "/shared/team appartient à un autre utilisateur"},
        {"another user's folder anywhere below a sticky shared folder",
         [](const Tree& t) {
             t.dir("shared", ROOT, 01777);
             t.dir("shared/mine", USER, 0777);
             t.dir("shared/mine/theirs", OTHER);
         },
         "shared/mine/theirs", false, std::nullopt,
         "le dossier " + T + "/shared/mine/theirs appartient à un autre utilisateur"},
        {"another user's folder in a folder everyone may write",
         [](const Tree& t) {
             // A world-writable folder without the sticky bit counts as shared too.
             t.dir("open", ROOT, 0777);
             t.dir("open/theirs", OTHER);
         },
         "open/theirs", false, std::nullopt,
         "le dossier " + T + "/open/theirs appartient à un autre utilisateur"},
        {"the user's own folder in a sticky shared folder",
         [](const Tree& t) {
             t.dir("shared", ROOT, 01777);
             // The user's own 0700 folder in a shared one is accepted, and the missing name is
             // created in it.
             t.dir("shared/mine", USER, 0700);
         },
         "shared/mine/new", true, "shared/mine/new", ""},
        {"a file in the middle",
         [](const Tree& t) {
             t.dir("u", USER);
             // A regular file in the middle stops the walk with ENOTDIR, reported at the file's
             // own path.
             t.file("u/f");
         },
         "u/f/x", true, std::nullopt, T + "/u/f: " + error_text(ENOTDIR)},
        {"links that lead round in a circle",
         [](const Tree& t) {
             t.dir("u", USER);
             t.link("u/a", "b", USER);
             // Two links naming each other end with ELOOP at the first one.
             t.link("u/b", "a", USER);
         },
         "u/a", true, std::nullopt, T + "/u/a: " + error_text(ELOOP)},
    };
    const std::string unshared_parent = tree_parent();
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.what);
        // The row is skipped with a printed note and continue, so the other rows still run in this
        // test.
        if (shape.needs_unshared_parent && unshared_parent.empty()) {
            std::cout << "skipped, every folder for the tree lies below a shared one: "
                      << shape.what << "\n";
            continue;
        }
        TempDir dir(unshared_parent);
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        const Tree tree(dir.path());
        shape.build(tree);
        SafeWalkOptions options;
        options.create_missing = shape.create_missing;
        // The test runs as root, so user tells the walk whose ownership to judge by.
        options.user = USER;
        SafeDirectory opened;
        const std::optional<std::string> error =
            open_directory_safely(dir / shape.path, opened, options);
        if (shape.resolved) {
            // The streamed *error is evaluated only when the assertion fails, that is, when error
            // holds a value.
            ASSERT_FALSE(error) << *error;
            const std::string resolved = dir / *shape.resolved;
            EXPECT_EQ(opened.resolved, resolved);
            // What is held is the directory at the resolved path.
            struct stat held, there;
            ASSERT_EQ(::fstat(opened.fd.get(), &held), 0);
            ASSERT_EQ(::lstat(resolved.c_str(), &there), 0);
            EXPECT_TRUE(S_ISDIR(there.st_mode));
            // Both the fd and the stat stored in opened must describe the directory at the
            // resolved path.
            EXPECT_EQ(held.st_ino, there.st_ino);
            EXPECT_EQ(opened.st.st_ino, there.st_ino);
        } else {
            ASSERT_TRUE(error);
            EXPECT_EQ(*error, expand(shape.refusal, dir.path()));
            EXPECT_LT(opened.fd.get(), 0);
        }
        // Nothing was made where a refused link led.
        if (testing::exists(dir / "autostart")) {
            EXPECT_TRUE(testing::entries_of(dir / "autostart").empty());
        }
    }
}

TEST(SafePath, RelativeOrEmptyPathsAreRefused) {
    SafeDirectory opened;
    // Paths must be absolute. The message starts with the path as given, even when that path is
    // empty.
    EXPECT_EQ(open_directory_safely("relative/dir", opened), "relative/dir: " + error_text(EINVAL));
    EXPECT_EQ(open_directory_safely("", opened), ": " + error_text(EINVAL));
}

TEST(SafePath, RootAndDotsStayInPlace) {
    SafeDirectory opened;
    // The same SafeDirectory is reused; .. at the root stays at the root, and . is dropped.
    ASSERT_FALSE(open_directory_safely("/", opened));
    EXPECT_EQ(opened.resolved, "/");
    ASSERT_FALSE(open_directory_safely("/../.././", opened));
    EXPECT_EQ(opened.resolved, "/");
}

}  // namespace
}  // namespace korvane::fs
