// The digest and the local recognition of the EICAR test file.
//
// The content check looks at the file as a sequence of windows, each made of the last
// 1024 bytes already seen followed by the next 64 KiB piece, so a signature cut by a piece
// boundary is still found. Building that window would copy every piece once more; instead
// the piece is searched where it lies, and only the junction (the carried tail followed by
// the first bytes of the piece, too few for a whole signature to fit past them) is copied
// into a small buffer and searched on its own. A match anywhere in the window lies wholly
// in the piece or begins in the carried tail, so the two searches together find exactly
// what one search of the whole window would. Where the processor has AVX2 both signatures
// are looked for in a single vector pass; elsewhere glibc's memmem runs once for each.
//
// Neither signature stands whole in this file or in the program built from it: each is
// kept in two pieces, joined once at first use. A program holding one whole would be
// judged the test file itself, by a scan of the folder it is installed in or built in,
// and by a monitor that sees it land.

#include "core/detection/signatures.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "config.h"
#include "core/detection/sha256.h"
#include "utils/console.h"
#include "utils/fs.h"

namespace korvane::scanner {
namespace {

struct KnownDigest {
    std::string_view digest;
    std::string_view threat_name;
};

constexpr std::array<KnownDigest, 2> KNOWN_DIGESTS{{
    {"275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f",
     "EICAR Standard Test File"},
    // The standard string followed by one LF; the name is the one the field uses for it.
    {"131f95c51cc819465fa1797f6ccacf9d494aaaff46fa3eac73ae63ffbdfd8267", "EICAR Test File (CRLF)"},
}};

// A content signature as it is stored: its first bytes, then the others.
struct SplitSignature {
    std::string_view head;
    std::string_view rest;

    [[nodiscard]] constexpr std::size_t size() const { return head.size() + rest.size(); }
};

// The long one is the name the test string carries; the short one is the test string's
// first eleven bytes.
constexpr std::array<SplitSignature, 2> CONTENT_SIGNATURES{{
    {"EICAR-STANDARD-", "ANTIVIRUS-TEST-FILE!"},
    {"X5O!P%@AP", "[4"},
}};

constexpr std::size_t TAIL_SIZE = 1024;

constexpr std::size_t LONGEST_SIGNATURE =
    std::max(CONTENT_SIGNATURES[0].size(), CONTENT_SIGNATURES[1].size());

using Signatures = std::array<std::string_view, CONTENT_SIGNATURES.size()>;

// The signatures joined from their pieces. The pieces are read through a volatile
// pointer: an optimiser that knew their bytes could join them at compile time and write
// the whole signatures into the program's data.
class JoinedSignatures {
public:
    JoinedSignatures() {
        std::size_t at = 0;
        for (std::size_t i = 0; i < CONTENT_SIGNATURES.size(); ++i) {
            const std::size_t start = at;
            for (std::string_view piece :
                 {CONTENT_SIGNATURES[i].head, CONTENT_SIGNATURES[i].rest}) {
                const volatile char* bytes = piece.data();
                for (std::size_t j = 0; j < piece.size(); ++j) bytes_[at++] = bytes[j];
            }
            views_[i] = std::string_view(bytes_.data() + start, at - start);
        }
    }
    JoinedSignatures(const JoinedSignatures&) = delete;
    JoinedSignatures& operator=(const JoinedSignatures&) = delete;

