#include "platform/watch_tree.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace korvane::watch {
namespace {

// Runs a script of tree operations, one per line, with watch descriptors standing for
// directories, and describes the tree afterwards: what each descriptor resolves to, the
// watches the tree asked to release, and what each operation gave back.
//   root H PATH WD           a root for handler H (a or b)
//   unroot N                 removes the N-th root added
//   add|adopt|place|settle WD PARENT NAME
//   rewalk                   a walk after lost events begins
//   drop WD | ignored WD     (the kernel already removed WD's watch)
//   keep WD NAME...          forgets WD's children but those named
//   leave PARENT NAME COOKIE | land COOKIE PARENT NAME | gone COOKIE
class TreeScript {
public:
    TreeScript() : tree_([this](int wd) { released_.push_back(wd); }) {}

    void run(const std::string& script) {
        std::istringstream lines(script);
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream in(line);
            std::string verb;
            if (in >> verb) step(verb, in);
        }
    }

    std::string describe() const {
        std::string text;
        for (int wd = 1; wd < 20; ++wd) {
            const Node* node = tree_.find(wd);
            if (!node) continue;
            Chain chain = tree_.resolve(node);
            text += std::to_string(wd) + "=";
            if (chain.kind == Chain::Kind::attached) text += chain.path;
            if (chain.kind == Chain::Kind::limbo) text += "limbo:" + std::to_string(chain.cookie);
            if (chain.kind == Chain::Kind::orphan) text += "orphan";
            text += ' ';
        }
        text += "| released";
        for (int wd : released_) text += ' ' + std::to_string(wd);
        text += " |";
        for (const std::string& r : results_) text += ' ' + r;
        return text;
    }

    WatchTree& tree() { return tree_; }
    EventHandler a, b;

private:
    Node* node(int wd) {
        Node* n = tree_.find(wd);
        EXPECT_NE(n, nullptr) << "no node for " << wd;
        return n;
    }
    static std::string said(const Node* n) { return n ? std::to_string(n->wd) : "-"; }

    void step(const std::string& verb, std::istringstream& in) {
        std::string name, path, handler;
        int wd = 0, parent = 0;
        std::uint32_t cookie = 0;
        if (verb == "root") {
            in >> handler >> path >> wd;
            handles_.push_back(tree_.add_root(handler == "a" ? a : b, path, true, wd).id);
        } else if (verb == "unroot") {
            std::size_t n = 0;
            in >> n;
            tree_.remove_root(handles_.at(n - 1));
        } else if (verb == "add" || verb == "adopt" || verb == "place" || verb == "settle") {
            in >> wd >> parent >> name;
            Node* p = node(parent);
            if (verb == "add") tree_.add(p, name, wd);
            if (verb == "adopt") results_.push_back("adopt:" + said(tree_.adopt(p, name, wd)));
            if (verb == "place") results_.push_back("place:" + said(tree_.place(p, name, wd)));
            if (verb == "settle") {
                WatchTree::Settled s = tree_.settle(p, name, wd);
                results_.push_back("settle:" + std::string(s.is_new ? "new" : "") + said(s.node));
            }
        } else if (verb == "rewalk") {
            tree_.begin_rewalk();
        } else if (verb == "drop" || verb == "ignored") {
            in >> wd;
            tree_.drop_subtree(node(wd), false, verb == "ignored");
        } else if (verb == "keep") {
            in >> wd;
            std::vector<std::string> kept;
            while (in >> name) kept.push_back(name);
            tree_.drop_children_except(node(wd), {kept.begin(), kept.end()});
        } else if (verb == "leave") {
            in >> parent >> name >> cookie;
            results_.push_back(std::string("leave:") +
                               (tree_.hold_moving(node(parent), name, cookie) ? "held" : "-"));
        } else if (verb == "land") {
            in >> cookie >> parent >> name;
            results_.push_back("land:" + said(tree_.land_moving(cookie, node(parent), name)));
        } else if (verb == "gone") {
            in >> cookie;
            tree_.drop_moving(cookie);
        } else {
            ADD_FAILURE() << "unknown step " << verb;
        }
    }

