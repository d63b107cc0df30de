#include <gtest/gtest.h>
#include <QCoreApplication>
#include <QStandardPaths>

#include "support/PrivateTemporaryFolder.h"

// The modules lie in the build's top folder, not beside the tests.
extern "C" const char* tandril_module_folder() { return TANDRIL_BUILD_FOLDER; }

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const PrivateTemporaryFolder temporary;
    QStandardPaths::setTestModeEnabled(true);
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
