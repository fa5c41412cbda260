// Side-by-side measurements of the recursive watcher against inotifywait (inotify-tools)
// and Python watchdog: time to place recursive watches over a tree of 20,021 directories,
// delivery under bursts (lost, duplicated, latency of the last event after the creator
// ends), and the time from a file's creation to its path entering the work queue.
//
// Every tool runs as a child process that prints one path per event on its standard
// output; this driver reads the pipes and stamps each line when it arrives, and the
// files are made by a separate process (this program again, in a "create" mode), so the
// three tools are measured the same way. Run it through watch_bench.sh.
//
//   watch_bench run <work dir> [python3]    the whole comparison, as a table
//   watch_bench watch <dir>                 our watcher as a stand-alone tool
//   watch_bench create <kind> <dir> <n>     the file maker (kind: burst, flat, deep)
//   watch_bench queue <work dir>            only the creation-to-queue latencies
//   watch_bench media <medium> <home>       a home file's queueing while a large medium
//                                           is walked (the medium an empty mount point)

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/engine/engine.h"
#include "core/monitoring/monitoring.h"
#include "platform/inotify_watcher.h"

// Passed to posix_spawnp so that every child inherits this process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using korvane::watch::FileSystemEvent;
using korvane::watch::Observer;

// Returns b minus a in milliseconds, which is negative when b comes before a.
double ms_between(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Finds the running binary through /proc/self/exe so that the watch and create children run this
// same program. readlink writes no terminator, so the string is built from the returned length. If
// readlink fails, the bare name is used and posix_spawnp looks it up in PATH.
std::string self_exe() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, n) : "watch_bench";
}

// Reads the VmHWM line of /proc/self/status, the peak resident size in KiB; atol skips the spaces
// after the label. Returns -1 if the file cannot be opened or the line is missing.
long peak_rss_kib() {
    FILE* f = std::fopen("/proc/self/status", "re");
    if (!f) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "VmHWM:", 6) == 0) kib = std::atol(line + 6);
    std::fclose(f);
    return kib;
}

// Creates an empty file, or empties an existing one. A failure is ignored, so a file that was
// never made shows up only as an event that never arrived.
void make_file(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
}

// ---------------------------------------------------------------- modes run as children

