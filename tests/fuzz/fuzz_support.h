#pragma once
// What the fuzz targets share: a private scratch directory for the files they read, and
// the input written there as a fresh file. The directory lies under $TMPDIR (the fuzzing
// script points it at a directory of its own) and is removed when the process exits.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace korvane::fuzz {

// Ends the run as a finding: the property that follows the comment at the call failed.
[[noreturn]] inline void fail(const char* what) {
    std::fprintf(stderr, "fuzz property failed: %s\n", what);
    std::abort();
}

inline const std::string& scratch_dir() {
    // Never destroyed: the exit handler that removes the directory still needs the name.
    static const std::string* const dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        auto* path =
            new std::string(std::string(tmp && *tmp ? tmp : "/tmp") + "/korvane-fuzz-XXXXXX");
        if (!::mkdtemp(path->data())) fail("mkdtemp");
        return path;
    }();
    static const bool removed_at_exit = std::atexit([] {
                                            std::error_code ignored;
                                            std::filesystem::remove_all(*dir, ignored);
                                        }) == 0;
    (void)removed_at_exit;
    return *dir;
}

// Replaces whatever is at `path` by a new file holding the input.
inline void write_input(const std::string& path, const std::uint8_t* data, std::size_t size) {
    ::unlink(path.c_str());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) fail("creating the input file");
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) fail("writing the input file");
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// The readers print warnings on standard output; libFuzzer reports on standard error.
inline void silence_stdout() {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDOUT_FILENO);
        ::close(null);
    }
}

}  // namespace korvane::fuzz
