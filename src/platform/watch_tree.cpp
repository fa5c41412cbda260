#include "platform/watch_tree.h"

#include <algorithm>

namespace korvane::watch {
namespace {

// A directory indexes its children by name from this many on; below, a scan is cheaper.
constexpr std::size_t INDEX_FROM = 16;

void index_child(ChildIndex& index, Node* child) {
    auto [it, added] = index.by_name.try_emplace(child->name, child);
    if (!added) {
        it->second = child;
        ++index.shadowed;
    }
}

void link_child(Node* parent, Node* child, std::string_view name) {
    child->name.assign(name);
    child->parent = parent;
    child->prev_sibling = nullptr;
    child->next_sibling = parent->first_child;
    if (parent->first_child) parent->first_child->prev_sibling = child;
    parent->first_child = child;
    ++parent->child_count;
    if (parent->index) {
        index_child(*parent->index, child);
    } else if (parent->child_count >= INDEX_FROM) {
        parent->index = std::make_unique<ChildIndex>();
        // From the last to the first, so that the first of two of the same name is found.
        Node* last = child;
        while (last->next_sibling) last = last->next_sibling;
        for (Node* c = last; c; c = c->prev_sibling) index_child(*parent->index, c);
    }
}

Node* scan_children(Node* parent, std::string_view name) {
    for (Node* c = parent->first_child; c; c = c->next_sibling)
        if (c->name == name) return c;
    return nullptr;
}

void unlink_child(Node* child) {
    Node* parent = child->parent;
    if (!parent) return;
    if (child->prev_sibling)
        child->prev_sibling->next_sibling = child->next_sibling;
    else
        parent->first_child = child->next_sibling;
    if (child->next_sibling) child->next_sibling->prev_sibling = child->prev_sibling;
    child->parent = child->next_sibling = child->prev_sibling = nullptr;
    --parent->child_count;
    if (ChildIndex* index = parent->index.get()) {
        if (parent->child_count == 0) {
            parent->index.reset();
        } else if (auto it = index->by_name.find(child->name);
                   it != index->by_name.end() && it->second == child) {
            // A child of the same name that this one hid is found again (rare: a scan).
            // The key views the leaving child's name: it goes in any case.
            index->by_name.erase(it);
            if (Node* hidden = index->shadowed ? scan_children(parent, child->name) : nullptr) {
                index->by_name.emplace(hidden->name, hidden);
                --index->shadowed;
            }
        } else if (index->shadowed) {
            --index->shadowed;  // it was one of the hidden ones
        }
    }
}

Node* find_child(Node* parent, std::string_view name) {
    if (parent->index) {
        auto it = parent->index->by_name.find(name);
        return it == parent->index->by_name.end() ? nullptr : it->second;
    }
    return scan_children(parent, name);
}

// Another root's own directory, hanging below nothing: it is linked where it is met and
// walked on its own.
bool is_detached_top(const Node* node) { return !node->parent && node->roots && !node->in_limbo; }

}  // namespace

WatchTree::WatchTree(std::function<void(int wd)> release_watch)
    : release_watch_(std::move(release_watch)) {}

// The watches are not released one by one: closing the inotify descriptor drops them all.
WatchTree::~WatchTree() = default;

// ---------------------------------------------------------------- roots

Root& WatchTree::add_root(EventHandler& handler, const std::string& path, bool recursive, int wd) {
    auto root = std::make_unique<Root>();
    root->handler = &handler;
    root->path = path;
    root->recursive = recursive;
    Node* top = find(wd);
    if (!top) top = add(nullptr, path, wd);
    root->id = next_handle_++;
    root->top = top;
    root->next_on_node = top->roots;
    top->roots = root.get();
    Root& added = *root;
    roots_.emplace(added.id, std::move(root));
    return added;
}

bool WatchTree::remove_root(WatchHandle handle) {
    auto it = roots_.find(handle);
    if (it == roots_.end()) return false;
    Root* root = it->second.get();
    if (Node* top = root->top) {
        for (Root** link = &top->roots; *link; link = &(*link)->next_on_node) {
            if (*link == root) {
                *link = root->next_on_node;
                break;
            }
        }
        if (!covered(top)) drop_subtree(top, true, false);
    }
    roots_.erase(it);
    return true;
}

Root* WatchTree::root(WatchHandle handle) const {
    auto it = roots_.find(handle);
    return it == roots_.end() ? nullptr : it->second.get();
}

std::vector<int> WatchTree::detached_top_watches() const {
    std::vector<int> wds;
    for (const auto& [id, root] : roots_)
        if (root->top && !root->top->parent && !root->top->in_limbo &&
            std::find(wds.begin(), wds.end(), root->top->wd) == wds.end())
            wds.push_back(root->top->wd);
    return wds;
}

bool WatchTree::covered(const Node* node) const {
    for (const Node* n = node; n; n = n->parent)
        if (n->roots) return true;
    return false;
}

// ---------------------------------------------------------------- nodes

Node* WatchTree::find(int wd) const {
    auto it = nodes_.find(wd);
    return it == nodes_.end() ? nullptr : it->second.get();
}

Node* WatchTree::child(Node* parent, std::string_view name) { return find_child(parent, name); }

Chain WatchTree::resolve(const Node* node) const {
    Chain chain;
    std::vector<const Node*> nodes;
    const Node* n = node;
    for (;; n = n->parent) {
        nodes.push_back(n);
        for (Root* r = n->roots; r; r = r->next_on_node) {
            if (std::find(chain.handlers.begin(), chain.handlers.end(), r->handler) ==
                chain.handlers.end())
                chain.handlers.push_back(r->handler);
            if (!chain.first_root) chain.first_root = r;
            chain.recursive = chain.recursive || r->recursive;
        }
        if (!n->parent) break;
    }
    if (n->in_limbo) {
        chain.kind = Chain::Kind::limbo;
        chain.cookie = n->limbo_cookie;
        return chain;
    }
    if (!n->roots) return chain;  // orphan
    chain.kind = Chain::Kind::attached;
    std::size_t size = n->roots->path.size();
    for (std::size_t i = nodes.size() - 1; i-- > 0;) size += 1 + nodes[i]->name.size();
    chain.path.reserve(size);
    chain.path = n->roots->path;
    for (std::size_t i = nodes.size() - 1; i-- > 0;) {
        if (chain.path.back() != '/') chain.path += '/';
        chain.path += nodes[i]->name;
    }
    return chain;
}

Node* WatchTree::add(Node* parent, std::string_view name, int wd) {
    auto owned = std::make_unique<Node>();
    Node* n = owned.get();
    n->wd = wd;
    nodes_.emplace(wd, std::move(owned));
    count_.store(nodes_.size(), std::memory_order_relaxed);
    if (parent)
        link_child(parent, n, name);
    else
        n->name.assign(name);
    return n;
}

Node* WatchTree::adopt(Node* parent, std::string_view name, int wd) {
    Node* n = find(wd);
    if (!n) {
        if (Node* stale = find_child(parent, name)) drop_subtree(stale, false, false);
        return add(parent, name, wd);
    }
    // Known already, here or elsewhere: it stays where it was first met.
    if (!n->in_limbo) return nullptr;
    // It left with a move whose other half never came, and is back here: start it afresh.
    if (is_within(parent, n)) return nullptr;  // would make a loop
    release_limbo(n);
    drop_children(n);
    if (Node* stale = find_child(parent, name)) drop_subtree(stale, false, false);
    link_child(parent, n, name);
    return n;
}

Node* WatchTree::place(Node* parent, std::string_view name, int wd) {
    Node* known = find(wd);
    if (!known) return add(parent, name, wd);
    if (is_detached_top(known)) {
        link_child(parent, known, name);
        return known->walked ? nullptr : known;
    }
    if (known->parent == parent && known->name == name && !known->walked) return known;
    return nullptr;  // reached a second time (a bind mount): left where it is
}

WatchTree::Settled WatchTree::settle(Node* parent, std::string_view name, int wd) {
    Node* child = find(wd);
    if (!child) {
        if (Node* stale = find_child(parent, name)) drop_subtree(stale, false, false);
        child = add(parent, name, wd);
        child->rewalk_mark = rewalk_epoch_;
        return {child, true};
    }
    // Met a second time in this walk (a bind mount, or a rename racing the walk): it stays
    // where the walk first met it, and is not walked twice.
    if (rewalk_epoch_ && child->rewalk_mark == rewalk_epoch_) return {};
    if (child->parent == parent && child->name == name) {
        child->rewalk_mark = rewalk_epoch_;
        return {child, false};
    }
    // A root's top, a directory of another root, or one that would hang below itself
    // stays where it is.
    if (child->roots || is_within(parent, child)) return {};
    if (!child->in_limbo && top_of(child) != top_of(parent)) return {};
    // Renamed within this root while events were lost: re-link it here.
    release_limbo(child);
    unlink_child(child);
    if (Node* stale = find_child(parent, name); stale && stale != child)
        drop_subtree(stale, false, false);
    link_child(parent, child, name);
    child->rewalk_mark = rewalk_epoch_;
    return {child, false};
}

void WatchTree::begin_rewalk() { ++rewalk_epoch_; }

Node* WatchTree::top_of(Node* node) {
    while (node->parent) node = node->parent;
    return node;
}

bool WatchTree::is_within(const Node* node, const Node* other) {
    for (const Node* up = node; up; up = up->parent)
        if (up == other) return true;
    return false;
}

void WatchTree::drop_children(Node* node) {
    while (Node* c = node->first_child) drop_subtree(c, false, false);
}

void WatchTree::drop_children_except(Node* node,
                                     const std::unordered_set<std::string_view>& names) {
    for (Node* c = node->first_child; c;) {
        Node* next = c->next_sibling;
        if (!names.count(c->name)) drop_subtree(c, false, false);
        c = next;
    }
}

void WatchTree::drop_subtree(Node* node, bool keep_other_tops, bool kernel_dropped) {
    for (Node* c = node->first_child; c;) {
        Node* next = c->next_sibling;
        if (keep_other_tops && c->roots)
            unlink_child(c);
        else
            drop_subtree(c, keep_other_tops, false);
        c = next;
    }
    for (Root* r = node->roots; r;) {
        Root* next = r->next_on_node;
        r->top = nullptr;
        r->next_on_node = nullptr;
        r = next;
    }
    node->roots = nullptr;
    unlink_child(node);
    release_limbo(node);
    if (node->listed)
        std::erase_if(
            fresh_, [&](const std::pair<Node*, Clock::time_point>& f) { return f.first == node; });
    if (node->foreign) --foreign_count_;
    const int wd = node->wd;
    nodes_.erase(wd);  // deletes the node
    count_.store(nodes_.size(), std::memory_order_relaxed);
    if (!kernel_dropped) release_watch_(wd);
}

// ---------------------------------------------------------------- another user's directories

void WatchTree::mark_foreign(Node* node) {
    if (node->foreign) return;
    node->foreign = true;
    ++foreign_count_;
    // Directories that went since leave their numbers behind: sweep now and then.
    if (foreign_order_.size() > 2 * foreign_count_ + 1024)
        std::erase_if(foreign_order_, [this](int wd) {
            const Node* n = find(wd);
            return !n || !n->foreign;
        });
    foreign_order_.push_back(node->wd);
}

bool WatchTree::evict_foreign(const Node* keep) {
    std::vector<int> skipped;
    bool evicted = false;
    while (!foreign_order_.empty()) {
        const int wd = foreign_order_.back();
        foreign_order_.pop_back();
        Node* n = find(wd);
        if (!n || !n->foreign) continue;
        if (n == keep || n->first_child || n->roots) {
            skipped.push_back(wd);
            continue;
        }
        drop_subtree(n, false, false);
        evicted = true;
        break;
    }
    foreign_order_.insert(foreign_order_.end(), skipped.rbegin(), skipped.rend());
    return evicted;
}

// ---------------------------------------------------------------- moves

void WatchTree::release_limbo(Node* node) {
    if (!node->in_limbo) return;
    if (auto it = limbo_.find(node->limbo_cookie); it != limbo_.end() && it->second == node)
        limbo_.erase(it);
    node->in_limbo = false;
}

bool WatchTree::hold_moving(Node* parent, std::string_view name, std::uint32_t cookie) {
    Node* child = find_child(parent, name);
    if (!child) return false;
    unlink_child(child);
    child->in_limbo = true;
    child->limbo_cookie = cookie;
    limbo_[cookie] = child;
    return true;
}

Node* WatchTree::land_moving(std::uint32_t cookie, Node* parent, std::string_view name) {
    auto it = limbo_.find(cookie);
    if (it == limbo_.end()) return nullptr;
    Node* moved = it->second;
    limbo_.erase(it);
    moved->in_limbo = false;
    if (Node* stale = find_child(parent, name); stale && stale != moved)
        drop_subtree(stale, false, false);
    link_child(parent, moved, name);
    return moved;
}

void WatchTree::drop_moving(std::uint32_t cookie) {
    auto it = limbo_.find(cookie);
    if (it == limbo_.end()) return;
    Node* moved = it->second;
    limbo_.erase(it);
    moved->in_limbo = false;
    drop_subtree(moved, false, false);
}

// ---------------------------------------------------------------- listings

void WatchTree::begin_listing(Node* node) {
    node->walked = true;
    if (!node->listed)
        node->listed = std::make_unique<std::unordered_map<std::string, Clock::time_point>>();
}

// A name stays pending (stamped with the end of time) until its listing ends.
bool WatchTree::note_listed(Node* node, std::string_view name) {
    auto [it, added] = node->listed->try_emplace(std::string(name), Clock::time_point::max());
    it->second = Clock::time_point::max();
    return added;
}

void WatchTree::end_listing(Node* node, Clock::time_point when) {
    for (auto& [name, stamp] : *node->listed)
        if (stamp == Clock::time_point::max()) stamp = when;
    fresh_.emplace_back(node, when);
}

bool WatchTree::consume_listed(Node* node, std::string_view name) {
    if (!node->listed) return false;
    auto it = node->listed->find(std::string(name));
    if (it == node->listed->end()) return false;
    node->listed->erase(it);
    return true;
}

void WatchTree::forget_listings_before(Clock::time_point clean_before) {
    std::erase_if(fresh_, [&](const std::pair<Node*, Clock::time_point>& f) {
        if (f.second >= clean_before) return false;
        Node* node = f.first;
        if (node->listed) {
            // Only the names of the listings that ended before: a later listing of the
            // same directory keeps its own for its own time.
            std::erase_if(*node->listed,
                          [&](const auto& entry) { return entry.second < clean_before; });
            if (node->listed->empty()) node->listed.reset();
        }
        return true;
    });
}

}  // namespace korvane::watch
