// The allow list in a file of its own per test: what is added is found again by a fresh
// read, the file stays private whatever the umask, and a file that is not ours, a link or
// a damaged file reads as an empty list that the next change replaces.
#include "core/quarantine/allow_list.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/quarantine/quarantine.h"
#include "support/temp_dir.h"

namespace korvane::allow_list {
namespace {

using korvane::testing::read_file;
using korvane::testing::TempDir;
using korvane::testing::write_file;

// Both are 64 lowercase hex characters, the only text add accepts. B ends in 0, so it stays valid
// hex while differing from A.
const std::string A(64, 'a');
const std::string B = std::string(63, 'b') + "0";

quarantine::StoreOptions listed_in(const std::string& file) {
    quarantine::StoreOptions store;
    store.allow_list_file = file;
    return store;
}

class AllowListTest : public ::testing::Test {
protected:
    TempDir dir_;
    const std::string file_ = dir_ / ".allow_list.json";
    // Declaration order matters here: file_ needs dir_, and store_ needs file_. The list functions
    // take no file, so the tests rely on store_ to point them at this test's own file.
    const quarantine::CurrentStore store_{listed_in(file_)};
};

// Returns the digests in list order, oldest first.
std::vector<std::string> digests() {
    std::vector<std::string> found;
    for (const AllowedFile& entry : entries()) found.push_back(entry.sha256);
    return found;
}

TEST_F(AllowListTest, AddedDigestsAreFoundAgainUntilRemoved) {
    EXPECT_TRUE(entries().empty());
    EXPECT_FALSE(contains(A));
    // This first add creates the file, so with the umask cleared the 0600 check below shows that
    // the mode is set by the code and not by the umask.
    const mode_t old_umask = ::umask(0);
    EXPECT_TRUE(add(A, "faux-positif.exe"));
    ::umask(old_umask);
    EXPECT_TRUE(add(B, "autre.bin"));
    // Adding A again succeeds and moves it to the end of the list.
    EXPECT_TRUE(add(A, "faux-positif.exe"));  // renewed: now the newest
    EXPECT_EQ(digests(), (std::vector<std::string>{B, A}));
    EXPECT_TRUE(contains(A));
    EXPECT_EQ(entries().back().name, "faux-positif.exe");
    // Only the length of the stamp is checked, 19 characters in the date-and-time form, so the
    // test needs no fixed clock.
    EXPECT_EQ(entries().back().added.size(), std::string("2026-12-16T14:05:09").size());

    struct stat st;
    // lstat reads the mode of the file itself and not of anything a link would point to.
    ASSERT_EQ(::lstat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << "private whatever the umask";

    EXPECT_TRUE(remove(A));
    // Removing a digest that is absent reports false.
    EXPECT_FALSE(remove(A));
    EXPECT_FALSE(contains(A));
    EXPECT_EQ(digests(), (std::vector<std::string>{B}));
}

TEST_F(AllowListTest, OnlyDigestsAreTaken) {
    for (const std::string& text :
         {std::string(), std::string(63, 'a'), std::string(64, 'A'), std::string(64, 'g'),
          std::string(65, 'a'), "../" + std::string(61, 'a')}) {
        // Each text is rejected: empty, one character short, uppercase, not hex, one character
        // long, and a path-like text of exactly 64 characters.
        EXPECT_FALSE(add(text, "x")) << text;
        EXPECT_FALSE(contains(text)) << text;
    }
    EXPECT_TRUE(entries().empty());
}

TEST_F(AllowListTest, ALinkOrADamagedFileReadsAsEmptyAndIsReplacedWhole) {
    const std::string elsewhere = dir_ / "elsewhere.json";
    const std::string listed = "{\"entries\": [{\"sha256\": \"" + A + "\"}]}";
    write_file(elsewhere, listed);
    // The list file becomes a link to a file that does list A.
    ASSERT_EQ(::symlink(elsewhere.c_str(), file_.c_str()), 0);
    EXPECT_FALSE(contains(A)) << "a link is never followed";
    // The add replaces the link with a regular file holding only B, instead of writing through the
    // link.
    EXPECT_TRUE(add(B, "b"));
    EXPECT_EQ(read_file(elsewhere), listed) << "the link's target is left alone";
    EXPECT_EQ(digests(), (std::vector<std::string>{B}));

    for (const std::string& damaged :
         {std::string("{\"entries\": [{\"sha256\": 3}, \"x\", {\"sha256\": \"") + A + "\"}]}",
          std::string("[1, 2]"), std::string("{\"entries\": [")}) {
        // The first text is an object whose entries hold a number as digest, a bare string and one
        // good entry, so only A survives. The bare array and the truncated text give an empty
        // list.
        write_file(file_, damaged);
        const bool only_a = digests() == std::vector<std::string>{A};
        // Only the first text starts with an object inside the entries array, so it alone must
        // yield A.
        EXPECT_EQ(only_a, damaged.starts_with("{\"entries\": [{")) << damaged;
    }
}

TEST_F(AllowListTest, KeepsTheNewestEntriesOnly) {
    std::string text = "{\"entries\": [";
    for (std::size_t i = 0; i < MAX_ENTRIES; ++i) {
        char digest[65];
        // Entry i gets i as 64 zero-padded hex digits, so entry 0 is all zeros and still a valid
        // digest. The buffer holds the 64 digits and the terminator, and entries with no name or
        // stamp are still read.
        std::snprintf(digest, sizeof digest, "%064zx", i);
        text += std::string(i == 0 ? "" : ",") + "{\"sha256\": \"" + digest + "\"}";
    }
    write_file(file_, text + "]}");
    ASSERT_EQ(entries().size(), MAX_ENTRIES);
    // The list is full, so adding A drops the oldest entry, entry 0, and entry 1 moves to the
    // front.
    EXPECT_TRUE(add(A, "a"));
    const std::vector<std::string> now = digests();
    ASSERT_EQ(now.size(), MAX_ENTRIES);
    EXPECT_EQ(now.front(), std::string(63, '0') + "1") << "the oldest went";
    EXPECT_EQ(now.back(), A);
}

}  // namespace
}  // namespace korvane::allow_list
