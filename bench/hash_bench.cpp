// Digest and local-signature speed on one large file: the analysis reads it once and feeds
// each piece to the SHA-256 and to the content matcher. The floor is SHA-256 alone on one
// thread over the same number of bytes already in memory (what `openssl speed -evp
// sha256` measures, with the same libcrypto), taken in the same run; the goal is at most
// 1.15 times that, and one read of the file, counted in /proc/self/io (rchar).
// coreutils' sha256sum and the former two reads (digest, then content) are shown beside.
//
//   hash_bench [FILE]
//
// With FILE (expected already in the page cache, see hash_bench.sh) the file is used as it
// is; without it a 1 GiB file of pseudo-random bytes is made in a temporary directory,
// read once to warm the cache and removed at the end. sha256sum runs as a child process so
// that its memory is not counted in this process's peak resident size, which therefore
// measures the file reading, hashing and searching alone.

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/detection/sha256.h"
#include "core/detection/signatures.h"
#include "utils/fs.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// User + system CPU seconds of this process so far (or of its waited-for children).
double cpu_seconds(int who = RUSAGE_SELF) {
    rusage usage{};
    ::getrusage(who, &usage);
    auto sec = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
    return sec(usage.ru_utime) + sec(usage.ru_stime);
}

bool write_random_file(const std::string& path, std::uint64_t size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::vector<std::uint64_t> block(8192);  // 64 KiB
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    for (std::uint64_t done = 0; done < size;) {
        for (std::uint64_t& word : block) {
            // xorshift64*: cheap, and never produces the EICAR signatures in practice.
            state ^= state >> 12;
            state ^= state << 25;
            state ^= state >> 27;
            word = state * 0x2545F4914F6CDD1Dull;
        }
        std::size_t n = static_cast<std::size_t>(
            std::min<std::uint64_t>(size - done, block.size() * sizeof(std::uint64_t)));
        if (::write(fd, block.data(), n) != static_cast<ssize_t>(n)) {
            ::close(fd);
            return false;
        }
        done += n;
    }
    return ::close(fd) == 0;
}

void warm_cache(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::vector<char> buffer(65536);
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
}

// Runs `sha256sum path`, giving its wall time and the digest it printed.
std::optional<std::pair<double, std::string>> time_sha256sum(const std::string& path) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    Clock::time_point start = Clock::now();
    pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::execlp("sha256sum", "sha256sum", path.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buffer[256];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    double elapsed = seconds_since(start);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return std::make_pair(elapsed, text.substr(0, 64));
}

// Bytes this process has read so far (/proc/self/io "rchar").
std::uint64_t bytes_read() {
    std::FILE* io = std::fopen("/proc/self/io", "re");
    if (io == nullptr) return 0;
    char key[32];
    unsigned long long value = 0;
    std::uint64_t rchar = 0;
    while (std::fscanf(io, "%31s %llu", key, &value) == 2) {
        if (std::strcmp(key, "rchar:") == 0) rchar = value;
    }
    std::fclose(io);
    return rchar;
}

std::uint64_t file_size(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

struct Timing {
    double seconds = 0;
    double cpu = 0;
};

// SHA-256 alone over `size` bytes of one 64 KiB piece in memory: no file, no search.
Timing sha256_floor(std::uint64_t size) {
    std::vector<char> piece(65536, 'k');
    std::string error;
    auto digest = korvane::crypto::Sha256::create(error);
    if (!digest) return {};
    const double cpu_start = cpu_seconds();
    Clock::time_point start = Clock::now();
    for (std::uint64_t done = 0; done < size; done += piece.size())
        digest->update(piece.data(), std::min<std::uint64_t>(piece.size(), size - done));
    digest->final_hex();
    return {seconds_since(start), cpu_seconds() - cpu_start};
}

struct OnePass {
    double seconds = 0;
    double cpu = 0;
    std::uint64_t read = 0;
    std::optional<std::string> hash;
    bool local = false;
};

// What the analysis does: one read for the digest and the content check, then the verdict.
OnePass one_pass(const std::string& path) {
    OnePass pass;
    korvane::fs::FileDescriptor fd;
    if (korvane::fs::open_regular_file(path, fd)) return pass;
    const std::uint64_t read_before = bytes_read();
    const double cpu_start = cpu_seconds();
    Clock::time_point start = Clock::now();
    auto reading = korvane::scanner::read_for_checks(fd.get(), path);
    if (reading) pass.local = korvane::scanner::check_local_signatures(path, *reading).has_value();
    pass.seconds = seconds_since(start);
    pass.cpu = cpu_seconds() - cpu_start;
    pass.read = bytes_read() - read_before;
    if (reading) pass.hash = reading->hash;
    return pass;
}

constexpr int ROUNDS = 3;

}  // namespace