    WatchTree tree_;
    std::vector<int> released_;
    std::vector<std::string> results_;
    std::vector<WatchHandle> handles_;
};

// Directories /w (1), /w/a (2), /w/a/b (3), /w/c (4).
const char* const BASE =
    "root a /w 1\n"
    "add 2 1 a\n"
    "add 3 2 b\n"
    "add 4 1 c\n";

TEST(WatchTree, OperationsGiveTheExpectedTree) {
    struct Case {
        const char* what;
        const char* script;  // run after BASE
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"a rename is one re-link for all below", "leave 1 a 7\nland 7 1 z",
         "1=/w 2=/w/z 3=/w/z/b 4=/w/c | released | leave:held land:2"},
        {"a directory held by a move resolves to the move", "leave 1 a 7",
         "1=/w 2=limbo:7 3=limbo:7 4=/w/c | released | leave:held"},
        {"a move of a file holds nothing", "leave 1 f 7\nland 7 4 f",
         "1=/w 2=/w/a 3=/w/a/b 4=/w/c | released | leave:- land:-"},
        {"a move given up releases its whole subtree", "leave 1 a 7\ngone 7",
         "1=/w 4=/w/c | released 3 2 | leave:held"},
        {"landing replaces a stale directory of that name", "add 5 4 old\nleave 1 c 7\nland 7 1 a",
         "1=/w 4=/w/a 5=/w/a/old | released 3 2 | leave:held land:4"},
        {"a held directory the kernel dropped lands as nothing",
         "leave 1 a 7\nignored 2\nland 7 1 z", "1=/w 4=/w/c | released 3 | leave:held land:-"},
        {"an ignored watch is not released again", "ignored 2", "1=/w 4=/w/c | released 3 |"},
        {"a directory held by a move that never landed starts afresh where it reappears",
         "leave 1 a 7\nadopt 2 4 moved",
         "1=/w 2=/w/c/moved 4=/w/c | released 3 | leave:held adopt:2"},
        {"a new directory replaces a stale one of that name", "adopt 5 1 a",
         "1=/w 4=/w/c 5=/w/a | released 3 2 | adopt:5"},
        {"adopting what is known there, or a parent below itself, changes nothing",
         "adopt 2 1 a\nadopt 2 3 loop", "1=/w 2=/w/a 3=/w/a/b 4=/w/c | released | adopt:- adopt:-"},
        {"the first walk links a root met below another, and skips a second sight",
         "root b /w/c/d 6\nplace 6 4 d\nplace 6 1 bind",
         "1=/w 2=/w/a 3=/w/a/b 4=/w/c 6=/w/c/d | released | place:6 place:-"},
        {"after lost events: walk on, re-link a renamed one, list a new one",
         "settle 2 1 a\nsettle 3 4 b2\nsettle 9 2 n",
         "1=/w 2=/w/a 3=/w/c/b2 4=/w/c 9=/w/a/n | released | settle:2 settle:3 settle:new9"},
        {"after lost events, a directory renamed into itself stays", "settle 2 3 loop",
         "1=/w 2=/w/a 3=/w/a/b 4=/w/c | released | settle:-"},
        {"a walk after lost events re-links a directory once, where it first meets it",
         "rewalk\nsettle 3 4 b2\nsettle 3 1 b3\nsettle 2 1 a\nsettle 2 4 again",
         "1=/w 2=/w/a 3=/w/c/b2 4=/w/c | released | settle:3 settle:- settle:2 settle:-"},
        {"the next walk after lost events may re-link it again",
         "rewalk\nsettle 3 4 b2\nrewalk\nsettle 3 1 b3",
         "1=/w 2=/w/a 3=/w/b3 4=/w/c | released | settle:3 settle:3"},
        {"after lost events, the directories not seen again go", "keep 2\nkeep 1 c",
         "1=/w 4=/w/c | released 3 2 |"},
        {"removing the outer root keeps the inner root's top and its tree",
         "root a /w/a 2\nunroot 1", "2=/w/a 3=/w/a/b | released 4 1 |"},
        {"removing a covered root releases nothing", "root a /w/a 2\nunroot 2",
         "1=/w 2=/w/a 3=/w/a/b 4=/w/c | released |"},
    };
    for (const Case& c : cases) {
        TreeScript script;
        script.run(BASE);
        script.run(c.script);
        EXPECT_EQ(script.describe(), c.expected) << c.what;
    }
}

