#pragma once
// The state behind an Observer and the small types its parts pass each other. Private to
// the watcher: each member function is defined in the file of its job, beside this one
// (intake, dispatch, listing, watch budget), and the public face is
// platform/inotify_watcher.cpp.
//
// Thread safety: queue_mutex guards the queue, inject_mutex the overflow seam's flag, and
// state_mutex the tree and every member after it. delivery_mutex guards no data: it orders
// the callbacks against `unschedule` (platform/inotify_watcher.cpp).

#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/inotify_watcher.h"
#include "platform/watch_tree.h"

namespace korvane::watch {

struct Observer::Impl {
    using Clock = WatchTree::Clock;

    static constexpr std::size_t DIRENT_BUFFER_SIZE = 32 * 1024;
    static constexpr const char* LIMIT_TEXT =
        "Limite de surveillances inotify atteinte (augmentez fs.inotify.max_user_watches)";

    struct Batch {
        std::vector<char> data;  // raw inotify records; empty for a marker
        Clock::time_point clean_before{};
        std::int64_t clean_before_wall = 0;
        bool marker = false;
        // A request to look at one folder again (`look_path`, files changed from
        // `look_since` on), queued by `look_again` behind the events already read.
        bool look = false;
        std::string look_path;
        std::int64_t look_since = 0;
    };

    struct EventView {
        int wd;
        std::uint32_t mask;
        std::uint32_t cookie;
        std::string_view name;
    };

    struct HeldEvent {
        int wd;
        std::uint32_t mask;
        std::uint32_t cookie;
        std::string name;
    };

    // The directory itself, when it was watched, waits in the tree's limbo under the cookie.
    struct PendingMove {
        Clock::time_point seen{};
        bool is_dir = false;
        std::string src_path;
        std::vector<EventHandler*> src_handlers;
        std::vector<HeldEvent> held;
    };

    struct Delivery {
        enum class Kind : unsigned char { created, moved, closed, incomplete };
        EventHandler* handler;
        Kind kind;
        FileSystemEvent event;
        std::int64_t since = 0;  // incomplete: what is left dates from then on
    };

    // Sub-directory names gathered by a listing, visited once it has ended: the listing
    // buffer is shared, so a walk cannot go down while it reads.
    class NameList {
    public:
        void add(const char* name) {
            packed_ += name;
            packed_ += '\0';
        }
        // Each `name.data()` is NUL-terminated, ready for the *at() calls.
        template <typename F>
        void for_each(F&& visit) const {
            for (std::size_t pos = 0; pos < packed_.size();) {
                std::string_view name(packed_.data() + pos);
                pos += name.size() + 1;
                visit(name);
            }
        }

    private:
        std::string packed_;  // names separated by NULs: no allocation per name
    };

    // The file systems' clock, that of ctime: a walk after lost events compares with it.
    static std::int64_t wall_ns() {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    }
    // The per-user limit on watches, or 0 when it cannot be read.
    static std::size_t system_watch_limit();

    // The instance of the shared folders (/tmp and the like), whose floods are another
    // user's to cause: its queue in memory is bounded, and what is past the bound is lost
    // as in a kernel overflow, which makes it walk its own roots again, never the others'.
    const bool shared_instance;
    // The other instance: the watch limit and its share are the user's, across both.
    Impl* peer = nullptr;

    int inotify_fd = -1;
    int stop_fd = -1;
    int kick_fd = -1;
    std::string init_error;

    // Reader to dispatcher.
    std::mutex queue_mutex;
    std::condition_variable queue_cv;
    std::deque<Batch> queue;
    std::size_t queued_bytes = 0;
    // Read past the bound (shared instance): dropped, and an overflow owed once there is
    // room again.
    bool over_bound = false;
    // The backlog grew large since the memory was last given back.
    bool backlog_was_large = false;

    std::atomic<bool> stopping{false};
    std::atomic<bool> started{false};
    std::atomic<int> live_threads{0};
    std::atomic<bool> losing{false};
    std::atomic<bool> overflow_requested{false};
    std::mutex inject_mutex;
    std::condition_variable inject_cv;
    bool inject_done = false;

    std::thread reader;
    std::thread dispatcher;
    std::atomic<std::thread::id> dispatcher_id{};

    std::mutex delivery_mutex;

