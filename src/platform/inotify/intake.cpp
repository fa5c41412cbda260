// The watcher's two threads, and how the events pass from one to the other.
//
// The reader does nothing but poll() the inotify fd and copy what read() gives into an
// in-memory queue, so the kernel's bounded queue is drained as fast as the events come.
// After each drain (read() said EAGAIN) it queues a "clean" marker stamped with the time
// taken just before that last read: every event generated before that time is in the queue
// ahead of the marker. The markers are the dispatcher's clock (dispatch.cpp); while it waits
// for one and nothing comes, it asks the reader for a fresh one.
//
// The dispatch thread interprets each batch under the state mutex and runs the callbacks
// that came of it outside it, under the delivery mutex.
//
// The shared folders' instance bounds what waits in memory: past MAX_SHARED_BACKLOG bytes
// the reader drops what it reads, as a full kernel queue would, and once the dispatcher
// has made room it queues an overflow, so that the shared roots (and they alone) are
// walked again. After a large backlog has been worked off, the memory it took is given
// back to the system.

#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/inotify/observer_impl.h"
#include "utils/fs.h"

namespace korvane::watch {
namespace {

constexpr std::size_t READ_BUFFER_SIZE = 256 * 1024;
// While moves or fresh listings wait for a marker and nothing comes, the reader is asked
// for one this often.
constexpr auto MARKER_POLL = std::chrono::milliseconds(10);
// What the shared folders' events may hold in memory before the reader drops them.
constexpr std::size_t MAX_SHARED_BACKLOG = 8 * 1024 * 1024;
// A backlog this large is worth giving its memory back once worked off.
constexpr std::size_t LARGE_BACKLOG = 1024 * 1024;

using fs::error_text;

}  // namespace

Observer::Impl::Impl(bool shared) : shared_instance(shared) {
    inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd < 0) {
        init_error = error_text(errno);
        return;
    }
    stop_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    kick_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stop_fd < 0 || kick_fd < 0) init_error = error_text(errno);
}

Observer::Impl::~Impl() {
    release_parent_cache();
    for (int fd : {inotify_fd, stop_fd, kick_fd})
        if (fd >= 0) ::close(fd);
}

std::string Observer::Impl::start() {
    if (!init_error.empty()) return init_error;
    if (started.exchange(true)) return "Surveillance déjà démarrée";
    live_threads.store(2);
    try {
        reader = std::thread([this] { reader_main(); });
    } catch (const std::exception& e) {
        live_threads.store(0);
        return e.what();
    }
    try {
        dispatcher = std::thread([this] { dispatch_main(); });
    } catch (const std::exception& e) {
        live_threads.fetch_sub(1);
        return e.what();
    }
    return {};
}

void Observer::Impl::push_batches(std::vector<Batch>& batches) {
    if (batches.empty()) return;
    {
        std::lock_guard lock(queue_mutex);
        for (auto& b : batches) {
            if (over_bound && queued_bytes < MAX_SHARED_BACKLOG / 2) {
                // Room again: what was dropped is made up for by a walk of the shared
                // roots, queued behind what is still waiting.
                over_bound = false;
                Batch overflow;
                overflow.data.resize(sizeof(inotify_event));
                inotify_event ev{};
                ev.wd = -1;
                ev.mask = IN_Q_OVERFLOW;
                std::memcpy(overflow.data.data(), &ev, sizeof ev);
                queued_bytes += overflow.data.size();
                queue.push_back(std::move(overflow));
            }
            // A marker while events are dropped would vouch for events that never came.
            if (over_bound && !b.look) continue;
            if (shared_instance && !b.marker && !b.look &&
                queued_bytes + b.data.size() > MAX_SHARED_BACKLOG) {
                over_bound = true;
                continue;
            }
            queued_bytes += b.data.size();
            if (queued_bytes > LARGE_BACKLOG) backlog_was_large = true;
            queue.push_back(std::move(b));
        }
    }
    batches.clear();
    queue_cv.notify_one();
}

// The memory of a backlog worked off goes back to the system: the queue's blocks, the
// deliveries' buffer, and what the allocator keeps of freed blocks.
void Observer::Impl::give_memory_back() {
    {
        std::lock_guard lock(queue_mutex);
        if (!backlog_was_large || !queue.empty()) return;
        backlog_was_large = false;
        queue.shrink_to_fit();
    }
    {
        std::lock_guard state(state_mutex);
        std::vector<Delivery>().swap(out);
        if (recent_reports.empty()) {
            std::unordered_map<std::string, std::int64_t>().swap(recent_reports);
            std::deque<std::pair<std::int64_t, std::string>>().swap(recent_order);
        }
    }
    ::malloc_trim(0);
}

