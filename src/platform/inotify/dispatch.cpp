// What each raw event means: the batches the reader queued are turned into "created" and
// "moved" callbacks, queued in `out` for the dispatch thread to deliver.
//
// The markers of the intake are the clock for the two things that need one:
//  - a directory that appears is watched first, then listed; its entries are reported
//    as created and remembered, so that the real events for them, which may still be on
//    their way, are not reported again. Once a marker stamped after the end of the listing
//    has been processed, no such event can still come and the names are forgotten.
//  - IN_MOVED_FROM waits in a map by cookie for its IN_MOVED_TO, without holding back any
//    other event. A directory that leaves is unlinked from the tree at once ("limbo"):
//    events from inside it are held with the move rather than reported under the old path.
//    The partner comes from the same rename() call, so a marker stamped a little after the
//    FROM without a partner means the directory left the watched trees: its watches go.
//
// On IN_Q_OVERFLOW the trees are walked again (the walk itself is in listing.cpp): missing
// watches are added, watches of vanished directories removed, directories that moved
// re-linked, and files reported as created when they lie in a directory that was not
// watched before or when their ctime is later than the last marker before the overflow
// (less a margin for the file system's coarse clock). ctime rather than mtime because
// writers may set mtime to the past. A file whose change falls in that margin and that was
// reported before the overflow is not reported again: the reports of the last moments are
// remembered (a bounded number of them) until a marker has passed them by more than the
// margin.
//
// IN_CLOSE_WRITE tells that a writer is done with a file: a download written slowly is
// judged once it is whole, and a file written again after its analysis is judged anew.
//
// Another user's folder that appears in a shared folder is listed within a budget: past
// it, what is left is handed to the handler as "incomplete", to be looked at again later
// (`look_again`), from where the listing stopped.

#include <sys/inotify.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/inotify/observer_impl.h"
#include "utils/console.h"
#include "utils/fs.h"

