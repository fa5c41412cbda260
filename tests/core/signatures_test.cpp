/*
 * Tests the local checks a scan makes on a file: its SHA-256 digest, from get_file_hash or from
 * one read_for_checks, and check_local_signatures, which judges a file by a known digest, by a
 * test signature in its content, or by its name. expect_result turns each expected outcome into
 * the fields a ScanResult must carry, and the cases show a digest match taking precedence over
 * content and a content match over a name. Further tests place signatures across piece boundaries
 * and among near misses, compare digests with OpenSSL's one-shot SHA256, count the bytes read
 * through /proc/self/io, and check what is printed on failure.
 */
#include "core/detection/signatures.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "config.h"
#include "core/detection/sha256.h"
#include "support/eicar.h"
#include "support/temp_dir.h"
#include "utils/fs.h"

namespace korvane::scanner {
namespace {

using korvane::testing::TempDir;
using korvane::testing::write_file;

const std::string EICAR = testing::eicar_test_file();
const std::string EICAR_DIGEST = "275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f";
const std::string EICAR_LF_DIGEST =
    "131f95c51cc819465fa1797f6ccacf9d494aaaff46fa3eac73ae63ffbdfd8267";
const std::string LONG_SIGNATURE = testing::long_signature();
const std::string SHORT_SIGNATURE = testing::short_signature();
// 64 KiB, the piece size around which the boundary cases place their signatures.
constexpr std::size_t PIECE = 65536;

// The threat names expected for a content match and for a name match.
const std::string CONTENT_NAME = "EICAR-Standard-AV-Test (Signature détectée dans le contenu)";
const std::string NAME_NAME = "Simulation de test (Nom de fichier test EICAR)";

std::string base_url() { return config::settings().VIRUSTOTAL_BASE_URL; }

// The generator is seeded, so a given size and seed always give the same lower-case letters.
std::string filler(std::size_t size, unsigned seed = 1) {
    std::mt19937 gen(seed);
    std::uniform_int_distribution<int> letter('a', 'z');
    std::string s(size, '\0');
    for (char& c : s) c = static_cast<char>(letter(gen));
    return s;
}

// Each 64-bit draw fills eight bytes, lowest byte first, and the last draw is cut short; a size of
// 10, for example, uses all of the first draw and two bytes of the second.
std::string random_bytes(std::size_t size, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::string s(size, '\0');
    for (std::size_t i = 0; i < size; i += 8) {
        std::uint64_t v = gen();
        for (std::size_t k = 0; k < 8 && i + k < size; ++k)
            s[i + k] = static_cast<char>(v >> (8 * k));
    }
    return s;
}

// Reference digest computed in one call and written as lower-case hex, high nibble first.
std::string openssl_sha256_hex(const std::string& data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// The one read that the analysis makes of a file.
std::optional<FileReading> read_once(const std::string& path) {
    fs::FileDescriptor fd;
    // A true result from open_regular_file is a failure here and gives no reading.
    if (fs::open_regular_file(path, fd)) return std::nullopt;
    return read_for_checks(fd.get(), path);
}

// Bytes this process has read so far.
std::uint64_t bytes_read() {
    // rchar counts every byte this process has passed through read calls, from any source, so
    // reading the counter adds a little to it.
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    return 0;
}

enum class Expect { Nothing, Digest, DigestLf, Content, Name };

struct Case {
    const char* label;
    std::string name;
    std::string content;
    Expect expect;
};

// Every expected match reports no error, no quota skip and 60 in total; digest and content matches
// count 60 as malicious and a name match 45; the link is the file's page for a digest, the test
// file's home page for content, and the service's root page for a name.
void expect_result(const std::optional<ScanResult>& result, Expect expect,
                   const std::string& hash) {
    if (expect == Expect::Nothing) {
        EXPECT_FALSE(result);
        return;
    }
    ASSERT_TRUE(result);
    EXPECT_FALSE(result->error);
    EXPECT_FALSE(result->skipped_quota);
    EXPECT_EQ(result->total, 60);
    switch (expect) {
        case Expect::Digest:
        case Expect::DigestLf:
            EXPECT_EQ(result->malicious, 60);
            EXPECT_EQ(result->threat_name, expect == Expect::Digest ? "EICAR Standard Test File"
                                                                    : "EICAR Test File (CRLF)");
            EXPECT_EQ(result->link, base_url() + "/gui/file/" + hash);
            break;
        case Expect::Content:
            EXPECT_EQ(result->malicious, 60);
            EXPECT_EQ(result->threat_name, CONTENT_NAME);
            EXPECT_EQ(result->link, std::string(EICAR_HOME_PAGE));
            break;
        case Expect::Name:
            EXPECT_EQ(result->malicious, 45);
            EXPECT_EQ(result->threat_name, NAME_NAME);
            EXPECT_EQ(result->link, base_url() + "/");
            break;
        case Expect::Nothing:
            break;
    }
}

TEST(LocalSignatures, TableOfFiles) {
    std::string sixty_k = filler(PIECE);
    // Only the exact string, alone or followed by LF, has a known digest; with CRLF or other bytes
    // around it, the content check finds it. Lower-case text and a signature cut short find
    // nothing. A name matches only as a whole name or with the eicar_test prefix, in either case,
    // and not with anything before it or after it.
    const std::vector<Case> cases = {
        {"standard string, neutral name", "sample.bin", EICAR, Expect::Digest},
        {"standard string, test name", "eicar.com", EICAR, Expect::Digest},
        {"string + LF", "download.txt", EICAR + "\n", Expect::DigestLf},
        {"string + CRLF", "download.txt", EICAR + "\r\n", Expect::Content},
        {"string among other data", "archive.dat", filler(5000) + EICAR + filler(7000, 2),
         Expect::Content},
        {"quoted fragment in text", "notes.txt",
         "Le début du fichier de test est " + SHORT_SIGNATURE + ", rien de plus.\n",
         Expect::Content},
        {"long signature alone", "doc.txt", "see " + LONG_SIGNATURE + " here", Expect::Content},
        {"lower-case signatures", "doc.txt",
         "x5o!p%@ap[4 and eicar-standard-antivirus-test-file! quoted", Expect::Nothing},
        {"signature cut by one byte", "doc.txt", "X5O!P%@AP[ EICAR-STANDARD-ANTIVIRUS-TEST-FILE",
         Expect::Nothing},
        {"empty eicar.com", "eicar.com", "", Expect::Name},
        {"EICAR.TXT", "EICAR.TXT", "harmless", Expect::Name},
        {"eicar.test", "eicar.test", "harmless", Expect::Name},
        {"eicar_test prefix", "eicar_test_sample.bin", "harmless", Expect::Name},
        {"upper-case prefix", "EICAR_TEST", "", Expect::Name},
        {"name with a prefix", "my_eicar.txt", "harmless", Expect::Nothing},
        {"name with a suffix", "eicar.txt.bak", "harmless", Expect::Nothing},
        {"plain file", "report.pdf", sixty_k, Expect::Nothing},
        {"content and name", "eicar.com", "xx" + EICAR + "\r\n", Expect::Content},
        {"content and prefix name", "eicar_test.txt", sixty_k + LONG_SIGNATURE, Expect::Content},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // A subdirectory for each case keeps names such as eicar.com from colliding between cases.
        TempDir sub(dir.path());
        std::string path = sub / c.name;
        write_file(path, c.content);
        std::optional<std::string> hash = get_file_hash(path);
        ASSERT_TRUE(hash);
        expect_result(check_local_signatures(path, *hash), c.expect, *hash);
        // One read for both gives the same digest and the same answer.
        std::optional<FileReading> reading = read_once(path);
        ASSERT_TRUE(reading);
        EXPECT_EQ(reading->hash, *hash);
        expect_result(check_local_signatures(path, *reading), c.expect, *hash);
    }
}

TEST(LocalSignatures, OneReadFindsTheSignatureAndStillHashesTheWholeFile) {
    TempDir dir;
    // libcrypto and its settings are read at the first digest: before the counting.
    write_file(dir / "warm-up", "x");
    // Hashing a small file first keeps that one-time reading out of the bytes counted below.
    ASSERT_TRUE(get_file_hash(dir / "warm-up"));
    // Small files are read on one thread, large ones with the digest on a second: both
    // with the signature at the start, across a piece boundary and far in.
    struct Layout {
        std::size_t before;
        std::size_t after;
    };
    // The layouts put the signature at the start of a file of about 300 KB, just before the first
    // piece boundary, at the start of a 3 MiB file, near the twentieth boundary, and at the very
    // end of a 3 MiB file.
    for (const Layout layout : {Layout{0, 300000}, Layout{PIECE - 5, 1000}, Layout{0, 3 << 20},
                                Layout{20 * PIECE - 17, 2 << 20}, Layout{(3 << 20) - 3, 5}}) {
        SCOPED_TRACE(std::to_string(layout.before) + " " + std::to_string(layout.after));
        const std::string content =
            filler(layout.before, 3) + LONG_SIGNATURE + random_bytes(layout.after, 4);
        for (const bool broken : {false, true}) {
            std::string bytes = content;
            // Overwriting one byte inside the signature breaks it, and the digest must still be
            // that of the changed bytes.
            if (broken) bytes[layout.before + 7] = '#';
            write_file(dir / "data.bin", bytes);
            const std::uint64_t read_before = bytes_read();
            std::optional<FileReading> reading = read_once(dir / "data.bin");
            const std::uint64_t read = bytes_read() - read_before;
            ASSERT_TRUE(reading);
            EXPECT_EQ(reading->holds_signature, !broken);
            EXPECT_EQ(reading->hash, openssl_sha256_hex(bytes));
            // The file once, and the few bytes of the first look at the counter.
            EXPECT_GE(read, bytes.size());
            EXPECT_LT(read, bytes.size() + 4096);
        }
    }
    // A file that cannot be read gives nothing, after the digest's own line.
    ::testing::internal::CaptureStdout();
    fs::FileDescriptor none;
    // A default FileDescriptor holds no open file, so the read fails; rfind from position 0 checks
    // that the output begins with the digest's error line for that path.
    EXPECT_FALSE(read_for_checks(none.get(), dir / "missing.bin"));
    EXPECT_EQ(::testing::internal::GetCapturedStdout().rfind(
                  "Erreur lors du hashage de " + (dir / "missing.bin") + ": ", 0),
              0u);
}

TEST(LocalSignatures, KnownDigestsAreThoseOfTheTestStrings) {
    TempDir dir;
    // The two known digests are those of the exact test string and of the string followed by LF.
    write_file(dir / "a", EICAR);
    write_file(dir / "b", EICAR + "\n");
    EXPECT_EQ(get_file_hash(dir / "a"), EICAR_DIGEST);
    EXPECT_EQ(get_file_hash(dir / "b"), EICAR_LF_DIGEST);
}

TEST(LocalSignatures, DigestMatchNeedsNoSecondRead) {
    TempDir dir;
    // A file that is gone by now: only the digest can say anything about it.
    std::optional<ScanResult> gone = check_local_signatures(dir / "vanished.bin", EICAR_DIGEST);
    expect_result(gone, Expect::Digest, EICAR_DIGEST);

    // A file whose present content would give another answer: the digest decides alone.
    write_file(dir / "eicar.com", "clean text " + LONG_SIGNATURE);
    expect_result(check_local_signatures(dir / "eicar.com", EICAR_LF_DIGEST), Expect::DigestLf,
                  EICAR_LF_DIGEST);
}

TEST(LocalSignatures, UnreadableFileIsJudgedByItsNameAlone) {
    TempDir dir;
    // A directory where a file is expected cannot be read as one, even as root.
    ::mkdir((dir / "eicar.txt").c_str(), 0700);
    ::mkdir((dir / "folder").c_str(), 0700);
    // The name alone gives a match although the path is a directory; the hash "00" matches no
    // known digest.
    expect_result(check_local_signatures(dir / "eicar.txt", "00"), Expect::Name, "");
    // A directory or a missing file with a neutral name gives no result at all.
    EXPECT_FALSE(check_local_signatures(dir / "folder", "00"));
    EXPECT_FALSE(check_local_signatures(dir / "missing.bin", "00"));
}

TEST(LocalSignatures, SignatureAcrossPieceBoundaries) {
    TempDir dir;
    struct Placement {
        const std::string* signature;
        std::size_t offset;
        std::size_t size_after;  // bytes of filler after the signature
    };
    // The offsets put the signature just before, on and just after the first boundary, end one at
    // the very end of a short last piece, and place others in later pieces.
    const std::vector<Placement> placements = {
        {&LONG_SIGNATURE, PIECE - 5, 100},    {&LONG_SIGNATURE, PIECE - 34, 0},
        {&LONG_SIGNATURE, PIECE - 35, 0},  // wholly inside the first piece, at its very end
        {&LONG_SIGNATURE, PIECE - 1, 3},      {&LONG_SIGNATURE, PIECE, 10},
        {&SHORT_SIGNATURE, PIECE - 10, 0},  // ends in a short last piece
        {&SHORT_SIGNATURE, PIECE - 1, 70000}, {&SHORT_SIGNATURE, 2 * PIECE - 7, 50},
        {&LONG_SIGNATURE, 3 * PIECE - 17, 1}, {&LONG_SIGNATURE, PIECE - 1024 - 3, 0},
    };
    for (const Placement& p : placements) {
        SCOPED_TRACE(std::to_string(p.offset) + " " + *p.signature);
        std::string content = filler(p.offset, 7) + *p.signature + filler(p.size_after, 8);
        write_file(dir / "data.bin", content);
        std::optional<std::string> hash = get_file_hash(dir / "data.bin");
        ASSERT_TRUE(hash);
        expect_result(check_local_signatures(dir / "data.bin", *hash), Expect::Content, *hash);

        // The same bytes with the signature broken in its middle give nothing.
        std::string broken = content;
        // The hash "00" rules out a digest match, so with the middle byte overwritten, any result
        // here could only come from content.
        broken[p.offset + p.signature->size() / 2] = '#';
        write_file(dir / "data.bin", broken);
        EXPECT_FALSE(check_local_signatures(dir / "data.bin", "00"));
    }
}

TEST(LocalSignatures, EveryOffsetAmongNearMisses) {
    TempDir dir;
    // Decoys that begin and end like a signature but differ inside.
    std::string decoys;
    while (decoys.size() < 130) decoys += "X5O!P%-AP[4EICAR-STANDARD-ANTIVIRUS_TEST-FILE!";
    // The decoys are repeated to at least 130 bytes, and on their own they must match nothing.
    write_file(dir / "decoys.txt", decoys);
    EXPECT_FALSE(check_local_signatures(dir / "decoys.txt", "00"));
    for (const std::string* signature : {&LONG_SIGNATURE, &SHORT_SIGNATURE}) {
        // Every offset where the signature fits whole is tried, so it starts at each alignment
        // against the decoys' partial matches.
        for (std::size_t offset = 0; offset + signature->size() <= decoys.size(); ++offset) {
            SCOPED_TRACE(std::to_string(offset) + " " + *signature);
            std::string content = decoys;
            content.replace(offset, signature->size(), *signature);
            write_file(dir / "data.txt", content);
            expect_result(check_local_signatures(dir / "data.txt", "00"), Expect::Content, "00");
        }
    }
}

TEST(FileHash, MatchesOneShotSha256) {
    TempDir dir;
    // The sizes cover an empty file, one short of a piece, a whole piece, one past it, and several
    // megabytes.
    const std::vector<std::size_t> sizes = {0,     1,         PIECE - 1,
                                            PIECE, PIECE + 1, 3 * 1024 * 1024 + 123};
    for (std::size_t size : sizes) {
        SCOPED_TRACE(size);
        std::string data = random_bytes(size, static_cast<unsigned>(size) + 3);
        write_file(dir / "random.bin", data);
        std::optional<std::string> hash = get_file_hash(dir / "random.bin");
        ASSERT_TRUE(hash);
        EXPECT_EQ(*hash, openssl_sha256_hex(data));
    }
    write_file(dir / "empty", "");
    // An empty file still gives a digest rather than nothing.
    EXPECT_EQ(get_file_hash(dir / "empty"),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Only the form final_hex gives is a digest: 64 lower-case hex digits, nothing around them.
TEST(Sha256Hex, AcceptsOnlyWhatTheDigestWrites) {
    // The refused texts are empty text, 63 or 65 digits, upper case, a letter past f, a slash, an
    // embedded NUL and a leading space.
    const struct {
        std::string text;
        bool digest;
    } cases[] = {
        {EICAR_DIGEST, true},
        {std::string(64, '0'), true},
        {std::string(64, 'f'), true},
        {"", false},
        {EICAR_DIGEST.substr(1), false},
        {EICAR_DIGEST + "0", false},
        {std::string(64, 'F'), false},
        {std::string(63, 'a') + "g", false},
        {std::string(63, 'a') + "/", false},
        {std::string(63, 'a') + '\0', false},
        {" " + EICAR_DIGEST.substr(1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(crypto::is_sha256_hex(c.text), c.digest);
    }
}

TEST(FileHash, UnreadableFileGivesNothingAndSaysWhich) {
    TempDir dir;
    ::mkdir((dir / "a directory").c_str(), 0700);
    // Neither a directory nor a missing path can be hashed.
    for (const std::string& path : {dir / "a directory", dir / "missing.bin"}) {
        SCOPED_TRACE(path);
        ::testing::internal::CaptureStdout();
        std::optional<std::string> hash = get_file_hash(path);
        std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_FALSE(hash);
        std::string prefix = "Erreur lors du hashage de " + path + ": ";
        // The output must be exactly one line: the prefix with the path, the system's description
        // of the error after it, and a final newline.
        EXPECT_EQ(out.substr(0, prefix.size()), prefix) << out;
        EXPECT_GT(out.size(), prefix.size() + 1) << "the system's description is missing";
        EXPECT_EQ(out.back(), '\n');
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1);
    }
}

TEST(LocalSignatures, PrintsNothing) {
    TempDir dir;
    write_file(dir / "eicar.com", "");
    ::testing::internal::CaptureStdout();
    // check_local_signatures prints nothing, even on a name match or for a missing file, unlike
    // get_file_hash.
    check_local_signatures(dir / "eicar.com", "00");
    check_local_signatures(dir / "missing", "00");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace korvane::scanner