    [[nodiscard]] const Signatures& views() const { return views_; }

private:
    std::array<char, CONTENT_SIGNATURES[0].size() + CONTENT_SIGNATURES[1].size()> bytes_{};
    Signatures views_;
};

// Joined on the first call, by whichever thread comes first; read-only afterwards.
const Signatures& content_signatures() {
    static const JoinedSignatures joined;
    return joined.views();
}

constexpr std::string_view CONTENT_THREAT_NAME =
    "EICAR-Standard-AV-Test (Signature détectée dans le contenu)";
constexpr std::string_view NAME_THREAT_NAME = "Simulation de test (Nom de fichier test EICAR)";

constexpr std::array<std::string_view, 3> TEST_FILE_NAMES{"eicar.com", "eicar.txt", "eicar.test"};
constexpr std::string_view TEST_FILE_PREFIX = "eicar_test";

bool holds_signature_memmem(const char* haystack, std::size_t size, const Signatures& signatures) {
    for (std::string_view signature : signatures) {
        if (::memmem(haystack, size, signature.data(), signature.size())) return true;
    }
    return false;
}

#if defined(__x86_64__)
// Both signatures in one pass, 32 positions at a time: a position is a candidate when it
// holds a signature's first byte and, a signature's length further on, its last byte; only
// candidates (about one position in 65536 of random data) are compared in full. Two
// memmem passes cost several times more, and this search runs over every byte of every
// file that is analysed.
__attribute__((target("avx2"))) bool holds_signature_avx2(const char* haystack, std::size_t size,
                                                          const Signatures& signatures) {
    // The sizes as constants, so that the offsets and the comparison of the middle are fixed
    // at compile time: the comparison then stays inline, whereas a call inside the loop would
    // make the compiler keep the four vectors on the stack and reload them at every step.
    const std::string_view a(signatures[0].data(), CONTENT_SIGNATURES[0].size());
    const std::string_view b(signatures[1].data(), CONTENT_SIGNATURES[1].size());
    constexpr std::size_t STEP = 32;
    const __m256i a_first = _mm256_set1_epi8(a.front());
    const __m256i a_last = _mm256_set1_epi8(a.back());
    const __m256i b_first = _mm256_set1_epi8(b.front());
    const __m256i b_last = _mm256_set1_epi8(b.back());

    auto confirm = [&](unsigned mask, std::size_t at, std::string_view signature) {
        for (; mask != 0; mask &= mask - 1) {
            const char* start = haystack + at + static_cast<std::size_t>(__builtin_ctz(mask));
            if (std::memcmp(start + 1, signature.data() + 1, signature.size() - 2) == 0)
                return true;
        }
        return false;
    };

    std::size_t i = 0;
    for (; i + STEP + LONGEST_SIGNATURE - 1 <= size; i += STEP) {
        const char* p = haystack + i;
        const __m256i head = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
        const __m256i a_tail =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + a.size() - 1));
        const __m256i b_tail =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + b.size() - 1));
        const __m256i a_hits =
            _mm256_and_si256(_mm256_cmpeq_epi8(head, a_first), _mm256_cmpeq_epi8(a_tail, a_last));
        const __m256i b_hits =
            _mm256_and_si256(_mm256_cmpeq_epi8(head, b_first), _mm256_cmpeq_epi8(b_tail, b_last));
        if (_mm256_testz_si256(_mm256_or_si256(a_hits, b_hits), _mm256_set1_epi8(-1))) continue;
        if (confirm(static_cast<unsigned>(_mm256_movemask_epi8(a_hits)), i, a)) return true;
        if (confirm(static_cast<unsigned>(_mm256_movemask_epi8(b_hits)), i, b)) return true;
    }
    // The last positions, too close to the end for a whole step.
    return holds_signature_memmem(haystack + i, size - i, signatures);
}
#endif

bool holds_signature(std::string_view haystack, const Signatures& signatures) {
#if defined(__x86_64__)
    static const bool has_avx2 = __builtin_cpu_supports("avx2");
    if (has_avx2) return holds_signature_avx2(haystack.data(), haystack.size(), signatures);
#endif
    return holds_signature_memmem(haystack.data(), haystack.size(), signatures);
}

// Follows the windows of one file; `feed` answers whether the window ending with this
// piece holds a signature.
class ContentMatcher {
public:
    bool feed(std::string_view piece) {
        // The junction: tail + the piece's first bytes, as many as a signature that begins
        // in the tail could reach into the piece.
        std::size_t head = std::min(piece.size(), LONGEST_SIGNATURE - 1);
        std::memcpy(junction_.data() + tail_size_, piece.data(), head);
        if (holds_signature({junction_.data(), tail_size_ + head}, signatures_)) return true;
        if (holds_signature(piece, signatures_)) return true;
        keep_tail(piece);
        return false;
    }

private:
    // The new tail is the last TAIL_SIZE bytes of tail + piece.
    void keep_tail(std::string_view piece) {
        if (piece.size() >= TAIL_SIZE) {
            std::memcpy(junction_.data(), piece.data() + piece.size() - TAIL_SIZE, TAIL_SIZE);
            tail_size_ = TAIL_SIZE;
            return;
        }
        std::size_t keep_old = std::min(tail_size_, TAIL_SIZE - piece.size());
        std::memmove(junction_.data(), junction_.data() + tail_size_ - keep_old, keep_old);
        std::memcpy(junction_.data() + keep_old, piece.data(), piece.size());
        tail_size_ = keep_old + piece.size();
    }

