#pragma once
// How many notifications and reports the analyses may give, so that neither another user
// nor the user's own big unpack can bury the desktop:
//
// - a threat in the user's own file always gets its own report, at once, and its own alert
//   unless OWN_THREATS_AT_ONCE alerts went in the last OWN_THREATS_WINDOW: the ones past
//   them are told in one summary when the window ends (one unpacked archive of samples
//   must not pile up sticky alerts), and a flood gets one summary per window;
// - threats in other users' files: the first alert goes at once, later ones are counted
//   and told in one summary at most every OTHERS_SUMMARY_INTERVAL; their reports stop at
//   OTHERS_REPORTS_PER_DAY a day, the rest are counted in one summary report of the day;
// - a clean verdict on the user's own file gets its own notice when it comes alone; the
//   ones that follow it within SAFE_BURST_GAP are held and told in one summary when the
//   burst ends (or every SAFE_SUMMARY_INTERVAL while it lasts).
//
// AlertDigest is the policy alone, with time as a parameter. AlertDispatcher applies it
// for one engine: it sends what is due at once on the caller's thread, and a thread of
// its own sends the summaries when they fall due.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/alerts/reports.h"
#include "core/scan_result.h"

namespace korvane::alerts {

using Clock = std::chrono::steady_clock;

struct Notice {
    std::string title;
    std::string message;
    bool is_alert = false;
    bool operator==(const Notice&) const = default;
};

// The day's threats in other users' files that got no report of their own.
struct UnreportedThreats {
    std::string day;  // "%Y-%m-%d", local time
    std::uint64_t count = 0;
    std::uint64_t quarantined = 0;
    std::string last_path;
};

// The notice that one of the user's files looks safe, by its base name: one text whether it
// goes at once or stands for a held burst of that one file. Names in notices are shown
// with their escapes (escape::for_display): a line break or a right-to-left override in
// a name must not rewrite the message.
Notice safe_notice(const std::string& filepath);

// Thread safety: none; the caller guards it.
class AlertDigest {
public:
    static constexpr std::chrono::seconds OWN_THREATS_WINDOW{10};
    static constexpr std::uint64_t OWN_THREATS_AT_ONCE = 3;
    static constexpr std::chrono::seconds OTHERS_SUMMARY_INTERVAL{10};
    static constexpr std::chrono::seconds SAFE_BURST_GAP{3};
    static constexpr std::chrono::seconds SAFE_SUMMARY_INTERVAL{10};
    static constexpr std::uint64_t OTHERS_REPORTS_PER_DAY = scanner::OTHERS_REPORTS_PER_DAY;

    // A threat in the user's own file, whose own alert is `alert`: that alert when it is to
    // go now, else nothing (it is counted for the window's summary).
    std::optional<Notice> users_threat(Notice alert, bool quarantined, Clock::time_point now);
    // A threat in another user's file, whose own alert is `alert`: that alert when it is to
    // go now, else nothing (it is counted for the next summary).
    std::optional<Notice> other_users_threat(Notice alert, bool quarantined, Clock::time_point now);
    // A clean verdict on the user's own file: its notice when it is to go now, else nothing
    // (it is held for the burst's summary).
    std::optional<Notice> users_safe_file(const std::string& filepath, Clock::time_point now);
    // The summaries due at `now`; they are no longer held.
    std::vector<Notice> take_due(Clock::time_point now);
    // Every summary held, whether due or not (the program is about to end).
    std::vector<Notice> take_all();
    // When the next summary falls due; nothing when none is held.
    std::optional<Clock::time_point> next_due() const;

    // Whether another user's threat found on `day` ("%Y-%m-%d") gets its own report; when
    // not, it is counted in `unreported()`.
    bool other_users_report(const std::string& day, const std::string& filepath, bool quarantined);
    const UnreportedThreats& unreported() const { return unreported_; }

private:
    Notice own_summary_() const;
    Notice others_summary_() const;
    Notice safe_summary_() const;

    std::optional<Clock::time_point> own_window_start_;
    std::uint64_t own_sent_in_window_ = 0;
    std::uint64_t own_held_ = 0;
    std::uint64_t own_held_quarantined_ = 0;

    std::optional<Clock::time_point> others_last_sent_;
    std::uint64_t others_held_ = 0;
    std::uint64_t others_held_quarantined_ = 0;

    std::optional<Clock::time_point> safe_last_;  // the last clean verdict, sent or held
    Clock::time_point safe_held_since_{};
    std::uint64_t safe_held_ = 0;
    std::string safe_held_first_;
    std::string safe_held_dir_;  // the directory that holds every held file

    std::string reports_day_;
    std::uint64_t reports_today_ = 0;
    UnreportedThreats unreported_;
};

// The digest of one engine, and the thread that sends its summaries when they fall due.
// Thread safety: every function may be called from any thread.
class AlertDispatcher {
public:
    // Reports go to `reports_dir` (the settings' REPORTS_DIR when empty).
    explicit AlertDispatcher(std::string reports_dir = {});
    // Stops the sender; what is still held is not sent (`send_held_notices` does that).
    ~AlertDispatcher();
    AlertDispatcher(const AlertDispatcher&) = delete;
    AlertDispatcher& operator=(const AlertDispatcher&) = delete;

    // Alerts for a threat, as AlertDigest says.
    void notify_threat(bool users_own, bool quarantined, const std::string& title,
                       const std::string& message);
    // The safe notice for the user's own file.
    void notify_safe(const std::string& filepath);
    // Writes the threat's report, or for another user's threat beyond the day's bound
    // counts it in the day's summary report. Gives the failure to write, or nothing.
    std::optional<std::string> report_threat(bool users_own, const std::string& filepath,
                                             const std::string& file_hash,
                                             const scanner::ScanResult& scan_result,
                                             bool quarantined);
    // Sends every summary still held: the program calls it right before it ends.
    void send_held_notices();
    // Ends the sender thread; summaries then go only through the two calls around it.
    void stop();

    // The steady and the wall clock of the digest. With a steady clock set, no thread
    // sends summaries by itself: `send_due` does.
    void set_clocks(std::function<Clock::time_point()> steady, std::function<std::time_t()> wall);
    void send_due();

private:
    // Applies `decide` to the digest under the lock; sends what it gives at once.
    void apply(const std::function<std::optional<Notice>(AlertDigest&, Clock::time_point)>& decide);
    // Another user's threat: its own report, or a count in the day's summary.
    std::optional<UnreportedThreats> take_report_slot(const std::string& filepath,
                                                      bool quarantined);
    std::time_t wall_time() const;
    static void send_(const Notice& notice);
    // With `lock_` held.
    void start_sender_();
    void run_sender_();

    const std::string reports_dir_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    AlertDigest digest_;
    std::function<Clock::time_point()> steady_ = [] { return Clock::now(); };
    std::function<std::time_t()> wall_ = [] { return std::time(nullptr); };
    bool manual_ = false;
    bool stopping_ = false;
    std::thread sender_;
};

}  // namespace korvane::alerts
