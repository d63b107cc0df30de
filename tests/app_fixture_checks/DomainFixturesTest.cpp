// The domain fixtures and the streaming check run in process.

#include "base/CoachError.h"
#include "checks/DomainUpgradeSelfCheck.h"
#include "checks/StreamingSelfCheck.h"
#include "support/AsyncTest.h"

#include <gtest/gtest.h>

// Runs two checks inside the test process. Both signal failure by throwing, so an escaping
// std::exception becomes a test failure carrying its description; the streaming check is run with
// a 60-second limit.
TEST(DomainFixtures, AllCasesPassOnTheseRecords) {
    try {
        DomainUpgradeSelfCheck::run();
    } catch (const std::exception& e) {
        FAIL() << describe(e).toStdString();
    }
}

TEST(StreamingCheck, PassesOnThisEngine) {
    try {
        asynctest::run(StreamingSelfCheck::run(), std::chrono::seconds(60));
    } catch (const std::exception& e) {
        FAIL() << describe(e).toStdString();
    }
}
