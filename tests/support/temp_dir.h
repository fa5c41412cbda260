#pragma once
// A real temporary directory, removed with everything in it when the fixture ends.

#include <string>
#include <vector>

namespace korvane::testing {

class TempDir {
public:
    // Made under $TMPDIR (or /tmp); `under` picks another parent, such as /dev/shm.
    explicit TempDir(const std::string& under = {});
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Writes `content` to `path`, creating missing parent directories.
void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);
bool exists(const std::string& path);
// The names in `dir`, sorted.
std::vector<std::string> entries_of(const std::string& dir);

}  // namespace korvane::testing
