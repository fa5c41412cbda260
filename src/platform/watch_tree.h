#pragma once
// The watched directories as a tree of small nodes (name, parent, children, watch
// descriptor), kept apart from inotify so that it can be reasoned about and tested alone.
//
// A path is derived from the node chain, so renaming a directory is one re-link, whatever
// lies below it. There is one node per watch descriptor: inotify gives the same wd for the
// same inode, so a root inside another root shares the nodes, and an event is handed once
// to each distinct handler of the roots above it. A root's top node is marked with the
// root; when an enclosing root goes, the marked node stays as a detached top whose path is
// its root's path.
//
// One directory, one place: a watch descriptor the kernel hands back for a directory the
// tree already holds somewhere else (a bind mount, a rename not told yet, or a path that
// another user turned through a link) never moves that node, and never costs it its
// children. A root keeps its top. Only a directory held aside by a move it really made
// (see below) is taken where it reappears, and only a walk after lost events re-links a
// directory renamed within its own root meanwhile.
//
// A directory that moves away is unlinked at once and kept aside by the move's cookie
// ("limbo") until the move's other half lands it or the move is given up, so that nothing
// below it resolves to its old path meanwhile.
//
// A fresh directory is listed before its own events arrive: the names the listing reported
// are remembered on its node until a time after which no event for them can still come.
//
// The tree adds no watch itself; it is told of the ones added and calls `release_watch`
// for each watch it forgets, but never for one the kernel has already removed.
//
// Thread safety: none, but for `watch_count`; the watcher guards the whole tree with its
// state mutex.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/inotify_watcher.h"

namespace korvane::watch {

struct Root;
struct Node;

// The children of a directory that holds many, by name: a directory of thousands of
// sub-directories must not cost a scan of its children for each one that appears.
struct ChildIndex {
    std::unordered_map<std::string_view, Node*> by_name;  // views of the children's names
    // Children hidden behind a later one of the same name (the list gives the later first).
    std::size_t shadowed = 0;
};

struct Node {
    Node* parent = nullptr;
    Node* first_child = nullptr;
    Node* next_sibling = nullptr;
    Node* prev_sibling = nullptr;
    std::size_t child_count = 0;
    std::unique_ptr<ChildIndex> index;  // once child_count has reached INDEX_FROM
    Root* roots = nullptr;              // roots whose top this node is
    // Names reported by the listings of a fresh directory, each with the end of the last
    // listing that reported it, until the real events for them can no longer come.
    std::unique_ptr<std::unordered_map<std::string, std::chrono::steady_clock::time_point>> listed;
    std::string name;
    // The directory's identity, checked whenever it is opened again from its root.
    dev_t dev = 0;
    ino_t ino = 0;
    int wd = -1;
    std::uint32_t limbo_cookie = 0;
    bool in_limbo = false;
    bool foreign = false;           // another user's directory in a shared folder
    std::uint32_t rewalk_mark = 0;  // the walk after lost events that last met it
    bool walked = false;
    // Where the last look within a budget stopped: the files changed from `look_since` on
    // that it had reported, in listing order. -1: no look under way.
    std::int64_t look_since = -1;
    std::size_t look_done = 0;
};

struct Root {
    WatchHandle id = 0;
    EventHandler* handler = nullptr;
    std::string path;
    Node* top = nullptr;
    Root* next_on_node = nullptr;
    bool recursive = true;
    bool limit_reported = false;
    bool shared = false;  // a folder every user may write to (sticky, like /tmp)
};

// What the chain above a node says about it.
struct Chain {
    enum class Kind { attached, limbo, orphan } kind = Kind::orphan;
    std::string path;
    std::vector<EventHandler*> handlers;
    Root* first_root = nullptr;  // for the watch-limit message
    bool recursive = false;
    std::uint32_t cookie = 0;  // limbo: the move that holds the chain's top
};

class WatchTree {
public:
    using Clock = std::chrono::steady_clock;

    explicit WatchTree(std::function<void(int wd)> release_watch);
    ~WatchTree();
    WatchTree(const WatchTree&) = delete;
    WatchTree& operator=(const WatchTree&) = delete;

    // ---- roots
    // Registers a root whose own directory has watch `wd`; its top node is the one already
    // known for `wd` (a root inside another), or a new detached top named by `path`.
    Root& add_root(EventHandler& handler, const std::string& path, bool recursive, int wd);
    // Forgets a root, and its watches unless another root still covers them; the tops of
    // other roots below it are kept. False for an unknown handle.
    bool remove_root(WatchHandle handle);
    // The root of `handle`, or nullptr once it has been removed.
    Root* root(WatchHandle handle) const;
    // The watch descriptors of the roots' tops that hang below no other node, in the
    // order of their roots, once each.
    std::vector<int> detached_top_watches() const;

