#include "core/monitoring/monitoring_session.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <thread>
#include <variant>

#include "config.h"
#include "core/analysis/scanner.h"
#include "core/detection/file_place.h"
#include "core/lookup/lookup_retry.h"
#include "core/lookup/rate_limiter.h"
#include "core/lookup/second_look.h"
#include "utils/console.h"

namespace korvane::monitoring {

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

MonitoringSession::MonitoringSession(const std::vector<std::string>& roots, Options options,
                                     engine::Engine* engine)
    : engine_(engine ? *engine : engine::current()),
      observer_(std::make_shared<watch::Observer>()),
      handler_(std::make_shared<DownloadHandler>(true, &engine_)),
      watches_(std::make_shared<WatchMap>()),
      media_stop_(std::make_shared<StopEvent>()) {
    engine_.pool().start_workers(options.num_workers);
    for (const std::string& root : roots) {
        if (!exists(root)) continue;
        if (options.announce_roots) console::say("[*] Surveillance active sur : " + root);
        auto scheduled = observer_->schedule(*handler_, root, true);
        if (const auto* failure = std::get_if<std::string>(&scheduled)) {
            if (options.announce_roots)
                console::say("[!] Impossible de surveiller " + root + ": " + *failure);
            continue;
        }
        watches_->emplace_back(root, std::get<watch::WatchHandle>(scheduled));
        handler_->add_root(root);
        roots_.push_back(root);
    }
    start_failure_ = observer_->start();
    start_retries_();
    if (!start_failure_.empty()) return;
    try {
        std::thread(usb_monitor_thread, observer_,
                    std::static_pointer_cast<watch::EventHandler>(handler_), watches_, media_stop_)
            .detach();
    } catch (...) {
        // Without the media thread the fixed roots are still watched.
    }
}

namespace {

// One second look when one is due and a spare slot is free; the seconds until the next.
double look_again_when_due(engine::Engine& engine,
                           const std::function<void(const retry::RetryList::Entry&)>& analyse) {
    if (!engine.has_api_key()) return std::numeric_limits<double>::infinity();
    second_look::SecondLookList& list = engine.second_looks();
    double wait = 0;
    std::optional<second_look::Entry> entry = list.due(wait);
    if (!entry) return wait;
    const bool looked = second_look::look_again(
        list, *entry,
        [&](const std::string& path) {
            analyse(retry::RetryList::Entry{path, place::Place::home_or_media, true});
        },
        engine.lookup(), engine.limiter(), engine.answers());
    if (looked) return 0;
    const double slot = engine.limiter().seconds_until_slot(ratelimit::Share::spare);
    return std::isfinite(slot) ? std::max(slot, 1.0) : 600.0;
}

// The terms of the one thread that makes the lookups again: no single file holds it. A
// file met in the user's own groups that turns out to be another user's goes back to
// the list among another user's files, unread; a read that goes on long is stopped and
// goes on in the worker pool, in the lane of whose file it is, where it holds no worker
// kept for the user. The thread goes on at once with the next file.
class RetryTerms final : public engine::ReadTerms {
public:
    enum class Handed { no, back_to_list, to_pool };

    explicit RetryTerms(bool from_users_own_group) : from_users_own_group_(from_users_own_group) {}

    bool may_read(uid_t owner) override {
        owner_ = owner;
        if (from_users_own_group_ && !place::owned_by_user(owner)) {
            handed_ = Handed::back_to_list;
            return false;
        }
        return true;
    }
    bool read_on_when_long() override {
        handed_ = Handed::to_pool;
        return false;
    }

    Handed handed() const { return handed_; }
    uid_t owner() const { return owner_; }

private:
    const bool from_users_own_group_;
    Handed handed_ = Handed::no;
    uid_t owner_ = 0;
};

// A look again handed to the pool: the analysis passes over the remembered verdict.
class AnalyseAgain final : public engine::FileProcessor {
public:
    explicit AnalyseAgain(std::shared_ptr<DownloadHandler> handler)
        : handler_(std::move(handler)) {}
    void process_file(const std::string& filepath) override { handler_->analyze_again(filepath); }

private:
    std::shared_ptr<DownloadHandler> handler_;
};

}  // namespace

void MonitoringSession::start_retries_() {
    auto state = std::make_shared<RetryThread>();
    std::shared_ptr<DownloadHandler> handler = handler_;
    std::shared_ptr<engine::FileProcessor> again = std::make_shared<AnalyseAgain>(handler_);
    again_ = again;
    engine::Engine& engine = engine_;
    auto analyse = [handler, again, &engine](const retry::RetryList::Entry& entry) {
        engine::WorkerPool& pool = engine.pool();
        // A new event for the file has queued it already: that analysis will do.
        if (!pool.claim(entry.path)) return;
        RetryTerms terms(place::is_users_own(entry.place));
        {
            const engine::ScopedReadTerms scoped(terms);
            try {
                if (entry.look_again)
                    handler->analyze_again(entry.path);
                else
                    handler->analyze_download(entry.path);
            } catch (...) {
                // A failed analysis has said what it had to; the retries go on.
            }
        }
        switch (terms.handed()) {
            case RetryTerms::Handed::to_pool:
                // The claim goes with it.
                pool.hand_over(entry.path, entry.look_again ? again.get() : handler.get(),
                               place::owned_by_user(terms.owner()), handler->root_of(entry.path));
                return;
            case RetryTerms::Handed::back_to_list:
                // A look again is for the user's own files only.
                if (!entry.look_again) engine.retries().add(entry.path, place::Place::others);
                break;
            case RetryTerms::Handed::no:
                break;
        }
        pool.release(entry.path);
    };
    try {
        std::thread([state, analyse, &engine] {
            retry::run_retries(engine.retries(), engine.limiter(), state->stop, analyse, 30.0,
                               [analyse, &engine] { return look_again_when_due(engine, analyse); });
            std::lock_guard lock(state->mutex);
            state->done = true;
            state->cv.notify_all();
        }).detach();
        retries_ = std::move(state);
    } catch (...) {
        // Without it, skipped files wait for their next event, as scans' files do.
    }
}

MonitoringSession::~MonitoringSession() { stop(); }

void MonitoringSession::stop() {
    if (stopped_) return;
    stopped_ = true;
    observer_->stop();
    observer_->join();
    engine_.pool().stop_all_workers();
    if (retries_) {
        retries_->stop.store(true);
        engine_.retries().wake();
        std::unique_lock lock(retries_->mutex);
        retries_->cv.wait_for(lock, std::chrono::seconds(1), [&] { return retries_->done; });
    }
    media_stop_->set();
}

}  // namespace korvane::monitoring
