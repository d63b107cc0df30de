#include <gtest/gtest.h>
#include <QApplication>
#include <QStandardPaths>

#include "support/PrivateTemporaryFolder.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const PrivateTemporaryFolder temporary;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
