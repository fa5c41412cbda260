// The limiter keeps two kinds of count. The minute window is a short queue of grant
// stamps held in memory only: a restart forgets it, which the free tier tolerates. The day
// and month counts live in the quota file so that successive runs share them; each is
// tied to the local date it counts, and a change of date (forwards or backwards) starts
// it again at zero.
//
// Every pass of `acquire` is one step under the lock: roll the dates over, test the
// month, the day, then the window, and grant or refuse. A caller that may wait drops the
// lock, sleeps at most a second and looks again, so that other threads are served (or
// refused) meanwhile and a day that ends during the wait is noticed.

#include "core/lookup/rate_limiter.h"

#include <rapidjson/document.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include "config.h"
#include "utils/fs.h"
#include "utils/json.h"
#include "utils/time_text.h"

namespace korvane::ratelimit {

namespace {

constexpr double WINDOW_SECONDS = 60.0;

std::string format_day(const std::tm& tm) { return time_text::local_time_text(tm, "%Y-%m-%d"); }

std::string format_month(const std::tm& tm) { return time_text::local_time_text(tm, "%Y-%m"); }

// One digit after the point, whatever LC_NUMERIC the process runs under (a desktop
// session may well have set a locale whose decimal mark is a comma).
std::string format_one_decimal(double value) {
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value, std::chars_format::fixed, 1);
    if (ec != std::errc{}) return "0.0";
    return std::string(buf, end);
}

// A stored count is trusted only when it is a whole, non-negative number; anything else
// (text, a fraction, a boolean, null, a negative value) reads as no request made yet.
long long read_count(const rapidjson::Value& object, const char* key) {
    auto it = object.FindMember(key);
    if (it == object.MemberEnd()) return 0;
    const rapidjson::Value& v = it->value;
    if (v.IsInt64()) return std::max<long long>(v.GetInt64(), 0);
    if (v.IsUint64()) return std::numeric_limits<long long>::max();
    if (v.IsDouble()) {
        double d = v.GetDouble();
        // Whole values written as reals ("3.0") are still counts.
        if (std::isfinite(d) && d >= 0 && d == std::floor(d))
            return d < 9.2e18 ? static_cast<long long>(d) : std::numeric_limits<long long>::max();
    }
    return 0;
}

bool string_member_equals(const rapidjson::Value& object, const char* key,
                          const std::string& expected) {
    auto it = object.FindMember(key);
    if (it == object.MemberEnd() || !it->value.IsString()) return false;
    return std::string_view(it->value.GetString(), it->value.GetStringLength()) == expected;
}

// The counts of `quota_file` for the day and month of `now`, zero where it counts others.
QuotaState read_quota_file(const std::string& quota_file, Clock& clock, double now) {
    std::tm tm = clock.local_time(now);
    QuotaState state{format_day(tm), 0, format_month(tm), 0};

    struct stat st {};
    if (stat(quota_file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return state;
    std::optional<std::string> text = fs::read_whole_file(quota_file);
    if (!text) return state;

    // Iterative, so that deep nesting costs heap rather than stack; only the top-level
    // members are looked at.
    rapidjson::Document doc;
    doc.Parse<rapidjson::kParseValidateEncodingFlag | rapidjson::kParseIterativeFlag>(text->data(),
                                                                                      text->size());
    if (doc.HasParseError() || !doc.IsObject()) return state;
    if (string_member_equals(doc, "current_day", state.current_day))
        state.daily_requests = read_count(doc, "daily_requests");
    if (string_member_equals(doc, "current_month", state.current_month))
        state.monthly_requests = read_count(doc, "monthly_requests");
    return state;
}

}  // namespace

VirusTotalRateLimiter::VirusTotalRateLimiter(std::string quota_file, std::shared_ptr<Clock> clock)
    : quota_file_(std::move(quota_file)), clock_(clock ? std::move(clock) : system_clock()) {
    if (quota_file_.empty()) quota_file_ = config::settings().VT_QUOTA_FILE;
    load_state_();
}

void VirusTotalRateLimiter::load_state_() {
    state_ = read_quota_file(quota_file_, *clock_, clock_->now());
}

QuotaStatus usage(const std::string& quota_file, Clock* clock) {
    Clock& calendar = clock ? *clock : *system_clock();
    const QuotaState state =
        read_quota_file(quota_file.empty() ? config::settings().VT_QUOTA_FILE : quota_file,
                        calendar, calendar.now());
    return QuotaStatus{0,
                       VirusTotalRateLimiter::MAX_PER_MINUTE,
                       state.daily_requests,
                       VirusTotalRateLimiter::MAX_PER_DAY,
                       state.monthly_requests,
                       VirusTotalRateLimiter::MAX_PER_MONTH};
}

void VirusTotalRateLimiter::save_state_() {
    std::string text;
    text.reserve(128);
    text += "{\n  \"current_day\": ";
    json::append_quoted(text, state_.current_day);
    text += ",\n  \"daily_requests\": ";
    text += std::to_string(state_.daily_requests);
    text += ",\n  \"current_month\": ";
    json::append_quoted(text, state_.current_month);
    text += ",\n  \"monthly_requests\": ";
    text += std::to_string(state_.monthly_requests);
    text += "\n}";

    // A failed save is not the caller's concern: the counts in memory stay right and the
    // next grant writes them again.
    (void)fs::write_private_state_file(quota_file_, text, ".tmp_quota_");
}

void VirusTotalRateLimiter::check_and_rollover_dates_(double now) {
    std::tm tm = clock_->local_time(now);
    std::string today = format_day(tm);
    std::string this_month = format_month(tm);
    bool changed = false;
    if (state_.current_day != today) {
        state_.current_day = std::move(today);
        state_.daily_requests = 0;
        others_today_ = 0;
        changed = true;
    }
    if (state_.current_month != this_month) {
        state_.current_month = std::move(this_month);
        state_.monthly_requests = 0;
        changed = true;
    }
    if (changed) save_state_();
}

void VirusTotalRateLimiter::prune_(double now) {
    for (std::deque<double>* window : {&minute_window_, &others_window_, &spare_window_}) {
        while (!window->empty() && now - window->front() >= WINDOW_SECONDS) window->pop_front();
    }
}

std::optional<std::string> VirusTotalRateLimiter::refusal_(Share share, double now,
                                                           double& wait_needed) {
    wait_needed = 0;
    // The time until the stamp `window[index]` leaves the minute, plus a tenth.
    auto until_gone = [now](const std::deque<double>& window, std::size_t index) {
        return std::max(0.1, WINDOW_SECONDS - (now - window[index]) + 0.1);
    };

    if (state_.monthly_requests >= MAX_PER_MONTH)
        return "Quota mensuel VirusTotal atteint (" + std::to_string(state_.monthly_requests) +
               "/" + std::to_string(MAX_PER_MONTH) + ").";
    if (state_.daily_requests >= MAX_PER_DAY)
        return "Quota journalier VirusTotal atteint (" + std::to_string(state_.daily_requests) +
               "/" + std::to_string(MAX_PER_DAY) + ").";
    if (share == Share::others && others_today_ >= OTHERS_PER_DAY)
        return "Part journalière des fichiers d'autres utilisateurs atteinte (" +
               std::to_string(others_today_) + "/" + std::to_string(OTHERS_PER_DAY) + ").";
    if (share == Share::spare && state_.daily_requests >= MAX_PER_DAY - SPARE_DAY_RESERVE)
        return "Aucun créneau VirusTotal libre pour un nouvel examen.";

    if (minute_window_.size() >= static_cast<std::size_t>(MAX_PER_MINUTE)) {
        wait_needed = until_gone(minute_window_, 0);
        return "Limite de débit atteinte (4 requêtes/minute). Prochain créneau dans " +
               format_one_decimal(wait_needed) + "s.";
    }
    if (share != Share::own) {
        // After the grant, MINUTE_HEADROOM slots must still be free for the downloads.
        constexpr std::size_t room = MAX_PER_MINUTE - MINUTE_HEADROOM - 1;
        if (minute_window_.size() > room) {
            wait_needed = until_gone(minute_window_, minute_window_.size() - room - 1);
            if (share == Share::spare)
                return "Aucun créneau VirusTotal libre pour un nouvel examen.";
            return "Derniers créneaux de la minute gardés pour le dossier personnel et les "
                   "supports amovibles. Prochain créneau dans " +
                   format_one_decimal(wait_needed) + "s.";
        }
    }
    if (share == Share::others &&
        others_window_.size() >= static_cast<std::size_t>(OTHERS_PER_MINUTE)) {
        wait_needed = until_gone(others_window_, others_window_.size() - OTHERS_PER_MINUTE);
        return "Part des fichiers d'autres utilisateurs atteinte (1 requête/minute). Prochain "
               "créneau dans " +
               format_one_decimal(wait_needed) + "s.";
    }
    if (share == Share::spare && !spare_window_.empty()) {
        wait_needed = until_gone(spare_window_, 0);
        return "Aucun créneau VirusTotal libre pour un nouvel examen.";
    }
    return std::nullopt;
}

std::pair<bool, std::string> VirusTotalRateLimiter::acquire(bool wait, double max_wait,
                                                            Share share) {
    for (;;) {
        double wait_needed = 0;
        {
            std::lock_guard<std::mutex> guard(lock_);
            double now = clock_->now();
            check_and_rollover_dates_(now);
            prune_(now);

            std::optional<std::string> refused = refusal_(share, now, wait_needed);
            if (!refused) {
                minute_window_.push_back(now);
                if (share == Share::others) {
                    others_window_.push_back(now);
                    ++others_today_;
                } else if (share == Share::spare) {
                    spare_window_.push_back(now);
                }
                ++state_.daily_requests;
                ++state_.monthly_requests;
                save_state_();
                return {true, "OK"};
            }
            // Only the user's own files wait, and only for the minute window.
            if (wait_needed <= 0 || !wait || share != Share::own || wait_needed > max_wait)
                return {false, std::move(*refused)};
        }

        double step = std::min(wait_needed, 1.0);
        clock_->sleep(step);
        max_wait -= step;
        if (max_wait <= 0) return {false, "Délai d'attente de quota dépassé."};
    }
}

double VirusTotalRateLimiter::seconds_until_slot(Share share) {
    std::lock_guard<std::mutex> guard(lock_);
    double now = clock_->now();
    check_and_rollover_dates_(now);
    prune_(now);
    double wait_needed = 0;
    if (!refusal_(share, now, wait_needed)) return 0;
    return wait_needed > 0 ? wait_needed : std::numeric_limits<double>::infinity();
}

void VirusTotalRateLimiter::record_429_backoff() {
    std::lock_guard<std::mutex> guard(lock_);
    double now = clock_->now();
    minute_window_.assign(static_cast<std::size_t>(MAX_PER_MINUTE), now);
}

QuotaStatus VirusTotalRateLimiter::get_quota_status() {
    std::lock_guard<std::mutex> guard(lock_);
    double now = clock_->now();
    check_and_rollover_dates_(now);
    int recent = 0;
    for (double stamp : minute_window_)
        if (now - stamp < WINDOW_SECONDS) ++recent;
    return QuotaStatus{recent,      MAX_PER_MINUTE,          state_.daily_requests,
                       MAX_PER_DAY, state_.monthly_requests, MAX_PER_MONTH};
}

Share quota_share(place::Place place) {
    switch (place) {
        case place::Place::home_or_media:
            return Share::own;
        case place::Place::own_shared:
            return Share::own_shared;
        case place::Place::others:
            break;
    }
    return Share::others;
}

}  // namespace korvane::ratelimit