class PrintingHandler : public korvane::watch::EventHandler {
public:
    // Created paths are printed by their source and moves by their destination, the same as the
    // inotifywait create/moved_to events and the watchdog script, so that all three tools print
    // comparable lines.
    void on_created(const FileSystemEvent& e) override { put(e.src_path); }
    void on_moved(const FileSystemEvent& e) override { put(e.dest_path); }

private:
    // The flush after each line makes the line reach the pipe when the event is handled, not when
    // a buffer fills; the driver stamps a line at the moment it arrives.
    void put(const std::string& path) {
        std::fwrite(path.data(), 1, path.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
};

// Times schedule alone, which is the placing of the recursive watches, then starts the observer
// and writes "ready <ms> <peak RSS KiB> <watch count>" to stderr, where placement parses it. The
// process then sleeps until a signal; finish sends SIGTERM.
int watch_mode(const std::string& dir) {
    PrintingHandler handler;
    Observer observer;
    auto t0 = Clock::now();
    auto r = observer.schedule(handler, dir);
    auto t1 = Clock::now();
    // schedule returns a variant; when it does not hold a WatchHandle, it holds an error text.
    if (!std::holds_alternative<korvane::watch::WatchHandle>(r)) {
        std::fprintf(stderr, "schedule: %s\n", std::get<std::string>(r).c_str());
        return 1;
    }
    observer.start();
    std::fprintf(stderr, "ready %.1f %ld %zu\n", ms_between(t0, t1), peak_rss_kib(),
                 observer.watch_count_for_testing());
    std::fflush(stderr);
    pause();  // until SIGTERM
    return 0;
}

// burst makes n files straight in dir. Any other kind makes n new directories with 100 files each;
// deep first creates t<n>, then a, then b, one mkdir each, and puts the files in b. For example,
// deep with n=60 makes 180 directories and 6,000 files.
int create_mode(const std::string& kind, const std::string& dir, int n) {
    if (kind == "burst") {
        for (int i = 0; i < n; ++i) make_file(dir + "/f" + std::to_string(i));
    } else {
        for (int t = 0; t < n; ++t) {
            std::string d = dir + "/t" + std::to_string(t);
            if (kind == "deep") {
                ::mkdir(d.c_str(), 0755);
                ::mkdir((d + "/a").c_str(), 0755);
                d += "/a/b";
            }
            ::mkdir(d.c_str(), 0755);
            for (int i = 0; i < 100; ++i) make_file(d + "/f" + std::to_string(i));
        }
    }
    // The moment the last file exists, on the clock the driver reads (CLOCK_MONOTONIC).
    std::printf("end %lld\n", (long long)std::chrono::duration_cast<std::chrono::nanoseconds>(
                                  Clock::now().time_since_epoch())
                                  .count());
    return 0;
}

// ---------------------------------------------------------------- driver

struct Child {
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
    // Guards lines and err_lines, which the reader thread appends to while wait_line and burst
    // read them. done is set once both pipes have closed.
    std::mutex mutex;
    // Each stdout line is stored with the time the reader saw it.
    std::vector<std::pair<std::string, Clock::time_point>> lines;  // stdout
    std::vector<std::string> err_lines;
    std::thread reader;
    std::atomic<bool> done{false};
};

// Polls both pipes until each one reaches end of file or an error. Every line from one read gets
// the same timestamp, taken just after the read and before splitting. A partial line stays in part
// until a later read completes it. EINTR is retried; any other poll error ends the loop.
void read_child(Child& c) {
    std::string out_part, err_part;
    char buf[65536];
    pollfd fds[2] = {{c.out_fd, POLLIN, 0}, {c.err_fd, POLLIN, 0}};
    int open = 2;
    while (open > 0) {
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR are included so a closed pipe is read once more, returns 0 and
            // is dropped; a negative fd also makes poll skip that entry.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                fds[i].fd = -1;
                --open;
                continue;
            }
            auto now = Clock::now();
            std::string& part = i == 0 ? out_part : err_part;
            part.append(buf, n);
            std::size_t start = 0, nl;
            // Lines are moved into the shared vectors under the lock, so readers never see a
            // vector in the middle of an append.
            std::lock_guard lock(c.mutex);
            while ((nl = part.find('\n', start)) != std::string::npos) {
                std::string line = part.substr(start, nl - start);
                if (i == 0)
                    c.lines.emplace_back(std::move(line), now);
                else
                    c.err_lines.push_back(std::move(line));
                start = nl + 1;
            }
            part.erase(0, start);
        }
    }
    c.done = true;
}

