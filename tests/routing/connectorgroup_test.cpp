// Connector groups as routing keeps them: the weights' common
// divisor of a weighted group. Building, choosing and the report are
// tested with the choice, in tests/routing/groupselect_test.cpp.
#include "routing/connectorgroup.h"

#include <gtest/gtest.h>

namespace {

TEST(Gcd, Euclid)
{
    struct Case {
        int a, b, gcd;
    } cases[] = {{12, 8, 4}, {7, 0, 7}, {0, 5, 5}, {999, 3, 3}, {17, 5, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(gcd(c.a, c.b), c.gcd) << c.a << "," << c.b;
}

}  // namespace
