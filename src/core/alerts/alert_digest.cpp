// The digest holds back what would come too often and says it later in one summary; the
// process's digest lives under one mutex, and nothing is ever sent with it held (a
// notification waits for its command). The thread that sends the due summaries is started
// at the first summary held, and waits on a condition variable until the next one falls due.

#include "core/alerts/alert_digest.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "core/alerts/reports.h"
#include "platform/notifications.h"
#include "utils/escape.h"
#include "utils/fs.h"
#include "utils/time_text.h"

namespace korvane::alerts {

namespace {

// The directory that holds both (given as absolute directory paths).
std::string common_directory(const std::string& a, const std::string& b) {
    // Walks the common prefix of both paths and remembers the last "/" inside it. For example
    // "/home/u/a" and "/home/u/ab" match up to index 9, where "a" ends but "b" goes on with "b",
    // so neither early return applies and the result is "/home/u", cut at the slash at index 7.
    std::size_t i = 0;
    std::size_t last_slash = 0;
    for (; i < a.size() && i < b.size() && a[i] == b[i]; ++i) {
        if (a[i] == '/') last_slash = i;
    }
    // `a` ends where the prefix ends and `b` ends too or goes on at a component boundary, so `a`
    // holds `b`: "/home/u" and "/home/u/x" give "/home/u".
    if (i == a.size() && (i == b.size() || b[i] == '/')) return a;
    if (i == b.size() && a[i] == '/') return b;
    // Only the root is shared when the last common slash is index 0: "/x" and "/y" give "/".
    return last_slash == 0 ? "/" : a.substr(0, last_slash);
}

std::string count_text(std::uint64_t n) { return std::to_string(n); }

}  // namespace

// The base name alone is shown, escaped, and the notice is not an alert.
Notice safe_notice(const std::string& filepath) {
    return {"✅ Korvane : Fichier Sûr",
            "Le fichier " + escape::for_display(fs::base_name(filepath)) +
                " a été analysé et semble sûr.",
            false};
}

// While anything is held, both early branches are closed, so every later threat is held until
// `take_due` or `take_all` clears the count. A threat is held only after the window has been
// started, so `own_window_start_` is always set when `own_held_` is above zero, which `take_due`
// and `next_due` rely on.
std::optional<Notice> AlertDigest::users_threat(Notice alert, bool quarantined,
                                                Clock::time_point now) {
    // A new window starts only when nothing is held and the last one has run its full length. This
    // alert counts as the window's first.
    if (own_held_ == 0 && (!own_window_start_ || now - *own_window_start_ >= OWN_THREATS_WINDOW)) {
        own_window_start_ = now;
        own_sent_in_window_ = 1;
        return alert;
    }
    // With a cap of 3 and a 10 s window, threats at t=0, 1 and 2 go at once, and threats at t=3
    // and t=5 are held for the summary due at t=10.
    if (own_held_ == 0 && own_sent_in_window_ < OWN_THREATS_AT_ONCE) {
        ++own_sent_in_window_;
        return alert;
    }
    ++own_held_;
    if (quarantined) ++own_held_quarantined_;
    return std::nullopt;
}

// The first threat, or the first after a full interval with nothing held, goes at once. Any held
// threat implies `others_last_sent_` is set, since a held one needs the first branch to have
// failed on time alone.
std::optional<Notice> AlertDigest::other_users_threat(Notice alert, bool quarantined,
                                                      Clock::time_point now) {
    if (others_held_ == 0 &&
        (!others_last_sent_ || now - *others_last_sent_ >= OTHERS_SUMMARY_INTERVAL)) {
        others_last_sent_ = now;
        return alert;
    }
    ++others_held_;
    if (quarantined) ++others_held_quarantined_;
    return std::nullopt;
}

std::optional<Notice> AlertDigest::users_safe_file(const std::string& filepath,
                                                   Clock::time_point now) {
    // `safe_last_` moves on every verdict, sent or held, so verdicts less than SAFE_BURST_GAP
    // apart keep one burst open. For example, t=0 is sent, t=1 and t=2 are held, and the summary
    // of 2 falls due at t=5.
    const bool alone = safe_held_ == 0 && (!safe_last_ || now - *safe_last_ >= SAFE_BURST_GAP);
    safe_last_ = now;
    if (alone) return safe_notice(filepath);
    const std::string dir = fs::dir_name(filepath);
    // The first held file starts the burst's clock and names the file for a summary of one. Later
    // files only narrow the common directory.
    if (safe_held_ == 0) {
        safe_held_since_ = now;
        safe_held_first_ = filepath;
        safe_held_dir_ = dir;
    } else {
        safe_held_dir_ = common_directory(safe_held_dir_, dir);
    }
    ++safe_held_;
    return std::nullopt;
}

Notice AlertDigest::own_summary_() const {
    const std::uint64_t n = own_held_;
    // The `min` keeps the subtraction from wrapping below zero. The title says "Bloquées" only
    // when every held threat went to quarantine.
    const std::uint64_t failed = n - std::min(n, own_held_quarantined_);
    std::string message;
    if (n == 1) {
        message = "1 autre menace détectée dans vos fichiers, ";
        message += failed == 0 ? "mise en quarantaine." : "non neutralisée.";
    } else {
        message = count_text(n) + " autres menaces détectées dans vos fichiers, ";
        if (failed == 0)
            message += "toutes mises en quarantaine.";
        else if (failed == n)
            message += "aucune mise en quarantaine.";
        else if (failed == 1)
            message += "dont 1 non neutralisée.";
        else
            message += "dont " + count_text(failed) + " non neutralisées.";
    }
    message += "\nDétails dans les rapports de Korvane.";
    return {failed == 0 ? "🚨 Korvane : Menaces Bloquées" : "⚠️ Korvane : Menaces Détectées",
            std::move(message), true};
}

Notice AlertDigest::others_summary_() const {
    const std::uint64_t n = others_held_;
    const std::uint64_t failed = n - std::min(n, others_held_quarantined_);
    std::string message;
    // Unlike the user's own summary, there is no "aucune" wording here: 3 held threats with none
    // quarantined read "dont 3 non neutralisées".
    if (n == 1) {
        message = "1 autre menace détectée dans le fichier d'un autre utilisateur, ";
        message += failed == 0 ? "mise en quarantaine." : "non neutralisée.";
    } else {
        message =
            count_text(n) + " autres menaces détectées dans des fichiers d'autres utilisateurs, ";
        if (failed == 0)
            message += "toutes mises en quarantaine.";
        else if (failed == 1)
            message += "dont 1 non neutralisée.";
        else
            message += "dont " + count_text(failed) + " non neutralisées.";
    }
    return {"🚨 Korvane : Menaces d'autres utilisateurs", std::move(message), true};
}

Notice AlertDigest::safe_summary_() const {
    // A burst of one file reads exactly like that file's own notice.
    if (safe_held_ == 1) return safe_notice(safe_held_first_);
    // A common directory of the root, or none at all, reads as several folders rather than "/".
    const std::string where = safe_held_dir_ == "/" || safe_held_dir_.empty()
                                  ? "plusieurs dossiers"
                                  : escape::for_display(safe_held_dir_);
    return {"✅ Korvane : Fichiers Sûrs",
            count_text(safe_held_) + " fichiers analysés dans " + where + " semblent sûrs.", false};
}

std::vector<Notice> AlertDigest::take_due(Clock::time_point now) {
    std::vector<Notice> due;
    // The window's start is always set here, because held threats imply it, so dereferencing it is
    // sound.
    if (own_held_ > 0 && now - *own_window_start_ >= OWN_THREATS_WINDOW) {
        due.push_back(own_summary_());
        // A flood that goes on is told once per window.
        own_window_start_ = now;
        // The new window opens already at its cap, so a threat arriving within it is held, not
        // sent. A flood with a summary at t=10 and a threat at t=12 gets its next summary at t=20.
        own_sent_in_window_ = OWN_THREATS_AT_ONCE;
        own_held_ = 0;
        own_held_quarantined_ = 0;
    }
    if (others_held_ > 0 && now - *others_last_sent_ >= OTHERS_SUMMARY_INTERVAL) {
        due.push_back(others_summary_());
        others_last_sent_ = now;
        others_held_ = 0;
        others_held_quarantined_ = 0;
    }
    // A burst is told when it has been quiet for SAFE_BURST_GAP, or when it has lasted
    // SAFE_SUMMARY_INTERVAL even though it is still going.
    if (safe_held_ > 0 &&
        (now - *safe_last_ >= SAFE_BURST_GAP || now - safe_held_since_ >= SAFE_SUMMARY_INTERVAL)) {
        due.push_back(safe_summary_());
        // Only the count is cleared. The first file, the directory and the start time are
        // overwritten when the next burst holds a file.
        safe_held_ = 0;
    }
    return due;
}

// Window starts and send times stay as they were; only the held counts are cleared.
std::vector<Notice> AlertDigest::take_all() {
    std::vector<Notice> all;
    if (own_held_ > 0) {
        all.push_back(own_summary_());
        own_held_ = 0;
        own_held_quarantined_ = 0;
    }
    if (others_held_ > 0) {
        all.push_back(others_summary_());
        others_held_ = 0;
        others_held_quarantined_ = 0;
    }
    if (safe_held_ > 0) {
        all.push_back(safe_summary_());
        safe_held_ = 0;
    }
    return all;
}

// Gives the earliest of the three deadlines, each computed as in `take_due`, so the sender wakes
// exactly when `take_due` would yield something.
std::optional<Clock::time_point> AlertDigest::next_due() const {
    std::optional<Clock::time_point> next;
    if (own_held_ > 0) next = *own_window_start_ + OWN_THREATS_WINDOW;
    if (others_held_ > 0) {
        const Clock::time_point others = *others_last_sent_ + OTHERS_SUMMARY_INTERVAL;
        next = next ? std::min(*next, others) : others;
    }
    if (safe_held_ > 0) {
        const Clock::time_point safe =
            std::min(*safe_last_ + SAFE_BURST_GAP, safe_held_since_ + SAFE_SUMMARY_INTERVAL);
        next = next ? std::min(*next, safe) : safe;
    }
    return next;
}

bool AlertDigest::other_users_report(const std::string& day, const std::string& filepath,
                                     bool quarantined) {
    // Any change in the day text, not only a later day, resets the day's count and starts a fresh
    // unreported summary.
    if (day != reports_day_) {
        reports_day_ = day;
        reports_today_ = 0;
        unreported_ = UnreportedThreats{day, 0, 0, {}};
    }
    if (reports_today_ < OTHERS_REPORTS_PER_DAY) {
        ++reports_today_;
        return true;
    }
    ++unreported_.count;
    if (quarantined) ++unreported_.quarantined;
    unreported_.last_path = filepath;
    return false;
}

AlertDispatcher::AlertDispatcher(std::string reports_dir) : reports_dir_(std::move(reports_dir)) {}

AlertDispatcher::~AlertDispatcher() { stop(); }

// `stopping_` is set under the lock so that the sender's loop sees it. The join happens without
// the lock, because the sender needs the lock to leave its wait. A second call finds nothing to
// join.
void AlertDispatcher::stop() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (sender_.joinable()) sender_.join();
}

