#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QStandardPaths>

#include "support/PrivateTemporaryFolder.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const PrivateTemporaryFolder temporary;
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
