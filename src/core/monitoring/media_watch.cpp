// The removable-media poller: each pass lists the media roots and adds or removes a
// recursive watch as media come and go.
#include "core/monitoring/media_watch.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "core/detection/file_place.h"
#include "core/monitoring/monitoring.h"
#include "utils/console.h"

namespace korvane::monitoring {

namespace {

// Links to directories count: `st` is what the mount point names.
bool is_directory(const std::string& path, struct stat& st) {
    // stat follows links, so a link to a directory counts. `st` then describes the target, whose
    // owner the shared-root check uses.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

bool path_exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// Without an account name, the per-user root cannot be built, so only the shared /media is polled.
std::vector<MediaRoot> default_media_dirs() {
    const std::string user = place::account_name();
    if (user.empty()) return {MediaRoot("/media", /*shared=*/true)};
    return {MediaRoot("/run/media/" + user), MediaRoot("/media", /*shared=*/true)};
}

std::vector<std::string> check_usb_mounts_once(watch::Observer& observer,
                                               watch::EventHandler& event_handler,
                                               WatchMap& current_watches,
                                               const std::vector<MediaRoot>* media_dirs,
                                               UnwatchableMedia* unwatchable) {
    // The default roots are recomputed on every pass when none are given.
    const std::vector<MediaRoot> roots = media_dirs ? *media_dirs : default_media_dirs();
    std::vector<std::string> found;
    for (const auto& [root, shared] : roots) {
        if (!path_exists(root)) continue;
        DIR* dir = ::opendir(root.c_str());
        if (!dir) continue;
        // The names are collected and the directory closed before any stat or schedule, so the
        // stream is not held open while watches are added.
        std::vector<std::string> names;
        while (dirent* entry = ::readdir(dir)) {
            std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            names.emplace_back(name);
        }
        ::closedir(dir);
        for (const std::string& name : names) {
            std::string mnt_point = root;
            // For example, root "/media" and name "usb" give "/media/usb"; a root already ending
            // in '/' gets no second slash.
            if (mnt_point.empty() || mnt_point.back() != '/') mnt_point += '/';
            mnt_point += name;
            struct stat st;
            if (!is_directory(mnt_point, st)) continue;
            // Another user's media folder or medium: neither watched nor announced.
            if (shared && !place::is_users_medium(name, st.st_uid)) continue;
            // A mount point is recorded as found before the known and unwatchable checks. Media
            // already watched, or that failed before, therefore still count as present and are not
            // removed below.
            found.push_back(mnt_point);
            bool known = false;
            for (const auto& [path, handle] : current_watches) known = known || path == mnt_point;
            if (known) continue;
            // A mount point that could not be watched is neither retried nor announced again while
            // it stays mounted.
            if (unwatchable && contains(*unwatchable, mnt_point)) continue;
            console::say("[*] Nouveau lecteur détecté : " + mnt_point);
            auto result = observer.schedule(event_handler, mnt_point, true);
            if (auto* handle = std::get_if<watch::WatchHandle>(&result)) {
                current_watches.emplace_back(mnt_point, *handle);
                // Only a DownloadHandler is told of the new root; any other handler just gets the
                // watch.
                if (auto* downloads = dynamic_cast<DownloadHandler*>(&event_handler))
                    downloads->add_root(mnt_point);
            } else {
                console::say("[!] Impossible de surveiller " + mnt_point + ": " +
                             std::get<std::string>(result));
                if (unwatchable) unwatchable->push_back(mnt_point);
            }
        }
    }
    // Failures for media that are no longer mounted are forgotten, so a medium that comes back
    // later is tried again.
    if (unwatchable)
        std::erase_if(*unwatchable, [&](const std::string& mnt) { return !contains(found, mnt); });

    // Limits removal to paths under the media roots. Watches on other folders kept in the same map
    // are never unscheduled here.
    auto is_media_watch = [&](const std::string& path) {
        if (path.starts_with("/run/media/") || path.starts_with("/media/")) return true;
        for (const auto& media_root : roots)
            if (path.starts_with(media_root.path)) return true;
        return false;
    };
    // The loop walks a copy, and the removed entries are erased afterwards in one pass.
    const WatchMap snapshot = current_watches;
    std::vector<std::string> removed;
    for (const auto& [mnt, handle] : snapshot) {
        if (!is_media_watch(mnt)) continue;
        if (contains(found, mnt)) continue;
        console::say("[*] Lecteur déconnecté : " + mnt);
        observer.unschedule(handle);
        if (auto* downloads = dynamic_cast<DownloadHandler*>(&event_handler))
            downloads->remove_root(mnt);
        removed.push_back(mnt);
    }
    std::erase_if(current_watches, [&](const std::pair<std::string, watch::WatchHandle>& w) {
        return std::find(removed.begin(), removed.end(), w.first) != removed.end();
    });
    return found;
}

// The flag is set under the lock, so the predicate in wait cannot miss it; the waiters are
// notified after the lock is released.
void StopEvent::set() {
    {
        std::lock_guard lock(mutex_);
        flag_ = true;
    }
    cv_.notify_all();
}

bool StopEvent::is_set() {
    std::lock_guard lock(mutex_);
    return flag_;
}

bool StopEvent::wait(double seconds) {
    std::unique_lock lock(mutex_);
    // The predicate re-checks the flag after each wakeup. The result is true when the flag was set
    // before or during the wait, and false on timeout.
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return flag_; });
}

// The shared pointers are taken by value on purpose: they keep the watcher, handler and
// mapping alive for as long as the thread runs, whatever its starter drops meanwhile.
// NOLINTBEGIN(performance-unnecessary-value-param)
void usb_monitor_thread(std::shared_ptr<watch::Observer> observer,
                        std::shared_ptr<watch::EventHandler> event_handler,
                        std::shared_ptr<WatchMap> current_watches,
                        std::shared_ptr<StopEvent> stop_event) {
    // NOLINTEND(performance-unnecessary-value-param)
    UnwatchableMedia unwatchable;
    // The stop flag is checked before each pass. With a stop event, the wait also ends as soon as
    // the event is set, instead of after the full 5 seconds.
    for (;;) {
        if (stop_event && stop_event->is_set()) return;
        // A throwing pass is swallowed so the poller keeps running; watches added earlier in that
        // pass stay in the map.
        try {
            // `unwatchable` lives for the whole thread, so failed mount points are remembered from
            // one pass to the next.
            check_usb_mounts_once(*observer, *event_handler, *current_watches, nullptr,
                                  &unwatchable);
        } catch (...) {
            // The next pass comes in 5 seconds.
        }
        if (stop_event) {
            if (stop_event->wait(5.0)) return;
        } else {
            std::this_thread::sleep_for(std::chrono::seconds(5));
        }
    }
}

}  // namespace korvane::monitoring