    // Tree state, guarded by state_mutex.
    mutable std::mutex state_mutex;
    WatchTree tree{[this](int wd) { inotify_rm_watch(inotify_fd, wd); }};
    std::unordered_map<std::uint32_t, PendingMove> pending;
    std::int64_t last_clean_wall = wall_ns();
    std::size_t watch_limit = 0;  // the test seam's cap; 0: the system's alone
    std::function<void()> walk_step_hook;
    std::function<void(const std::string&)> rewalk_hook;
    // The tops of the other instance's roots (the home below a shared folder in a test):
    // this instance leaves them to it, so that no event comes twice.
    std::vector<std::pair<dev_t, ino_t>> left_to_peer;
    // Files reported lately, with the time of the report: a walk after lost events does
    // not report again a file whose change came before the last marker and was reported.
    std::unordered_map<std::string, std::int64_t> recent_reports;
    std::deque<std::pair<std::int64_t, std::string>> recent_order;
    const std::size_t system_limit = system_watch_limit();
    const uid_t user = ::geteuid();
    std::atomic<bool> foreign_limit_reported{false};
    // The directory that the last event's new sub-directory was opened in, kept open while
    // a backlog lasts: a burst of directories made in one place costs no walk from the
    // root for each. Dispatch thread only; let go whenever the queue runs dry.
    int parent_cache_wd = -1;
    int parent_cache_fd = -1;
    std::vector<Delivery> out;
    std::unique_ptr<char[]> dirent_buffer{new char[DIRENT_BUFFER_SIZE]};

    explicit Impl(bool shared);
    ~Impl();
    std::string start();

    // Threads (intake.cpp).
    void reader_main();
    void dispatch_main();
    void push_batches(std::vector<Batch>& batches);
    void kick_reader() const;
    void deliver(std::vector<Delivery>& deliveries);

    // Events (dispatch.cpp).
    void process_batch(const Batch& batch);
    void handle(const EventView& ev);
    void on_marker(const Batch& batch);
    void rescan_after_overflow();
    void emit_created(const Chain& chain, const std::string& path, bool is_dir);
    void emit_closed(const Chain& chain, const std::string& path);
    void emit_incomplete(const Chain& chain, const std::string& path, std::int64_t since);
    void remember_report(const std::string& path);
    bool reported_since(const std::string& path, std::int64_t change) const;
    void forget_reports_before(std::int64_t wall);
    void look_at(const std::string& path, std::int64_t since);
    Node* node_at(const std::string& path, Chain& chain);
    void list_budgeted(Node* node, const std::string& path, const Chain& chain, int fd,
                       std::int64_t since);
    void give_memory_back();

    // Watches (watch_budget.cpp). The functions given a directory's descriptor `fd` close
    // it.
    int add_watch(int fd, const struct stat& st, Root* root, const Node* parent);
    int add_watch_once(int fd, bool held = false);
    std::size_t total_watches() const;
    bool evict_foreign_anywhere(const Node* keep);
    bool foreign_share_full(const Root* root) const;
    void report_foreign_limit();
    bool foreign_past_share(int parent_fd, const char* name, const Root* root);
    void note(Node* node, const struct stat& st, const Root* root);

    // Walks and listings (listing.cpp).
    int parent_dir_fd(const Node* parent);
    void release_parent_cache();
    int open_node(const Node* node);
    class Level;
    struct LeafHint {
        bool trusted = false;  // st_nlink counts sub-directories on this file system
        dev_t dev = 0;
    };
    void place_tree(WatchHandle root_id, int top_wd, int fd, const LeafHint& hint);
    void list_new(Node* node, const std::string& path, const Chain& chain, int fd, int depth);
    void watch_new_directory(Node* parent, std::string_view name, const std::string& path,
                             const Chain& chain, Level* parent_level = nullptr);
    void rewalk(Node* node, std::string& path, const Chain& chain, std::int64_t since, int fd,
                int depth);

    // Lists the directory open at `fd` and gives its sub-directories' names. Every entry
    // but "." and ".." is first handed to `on_entry(name, type, st)` with its type: the
    // one the directory records, or fstatat's without following links where the file
    // system records none, and for regular files too when `stat_files` (then `st` points
    // at the result, else it is nullptr). An entry gone before that look is skipped.
    template <typename F>
    NameList list_directory(int fd, bool stat_files, F&& on_entry, char* buffer = nullptr);
};

}  // namespace korvane::watch