    const Signatures& signatures_ = content_signatures();
    std::array<char, TAIL_SIZE + LONGEST_SIGNATURE - 1> junction_{};
    std::size_t tail_size_ = 0;
};

std::string to_lower_ascii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

bool is_test_file_name(const std::string& filepath) {
    std::string name = to_lower_ascii(fs::base_name(filepath));
    if (std::find(TEST_FILE_NAMES.begin(), TEST_FILE_NAMES.end(), name) != TEST_FILE_NAMES.end())
        return true;
    return name.starts_with(TEST_FILE_PREFIX);
}

ScanResult make_result(std::int64_t malicious, std::string link, std::string_view threat_name) {
    ScanResult result;
    result.malicious = malicious;
    result.total = 60;
    result.link = std::move(link);
    result.threat_name = std::string(threat_name);
    return result;
}

}  // namespace

void print_hash_failure(const std::string& filepath, std::string_view why) {
    console::say("Erreur lors du hashage de " + filepath + ": " + std::string(why));
}

namespace {

// The digest of the file open on `fd`, each piece also handed to `also` (when set) while
// it is still in the processor's cache.
// `gate`, when given, is asked after each piece but the last; a refusal ends the reading
// with nothing and sets `*stopped`.
std::optional<std::string> hash_opened_file(
    int fd, const std::string& filepath, std::uint64_t max_bytes,
    const std::function<void(std::string_view piece)>& also = nullptr, const PieceGate& gate = {},
    bool* stopped = nullptr) {
    auto fail = [&](std::string_view why) -> std::optional<std::string> {
        print_hash_failure(filepath, why);
        return std::nullopt;
    };

    std::string why;
    auto digest = crypto::Sha256::create(why);
    if (!digest) return fail(why);

    bool digest_ok = true;
    bool refused = false;
    std::uint64_t bytes_read = 0;
    std::optional<std::string> error = fs::stream_opened_file(
        fd, filepath,
        [&](std::string_view piece) {
            digest_ok = digest->update(piece.data(), piece.size());
            if (also) also(piece);
            bytes_read += piece.size();
            // A short piece is the last one: nothing is left to stop.
            if (digest_ok && gate && piece.size() == fs::DEFAULT_CHUNK_SIZE &&
                bytes_read < max_bytes && !gate(bytes_read))
                refused = true;
            return digest_ok && !refused;
        },
        fs::DEFAULT_CHUNK_SIZE, max_bytes);
    if (error) return fail(*error);
    if (!digest_ok) return fail("échec du calcul SHA-256");
    if (refused) {
        if (stopped) *stopped = true;
        return std::nullopt;
    }

    auto hex = digest->final_hex();
    if (!hex) return fail("échec du calcul SHA-256");
    return hex;
}

std::optional<ScanResult> known_digest_result(const std::string& file_hash) {
    for (const KnownDigest& known : KNOWN_DIGESTS) {
        if (file_hash == known.digest) {
            std::string link = config::settings().VIRUSTOTAL_BASE_URL;
            link += "/gui/file/";
            link += file_hash;
            return make_result(60, std::move(link), known.threat_name);
        }
    }
    return std::nullopt;
}

std::optional<ScanResult> name_result(const std::string& filepath) {
    if (!is_test_file_name(filepath)) return std::nullopt;
    return make_result(45, config::settings().VIRUSTOTAL_BASE_URL + "/", NAME_THREAT_NAME);
}

}  // namespace

