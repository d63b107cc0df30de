#include <gtest/gtest.h>
#include <QApplication>
#include <QFile>
#include <QStandardPaths>

#include "support/PrivateTemporaryFolder.h"

// The modules lie in the build's top folder, not beside the tests.
extern "C" const char* tandril_module_folder() { return TANDRIL_BUILD_FOLDER; }

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const PrivateTemporaryFolder temporary;
    // One screen of a common desktop's size (the plugin's own is 800 x 800,
    // smaller than the window); a "-platform" argument still chooses another.
    const QByteArray screen = qgetenv("TMPDIR") + "/screen.json";
    if (QFile file(QFile::decodeName(screen)); file.open(QIODevice::WriteOnly))
        file.write(R"({"screens": [{"name": "screen", "x": 0, "y": 0, "width": 1920, "height": 1080}]})");
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + screen);
    QStandardPaths::setTestModeEnabled(true);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
