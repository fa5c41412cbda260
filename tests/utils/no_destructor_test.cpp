/*
 * Checks that NoDestructor builds its value in place from constructor arguments, gives access
 * through ->, * and get(), cannot be copied, and never runs the value's destructor, as the shared
 * destroyed counter shows.
 */
#include "utils/no_destructor.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

namespace korvane {
namespace {

struct Counted {
    static inline int destroyed = 0;
    Counted(std::string name, int number) : name(std::move(name)), number(number) {}
    ~Counted() { ++destroyed; }
    std::string name;
    int number;
};

static_assert(!std::is_copy_constructible_v<NoDestructor<Counted>>);
static_assert(!std::is_copy_assignable_v<NoDestructor<Counted>>);
// Being trivially destructible means a static NoDestructor registers no destructor to run at exit.
static_assert(std::is_trivially_destructible_v<NoDestructor<Counted>>,
              "nothing may be registered to run at exit");

TEST(NoDestructor, BuildsItsValueInPlaceAndNeverDestroysIt) {
    {
        NoDestructor<Counted> held("moves", 3);
        EXPECT_EQ(held->name, "moves");
        EXPECT_EQ((*held).number, 3);
        held->number = 4;
        const NoDestructor<Counted>& seen = held;
        EXPECT_EQ(seen.get()->number, 4);
    }
    EXPECT_EQ(Counted::destroyed, 0);
}

}  // namespace
}  // namespace korvane