std::optional<std::string> get_file_hash(int fd, const std::string& filepath,
                                         std::uint64_t max_bytes) {
    return hash_opened_file(fd, filepath, max_bytes);
}

namespace {

// The pieces of one large file on their way from the reading thread to the digest's
// thread: a ring of a few pieces, so that the reading (a copy out of the page cache) and
// the content search run ahead while the digest, the slower part, works on earlier
// pieces. Each side wakes the other only when it waits, and the reader, once the ring is
// full, waits until half of it is free, so that a gigabyte costs a few thousand wake-ups
// rather than one per piece. The lock guards only the counters; no one hashes, reads or
// searches while holding it.
class PieceRing {
public:
    static constexpr std::size_t SLOTS = 8;

    explicit PieceRing(std::size_t piece_size) {
        for (auto& slot : slots_) slot.resize(piece_size);
    }

    // Reader: the slot for the next piece, once one is free; nothing when the digest has
    // given up.
    char* next_free() {
        std::unique_lock lock(mutex_);
        if (produced_ - consumed_ == SLOTS) {
            reader_waiting_ = true;
            freed_.wait(lock, [&] { return produced_ - consumed_ <= SLOTS / 2 || abandoned_; });
            reader_waiting_ = false;
        }
        if (abandoned_) return nullptr;
        return slots_[produced_ % SLOTS].data();
    }

    // Reader: the slot given by next_free holds `size` bytes. `last`: no piece follows.
    void publish(std::size_t size, bool last) {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            if (size > 0) sizes_[produced_++ % SLOTS] = size;
            finished_ = finished_ || last;
            wake = hasher_waiting_;
        }
        if (wake) filled_.notify_one();
    }

    // Digest: the next piece in order, or nothing when the reader has finished.
    std::optional<std::string_view> next_filled() {
        std::unique_lock lock(mutex_);
        if (consumed_ == produced_ && !finished_) {
            hasher_waiting_ = true;
            filled_.wait(lock, [&] { return consumed_ < produced_ || finished_; });
            hasher_waiting_ = false;
        }
        if (consumed_ == produced_) return std::nullopt;
        const std::size_t slot = consumed_ % SLOTS;
        return std::string_view(slots_[slot].data(), sizes_[slot]);
    }

    // Digest: done with the piece that next_filled gave; `failed` stops the reader.
    void release(bool failed) {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            ++consumed_;
            abandoned_ = abandoned_ || failed;
            wake = reader_waiting_ && (produced_ - consumed_ <= SLOTS / 2 || abandoned_);
        }
        if (wake) freed_.notify_one();
    }

private:
    std::array<std::vector<char>, SLOTS> slots_;
    std::array<std::size_t, SLOTS> sizes_{};
    std::mutex mutex_;
    std::condition_variable filled_;
    std::condition_variable freed_;
    std::size_t produced_ = 0;
    std::size_t consumed_ = 0;
    bool finished_ = false;
    bool abandoned_ = false;
    bool reader_waiting_ = false;
    bool hasher_waiting_ = false;
};

// Below this size a second thread costs more than it saves.
constexpr off_t PIPELINE_FROM_SIZE = 1 << 20;