void Observer::Impl::kick_reader() const {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(kick_fd, &one, sizeof one);
}

void Observer::Impl::reader_main() {
    std::unique_ptr<char[]> buffer(new char[READ_BUFFER_SIZE]);
    std::vector<Batch> ready;
    pollfd fds[3] = {{inotify_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}, {kick_fd, POLLIN, 0}};
    while (!stopping.load()) {
        int r = ::poll(fds, 3, -1);
        if (r < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) break;
        if (fds[2].revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] ssize_t n = ::read(kick_fd, &count, sizeof count);
        }
        for (;;) {
            Clock::time_point before = Clock::now();
            std::int64_t before_wall = wall_ns();
            ssize_t n = ::read(inotify_fd, buffer.get(), READ_BUFFER_SIZE);
            if (n > 0) {
                if (!losing.load()) {
                    Batch b;
                    b.data.assign(buffer.get(), buffer.get() + n);
                    ready.push_back(std::move(b));
                    // Hand a big burst over piece by piece rather than at its end.
                    push_batches(ready);
                }
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (!losing.load()) {
                Batch marker;
                marker.marker = true;
                marker.clean_before = before;
                marker.clean_before_wall = before_wall;
                ready.push_back(std::move(marker));
            }
            break;
        }
        if (overflow_requested.exchange(false)) {
            losing.store(false);
            Batch b;
            b.data.resize(sizeof(inotify_event));
            inotify_event ev{};
            ev.wd = -1;
            ev.mask = IN_Q_OVERFLOW;
            std::memcpy(b.data.data(), &ev, sizeof ev);
            ready.push_back(std::move(b));
            push_batches(ready);
            std::lock_guard lock(inject_mutex);
            inject_done = true;
            inject_cv.notify_all();
        }
        push_batches(ready);
    }
    live_threads.fetch_sub(1);
}

void Observer::Impl::dispatch_main() {
    dispatcher_id.store(std::this_thread::get_id());
    std::deque<Batch> work;
    std::vector<Delivery> deliveries;
    bool waiting_for_marker = false;
    while (!stopping.load()) {
        {
            std::unique_lock lock(queue_mutex);
            if (queue.empty()) {
                lock.unlock();
                {
                    std::lock_guard state(state_mutex);
                    release_parent_cache();
                }
                give_memory_back();
                lock.lock();
            }
            // Events were dropped: the reader's next marker finds room for the overflow.
            if (queue.empty() && over_bound) kick_reader();
            while (queue.empty() && !stopping.load()) {
                if (waiting_for_marker || over_bound) {
                    if (queue_cv.wait_for(lock, MARKER_POLL) == std::cv_status::timeout &&
                        queue.empty())
                        kick_reader();
                } else {
                    queue_cv.wait(lock);
                }
            }
            if (stopping.load()) break;
            work.swap(queue);
            queued_bytes = 0;
        }
        // Batch by batch, so that the head of a backlog is delivered before its tail is
        // even parsed.
        for (const Batch& b : work) {
            std::lock_guard delivering(delivery_mutex);
            {
                std::lock_guard lock(state_mutex);
                process_batch(b);
                deliveries.swap(out);
                waiting_for_marker = !pending.empty() || tree.has_fresh_listings();
            }
            deliver(deliveries);
            deliveries.clear();
            if (stopping.load()) break;
        }
        work.clear();
    }
    live_threads.fetch_sub(1);
}

void Observer::Impl::deliver(std::vector<Delivery>& deliveries) {
    for (Delivery& d : deliveries) {
        if (stopping.load()) return;
        // A handler's failure stays with that event: it must not end the dispatch thread.
        try {
            switch (d.kind) {
                case Delivery::Kind::created:
                    d.handler->on_created(d.event);
                    break;
                case Delivery::Kind::moved:
                    d.handler->on_moved(d.event);
                    break;
                case Delivery::Kind::closed:
                    d.handler->on_closed(d.event);
                    break;
                case Delivery::Kind::incomplete:
                    d.handler->on_incomplete(d.event, d.since);
                    break;
            }
        } catch (...) {
        }
    }
}

}  // namespace korvane::watch