// The kernel hands back the watch of a directory the tree already holds when a second
// path reaches it (through a link another user planted in a middle component, or a bind
// mount): whatever step meets it there, the directory stays where it was, with its
// sub-directories, and a root keeps its top.
TEST(WatchTree, AKnownDirectoryMetUnderASecondPathStaysWhereItWas) {
    // Root a: /home/v (1) with Downloads (2) and Downloads/sub (3). Root b: /tmp (10) with
    // the other user's att (11).
    const char* const two_roots =
        "root a /home/v 1\n"
        "add 2 1 Downloads\n"
        "add 3 2 sub\n"
        "root b /tmp 10\n"
        "add 11 10 att\n";
    const char* const unchanged =
        "1=/home/v 2=/home/v/Downloads 3=/home/v/Downloads/sub 10=/tmp 11=/tmp/att";
    struct Case {
        const char* step;
        const char* result;
    };
    const std::vector<Case> cases = {
        {"adopt 1 11 v", "adopt:-"},         {"adopt 2 11 Downloads", "adopt:-"},
        {"settle 1 11 v", "settle:-"},       {"settle 2 11 Downloads", "settle:-"},
        {"place 2 11 Downloads", "place:-"}, {"adopt 3 11 sub", "adopt:-"},
    };
    for (const Case& c : cases) {
        TreeScript script;
        script.run(two_roots);
        script.run(c.step);
        EXPECT_EQ(script.describe(), std::string(unchanged) + " | released | " + c.result)
            << c.step;
        // Dropping the other user's decoy takes none of the first root's watches.
        script.run("ignored 11");
        EXPECT_EQ(script.describe(),
                  "1=/home/v 2=/home/v/Downloads 3=/home/v/Downloads/sub 10=/tmp | released | " +
                      std::string(c.result))
            << c.step;
    }
}

// A directory of many sub-directories finds them by name through an index: whatever the
// steps do to them, each name gives the child a scan of the list would give.
TEST(WatchTree, ADirectoryOfManySubDirectoriesFindsEachByName) {
    TreeScript script;
    std::string steps = "root a /w 1\n";
    for (int i = 0; i < 40; ++i)
        steps += "add " + std::to_string(100 + i) + " 1 d" + std::to_string(i) + "\n";
    script.run(steps);
    WatchTree& tree = script.tree();
    Node* top = tree.find(1);
    auto child_wd = [&](Node* parent, const std::string& name) {
        const Node* c = WatchTree::child(parent, name);
        return c ? c->wd : -1;
    };
    for (int i = 0; i < 40; ++i) EXPECT_EQ(child_wd(top, "d" + std::to_string(i)), 100 + i) << i;
    EXPECT_EQ(child_wd(top, "d40"), -1);

    // A new directory in place of a stale one, a rename into a sibling, and a root's top
    // linked under a name already taken (the later one is found until it goes).
    script.run("adopt 200 1 d5\nleave 1 d6 7\nland 7 101 x\nroot b /w/d7 300\nplace 300 1 d7");
    EXPECT_EQ(child_wd(top, "d5"), 200);
    EXPECT_EQ(child_wd(top, "d6"), -1);
    EXPECT_EQ(child_wd(tree.find(101), "x"), 106);
    EXPECT_EQ(child_wd(top, "d7"), 300);
    script.run("drop 300");
    EXPECT_EQ(child_wd(top, "d7"), 107);

    // Dropping most of them, down to a short list again.
    for (int i = 0; i < 40; ++i)
        if (i != 5 && i != 6 && i % 10 != 3) script.run("drop " + std::to_string(100 + i));
    EXPECT_EQ(child_wd(top, "d5"), 200);
    for (int i : {3, 13, 23, 33}) EXPECT_EQ(child_wd(top, "d" + std::to_string(i)), 100 + i) << i;
    EXPECT_EQ(child_wd(top, "d7"), -1);
    EXPECT_EQ(child_wd(top, "d0"), -1);
    EXPECT_EQ(tree.watch_count(), 6u);  // /w, d3 d13 d23 d33 and d5 (200); x went with d1
}

