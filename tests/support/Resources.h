#pragma once

// The resource folder the build lays out beside the executable (CTest names
// it), or the source tree's when a test runs by hand.

#include <QString>
#include <QtGlobal>

inline QString shippedResources() {
    const QString built = qEnvironmentVariable("TANDRIL_TEST_RESOURCES");
    return built.isEmpty() ? QStringLiteral(TANDRIL_SOURCE_DIR "/resources") : built;
}
