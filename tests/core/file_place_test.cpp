#include "core/detection/file_place.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "core/lookup/rate_limiter.h"
#include "support/scoped_env.h"

namespace korvane::place {
namespace {

// Whose the file is decides first, wherever it lies: another user writes into a team
// folder under the home or onto a medium as easily as into /tmp.
TEST(FilePlace, AnotherUsersFileIsHisWhereverItLies) {
    korvane::testing::ScopedEnv env({{"HOME", "/home/ana/"}, {"USER", "ana"}});
    const uid_t me = ::geteuid();
    const uid_t other = me + 1;
    const std::string account = account_name();
    struct Case {
        std::string path;
        uid_t owner;
        Place place;
    } cases[] = {
        {"/home/ana/Downloads/a.exe", me, Place::home_or_media},
        {"/home/ana/team/a.exe", other, Place::others},
        {"/home/ana", me, Place::home_or_media},
        {"/home/anabel/a.exe", me, Place::own_shared},
        // Media are the account's, whatever USER says.
        {"/run/media/" + account + "/USB/a.exe", me, Place::home_or_media},
        {"/media/" + account + "/USB/a.exe", me, Place::home_or_media},
        {"/run/media/" + account + "/USB/a.exe", other, Place::others},
        {"/media/korvane-nobodys-disk/a.exe", other, Place::others},
        {"/tmp/cc1234.s", me, Place::own_shared},
        {"/tmp/drop", other, Place::others},
        {"/dev/shm/x", other, Place::others},
    };
    for (const Case& c : cases) EXPECT_EQ(place_of(c.path, c.owner), c.place) << c.path;
    EXPECT_EQ(ratelimit::quota_share(Place::others), ratelimit::Share::others);
    EXPECT_EQ(ratelimit::quota_share(Place::own_shared), ratelimit::Share::own_shared);
    EXPECT_EQ(ratelimit::quota_share(Place::home_or_media), ratelimit::Share::own);
    EXPECT_EQ(place_of_path("/nonexistent-korvane-path"), Place::own_shared);
}

}  // namespace
}  // namespace korvane::place