TEST(WatchTree, AnEventGoesOnceToEachHandlerOfTheRootsAbove) {
    TreeScript script;
    script.run("root a /w 1\nadd 2 1 home\nroot b /w/home 2\nroot a /w/home 2\nadd 3 2 x");
    Chain chain = script.tree().resolve(script.tree().find(3));
    EXPECT_EQ(chain.path, "/w/home/x");
    EXPECT_EQ(chain.handlers, (std::vector<EventHandler*>{&script.a, &script.b}));
    ASSERT_NE(chain.first_root, nullptr);
    EXPECT_EQ(chain.first_root->path, "/w/home");
}

TEST(WatchTree, ListedNamesAreConsumedOnceAndForgottenAfterTheirListing) {
    using Clock = WatchTree::Clock;
    TreeScript script;
    script.run(BASE);
    WatchTree& tree = script.tree();
    Node* dir = tree.find(2);
    const Clock::time_point end = Clock::now();
    tree.begin_listing(dir);
    EXPECT_TRUE(tree.note_listed(dir, "f"));
    EXPECT_FALSE(tree.note_listed(dir, "f"));
    EXPECT_TRUE(tree.note_listed(dir, "g"));
    tree.end_listing(dir, end);
    EXPECT_TRUE(tree.consume_listed(dir, "f"));
    EXPECT_FALSE(tree.consume_listed(dir, "f"));
    tree.forget_listings_before(end);  // an event from the listing's last instant may come
    EXPECT_TRUE(tree.has_fresh_listings());
    tree.forget_listings_before(end + std::chrono::nanoseconds(1));
    EXPECT_FALSE(tree.has_fresh_listings());
    EXPECT_FALSE(tree.consume_listed(dir, "g"));

    // Each listing's names are kept for that listing's own time: the end of an earlier
    // listing of the same directory does not forget a later one's.
    tree.begin_listing(dir);
    EXPECT_TRUE(tree.note_listed(dir, "h"));
    tree.end_listing(dir, end);
    tree.begin_listing(dir);
    EXPECT_TRUE(tree.note_listed(dir, "i"));
    EXPECT_FALSE(tree.note_listed(dir, "h"));  // still to come from the earlier listing
    tree.end_listing(dir, end + std::chrono::seconds(1));
    tree.forget_listings_before(end + std::chrono::milliseconds(1));
    EXPECT_TRUE(tree.has_fresh_listings());
    EXPECT_TRUE(tree.consume_listed(dir, "i"));
    EXPECT_TRUE(tree.consume_listed(dir, "h"));  // the later listing reported it too
    tree.forget_listings_before(end + std::chrono::seconds(2));
    EXPECT_FALSE(tree.has_fresh_listings());

    // A directory dropped during its listing leaves nothing behind to forget.
    Node* other = tree.find(4);
    tree.begin_listing(other);
    tree.end_listing(other, end);
    tree.drop_subtree(other, false, false);
    EXPECT_FALSE(tree.has_fresh_listings());
}

}  // namespace
}  // namespace korvane::watch
