/*
 * Tests ScanCache, which remembers per path a modification time, a digest and a verdict, and keeps
 * them in a JSON file. A lookup hits only for the exact path text and the exact time it was stored
 * with. The file is written whole, in a fixed indented ASCII-only form with mode 0600, leaves no
 * other file beside it, and reads back every double bit for bit. Unreadable files read as empty
 * and odd members are dropped, while an unwritable location leaves the cache working in memory. A
 * SavePolicy, with a delay, an optional background saver and an injectable clock, merges bursts of
 * stores into one write, and the end of the cache is a flush.
 */
#include "core/detection/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <thread>
#include <vector>

#include "support/temp_dir.h"
#include "support/wait.h"

namespace korvane::cache {
namespace {

using korvane::testing::entries_of;
using korvane::testing::read_file;
using korvane::testing::TempDir;
using korvane::testing::write_file;

const std::string SHA_A = std::string(64, 'a');
const std::string SHA_B = std::string(64, 'b');

// Builds one member the way the cache writes it: two-space indent, then the time, the quoted
// digest and the verdict, each on its own line with four spaces. The key is passed already quoted
// and escaped, so each test states the exact escaping it expects.
std::string member(const std::string& quoted_key, const std::string& mtime, const std::string& sha,
                   bool verdict) {
    return "  " + quoted_key + ": [\n    " + mtime + ",\n    \"" + sha + "\",\n    " +
           (verdict ? "true" : "false") + "\n  ]";
}

class CacheTest : public ::testing::Test {
protected:
    TempDir dir;
    // Not const: one test points it at a path whose directories do not exist yet.
    std::string cache_file = dir / ".scan_cache.json";
};

TEST_F(CacheTest, OnlyTheExactModificationTimeHits) {
    ScanCache cache(cache_file);
    EXPECT_EQ(cache.get_result("/home/u/a.txt", 100.5), std::nullopt);
    cache.set_result("/home/u/a.txt", 100.5, SHA_A, true);

    EXPECT_EQ(cache.get_result("/home/u/a.txt", 100.5), true);
    // The neighbouring doubles one step above and below miss, so times are compared exactly, not
    // within a tolerance.
    EXPECT_EQ(cache.get_result("/home/u/a.txt", std::nextafter(100.5, 200.0)), std::nullopt);
    EXPECT_EQ(cache.get_result("/home/u/a.txt", std::nextafter(100.5, 0.0)), std::nullopt);
    // The path text is the key as given: no normalisation.
    EXPECT_EQ(cache.get_result("/home/u//a.txt", 100.5), std::nullopt);
    EXPECT_EQ(cache.get_result("/home/u/./a.txt", 100.5), std::nullopt);

    // A stale entry stays until replaced; the new one answers for the new time only.
    cache.set_result("/home/u/a.txt", 90.0, SHA_B, false);
    EXPECT_EQ(cache.get_result("/home/u/a.txt", 90.0), false);
    EXPECT_EQ(cache.get_result("/home/u/a.txt", 100.5), std::nullopt);
    EXPECT_EQ(cache.size(), 1u);
}

TEST_F(CacheTest, TheFileTextIsExactAndAReplacedEntryKeepsItsPlace) {
    // The umask is cleared while the file is created, so the 0600 check below shows that the mode
    // is set by the cache and not by the umask.
    mode_t old_mask = umask(0);
    {
        ScanCache cache(cache_file);
        cache.set_result("/home/u/a.txt", 1765781234.123456, SHA_A, false);
        cache.set_result("/home/u/Téléchargements/b\"c\\d.exe", 1765781300.5, SHA_B, true);
        cache.set_result("/home/u/z.bin", 3.0, SHA_B, false);
        // Storing a.txt again replaces it in its first place. The expected text lists a.txt, then
        // Téléchargements, then z.bin, which is insertion order: sorted by bytes, 'T' (0x54) would
        // come before 'a' (0x61).
        cache.set_result("/home/u/a.txt", 1765781299.25, SHA_A, true);
    }
    umask(old_mask);

    const std::string expected = "{\n" + member("\"/home/u/a.txt\"", "1765781299.25", SHA_A, true) +
                                 ",\n" +
                                 member("\"/home/u/T\\u00e9l\\u00e9chargements/b\\\"c\\\\d.exe\"",
                                        "1765781300.5", SHA_B, true) +
                                 ",\n" + member("\"/home/u/z.bin\"", "3.0", SHA_B, false) + "\n}";
    EXPECT_EQ(read_file(cache_file), expected);

    struct stat st {};
    ASSERT_EQ(stat(cache_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The only entry in the directory is the cache file, so no temporary file is left behind.
    EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{".scan_cache.json"});

    ScanCache reloaded(cache_file);
    EXPECT_EQ(reloaded.size(), 3u);
}

TEST_F(CacheTest, ModificationTimesReadBackBitForBitAfterARestart) {
    // These include a value that no double holds exactly, the smallest subnormal, the largest
    // double, a negative number, zero and large integers. Each must compare equal after a write
    // and a reload.
    const double times[] = {
        1765781234.123456789,
        0.1 + 0.2,
        1e-7,
        1e22,
        1765781234.123456,
        5e-324,
        std::numeric_limits<double>::max(),
        -1.5,
        0.0,
        1e16,
        123456789012345680.0,
        // Values that a fast, not correctly rounded number parser gets one bit wrong.
        3.936162278297495e+69,
        1.8088101387491814e-140,
    };
    {
        ScanCache cache(cache_file);
        // The verdict alternates with the index, so a swapped or misread entry shows up as a wrong
        // verdict and not only as a miss.
        for (std::size_t i = 0; i < std::size(times); ++i)
            cache.set_result("/f" + std::to_string(i), times[i], SHA_A, i % 2 == 0);
    }
    ScanCache reloaded(cache_file);
    ASSERT_EQ(reloaded.size(), std::size(times));
    for (std::size_t i = 0; i < std::size(times); ++i) {
        SCOPED_TRACE(times[i]);
        EXPECT_EQ(reloaded.get_result("/f" + std::to_string(i), times[i]), i % 2 == 0);
    }
}

// A file written by hand or by another program may spell a time any way JSON allows; a
// zero with a large exponent once read back as an arbitrary number.
TEST_F(CacheTest, TimesInAnyJsonSpellingReadAsTheirValue) {
    // "-0e99" is looked up as 0.0, so a hit shows that the negative zero read from the file
    // matches a lookup of plain zero.
    const std::pair<const char*, double> spellings[] = {
        {"0e215", 0.0},
        {"0.000e300", 0.0},
        {"-0e99", 0.0},
        {"1E3", 1000.0},
        {"2.5e-3", 0.0025},
        {"17658e5", 1765800000.0},
        {"-1.5E+2", -150.0},
        {"0.1", 0.1},
        {"1765781234", 1765781234.0},
        {"5e-324", 5e-324},
        {"1.7976931348623157e308", 1.7976931348623157e308},
    };
    for (const auto& [text, value] : spellings) {
        SCOPED_TRACE(text);
        // Each spelling is written on one line with no indentation, so the reader is also tested
        // against a layout the cache does not write itself.
        write_file(cache_file, "{\"/f\": [" + std::string(text) + ", \"" + SHA_A + "\", true]}");
        ScanCache cache(cache_file);
        EXPECT_EQ(cache.get_result("/f", value), true);
    }
}

TEST_F(CacheTest, PathsThatAreNotUtf8OrBeyondTheBmpRoundTrip) {
    // The paths cover bytes that are not UTF-8, a character beyond the BMP and control characters.
    // Each must be written as escapes and still come back as the same bytes.
    const std::string paths[] = {
        "/home/u/caf\xe9.txt",                 // Latin-1 byte, not UTF-8
        "/home/u/\xff\xfe\x80",                // nothing but stray bytes
        "/home/u/\xed\xa0\x80.bin",            // an encoded surrogate, not valid UTF-8
        "/home/u/\xf0\x9f\x98\x80 photo.png",  // emoji
        "/home/u/été/naïve.pdf",
        "/home/u/line\nbreak\ttab\x01\x7f",
    };
    {
        ScanCache cache(cache_file);
        for (const std::string& p : paths) cache.set_result(p, 42.25, SHA_A, true);
    }
    const std::string text = read_file(cache_file);
    // Every byte of the file is below 0x80, so the cache writes only ASCII.
    EXPECT_TRUE(std::all_of(text.begin(), text.end(),
                            [](char c) { return static_cast<unsigned char>(c) < 0x80; }));
    EXPECT_NE(text.find("caf\\udce9.txt"), std::string::npos);
    EXPECT_NE(text.find("\\ud83d\\ude00 photo.png"), std::string::npos);

    ScanCache reloaded(cache_file);
    EXPECT_EQ(reloaded.size(), std::size(paths));
    for (const std::string& p : paths) {
        SCOPED_TRACE(p);
        EXPECT_EQ(reloaded.get_result(p, 42.25), true);
    }
}

TEST_F(CacheTest, OddMembersAreDroppedAndNotWrittenBack) {
    // Only the two members shaped as a number, a string and a boolean survive. The integer time
    // counts as a number, and 1e-400, below the smallest double, is dropped like a time written as
    // text.
    write_file(cache_file,
               "{\n"
               "  \"/keep/real\": [1.5, \"" +
                   SHA_A +
                   "\", true],\n"
                   "  \"/keep/integer-time\": [1765781234, \"" +
                   SHA_B +
                   "\", false],\n"
                   "  \"/drop/two\": [1.5, \"" +
                   SHA_A +
                   "\"],\n"
                   "  \"/drop/four\": [1.5, \"" +
                   SHA_A +
                   "\", true, 1],\n"
                   "  \"/drop/string\": \"1.5\",\n"
                   "  \"/drop/number\": 7,\n"
                   "  \"/drop/object\": {\"a\": 1},\n"
                   "  \"/drop/time-as-text\": [\"1.5\", \"" +
                   SHA_A +
                   "\", true],\n"
                   "  \"/drop/verdict-as-number\": [1.5, \"" +
                   SHA_A +
                   "\", 1],\n"
                   "  \"/drop/verdict-null\": [1.5, \"" +
                   SHA_A +
                   "\", null],\n"
                   "  \"/drop/digest-as-number\": [1.5, 12, false],\n"
                   "  \"/drop/time-beyond-a-double\": [1e-400, \"" +
                   SHA_A +
                   "\", true],\n"
                   "  \"/drop/empty\": []\n"
                   "}\n");
    ScanCache cache(cache_file);
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.get_result("/keep/real", 1.5), true);
    EXPECT_EQ(cache.get_result("/keep/integer-time", 1765781234.0), false);
    // A dropped member is absent even when looked up with the time it carried.
    EXPECT_EQ(cache.get_result("/drop/four", 1.5), std::nullopt);

    cache.set_result("/new", 2.0, SHA_A, false);
    // The store rewrites the file from memory, so the dropped members are gone from it and the
    // integer time comes back as "1765781234.0".
    EXPECT_EQ(read_file(cache_file),
              "{\n" + member("\"/keep/real\"", "1.5", SHA_A, true) + ",\n" +
                  member("\"/keep/integer-time\"", "1765781234.0", SHA_B, false) + ",\n" +
                  member("\"/new\"", "2.0", SHA_A, false) + "\n}");
}

TEST_F(CacheTest, AnUnreadableFileGivesAnEmptyCacheAndIsReplacedWhole) {
    struct Case {
        const char* name;
        std::string content;
    };
    const Case cases[] = {
        {"empty", ""},
        {"blank", " \n\t\r\f\v "},
        {"not json", "{\"/a\": [1.0, \"x\", true]"},
        {"trailing garbage", "{} {}"},
        {"array", "[[1.0, \"x\", true]]"},
        {"string", "\"/a\""},
        {"null", "null"},
        {"invalid utf-8", "{\"/caf\xe9\": [1.0, \"x\", true]}"},
        {"lone high surrogate", "{\"/\\ud800\": [1.0, \"x\", true]}"},
        // Deeper than any stack could follow one call per level.
        {"a million open brackets", std::string(1'000'000, '[')},
        {"a million nested objects", std::string(1'000'000, '{')},
        {"deep but well-formed", std::string(1'000'000, '[') + std::string(1'000'000, ']')},
        {"deep inside a member",
         "{\"/a\": " + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(cache_file, c.content);
        ScanCache cache(cache_file);
        EXPECT_EQ(cache.size(), 0u);
        cache.set_result("/only", 1.0, SHA_A, true);
        // The next store writes a file that holds that entry alone, with nothing of the old
        // content.
        EXPECT_EQ(read_file(cache_file), "{\n" + member("\"/only\"", "1.0", SHA_A, true) + "\n}");
    }
}

TEST_F(CacheTest, AFileThatCannotBeWrittenLeavesNothingBehind) {
    struct Case {
        const char* name;
        std::string cache_file;
        std::string prepare_dir;   // made a directory beforehand
        std::string prepare_file;  // made a plain file beforehand
    };
    // In the first case the cache path is a directory that holds a file. In the second, the parent
    // of the cache path is a plain file.
    const Case cases[] = {
        {"the cache file is a directory", dir / "c.json", dir / "c.json/inside", ""},
        {"its directory is a file", dir / "plain/c.json", "", dir / "plain"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.prepare_dir.empty()) std::filesystem::create_directories(c.prepare_dir);
        if (!c.prepare_file.empty()) write_file(c.prepare_file, "plain");
        // The directory listing is taken before the stores, so any file left by a failed write
        // would show up in the comparison below.
        std::vector<std::string> before = entries_of(dir.path());
        ScanCache cache(c.cache_file);
        EXPECT_EQ(cache.size(), 0u);
        cache.set_result("/a", 1.0, SHA_A, true);
        cache.set_result("/b", 2.0, SHA_A, false);
        // The store still works in memory.
        EXPECT_EQ(cache.get_result("/a", 1.0), true);
        EXPECT_EQ(cache.size(), 2u);
        EXPECT_EQ(entries_of(dir.path()), before);
    }
    // Both obstacles are left as they were: the directory keeps its one entry and the plain file
    // its text.
    EXPECT_EQ(entries_of(dir / "c.json"), std::vector<std::string>{"inside"});
    EXPECT_EQ(read_file(dir / "plain"), "plain");
}

TEST_F(CacheTest, TheDirectoryIsCreatedWhenMissing) {
    cache_file = dir / "a/b/.scan_cache.json";
    // The missing directories a and b are created on the first save, and a second instance then
    // reads the entry back.
    ScanCache cache(cache_file);
    cache.set_result("/x", 1.0, SHA_A, false);
    EXPECT_EQ(ScanCache(cache_file).get_result("/x", 1.0), false);
}

TEST_F(CacheTest, BeyondTenThousandEntriesTheNextStoreEmptiesTheCache) {
    std::string text = "{";
    // Ten thousand members are written directly into the file, the bound itself, with time i.5 for
    // file i.
    for (int i = 0; i < 10000; ++i) {
        text += i ? ",\n" : "\n";
        text += member("\"/home/u/f" + std::to_string(i) + "\"", std::to_string(i) + ".5", SHA_A,
                       false);
    }
    text += "\n}";
    write_file(cache_file, text);

    ScanCache cache(cache_file);
    ASSERT_EQ(cache.size(), 10000u);
    // Exactly 10000: a new path is added normally.
    cache.set_result("/home/u/new", 7.0, SHA_B, true);
    EXPECT_EQ(cache.size(), 10001u);
    // The file is read by a second instance while the first is still alive, so the store has
    // already reached the file.
    EXPECT_EQ(ScanCache(cache_file).size(), 10001u);
    EXPECT_EQ(cache.get_result("/home/u/f0", 0.5), false);

    // Over the bound: the next store, even of a path already there, leaves only itself.
    cache.set_result("/home/u/f5", 5.5, SHA_B, true);
    EXPECT_EQ(cache.size(), 1u);
    EXPECT_EQ(cache.get_result("/home/u/f5", 5.5), true);
    EXPECT_EQ(cache.get_result("/home/u/new", 7.0), std::nullopt);
    EXPECT_EQ(read_file(cache_file), "{\n" + member("\"/home/u/f5\"", "5.5", SHA_B, true) + "\n}");
}

// A burst of stores (a big unpack) costs one rewrite per delay, not one per file: the
// file catches up once the first store it lacks is a delay old, and at every flush.
TEST_F(CacheTest, CoalescedStoresReachTheFileOnceTheDelayIsUp) {
    using namespace std::chrono_literals;
    // The clock is a variable the test moves by hand, and background is off, so a save happens
    // only in save_if_due, flush or the end of the cache.
    Clock::time_point now{};
    SavePolicy policy;
    policy.delay = 1s;
    policy.background = false;
    policy.clock = [&now] { return now; };
    auto on_disk = [this] { return ScanCache(cache_file).size(); };
    {
        ScanCache cache(cache_file, policy);
        cache.set_result("/a", 1.0, SHA_A, false);
        // The first unsaved store, at time zero, starts the delay, and nothing is written yet.
        EXPECT_FALSE(korvane::testing::exists(cache_file));
        now += 600ms;
        for (int i = 0; i < 1000; ++i) cache.set_result("/b" + std::to_string(i), i, SHA_B, true);
        // The deadline counts from the first unsaved store, not the last. The burst comes at 600
        // ms, so 600 + 399 = 999 ms is not due and 600 + 400 = 1000 ms is.
        EXPECT_FALSE(cache.save_if_due(now + 399ms));
        EXPECT_FALSE(korvane::testing::exists(cache_file));
        EXPECT_TRUE(cache.save_if_due(now + 400ms));
        // The single save holds all 1001 entries: /a and the thousand /b paths.
        EXPECT_EQ(on_disk(), 1001u);
        EXPECT_EQ(cache.saves(), 1u);

        // Nothing new, nothing written; the next store starts a new delay.
        now += 5s;
        // After five idle seconds nothing is pending, so nothing is due.
        EXPECT_FALSE(cache.save_if_due(now));
        cache.set_result("/a", 2.0, SHA_A, true);
        EXPECT_FALSE(cache.save_if_due(now + 999ms));
        // The store at now starts a new delay, and the save becomes due at exactly now + 1 s; at
        // 999 ms it is not.
        EXPECT_TRUE(cache.save_if_due(now + 1s));
        EXPECT_EQ(ScanCache(cache_file).get_result("/a", 2.0), true);
        EXPECT_EQ(cache.saves(), 2u);

        // A flush writes at once what the file lacks, and nothing when it lacks nothing.
        cache.set_result("/c", 3.0, SHA_A, false);
        cache.flush();
        EXPECT_EQ(ScanCache(cache_file).get_result("/c", 3.0), false);
        ASSERT_EQ(::unlink(cache_file.c_str()), 0);
        // Nothing is pending after the last flush, so the file deleted just before is not written
        // again and the save count stays at 3.
        cache.flush();
        EXPECT_FALSE(korvane::testing::exists(cache_file));
        EXPECT_EQ(cache.saves(), 3u);
        // /d is left unsaved when the cache goes out of scope, so the end of the cache must write
        // it.
        cache.set_result("/d", 4.0, SHA_B, true);
    }
    // The end of the cache is a flush; the format, the mode and the atomic write are
    // those of every save.
    ScanCache reloaded(cache_file);
    // 1003 is /a, the thousand /b paths, /c and /d. The file was deleted before, so the final
    // flush rewrites the whole cache from memory and not only /d.
    EXPECT_EQ(reloaded.size(), 1003u);
    EXPECT_EQ(reloaded.get_result("/d", 4.0), true);
    struct stat st {};
    ASSERT_EQ(stat(cache_file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{".scan_cache.json"});
}

// With its own saver the cache needs no caller to catch the file up.
TEST_F(CacheTest, TheSaverCatchesTheFileUpByItself) {
    SavePolicy policy;
    // background is left at its default, and the saver is shown to write without any call from the
    // test.
    policy.delay = std::chrono::milliseconds(50);
    ScanCache cache(cache_file, policy);
    cache.set_result("/a", 1.0, SHA_A, true);
    cache.set_result("/b", 2.0, SHA_B, false);
    // The wait polls until the saver has written at least once.
    EXPECT_TRUE(korvane::testing::wait_for([&] { return cache.saves() >= 1; }));
    // Both stores arrive in one write, in insertion order.
    EXPECT_EQ(read_file(cache_file), "{\n" + member("\"/a\"", "1.0", SHA_A, true) + ",\n" +
                                         member("\"/b\"", "2.0", SHA_B, false) + "\n}");
}

TEST_F(CacheTest, ConcurrentStoresAndLookupsLoseNothing) {
    ScanCache cache(cache_file);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread stores 100 paths of its own and reads each back at once, while the other
        // threads are also writing.
        threads.emplace_back([&cache, t] {
            for (int i = 0; i < 100; ++i) {
                std::string path = "/t" + std::to_string(t) + "/" + std::to_string(i);
                cache.set_result(path, i + 0.25, SHA_A, (i + t) % 3 == 0);
                EXPECT_EQ(cache.get_result(path, i + 0.25), (i + t) % 3 == 0);
            }
        });
    }
    for (auto& th : threads) th.join();
    // 4 threads × 100 paths = 400, so no store was lost in memory or in the file.
    EXPECT_EQ(cache.size(), 400u);
    ScanCache reloaded(cache_file);
    EXPECT_EQ(reloaded.size(), 400u);
    // For /t3/99, (99 + 3) % 3 = 0, so the verdict is true; for /t2/99, 101 % 3 = 2, so it is
    // false.
    EXPECT_EQ(reloaded.get_result("/t3/99", 99.25), true);
    EXPECT_EQ(reloaded.get_result("/t2/99", 99.25), false);
    // The concurrent saves leave no temporary file beside the cache.
    EXPECT_EQ(entries_of(dir.path()), std::vector<std::string>{".scan_cache.json"});
}

}  // namespace
}  // namespace korvane::cache
