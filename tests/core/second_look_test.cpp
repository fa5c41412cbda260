/*
 * Tests SecondLookList, a list of files kept on disk whose digest is looked at again later. A list
 * is opened on a state file and a shared fake clock. add puts an entry in; due either returns the
 * entry whose time has come or sets wait to the seconds until the next one; looked records the
 * outcome of a look. The tests step the clock through an entry's looks, reopen the state file to
 * check that it persists, is private and is bounded, and feed it malformed contents.
 */
#include "core/lookup/second_look.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <memory>
#include <string>

#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace korvane::second_look {
namespace {

using testing::FakeClock;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr double NOON = 1765800000.0;
// Any 64 lower-case hex digits serve; the value only has to be a well-formed digest.
const std::string DIGEST(64, 'a');

class SecondLookTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string state = dir / ".second_look.json";
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(NOON);

    Entry entry(const std::string& path) {
        // The fields follow the state file's order: path, digest, mtime, size, device, inode,
        // first_seen set to the current time, and zero looks.
        return Entry{path, DIGEST, 1765790000.25, 42, 2049, 77, clock->now(), 0};
    }
};

TEST_F(SecondLookTest, AnUnknownDownloadIsLookedAtAfterAnHourThenADay) {
    SecondLookList list(state, clock);
    list.add(entry("/home/u/Downloads/new.exe"));
    double wait = 0;
    // Nothing is due yet, so due returns empty and sets wait to the time left until the first
    // look, an hour after first_seen.
    EXPECT_FALSE(list.due(wait));
    EXPECT_DOUBLE_EQ(wait, 3600);
    clock->advance(3600);
    auto first = list.due(wait);
    ASSERT_TRUE(first);
    // looked with true, which means no answer, keeps the entry; the next look is due a day after
    // first_seen, so 86400 - 3600 seconds remain.
    list.looked(*first, true);
    EXPECT_FALSE(list.due(wait));
    EXPECT_DOUBLE_EQ(wait, 86400 - 3600);
    clock->set(NOON + 86400);
    auto second = list.due(wait);
    ASSERT_TRUE(second);
    list.looked(*second, true);
    // After the second look without an answer, the entry is gone.
    EXPECT_TRUE(list.entries().empty());

    // A look that found an answer ends the entry at once.
    list.add(entry("/home/u/b"));
    clock->advance(3600);
    list.looked(*list.due(wait), false);
    EXPECT_TRUE(list.entries().empty());
}

TEST_F(SecondLookTest, KeptAcrossRestartsPrivatelyAndBounded) {
    {
        // The list exists only inside the block, so the file checked below is what it left behind.
        SecondLookList list(state, clock);
        // MAX_ENTRIES + 6 entries are added in all, so the six oldest, f0 to f5, are dropped and
        // f6 comes first.
        for (std::size_t i = 0; i < SecondLookList::MAX_ENTRIES + 5; ++i)
            list.add(entry("/home/u/f" + std::to_string(i)));
        // This path holds a byte that is not UTF-8; the file must not contain that byte raw, yet
        // the path must read back unchanged.
        list.add(entry("/home/u/caf\xc3\xa9 \xff"));
    }
    struct stat st;
    ASSERT_EQ(::stat(state.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(state).find('\xff'), std::string::npos);
    SecondLookList again(state, clock);
    const auto entries = again.entries();
    ASSERT_EQ(entries.size(), SecondLookList::MAX_ENTRIES);
    EXPECT_EQ(entries.front().path, "/home/u/f6");
    EXPECT_EQ(entries.back().path, "/home/u/caf\xc3\xa9 \xff");
    EXPECT_EQ(entries.back().mtime, 1765790000.25);
    EXPECT_EQ(entries.back().inode, 77u);
}

// A state file that is not what we wrote is no reason to look anything up: it reads as
// an empty list, or as the entries that are well formed.
TEST_F(SecondLookTest, ACorruptOrHostileStateFileIsIgnored) {
    const std::string good = R"({"path": "/home/u/ok", "sha256": ")" + DIGEST +
                             R"(", "mtime": 1.5, "size": 3, "device": 1, "inode": 2, )"
                             R"("first_seen": 1.0, "looks": 0})";
    // Each case gives a state file's content and the number of entries that must survive it: none
    // for empty or truncated text, a wrong top-level type, deep nesting, a relative path, a
    // malformed digest, or a negative mtime with too many looks.
    struct Case {
        std::string content;
        std::size_t kept;
    } cases[] = {
        {"", 0},
        {"{\"entries\": [", 0},
        {"[]", 0},
        {"{\"entries\": {}}", 0},
        {std::string(100000, '['), 0},
        {"{\"entries\": [" + good + "]}", 1},
        {"{\"entries\": [" + good + ", 3, {\"path\": \"/x\"}]}", 1},
        {"{\"entries\": [{\"path\": \"relative\", \"sha256\": \"" + DIGEST +
             "\", \"mtime\": 1, \"size\": 3, \"device\": 1, \"inode\": 2, \"first_seen\": 1, "
             "\"looks\": 0}]}",
         0},
        {"{\"entries\": [{\"path\": \"/p\", \"sha256\": \"zz\", \"mtime\": 1, \"size\": 3, "
         "\"device\": 1, \"inode\": 2, \"first_seen\": 1, \"looks\": 0}]}",
         0},
        {"{\"entries\": [{\"path\": \"/p\", \"sha256\": \"" + DIGEST +
             "\", \"mtime\": -1, \"size\": 3, \"device\": 1, \"inode\": 2, \"first_seen\": 1, "
             "\"looks\": 9}]}",
         0},
    };
    for (const Case& c : cases) {
        write_file(state, c.content);
        EXPECT_EQ(SecondLookList(state, clock).entries().size(), c.kept) << c.content.substr(0, 80);
    }
    // Through a link, or far too large: not read at all.
    write_file(dir / "elsewhere.json", "{\"entries\": [" + good + "]}");
    std::remove(state.c_str());
    // A symlink at the state path is not followed: the list starts empty although the target holds
    // a good entry.
    ASSERT_EQ(::symlink((dir / "elsewhere.json").c_str(), state.c_str()), 0);
    EXPECT_TRUE(SecondLookList(state, clock).entries().empty());
    std::remove(state.c_str());
    // Two MiB of trailing spaces make the file too large to be read, even though its JSON is
    // valid.
    write_file(state, "{\"entries\": [" + good + "]}" + std::string(2 << 20, ' '));
    EXPECT_TRUE(SecondLookList(state, clock).entries().empty());
}

}  // namespace
}  // namespace korvane::second_look
