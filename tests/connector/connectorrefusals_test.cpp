#include "connector/connectorrefusals.h"

#include <gtest/gtest.h>

#include <string>

namespace {

/* Seconds of the gate's monotonic clock. */
time_t at(int seconds)
{
    return 3600 + seconds;
}

/* A line names the kinds of refusal counted and the addresses seen most,
 * even when many addresses seen once come between; then the tally starts
 * again. */
TEST(RefusalTally, NamesTheKindsAndTheAddressesSeenMost)
{
    refusal_tally_t tally;
    EXPECT_TRUE(refusal_count(&tally, GATE_REFUSED_BY_FRAME, "10.0.0.1", at(0), 10));
    EXPECT_EQ(refusal_line(&tally),
              "connections refused since the last such line: 1 (1 refused at the gate by its first frame), most from "
              "10.0.0.1 (1)");
    for (int i = 0; i < 1000; i++) {
        EXPECT_FALSE(refusal_count(&tally, GATE_REFUSED_BY_FRAME, "10.0.0.1", at(1), 10));
        if (i % 4 == 0) {
            EXPECT_FALSE(refusal_count(&tally, GATE_REFUSED_NO_INSTANCE, "10.0.0.2", at(1), 10));
        }
        std::string once = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250);
        EXPECT_FALSE(refusal_count(&tally, GATE_REFUSED_CUT, once.c_str(), at(2), 10));
    }
    EXPECT_FALSE(refusal_due(&tally, at(9), 10));
    ASSERT_TRUE(refusal_due(&tally, at(10), 10));
    std::string line = refusal_line(&tally);
    EXPECT_EQ(line.rfind("connections refused since the last such line: 2250 (1000 refused at the gate by its first "
                         "frame, 1000 ended its side in a frame, 250 found no free instance in time), most from "
                         "10.0.0.1 (",
                         0),
              0u)
        << line;
    EXPECT_NE(line.find("), 10.0.0.2 (250), "), std::string::npos) << line;
    EXPECT_FALSE(refusal_due(&tally, at(30), 10)) << "the tally started again";
    EXPECT_TRUE(refusal_count(&tally, GATE_REFUSED_NO_SESSION, "10.0.0.3", at(30), 10));
    EXPECT_EQ(refusal_line(&tally),
              "connections refused since the last such line: 1 (1 found no free session in time), most from "
              "10.0.0.3 (1)");
}

}  // namespace