// The pipes are O_CLOEXEC, so only the copies dup2'd onto fd 1 and 2 survive exec. The parent
// closes its write ends straight away so that end of file arrives when the child exits. Returns
// nullptr if a pipe or the spawn fails; otherwise a reader thread is already running.
std::unique_ptr<Child> spawn(const std::vector<std::string>& argv) {
    auto c = std::make_unique<Child>();
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return nullptr;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawnp(&c->pid, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    if (rc != 0) {
        ::close(out[0]);
        ::close(err[0]);
        return nullptr;
    }
    c->out_fd = out[0];
    c->err_fd = err[0];
    // The thread gets a raw pointer because the unique_ptr is moved out on return; the Child
    // object itself stays at the same address.
    Child* raw = c.get();
    c->reader = std::thread([raw] { read_child(*raw); });
    return c;
}

// SIGTERM and waitpid come before the join: once the child is gone its pipes close, the reader
// sees end of file and the join can return. This must run before a Child is destroyed, because
// destroying a joinable std::thread terminates the program.
void finish(Child& c) {
    ::kill(c.pid, SIGTERM);
    int status;
    ::waitpid(c.pid, &status, 0);
    if (c.reader.joinable()) c.reader.join();
    ::close(c.out_fd);
    ::close(c.err_fd);
}

// Checks every 200 µs, looking only at lines that arrived since the last check, stderr first and
// then stdout. Returns true with the line in found on a match, and false at the deadline or once
// the reader has finished without a match.
bool wait_line(Child& c, const std::function<bool(const std::string&)>& match, double seconds,
               std::string* found = nullptr) {
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    std::size_t seen_out = 0, seen_err = 0;
    while (Clock::now() < deadline) {
        {
            std::lock_guard lock(c.mutex);
            for (; seen_err < c.err_lines.size(); ++seen_err)
                if (match(c.err_lines[seen_err])) {
                    if (found) *found = c.err_lines[seen_err];
                    return true;
                }
            for (; seen_out < c.lines.size(); ++seen_out)
                if (match(c.lines[seen_out].first)) {
                    if (found) *found = c.lines[seen_out].first;
                    return true;
                }
        }
        // done is tested after the scan, so lines read just before end of file are still matched.
        if (c.done) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return false;
}

// argv builds the command line for a watched directory; ready recognises the line a tool prints
// once its watches are in place.
struct Tool {
    std::string name;
    std::function<std::vector<std::string>(const std::string& dir)> argv;
    std::function<bool(const std::string&)> ready;
};

void remove_tree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

// delivered counts distinct expected paths and duplicated counts extra copies of them.
// last_latency_ms stays -1 when no expected path arrived. ok stays false when the tool failed to
// start or did not report ready within 30 s.
struct BurstResult {
    std::size_t expected = 0, delivered = 0, duplicated = 0;
    double last_latency_ms = -1;
    bool ok = false;
};

// Starts the tool on a fresh empty directory, runs the creator, and counts.
BurstResult burst(const Tool& tool, const std::string& work, const std::string& kind, int n) {
    BurstResult r;
    std::string dir = work + "/burst-" + kind;
    remove_tree(dir);
    ::mkdir(dir.c_str(), 0755);
    auto child = spawn(tool.argv(dir));
    if (!child || !wait_line(*child, tool.ready, 30)) {
        if (child) finish(*child);
        return r;
    }
    // Mirrors the paths that create_mode makes; lines for directories such as a or b are not in
    // the set and are ignored.
    std::unordered_set<std::string> expected;
    if (kind == "burst") {
        for (int i = 0; i < n; ++i) expected.insert(dir + "/f" + std::to_string(i));
    } else {
        for (int t = 0; t < n; ++t) {
            std::string d = dir + "/t" + std::to_string(t) + (kind == "deep" ? "/a/b" : "");
            for (int i = 0; i < 100; ++i) expected.insert(d + "/f" + std::to_string(i));
        }
    }
    // Fallback used if the creator cannot be spawned or prints no end line: the moment just before
    // it starts.
    auto creator_end = Clock::now();
    if (auto creator = spawn({self_exe(), "create", kind, dir, std::to_string(n)})) {
        int status;
        ::waitpid(creator->pid, &status, 0);
        creator->reader.join();
        ::close(creator->out_fd);
        ::close(creator->err_fd);
        // The creator's end stamp, in nanoseconds on the steady clock, becomes a time_point that
        // compares directly with the reader's stamps.
        for (const auto& [line, at] : creator->lines)
            if (line.rfind("end ", 0) == 0)
                creator_end =
                    Clock::time_point(std::chrono::nanoseconds(std::atoll(line.c_str() + 4)));
    }
    // Wait for everything, or for 3 seconds without a new line.
    std::size_t last_count = 0;
    auto last_change = Clock::now();
    std::unordered_map<std::string, int> counts;
    Clock::time_point last_event{};
    std::size_t scanned = 0;
    // Ends when every expected path has been seen and 500 ms have passed since the last one, or
    // when 3 s go by with no new line at all. For example, if a tool drops 10 of 100,000 files,
    // the loop waits 3 s after its last line and stops with 99,990 delivered.
    for (;;) {
        {
            std::lock_guard lock(child->mutex);
            for (; scanned < child->lines.size(); ++scanned) {
                const auto& [line, at] = child->lines[scanned];
                if (expected.count(line)) {
                    ++counts[line];
                    last_event = at;
                }
            }
        }
        if (counts.size() == expected.size() &&
            Clock::now() - last_event > std::chrono::milliseconds(500))
            break;
        if (scanned != last_count) {
            last_count = scanned;
            last_change = Clock::now();
        } else if (Clock::now() - last_change > std::chrono::seconds(3)) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    finish(*child);
    r.ok = true;
    r.expected = expected.size();
    r.delivered = counts.size();
    // A path reported three times adds 2 duplicates.
    for (const auto& [p, k] : counts) r.duplicated += k - 1;
    r.last_latency_ms =
        last_event == Clock::time_point{} ? -1 : ms_between(creator_end, last_event);
    remove_tree(dir);
    return r;
}

// Measures from spawn to the ready line, so for inotifywait the time includes process start-up.
// Returns -1 if the spawn fails or no ready line comes within 120 s. The RSS is taken from the
// field after the milliseconds; without that field it becomes -1.
double placement(const Tool& tool, const std::string& tree, long* rss_kib) {
    auto t0 = Clock::now();
    auto child = spawn(tool.argv(tree));
    std::string line;
    if (!child || !wait_line(*child, tool.ready, 120, &line)) {
        if (child) finish(*child);
        return -1;
    }
    double elapsed = ms_between(t0, Clock::now());
    // Tools that time themselves print "ready <ms> [rss]": their own figure excludes start-up.
    if (line.rfind("ready ", 0) == 0) {
        elapsed = std::atof(line.c_str() + 6);
        if (rss_kib) {
            const char* sp = std::strchr(line.c_str() + 6, ' ');
            *rss_kib = sp ? std::atol(sp + 1) : -1;
        }
    }
    finish(*child);
    return elapsed;
}

struct LatencyStats {
    double median = -1, p99 = -1;
    std::size_t n = 0;
};

// Takes a copy and sorts it. The median is the upper middle value and p99 sits at index min(n-1,
// n*99/100): n=50 gives 49 (the maximum) and n=1000 gives 990. An empty input leaves median and
// p99 at -1 with n 0.
LatencyStats stats(std::vector<double> v) {
    LatencyStats s;
    s.n = v.size();
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    s.median = v[v.size() / 2];
    s.p99 = v[std::min(v.size() - 1, v.size() * 99 / 100)];
    return s;
}

// The time from a file's creation to its path entering the work queue, in this process.
class QueueClock : public korvane::monitoring::DownloadHandler {
public:
    // process_file does nothing, so the measurement stops at queueing. Each override lets the
    // monitor's handler run first and stamps afterwards, so the stamp follows the handler's own
    // queueing.
    QueueClock() : DownloadHandler(true) {}
    void process_file(const std::string&) override {}
    void on_created(const FileSystemEvent& e) override {
        DownloadHandler::on_created(e);
        stamp(e.src_path);
    }
    void on_moved(const FileSystemEvent& e) override {
        DownloadHandler::on_moved(e);
        stamp(e.dest_path);
    }
    std::mutex mutex;
    std::unordered_map<std::string, Clock::time_point> queued;

private:
    void stamp(const std::string& path) {
        auto now = Clock::now();
        std::lock_guard lock(mutex);
        // emplace keeps the first stamp if a path is reported twice.
        queued.emplace(path, now);
    }
};

// Twenty directories of 200 sub-directories each are made before scheduling, so they are watched
// from the start. Then comes a burst of 100,000 files, followed by 20 rounds that each move one
// big directory out and at once make 50 files, 1,000 in all. Returns the statistics for both
// phases.
std::pair<LatencyStats, LatencyStats> queue_latency(const std::string& work) {
    std::string dir = work + "/queue";
    std::string outside = work + "/queue-outside";
    remove_tree(dir);
    remove_tree(outside);
    ::mkdir(dir.c_str(), 0755);
    ::mkdir(outside.c_str(), 0755);
    const int reps = 20, subdirs = 200, files_after = 50;
    for (int r = 0; r < reps; ++r) {
        std::string b = dir + "/big" + std::to_string(r);
        ::mkdir(b.c_str(), 0755);
        for (int s = 0; s < subdirs; ++s) ::mkdir((b + "/s" + std::to_string(s)).c_str(), 0755);
    }
    QueueClock handler;
    Observer observer;
    observer.schedule(handler, dir);
    observer.start();
    korvane::monitoring::start_workers(2);

    // Returns once every path has been stamped or after 30 s. Paths still missing are left out by
    // collect, so n in the statistics shows how many actually arrived.
    auto wait_all = [&](const std::vector<std::string>& paths) {
        auto deadline = Clock::now() + std::chrono::seconds(30);
        while (Clock::now() < deadline) {
            {
                std::lock_guard lock(handler.mutex);
                if (std::all_of(paths.begin(), paths.end(),
                                [&](const std::string& p) { return handler.queued.count(p); }))
                    return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    auto collect = [&](const std::vector<std::string>& paths,
                       const std::vector<Clock::time_point>& made) {
        std::vector<double> v;
        std::lock_guard lock(handler.mutex);
        for (std::size_t i = 0; i < paths.size(); ++i)
            if (auto it = handler.queued.find(paths[i]); it != handler.queued.end())
                v.push_back(ms_between(made[i], it->second));
        return v;
    };

    // Burst: 100,000 files in the watched directory.
    const int n = 100000;
    std::vector<std::string> paths(n);
    std::vector<Clock::time_point> made(n);
    for (int i = 0; i < n; ++i) paths[i] = dir + "/q" + std::to_string(i);
    for (int i = 0; i < n; ++i) {
        // Stamped just before each creation, so the latency includes opening and closing the file.
        made[i] = Clock::now();
        make_file(paths[i]);
    }
    wait_all(paths);
    LatencyStats under_burst = stats(collect(paths, made));

    // A directory with its sub-directories moved out, then files made at once.
    std::vector<std::string> after_paths;
    std::vector<Clock::time_point> after_made;
    for (int r = 0; r < reps; ++r) {
        std::string name = "big" + std::to_string(r);
        // The files are made right after the move, while the watcher is still dealing with a
        // moved-out tree of 201 directories. The 30 ms pause separates the rounds.
        std::rename((dir + "/" + name).c_str(), (outside + "/" + name).c_str());
        for (int i = 0; i < files_after; ++i) {
            std::string p = dir + "/after" + std::to_string(r) + "-" + std::to_string(i);
            after_made.push_back(Clock::now());
            make_file(p);
            after_paths.push_back(p);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    wait_all(after_paths);
    LatencyStats after_move = stats(collect(after_paths, after_made));
    // The observer is stopped and joined before the workers are stopped.
    observer.stop();
    observer.join();
    korvane::monitoring::stop_all_workers();
    remove_tree(dir);
    remove_tree(outside);
    return {under_burst, after_move};
}

// A medium of 300,000 files in 30,000 directories is mounted and walked while files keep
// appearing in the home: the time from each home file's creation to its queueing, during
// the medium's first walk.
int media_mode(const std::string& medium, const std::string& home) {
    // 30,000 directories of 10 files each, 300,000 files in all. Home is scheduled first; the
    // medium is scheduled on another thread while home files are made one at a time, each waited
    // on for up to 30 s, with a 20 ms pause after each, until the walk ends.
    const int dirs = 30000, files_per_dir = 10, per_level = 100;
    for (int d = 0; d < dirs; ++d) {
        // 300 directories of 100 sub-directories each: two levels, as media are.
        std::string top = medium + "/g" + std::to_string(d / per_level);
        // Directory d goes under g<d/100>; for example d=250 lies in g2/d250, and g2 was created
        // when d was 200.
        if (d % per_level == 0) ::mkdir(top.c_str(), 0755);
        std::string dir = top + "/d" + std::to_string(d);
        ::mkdir(dir.c_str(), 0755);
        for (int f = 0; f < files_per_dir; ++f) make_file(dir + "/f" + std::to_string(f));
    }
    QueueClock home_clock;
    QueueClock medium_clock;
    Observer observer;
    observer.schedule(home_clock, home);
    observer.start();
    korvane::monitoring::start_workers(2);

    // walk_start and walk_end are written by the walker thread and read only after the join.
    std::atomic<bool> walked{false};
    Clock::time_point walk_start = Clock::now(), walk_end{};
    std::thread walker([&] {
        walk_start = Clock::now();
        observer.schedule(medium_clock, medium);
        walk_end = Clock::now();
        walked = true;
    });
    std::vector<double> during;
    for (int i = 0; !walked.load(); ++i) {
        const std::string path = home + "/download-" + std::to_string(i);
        const Clock::time_point made = Clock::now();
        make_file(path);
        const auto deadline = made + std::chrono::seconds(30);
        for (;;) {
            {
                std::lock_guard lock(home_clock.mutex);
                if (auto it = home_clock.queued.find(path); it != home_clock.queued.end()) {
                    during.push_back(ms_between(made, it->second));
                    break;
                }
            }
            // A file not queued within 30 s is left out of during, so worst does not count it.
            if (Clock::now() > deadline) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    walker.join();
    const double walk_ms = ms_between(walk_start, walk_end);
    LatencyStats s = stats(during);
    // -1 when no home file was queued during the walk, which makes the exit status 1.
    const double worst = during.empty() ? -1 : *std::max_element(during.begin(), during.end());
    std::printf("medium walk (30,000 directories, 300,000 files): %.0f ms, %zu watches\n", walk_ms,
                observer.watch_count_for_testing());
    std::printf(
        "home file to queue during the walk: median %.2f ms, p99 %.2f ms, worst %.2f ms "
        "over %zu files (goal: within 1000 ms)\n",
        s.median, s.p99, worst, s.n);
    observer.stop();
    observer.join();
    korvane::monitoring::stop_all_workers();
    return worst >= 0 && worst <= 1000 ? 0 : 1;
}

int run_mode(const std::string& work_parent, const std::string& python) {
    std::string work = work_parent + "/watch-bench-XXXXXX";
    // mkdtemp needs a writable, terminated buffer, so the template is copied into a vector with a
    // trailing zero.
    std::vector<char> buf(work.begin(), work.end());
    buf.push_back(0);
    if (!::mkdtemp(buf.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    work = buf.data();
    const std::string exe = self_exe();
    // The script prints one path per event on stdout like the other tools, and a ready line with
    // its own placing time in milliseconds on stderr, with no RSS field.
    const std::string watchdog_script =
        "import sys, time\n"
        "from watchdog.observers import Observer\n"
        "from watchdog.events import FileSystemEventHandler\n"
        "class H(FileSystemEventHandler):\n"
        "    def on_created(self, e): print(e.src_path, flush=True)\n"
        "    def on_moved(self, e): print(e.dest_path, flush=True)\n"
        "o = Observer()\n"
        "t0 = time.perf_counter()\n"
        "o.schedule(H(), sys.argv[1], recursive=True)\n"
        "o.start()\n"
        "print('ready %.1f' % ((time.perf_counter() - t0) * 1000), file=sys.stderr, flush=True)\n"
        "while True: time.sleep(3600)\n";
    std::vector<Tool> tools = {
        {"korvane",
         [&](const std::string& d) {
             return std::vector<std::string>{exe, "watch", d};
         },
         [](const std::string& l) { return l.rfind("ready ", 0) == 0; }},
        {"inotifywait",
         [](const std::string& d) {
             // stdbuf -oL line-buffers inotifywait's stdout so each event line arrives when it is
             // printed. %w%f prints the full path, and "Watches established." on stderr marks it
             // ready.
             return std::vector<std::string>{"stdbuf",   "-oL",      "inotifywait", "-m",
                                             "-r",       "-e",       "create",      "-e",
                                             "moved_to", "--format", "%w%f",        d};
         },
         [](const std::string& l) { return l == "Watches established."; }},
        {"watchdog",
         [&](const std::string& d) {
             return std::vector<std::string>{python, "-c", watchdog_script, d};
         },
         [](const std::string& l) { return l.rfind("ready ", 0) == 0; }},
    };
    // The tree: the root, 20 directories, 1,000 in each.
    std::string tree = work + "/tree";
    ::mkdir(tree.c_str(), 0755);
    // 1 root + 20 + 20 × 1,000 = 20,021 directories.
    for (int a = 0; a < 20; ++a) {
        std::string d = tree + "/d" + std::to_string(a);
        ::mkdir(d.c_str(), 0755);
        for (int b = 0; b < 1000; ++b) ::mkdir((d + "/e" + std::to_string(b)).c_str(), 0755);
    }
    std::printf("Tree of 20,021 directories under %s\n\n", work.c_str());

    std::printf("%-13s %14s %14s\n", "tool", "placing (ms)", "peak RSS (KiB)");
    // Rounds alternate the tools. Before each run the kernel is given a moment to free
    // the 20,021 marks of the instance that just closed (it does so in deferred work,
    // which would otherwise be billed to the next tool).
    std::map<std::string, std::vector<double>> runs;
    long rss = -1;
    for (int round = 0; round < 3; ++round) {
        for (Tool& tool : tools) {
            std::this_thread::sleep_for(std::chrono::seconds(3));
            // Only our watcher's ready line carries an RSS field, so only its figure is collected.
            double ms = placement(tool, tree, tool.name == "korvane" ? &rss : nullptr);
            if (ms >= 0) runs[tool.name].push_back(ms);
        }
    }
    std::map<std::string, double> place;
    for (Tool& tool : tools) {
        // The median of up to three rounds; a failed placement is left out, and a tool with no
        // successful round gets -1.
        double med = runs[tool.name].empty() ? -1 : stats(runs[tool.name]).median;
        place[tool.name] = med;
        std::printf("%-13s %14.1f %14s\n", tool.name.c_str(), med,
                    tool.name == "korvane" && rss > 0 ? std::to_string(rss).c_str() : "-");
    }
    if (place["inotifywait"] > 0 && place["korvane"] > 0)
        std::printf("korvane / inotifywait: %.2f\n", place["korvane"] / place["inotifywait"]);
    remove_tree(tree);

    std::printf("\n%-13s %-34s %9s %9s %6s %6s %16s\n", "tool", "burst", "expected", "delivered",
                "lost", "dup", "last after (ms)");
    struct Scenario {
        std::string kind;
        int n;
        std::string label;
    };
    // The expected counts are 100,000 for burst and 60 × 100 = 6,000 for flat and for deep.
    const std::vector<Scenario> scenarios = {
        {"burst", 100000, "100,000 files in one directory"},
        {"flat", 60, "60 x (new dir + 100 files)"},
        {"deep", 60, "60 x (mkdir -p a/b + 100 files)"},
    };
    for (const Scenario& s : scenarios) {
        for (Tool& tool : tools) {
            BurstResult r = burst(tool, work, s.kind, s.n);
            if (!r.ok) {
                std::printf("%-13s %-34s %9s\n", tool.name.c_str(), s.label.c_str(), "failed");
                continue;
            }
            std::printf("%-13s %-34s %9zu %9zu %6zu %6zu %16.1f\n", tool.name.c_str(),
                        s.label.c_str(), r.expected, r.delivered, r.expected - r.delivered,
                        r.duplicated, r.last_latency_ms);
            std::fflush(stdout);
        }
    }

    // Runs in this process and measures only our watcher.
    auto [under_burst, after_move] = queue_latency(work);
    std::printf("\nkorvane: creation to work queue (ms)    %8s %8s %8s\n", "median", "p99",
                "files");
    std::printf("  under a burst of 100,000 files        %8.3f %8.3f %8zu\n", under_burst.median,
                under_burst.p99, under_burst.n);
    std::printf("  right after a directory moved out     %8.3f %8.3f %8zu\n", after_move.median,
                after_move.p99, after_move.n);
    remove_tree(work);
    return 0;
}

}  // namespace

// The queue and media modes run the monitor's own handler, which works through an engine:
// one per process, its state files kept apart from the user's in a private folder.
static korvane::engine::EngineOptions bench_engine_options(const std::string& state_dir) {
    // Every state file and the reports folder go under state_dir.
    korvane::engine::EngineOptions options;
    options.cache_file = state_dir + "/.scan_cache.json";
    options.quota_file = state_dir + "/.vt_quota.json";
    options.second_look_file = state_dir + "/.second_look.json";
    options.retry_file = state_dir + "/.lookup_retry.json";
    options.reports_dir = state_dir + "/reports";
    return options;
}

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    char state_template[] = "/tmp/watch-bench-state-XXXXXX";
    // Every process, including the watch and create children that run main again, makes its own
    // state folder.
    const char* state_dir = ::mkdtemp(state_template);
    if (state_dir == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    // Declared first so that it goes last, once the engine has written its files.
    struct RemoveState {
        std::string dir;
        ~RemoveState() { remove_tree(dir); }
    } remove_state{state_dir};
    // Built before the dispatch, so every mode runs with an engine in place; current keeps it set
    // until main returns.
    korvane::engine::Engine engine(bench_engine_options(state_dir));
    const korvane::engine::CurrentEngine current(engine);
    // The argument count is checked before any index is read. create's n comes from atoi, so a
    // value that is not a number gives 0 and no files.
    if (args.size() >= 2 && args[0] == "watch") return watch_mode(args[1]);
    if (args.size() >= 4 && args[0] == "create")
        return create_mode(args[1], args[2], std::atoi(args[3].c_str()));
    if (args.size() >= 2 && args[0] == "queue") {
        auto [burst_stats, move_stats] = queue_latency(args[1]);
        std::printf("burst %.3f %.3f, after move %.3f %.3f\n", burst_stats.median, burst_stats.p99,
                    move_stats.median, move_stats.p99);
        return 0;
    }
    if (args.size() >= 3 && args[0] == "media") return media_mode(args[1], args[2]);
    if (args.size() >= 2 && args[0] == "run")
        return run_mode(args[1], args.size() >= 3 ? args[2] : "python3");
    std::fprintf(
        stderr,
        "usage: watch_bench run <work dir> [python3] | watch <dir> | create <kind> <dir> <n> | "
        "media <medium> <home>\n");
    // Exit status 2 means the arguments were not understood.
    return 2;
}
