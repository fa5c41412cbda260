#include "core/monitoring_session.h"

#include <sys/stat.h>

#include <thread>
#include <variant>

#include "utils/console.h"

namespace korvane::monitoring {

namespace {

bool exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

MonitoringSession::MonitoringSession(const std::vector<std::string>& roots, Options options)
    : observer_(std::make_shared<watch::Observer>()),
      handler_(std::make_shared<DownloadHandler>(true)),
      watches_(std::make_shared<WatchMap>()),
      media_stop_(std::make_shared<StopEvent>()) {
    start_workers(options.num_workers);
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
    if (!start_failure_.empty()) return;
    try {
        std::thread(usb_monitor_thread, observer_,
                    std::static_pointer_cast<watch::EventHandler>(handler_), watches_, media_stop_)
            .detach();
    } catch (...) {
        // Without the media thread the fixed roots are still watched.
    }
}

MonitoringSession::~MonitoringSession() { stop(); }

void MonitoringSession::stop() {
    if (stopped_) return;
    stopped_ = true;
    observer_->stop();
    observer_->join();
    stop_all_workers();
    media_stop_->set();
}

}  // namespace korvane::monitoring