// The digest on a thread of its own, the reading and the content search on the calling
// thread, each piece read once. Nothing when the thread cannot be started (the caller
// then reads on one thread); otherwise the reading, failed or not.
std::optional<std::optional<FileReading>> read_for_checks_pipelined(int fd,
                                                                    const std::string& filepath,
                                                                    std::uint64_t max_bytes,
                                                                    const PieceGate& gate) {
    std::string why;
    auto digest = crypto::Sha256::create(why);
    if (!digest) {
        print_hash_failure(filepath, why);
        return std::optional<FileReading>();
    }

    PieceRing ring(fs::DEFAULT_CHUNK_SIZE);
    bool digest_ok = true;
    std::thread hasher;
    try {
        hasher = std::thread([&] {
            while (auto piece = ring.next_filled()) {
                if (digest_ok) digest_ok = digest->update(piece->data(), piece->size());
                ring.release(!digest_ok);
            }
        });
    } catch (const std::system_error&) {
        return std::nullopt;
    }

    ContentMatcher matcher;
    bool found = false;
    bool refused = false;
    int read_errno = 0;
    off_t offset = 0;
    while (char* slot = ring.next_free()) {
        const std::uint64_t left = max_bytes - static_cast<std::uint64_t>(offset);
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(fs::DEFAULT_CHUNK_SIZE, left));
        const ssize_t filled = want == 0 ? 0 : fs::pread_full(fd, slot, want, offset);
        if (filled < 0) {
            read_errno = errno;
            ring.publish(0, true);
            break;
        }
        const auto size = static_cast<std::size_t>(filled);
        if (!found && size > 0) found = matcher.feed({slot, size});
        offset += filled;
        const bool last = size < want || static_cast<std::uint64_t>(offset) >= max_bytes;
        refused = !last && gate && !gate(static_cast<std::uint64_t>(offset));
        ring.publish(size, last || refused);
        if (last || refused) break;
    }
    ring.publish(0, true);
    hasher.join();
    if (refused) return std::optional<FileReading>(FileReading{{}, found, true});

    if (read_errno != 0) {
        print_hash_failure(filepath, fs::path_error(filepath, read_errno));
        return std::optional<FileReading>();
    }
    std::optional<std::string> hex;
    if (digest_ok) hex = digest->final_hex();
    if (!hex) {
        print_hash_failure(filepath, "échec du calcul SHA-256");
        return std::optional<FileReading>();
    }
    return std::optional<FileReading>(FileReading{std::move(*hex), found});
}

}  // namespace

std::optional<FileReading> read_for_checks(int fd, const std::string& filepath,
                                           std::uint64_t max_bytes,
                                           const PieceGate& between_pieces) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size >= PIPELINE_FROM_SIZE &&
        max_bytes >= static_cast<std::uint64_t>(PIPELINE_FROM_SIZE)) {
        if (auto reading = read_for_checks_pipelined(fd, filepath, max_bytes, between_pieces))
            return std::move(*reading);
    }
    ContentMatcher matcher;
    bool found = false;
    bool stopped = false;
    auto hash = hash_opened_file(
        fd, filepath, max_bytes,
        [&](std::string_view piece) {
            if (!found) found = matcher.feed(piece);
        },
        between_pieces, &stopped);
    if (stopped) return FileReading{{}, found, true};
    if (!hash) return std::nullopt;
    return FileReading{std::move(*hash), found};
}

std::optional<ScanResult> check_local_signatures(const std::string& filepath,
                                                 const FileReading& reading) {
    if (auto known = known_digest_result(reading.hash)) return known;
    if (reading.holds_signature) return make_result(60, EICAR_HOME_PAGE, CONTENT_THREAT_NAME);
    return name_result(filepath);
}

std::optional<std::string> get_file_hash(const std::string& filepath) {
    fs::FileDescriptor fd;
    if (auto error = fs::open_regular_file(filepath, fd)) {
        print_hash_failure(filepath, *error);
        return std::nullopt;
    }
    return get_file_hash(fd.get(), filepath);
}

std::optional<ScanResult> check_local_signatures(int fd, const std::string& filepath,
                                                 const std::string& file_hash,
                                                 std::uint64_t max_bytes) {
    if (auto known = known_digest_result(file_hash)) return known;

    // A read failure only ends this check: the name still decides.
    ContentMatcher matcher;
    bool found = false;
    fs::stream_opened_file(
        fd, filepath,
        [&](std::string_view piece) {
            found = matcher.feed(piece);
            return !found;
        },
        fs::DEFAULT_CHUNK_SIZE, max_bytes);
    if (found) return make_result(60, EICAR_HOME_PAGE, CONTENT_THREAT_NAME);

    return name_result(filepath);
}

std::optional<ScanResult> check_local_signatures(const std::string& filepath,
                                                 const std::string& file_hash) {
    // A file that cannot be opened is still judged by its digest and its name.
    fs::FileDescriptor fd;
    fs::open_regular_file(filepath, fd);
    return check_local_signatures(fd.get(), filepath, file_hash);
}

}  // namespace korvane::scanner