void AlertDispatcher::apply(
    const std::function<std::optional<Notice>(AlertDigest&, Clock::time_point)>& decide) {
    std::optional<Notice> now_notice;
    {
        std::lock_guard<std::mutex> guard(lock_);
        now_notice = decide(digest_, steady_());
        // Starts the sender only once something is held.
        if (digest_.next_due()) start_sender_();
    }
    // The wake-up lets a waiting sender recompute its deadline, which a new held notice may have
    // moved earlier.
    changed_.notify_all();
    // Sent after the lock is released, since a notification waits for its command.
    if (now_notice) send_(*now_notice);
}

std::optional<UnreportedThreats> AlertDispatcher::take_report_slot(const std::string& filepath,
                                                                   bool quarantined) {
    // The day is taken from the wall clock in local time. Nothing is returned when the threat gets
    // its own report; otherwise a copy of the day's counts is returned.
    const std::string day_text = time_text::local_time_text(wall_(), "%Y-%m-%d");
    std::lock_guard<std::mutex> guard(lock_);
    if (digest_.other_users_report(day_text, filepath, quarantined)) return std::nullopt;
    return digest_.unreported();
}

std::time_t AlertDispatcher::wall_time() const {
    // The lock is taken because `set_clocks` may replace `wall_`.
    std::lock_guard<std::mutex> guard(lock_);
    return wall_();
}