namespace korvane::watch {
namespace {

// How long a marker must be younger than an unpaired IN_MOVED_FROM before the move is
// taken as leaving the trees.
constexpr auto MOVE_GRACE = std::chrono::milliseconds(20);
constexpr std::int64_t OVERFLOW_MARGIN_NS = 100'000'000;
// How many recent reports are remembered for the walk after lost events.
constexpr std::size_t MAX_RECENT_REPORTS = 16384;

using console::say;
using fs::join_path;

}  // namespace

void Observer::Impl::process_batch(const Batch& batch) {
    if (batch.look) {
        look_at(batch.look_path, batch.look_since);
        return;
    }
    if (batch.marker) {
        on_marker(batch);
        return;
    }
    const char* p = batch.data.data();
    const char* end = p + batch.data.size();
    while (p + sizeof(inotify_event) <= end) {
        inotify_event header;
        std::memcpy(&header, p, sizeof header);
        const char* name = p + sizeof(inotify_event);
        std::size_t name_len = header.len ? ::strnlen(name, header.len) : 0;
        handle(EventView{header.wd, header.mask, header.cookie, std::string_view(name, name_len)});
        p += sizeof(inotify_event) + header.len;
    }
}

void Observer::Impl::on_marker(const Batch& batch) {
    last_clean_wall = batch.clean_before_wall;
    forget_reports_before(batch.clean_before_wall - 2 * OVERFLOW_MARGIN_NS);
    // Fresh listings whose every pending event has now been seen.
    tree.forget_listings_before(batch.clean_before);
    // Moves whose partner would have come by now: the item left the watched trees.
    std::vector<std::uint32_t> gone;
    for (auto& [cookie, move] : pending)
        if (move.seen + MOVE_GRACE <= batch.clean_before) gone.push_back(cookie);
    for (std::uint32_t cookie : gone) {
        auto it = pending.find(cookie);
        if (it == pending.end()) continue;
        pending.erase(it);
        tree.drop_moving(cookie);
    }
}

void Observer::Impl::emit_created(const Chain& chain, const std::string& path, bool is_dir) {
    if (!is_dir) remember_report(path);
    for (EventHandler* h : chain.handlers)
        out.push_back({h, Delivery::Kind::created, {path, {}, is_dir}});
}

void Observer::Impl::emit_closed(const Chain& chain, const std::string& path) {
    remember_report(path);
    for (EventHandler* h : chain.handlers)
        out.push_back({h, Delivery::Kind::closed, {path, {}, false}});
}

void Observer::Impl::emit_incomplete(const Chain& chain, const std::string& path,
                                     std::int64_t since) {
    for (EventHandler* h : chain.handlers)
        out.push_back({h, Delivery::Kind::incomplete, {path, {}, true}, since});
}

void Observer::Impl::remember_report(const std::string& path) {
    if (recent_order.size() >= MAX_RECENT_REPORTS) return;
    const std::int64_t now = wall_ns();
    recent_reports[path] = now;
    recent_order.emplace_back(now, path);
}

bool Observer::Impl::reported_since(const std::string& path, std::int64_t change) const {
    auto it = recent_reports.find(path);
    return it != recent_reports.end() && it->second >= change;
}

void Observer::Impl::forget_reports_before(std::int64_t wall) {
    while (!recent_order.empty() && recent_order.front().first < wall) {
        auto it = recent_reports.find(recent_order.front().second);
        if (it != recent_reports.end() && it->second == recent_order.front().first)
            recent_reports.erase(it);
        recent_order.pop_front();
    }
}

void Observer::Impl::handle(const EventView& ev) {
    if (ev.mask & IN_Q_OVERFLOW) {
        rescan_after_overflow();
        return;
    }
    Node* node = tree.find(ev.wd);
    if (!node) return;  // a watch already forgotten
    if (ev.mask & IN_IGNORED) {
        tree.drop_subtree(node, false, true);
        return;
    }
    Chain chain = tree.resolve(node);
    if (chain.kind == Chain::Kind::limbo) {
        auto it = pending.find(chain.cookie);
        if (it != pending.end())
            it->second.held.push_back({ev.wd, ev.mask, ev.cookie, std::string(ev.name)});
        return;
    }
    if (chain.kind == Chain::Kind::orphan) return;
    if (ev.mask & IN_MOVE_SELF) {
        // A detached top is a root's own directory; once renamed, its path names nothing
        // we watch. Renames of inner directories are handled by their parent's events.
        if (!node->parent) tree.drop_subtree(node, false, false);
        return;
    }
    if (ev.mask & (IN_DELETE_SELF | IN_UNMOUNT)) return;  // IN_IGNORED follows

    const bool is_dir = ev.mask & IN_ISDIR;
    if (ev.mask & IN_CLOSE_WRITE) {
        if (!is_dir && !ev.name.empty()) emit_closed(chain, join_path(chain.path, ev.name));
        return;
    }
    if (ev.mask & IN_ATTRIB) {
        // A sub-directory not watched yet (unreadable so far, or over the limit) whose
        // mode changed: watched now if it can be; one that stays closed is not ours to see.
        if (is_dir && chain.recursive && !ev.name.empty() && !WatchTree::child(node, ev.name))
            watch_new_directory(node, ev.name, join_path(chain.path, ev.name), chain);
        return;
    }
    if (ev.mask & IN_CREATE) {
        if (tree.consume_listed(node, ev.name)) return;
        std::string path = join_path(chain.path, ev.name);
        emit_created(chain, path, is_dir);
        if (is_dir && chain.recursive) watch_new_directory(node, ev.name, path, chain);
        return;
    }
    if (ev.mask & IN_MOVED_FROM) {
        if (auto old = pending.find(ev.cookie); old != pending.end()) {
            pending.erase(old);
            tree.drop_moving(ev.cookie);
        }
        PendingMove move;
        move.seen = Clock::now();
        move.is_dir = is_dir;
        move.src_path = join_path(chain.path, ev.name);
        move.src_handlers = chain.handlers;
        if (is_dir) tree.hold_moving(node, ev.name, ev.cookie);
        pending.emplace(ev.cookie, std::move(move));
        return;
    }
    if (ev.mask & IN_MOVED_TO) {
        std::string path = join_path(chain.path, ev.name);
        auto it = pending.find(ev.cookie);
        if (it == pending.end()) {
            // Moved in from outside the watched trees: new to us.
            if (tree.consume_listed(node, ev.name)) return;
            emit_created(chain, path, is_dir);
            if (is_dir && chain.recursive) watch_new_directory(node, ev.name, path, chain);
            return;
        }
        PendingMove move = std::move(it->second);
        pending.erase(it);
        const Node* landed = tree.land_moving(ev.cookie, node, ev.name);
        if (!tree.consume_listed(node, ev.name)) {
            for (EventHandler* h : chain.handlers) {
                bool from_same = std::find(move.src_handlers.begin(), move.src_handlers.end(), h) !=
                                 move.src_handlers.end();
                if (from_same)
                    out.push_back({h, Delivery::Kind::moved, {move.src_path, path, is_dir}});
                else
                    out.push_back({h, Delivery::Kind::created, {path, {}, is_dir}});
            }
        }
        if (landed) {
            for (const HeldEvent& held : move.held)
                handle(EventView{held.wd, held.mask, held.cookie, held.name});
        } else if (is_dir && chain.recursive) {
            // Its source was not watched (unreadable, or over the limit): list it now.
            watch_new_directory(node, ev.name, path, chain);
        }
        return;
    }
}

void Observer::Impl::rescan_after_overflow() {
    const std::vector<int> tops = tree.detached_top_watches();
    if (tops.empty()) return;  // nothing watched by this instance
    say("[!] File d'événements saturée : nouvel examen des dossiers surveillés.");
    for (auto& [cookie, move] : pending) tree.drop_moving(cookie);
    pending.clear();
    tree.begin_rewalk();
    const std::int64_t since = last_clean_wall - OVERFLOW_MARGIN_NS;
    // By watch descriptor: walking one top may drop another that vanished meanwhile.
    for (int wd : tops) {
        Node* top = tree.find(wd);
        if (!top) continue;
        Chain chain = tree.resolve(top);
        if (chain.kind != Chain::Kind::attached || !chain.recursive) continue;
        const int fd = open_node(top);
        if (fd < 0) continue;
        std::string path = chain.path;
        if (rewalk_hook) rewalk_hook(path);
        rewalk(top, path, chain, since, fd, 0);
    }
}

// The watched directory at `path`, found by its names from the root it lies under; its
// chain in `chain`. nullptr when no watched directory is there (any more).
Node* Observer::Impl::node_at(const std::string& path, Chain& chain) {
    for (int wd : tree.detached_top_watches()) {
        Node* node = tree.find(wd);
        if (!node) continue;
        Chain top = tree.resolve(node);
        if (top.kind != Chain::Kind::attached) continue;
        const std::string& base = top.path;
        if (!path.starts_with(base)) continue;
        if (path.size() != base.size() && !base.ends_with('/') && path[base.size()] != '/')
            continue;
        std::string_view rest(path);
        rest.remove_prefix(base.size());
        while (node && !rest.empty()) {
            while (rest.starts_with('/')) rest.remove_prefix(1);
            if (rest.empty()) break;
            const std::size_t slash = rest.find('/');
            node = WatchTree::child(node, rest.substr(0, slash));
            rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        }
        if (!node) continue;
        chain = tree.resolve(node);
        if (chain.kind == Chain::Kind::attached && chain.path == path) return node;
    }
    return nullptr;
}

// A folder whose files were not all reported (a backlog past its bound, a listing past its
// budget), looked at again: the files changed from `since` on, from where the last look
// at it stopped.
void Observer::Impl::look_at(const std::string& path, std::int64_t since) {
    Chain chain;
    Node* node = node_at(path, chain);
    if (!node) return;
    const int fd = open_node(node);
    if (fd < 0) return;
    list_budgeted(node, path, chain, fd, since);
    ::close(fd);
}

}  // namespace korvane::watch
