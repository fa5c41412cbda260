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
// writers may set mtime to the past; a file only touched in that window may be reported a
// second time, which the handler's own de-duplication absorbs.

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

using console::say;
using fs::join_path;

}  // namespace

void Observer::Impl::process_batch(const Batch& batch) {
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
    for (EventHandler* h : chain.handlers) out.push_back({h, false, {path, {}, is_dir}});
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
                    out.push_back({h, true, {move.src_path, path, is_dir}});
                else
                    out.push_back({h, false, {path, {}, is_dir}});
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
    say("[!] File d'événements saturée : nouvel examen des dossiers surveillés.");
    for (auto& [cookie, move] : pending) tree.drop_moving(cookie);
    pending.clear();
    tree.begin_rewalk();
    const std::int64_t since = last_clean_wall - OVERFLOW_MARGIN_NS;
    // By watch descriptor: walking one top may drop another that vanished meanwhile.
    for (int wd : tree.detached_top_watches()) {
        Node* top = tree.find(wd);
        if (!top) continue;
        Chain chain = tree.resolve(top);
        if (chain.kind != Chain::Kind::attached || !chain.recursive) continue;
        const int fd = open_node(top);
        if (fd < 0) continue;
        std::string path = chain.path;
        rewalk(top, path, chain, since, fd, 0);
    }
}

}  // namespace korvane::watch