void AlertDispatcher::send_due() {
    std::vector<Notice> due;
    {
        std::lock_guard<std::mutex> guard(lock_);
        due = digest_.take_due(steady_());
    }
    for (const Notice& notice : due) send_(notice);
}

void AlertDispatcher::send_held_notices() {
    std::vector<Notice> all;
    {
        std::lock_guard<std::mutex> guard(lock_);
        all = digest_.take_all();
    }
    for (const Notice& notice : all) send_(notice);
}

void AlertDispatcher::set_clocks(std::function<Clock::time_point()> steady,
                                 std::function<std::time_t()> wall) {
    std::lock_guard<std::mutex> guard(lock_);
    // Passing an empty steady clock restores the real clocks and lets the sender thread run again.
    // The digest is reset so that times taken on one clock are never compared with the other's.
    manual_ = static_cast<bool>(steady);
    steady_ = steady ? std::move(steady) : [] { return Clock::now(); };
    wall_ = wall ? std::move(wall) : [] { return std::time(nullptr); };
    digest_ = AlertDigest{};
}

void AlertDispatcher::send_(const Notice& notice) {
    notifications::send_notification(notice.title, notice.message, notice.is_alert);
}

void AlertDispatcher::start_sender_() {
    // Keeps at most one sender thread, and starts none in manual mode or after `stop`.
    if (manual_ || stopping_ || sender_.joinable()) return;
    sender_ = std::thread([this] { run_sender_(); });
}

