#include <gtest/gtest.h>
#include <QApplication>
#include <QStandardPaths>

#include "support/PrivateTemporaryFolder.h"

// The modules lie in the build's top folder, not beside the tests.
extern "C" const char* tandril_module_folder() { return TANDRIL_BUILD_FOLDER; }

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const PrivateTemporaryFolder temporary;
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