int main(int argc, char** argv) {
    std::string path;
    std::string temp_dir;
    if (argc > 1) {
        path = argv[1];
    } else {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/hash-bench-XXXXXX";
        if (!::mkdtemp(pattern.data())) {
            std::perror("mkdtemp");
            return 1;
        }
        temp_dir = pattern;
        path = temp_dir + "/big.bin";
        std::printf("Creating a 1 GiB file in %s ...\n", temp_dir.c_str());
        std::fflush(stdout);
        if (!write_random_file(path, 1ull << 30)) {
            std::perror("write");
            return 1;
        }
        warm_cache(path);
    }

    const std::uint64_t size = file_size(path);

    double child_cpu_before = cpu_seconds(RUSAGE_CHILDREN);
    auto reference = time_sha256sum(path);
    double reference_cpu = cpu_seconds(RUSAGE_CHILDREN) - child_cpu_before;
    if (!reference) {
        std::fprintf(stderr, "sha256sum failed on %s\n", path.c_str());
        return 1;
    }

    // The best of a few rounds each, so that a neighbour's burst on a shared machine does
    // not decide; the floor and the pass alternate and meet the same conditions.
    Timing floor;
    OnePass best;
    for (int round = 0; round < ROUNDS; ++round) {
        const Timing f = sha256_floor(size);
        if (round == 0 || f.seconds < floor.seconds) floor.seconds = f.seconds;
        if (round == 0 || f.cpu < floor.cpu) floor.cpu = f.cpu;
        OnePass pass = one_pass(path);
        if (!pass.hash) {
            std::fprintf(stderr, "the reading of %s failed\n", path.c_str());
            return 1;
        }
        if (round == 0 || pass.seconds < best.seconds) {
            const double best_cpu = round == 0 ? pass.cpu : std::min(best.cpu, pass.cpu);
            best = pass;
            best.cpu = best_cpu;
        } else {
            best.cpu = std::min(best.cpu, pass.cpu);
        }
    }

    // The former way, for comparison: the digest, then the content check reading again.
    const std::uint64_t two_read_before = bytes_read();
    Clock::time_point start = Clock::now();
    std::optional<std::string> hash = korvane::scanner::get_file_hash(path);
    if (hash) korvane::scanner::check_local_signatures(path, *hash);
    const double two_reads_seconds = seconds_since(start);
    const std::uint64_t two_reads_read = bytes_read() - two_read_before;

    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    double peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    const double ratio = best.seconds / floor.seconds;
    const double ratio_cpu = best.cpu / floor.cpu;
    const double reads = size > 0 ? static_cast<double>(best.read) / static_cast<double>(size) : 0;
    const bool one_read = best.read >= size && best.read < size + 65536;

    std::printf("file                               %s (%.0f MiB)\n", path.c_str(),
                static_cast<double>(size) / (1 << 20));
    std::printf("                                   wall time    CPU time   read\n");
    std::printf("SHA-256 floor (one thread, memory) %8.3f s  %8.3f s\n", floor.seconds, floor.cpu);
    std::printf("sha256sum                          %8.3f s  %8.3f s\n", reference->first,
                reference_cpu);
    std::printf("digest + content check, one read   %8.3f s  %8.3f s  %.2f x the file\n",
                best.seconds, best.cpu, reads);
    std::printf("digest, then content check again   %8.3f s               %.2f x the file\n",
                two_reads_seconds,
                size > 0 ? static_cast<double>(two_reads_read) / static_cast<double>(size) : 0.0);
    // The goal is on the wall time, which the second thread shortens; the processor time
    // (both threads) is what the reading costs in all, and a machine busy with other work
    // (its load average below) lengthens the wall time.
    std::printf("one read against the floor         %8.3f    %8.3f    (goal <= 1.15)  %s\n", ratio,
                ratio_cpu, ratio <= 1.15 ? "ok" : "MISSED");
    std::printf("the file read once                 %llu of %llu bytes  %s\n",
                static_cast<unsigned long long>(best.read), static_cast<unsigned long long>(size),
                one_read ? "ok" : "MISSED");
    if (std::FILE* load = std::fopen("/proc/loadavg", "re")) {
        double one_minute = 0;
        if (std::fscanf(load, "%lf", &one_minute) == 1)
            std::printf("load average (1 min) during the run %.2f on %ld processors\n", one_minute,
                        ::sysconf(_SC_NPROCESSORS_ONLN));
        std::fclose(load);
    }
    std::printf("peak RSS of this process           %8.2f MiB (goal < 16)  %s\n", peak_mib,
                peak_mib < 16.0 ? "ok" : "MISSED");
    std::printf("digest agrees with sha256sum       %s\n",
                *best.hash == reference->second ? "yes" : "NO");
    std::printf("local signature result             %s\n",
                best.local ? "MATCH (unexpected)" : "none");

    if (!temp_dir.empty()) {
        ::unlink(path.c_str());
        ::rmdir(temp_dir.c_str());
    }
    return *best.hash == reference->second && !best.local ? 0 : 1;
}