void AlertDispatcher::run_sender_() {
    std::unique_lock<std::mutex> guard(lock_);
    // After every wake-up, whether notified, timed out or spurious, the loop re-reads the state,
    // because a new notice may have changed the deadline.
    while (!stopping_) {
        if (manual_) {
            changed_.wait(guard);
            continue;
        }
        const auto due = digest_.next_due();
        if (!due) {
            changed_.wait(guard);
            continue;
        }
        if (Clock::now() < *due) {
            changed_.wait_until(guard, *due);
            continue;
        }
        std::vector<Notice> notices = digest_.take_due(Clock::now());
        // The lock is dropped while sending, so callers are not blocked behind a notification's
        // command.
        guard.unlock();
        for (const Notice& notice : notices) send_(notice);
        guard.lock();
    }
}

void AlertDispatcher::notify_threat(bool users_own, bool quarantined, const std::string& title,
                                    const std::string& message) {
    apply([&](AlertDigest& digest, Clock::time_point now) {
        return users_own
                   ? digest.users_threat(Notice{title, message, true}, quarantined, now)
                   : digest.other_users_threat(Notice{title, message, true}, quarantined, now);
    });
}

void AlertDispatcher::notify_safe(const std::string& filepath) {
    apply([&](AlertDigest& digest, Clock::time_point now) {
        return digest.users_safe_file(filepath, now);
    });
}

std::optional<std::string> AlertDispatcher::report_threat(bool users_own,
                                                          const std::string& filepath,
                                                          const std::string& file_hash,
                                                          const scanner::ScanResult& scan_result,
                                                          bool quarantined) {
    // The wall time is read once, and the same instant is used by whichever report gets written.
    const std::time_t now = wall_time();
    if (users_own)
        return scanner::generate_report(filepath, file_hash, scan_result, quarantined, reports_dir_,
                                        now);
    // For another user's file, a free slot in the day gives its own report. Past the day's bound,
    // the summary report is rewritten with the day's running counts and the latest path.
    const auto unreported = take_report_slot(filepath, quarantined);
    if (!unreported)
        return scanner::generate_report(filepath, file_hash, scan_result, quarantined, reports_dir_,
                                        now);
    return scanner::update_unreported_summary(unreported->count, unreported->quarantined,
                                              unreported->last_path, reports_dir_, now);
}

}  // namespace korvane::alerts
