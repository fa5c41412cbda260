#pragma once
// A second look at the user's own downloads that VirusTotal did not know yet. Fresh
// malware is often unknown on the day it is downloaded; the verdict cache keeps that
// "unknown" (as not a threat) for as long as the file is unchanged, so without this list
// the file would never be looked at again. Each such download is kept here and its
// digest asked again about an hour and a day after the first answer, in the quota's
// spare slots only; a threat then is quarantined like any other.
//
// The list is small (MAX_ENTRIES, the oldest go) and kept in a private state file of its
// own in the data directory, so that a restart does not forget it. It holds the user's
// own files only, by the owner of the file judged, wherever it lies: another user's
// copies of one unknown file, by the hundred in a folder under the home, never push the
// user's pending looks out. An entry describes
// the file as it was judged (device, inode, size, modification time, digest): a file that
// changed or vanished has left the list's concern, and its entry is dropped.
//
// Thread safety: every operation is safe on any thread; the file is written under the
// list's lock, and nothing else is done while it is held.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/lookup/answer_memo.h"
#include "core/lookup/rate_limiter.h"
#include "core/lookup/virustotal.h"

namespace korvane::second_look {

struct Entry {
    std::string path;
    std::string sha256;
    double mtime = 0;
    std::uint64_t size = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    double first_seen = 0;  // Unix seconds of the first answer "not known"
    int looks = 0;          // second looks made so far
};

class SecondLookList {
public:
    static constexpr std::size_t MAX_ENTRIES = 200;
    // Seconds after the first answer at which the digest is asked again.
    static constexpr double LOOK_AFTER[] = {3600.0, 86400.0};
    static constexpr int LOOKS = 2;

    // Loads `state_file`; a missing, corrupt or suspicious one (not a regular file of
    // ours, too large, malformed entries) is taken for an empty list, or loses only the
    // entries that are malformed.
    SecondLookList(std::string state_file, std::shared_ptr<ratelimit::Clock> clock = nullptr);

    // Keeps the entry (replacing one of the same path); the oldest goes when the list is
    // full. Saved at once.
    void add(Entry entry);
    // The same for the file described by `st` whose digest was not known, first seen now;
    // another user's file is not kept.
    void remember(const std::string& path, const std::string& sha256, const struct stat& st);
    // The entry whose next look is due soonest, when it is due now; else nothing, and
    // `wait` says in how many seconds one will be (infinity when the list is empty).
    std::optional<Entry> due(double& wait);
    // After a look at `entry`: `still_unknown` counts the look (the entry goes after the
    // last one); otherwise the entry goes. An entry replaced meanwhile is left alone.
    void looked(const Entry& entry, bool still_unknown);
    void drop(const Entry& entry);
    std::vector<Entry> entries();

private:
    void save_();
    void load_();

    std::mutex mutex_;
    std::string state_file_;
    std::shared_ptr<ratelimit::Clock> clock_;
    std::vector<Entry> entries_;  // oldest first
};

// One second look: the file must still be the one judged, and the user's; then its digest
// is asked again
// in a spare slot. A threat is handed to `analyse_again` (the analysis, passing over the
// remembered verdict); the answer stays remembered for it. Gives false when no slot was
// to be had (the entry stays as it was).
bool look_again(SecondLookList& list, const Entry& entry,
                const std::function<void(const std::string& path)>& analyse_again,
                const scanner::VirusTotalEndpoint& endpoint,
                ratelimit::VirusTotalRateLimiter& limiter, scanner::AnswerMemo& memo);

}  // namespace korvane::second_look
