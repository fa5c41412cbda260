#pragma once
// The removable-media watcher: polls the media roots every 5 seconds and adds or removes
// recursive watches as media come and go.
//
// Thread safety: a pass touches the mapping it is given; one thread polls.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/inotify_watcher.h"

namespace korvane::monitoring {

// Watched path to watch handle, in the order the watches were added.
using WatchMap = std::vector<std::pair<std::string, watch::WatchHandle>>;

// A folder whose entries are mount points. In a shared one ("/media", where every user's
// media folder and media lie side by side) only the user's own count (place::
// is_users_medium); in the user's own folder every medium does.
struct MediaRoot {
    MediaRoot(std::string path, bool shared = false) : path(std::move(path)), shared(shared) {}
    bool operator==(const MediaRoot&) const = default;

    std::string path;
    bool shared;
};

// "/run/media/{user}" then the shared "/media", {user} being the account's name; without
// one, "/media" alone.
std::vector<MediaRoot> default_media_dirs();

// Mount points that could not be watched: said once, and not tried again until they are
// gone (a pass that no longer finds one forgets it).
using UnwatchableMedia = std::vector<std::string>;

// One pass over the media roots; gives the mount points found. A DownloadHandler learns
// each medium as a root of its own.
std::vector<std::string> check_usb_mounts_once(watch::Observer& observer,
                                               watch::EventHandler& event_handler,
                                               WatchMap& current_watches,
                                               const std::vector<MediaRoot>* media_dirs = nullptr,
                                               UnwatchableMedia* unwatchable = nullptr);

// A flag that a thread can wait for.
struct StopEvent {
    void set();
    bool is_set();
    // Waits up to `seconds`; true when the event was set.
    bool wait(double seconds);

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool flag_ = false;
};
// Polls every 5 seconds until `stop_event` (when given) is set. The thread shares the
// watcher, handler and mapping with its starter, which may drop
// its own references before the thread ends. Without a stop event it never ends: run it
// on a detached thread, which ends with the process.
void usb_monitor_thread(std::shared_ptr<watch::Observer> observer,
                        std::shared_ptr<watch::EventHandler> event_handler,
                        std::shared_ptr<WatchMap> current_watches,
                        std::shared_ptr<StopEvent> stop_event = nullptr);

}  // namespace korvane::monitoring
