#pragma once

// Whether this file system and user may set the immutable flag, and whether
// it then stops a write: the failure phases of the check modes need both.

#include "checks/SelfCheckSupport.h"

#include <QFile>
#include <QString>

#include <exception>

inline bool immutableFlagWorks(const QString& folder) {
    const QString probe = folder + QStringLiteral("/immutable-probe");
    QFile f(probe);
    if (!f.open(QIODevice::WriteOnly)) return false;
    f.close();
    bool works = false;
    try {
        selfcheck::setImmutable(probe, true);
        works = !QFile(probe).open(QIODevice::WriteOnly);
        selfcheck::setImmutable(probe, false);
    } catch (const std::exception&) {
    }
    QFile::remove(probe);
    return works;
}
