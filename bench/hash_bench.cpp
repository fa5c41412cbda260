// Digest and local-signature speed on one large file, against coreutils' sha256sum.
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

#include "core/signatures.h"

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

    double child_cpu_before = cpu_seconds(RUSAGE_CHILDREN);
    auto reference = time_sha256sum(path);
    double reference_cpu = cpu_seconds(RUSAGE_CHILDREN) - child_cpu_before;
    if (!reference) {
        std::fprintf(stderr, "sha256sum failed on %s\n", path.c_str());
        return 1;
    }

    double cpu_start = cpu_seconds();
    Clock::time_point start = Clock::now();
    std::optional<std::string> hash = korvane::scanner::get_file_hash(path);
    double hash_seconds = seconds_since(start);
    double hash_cpu = cpu_seconds() - cpu_start;
    if (!hash) return 1;
    cpu_start = cpu_seconds();
    start = Clock::now();
    std::optional<korvane::scanner::ScanResult> local =
        korvane::scanner::check_local_signatures(path, *hash);
    double check_seconds = seconds_since(start);
    double check_cpu = cpu_seconds() - cpu_start;

    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    double peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
    double ours = hash_seconds + check_seconds;
    double ratio = ours / reference->first;

    double ours_cpu = hash_cpu + check_cpu;
    double ratio_cpu = ours_cpu / reference_cpu;

    std::printf("file                              %s\n", path.c_str());
    std::printf("                                  wall time    CPU time\n");
    std::printf("sha256sum                         %8.3f s  %8.3f s\n", reference->first,
                reference_cpu);
    std::printf("get_file_hash                     %8.3f s  %8.3f s\n", hash_seconds, hash_cpu);
    std::printf("check_local_signatures            %8.3f s  %8.3f s\n", check_seconds, check_cpu);
    std::printf("get_file_hash + check (together)  %8.3f s  %8.3f s\n", ours, ours_cpu);
    std::printf("ratio to sha256sum                %8.3f    %8.3f    (goal <= 0.40)  %s\n", ratio,
                ratio_cpu, ratio <= 0.40 ? "ok" : "MISSED");
    std::printf("peak RSS of this process          %8.2f MiB (goal < 16)  %s\n", peak_mib,
                peak_mib < 16.0 ? "ok" : "MISSED");
    std::printf("digest agrees with sha256sum      %s\n",
                *hash == reference->second ? "yes" : "NO");
    std::printf("local signature result            %s\n", local ? "MATCH (unexpected)" : "none");

    if (!temp_dir.empty()) {
        ::unlink(path.c_str());
        ::rmdir(temp_dir.c_str());
    }
    return *hash == reference->second && !local ? 0 : 1;
}
