#pragma once
// The service's answers by digest: the same content under many names (the empty file, a
// library copied into every project) is asked about once. A verdict of malware is kept
// for the life of the process; a clean verdict for a day and "not known" for an hour,
// since the service learns: a monitor that runs for weeks asks again.
// Beside the verdict cache, which remembers by path and only for unchanged files, this
// spares the quota whatever the name. Only answers are kept: a verdict, or "not known";
// a failure or a quota skip is asked again next time.
//
// Two threads that want the same digest at once do not both ask: the second waits for
// the first one's answer.
//
// An answer learnt for another user's file is served to other users' files only, unless
// it is a threat. Another user chooses when his copy is asked about: early, while a fresh
// sample is still unknown or clean, he would have the user's later download of it served
// that answer for an hour or a day, however soon VirusTotal learns. Served only for a
// short time, it could still be primed just before the user's download, which he may
// well cause himself (he sends the file, or watches it come through a shared folder).
// So the user's own file gets a lookup of its own, once per digest; its answer then
// serves everyone.
//
// Thread safety: every operation is safe on any thread; no lock is held while a caller
// waits or asks.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/clock.h"
#include "core/scan_result.h"

namespace korvane::scanner {

class AnswerMemo {
public:
    static constexpr std::size_t MAX_ENTRIES = 20000;

    // How long a clean verdict and a "not known" are given again, in seconds.
    static constexpr double CLEAN_LIFETIME = 24 * 3600.0;
    static constexpr double UNKNOWN_LIFETIME = 3600.0;

    // `clock` judges the lifetimes (the system's when empty); waits take real time.
    explicit AnswerMemo(std::size_t max_entries = MAX_ENTRIES,
                        std::shared_ptr<Clock> clock = nullptr);

    // The remembered answer for a file of the user's own (`for_users_own`) or not; else
    // nothing, and the caller now asks and must `finish`. While another caller asks about
    // the same digest, waits for it (up to `max_wait_seconds`, then asks itself).
    std::optional<ScanResult> claim(const std::string& digest, bool for_users_own = true,
                                    double max_wait_seconds = 90.0);
    // The end of a claim: `answer`, learnt for a file of the user's own or not, is
    // remembered when given (the oldest entry goes once the memo is full), and those who
    // wait for the digest wake.
    void finish(const std::string& digest, const std::optional<ScanResult>& answer,
                bool for_users_own = true);
    // Forgets the digest's answer, so that the next claim asks again.
    void forget(const std::string& digest);
    std::size_t size();

private:
    std::mutex mutex_;
    std::condition_variable finished_;
    struct Kept {
        ScanResult answer;
        double expires = 0;  // wall seconds; infinity for a threat
        bool for_users_own = true;
    };
    std::unordered_map<std::string, Kept> answers_;
    std::deque<std::string> order_;  // oldest first; may name forgotten digests
    std::unordered_set<std::string> asking_;
    std::size_t max_entries_;
    const std::shared_ptr<Clock> clock_;
};

}  // namespace korvane::scanner