    // ---- nodes
    Node* find(int wd) const;
    // The watched directory `name` directly inside `parent`, if any.
    static Node* child(Node* parent, std::string_view name);
    // Safe to read without the watcher's lock (an estimate then).
    std::size_t watch_count() const { return count_.load(std::memory_order_relaxed); }
    Chain resolve(const Node* node) const;

    // A directory just seen at parent/name (an event) with watch `wd`: the node to list,
    // or nullptr when it is already known (there or elsewhere: it stays where it is). A
    // directory held by a move that never landed is taken here and listed afresh.
    Node* adopt(Node* parent, std::string_view name, int wd);
    // A directory met by the first walk at parent/name with watch `wd`: the node to walk
    // on, or nullptr when it was walked already (another root's walked top, a bind mount).
    Node* place(Node* parent, std::string_view name, int wd);
    // A directory met by a walk after lost events. `node` is nullptr when there is nothing
    // below it to walk (another root's top, a directory known under another root, or one
    // that would make a loop: each stays where it is); `is_new` when the directory was not
    // watched before and is to be listed as new. A directory known elsewhere under the
    // same root was renamed meanwhile and is re-linked here.
    struct Settled {
        Node* node = nullptr;
        bool is_new = false;
    };
    Settled settle(Node* parent, std::string_view name, int wd);
    // A walk after lost events begins: from now on `settle` re-links a directory once, at
    // the first place it meets it, and leaves it there if it meets it again.
    void begin_rewalk();
    // A new node for a directory not watched before (nullptr parent: a detached top).
    Node* add(Node* parent, std::string_view name, int wd);

    // Forgets `node` and what lies below it. With `keep_other_tops`, nodes that are the top
    // of another root are cut loose and kept. `kernel_dropped`: the kernel already removed
    // the node's own watch.
    void drop_subtree(Node* node, bool keep_other_tops, bool kernel_dropped);
    // Forgets the children of `node` whose names a fresh listing no longer gave.
    void drop_children_except(Node* node, const std::unordered_set<std::string_view>& names);

    // ---- moves
    // The directory parent/name left with the move `cookie`: unlinked and held aside.
    // False when no watched directory goes by that name.
    bool hold_moving(Node* parent, std::string_view name, std::uint32_t cookie);
    // The move's other half: the held directory, re-linked at parent/name (replacing a
    // stale node there); nullptr when the move holds none (any more).
    Node* land_moving(std::uint32_t cookie, Node* parent, std::string_view name);
    // The move left the watched trees: its directory's watches go.
    void drop_moving(std::uint32_t cookie);

    // ---- listings of fresh directories
    // Starts remembering the names listed in `node`, which counts as walked from now on.
    void begin_listing(Node* node);
    // True when `name` was not reported by the listing yet (it is remembered now).
    bool note_listed(Node* node, std::string_view name);
    // The listing ended at `when`: events generated after it need no more de-duplicating.
    void end_listing(Node* node, Clock::time_point when);
    // True when the listing reported `name` (which is then forgotten): its own event is due.
    bool consume_listed(Node* node, std::string_view name);
    // Every event generated before `clean_before` has been seen: forgets the names of the
    // listings that ended before it.
    void forget_listings_before(Clock::time_point clean_before);
    bool has_fresh_listings() const { return !fresh_.empty(); }

    // ---- another user's directories
    void mark_foreign(Node* node);
    std::size_t foreign_count() const { return foreign_count_; }
    // Forgets one of another user's directories that holds no watched directory (the one
    // met last first), but never `keep`. False when there is none.
    bool evict_foreign(const Node* keep);

    // The topmost node above `node` (itself when it hangs below nothing).
    static Node* top_of(Node* node);
    // True when `node` is `other` or lies below it.
    static bool is_within(const Node* node, const Node* other);

private:
    void drop_children(Node* node);
    bool covered(const Node* node) const;
    void release_limbo(Node* node);

    std::function<void(int wd)> release_watch_;
    std::unordered_map<int, std::unique_ptr<Node>> nodes_;
    std::atomic<std::size_t> count_{0};  // nodes_.size()
    std::map<WatchHandle, std::unique_ptr<Root>> roots_;
    WatchHandle next_handle_ = 1;
    std::unordered_map<std::uint32_t, Node*> limbo_;
    std::vector<std::pair<Node*, Clock::time_point>> fresh_;
    std::size_t foreign_count_ = 0;
    std::uint32_t rewalk_epoch_ = 0;
    std::vector<int> foreign_order_;  // may name watches forgotten since
};

}  // namespace korvane::watch
