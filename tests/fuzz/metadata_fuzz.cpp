// The quarantine metadata file: any content loads without harm (a bad one is set aside
// and reset), and records that were read survive being written back and read again.

#include <dirent.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/quarantine/quarantine.h"
#include "fuzz_support.h"

namespace {

using korvane::quarantine::QuarantineMetadata;

// The copies of bad files made aside ("metadata.json.corrupted_{seconds}"): dropped so
// that each input starts from the same directory.
void remove_copies_aside(const std::string& dir) {
    DIR* listing = ::opendir(dir.c_str());
    if (!listing) return;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name.starts_with("metadata.json.")) ::unlink((dir + "/" + std::string(name)).c_str());
    }
    ::closedir(listing);
}

bool same_records(const QuarantineMetadata& a, const QuarantineMetadata& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto& [id_a, x] = a[i];
        const auto& [id_b, y] = b[i];
        if (id_a != id_b || x.original_path != y.original_path ||
            x.original_name != y.original_name || x.original_mode != y.original_mode ||
            x.quarantined_at != y.quarantined_at || x.other_fields != y.other_fields)
            return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string dir = [] {
        korvane::fuzz::silence_stdout();
        const std::string d = korvane::fuzz::scratch_dir();
        return d;
    }();
    // The fuzzer's store, for the whole run.
    static const korvane::quarantine::CurrentStore store([] {
        korvane::quarantine::StoreOptions options;
        options.paths = {dir, dir + "/metadata.json"};
        return options;
    }());
    remove_copies_aside(dir);
    korvane::fuzz::write_input(dir + "/metadata.json", data, size);

    const QuarantineMetadata first = korvane::quarantine::load_quarantine_metadata();
    if (first.empty()) return 0;
    if (!korvane::quarantine::save_quarantine_metadata(first))
        korvane::fuzz::fail("records read cannot be written back");
    if (!same_records(first, korvane::quarantine::load_quarantine_metadata()))
        korvane::fuzz::fail("records changed by a rewrite");
    return 0;
}
