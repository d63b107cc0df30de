#pragma once

// Every test process gets a temporary folder of its own: CTest runs the tests
// of a suite side by side, and a test that lists or cleans the temporary
// folder must not see what a sibling is writing there. TMPDIR points into it
// for the life of the object (children inherit it), and it is removed after.

#include "base/PrivateFolders.h"
#include "support/EnvironmentGuard.h"

#include <QByteArray>
#include <QFile>

#include <unistd.h>
#include <cstdlib>

class PrivateTemporaryFolder {
public:
    PrivateTemporaryFolder() {
        QByteArray base = qgetenv("TMPDIR");
        if (base.isEmpty()) base = "/tmp";
        QByteArray pattern = base + "/tandril-test-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) return;
        m_path = pattern;
        m_environment.set("TMPDIR", m_path);
    }
    ~PrivateTemporaryFolder() {
        if (!m_path.isEmpty()) storage::removeTreeQuietly(QFile::decodeName(m_path));
    }
    PrivateTemporaryFolder(const PrivateTemporaryFolder&) = delete;
    PrivateTemporaryFolder& operator=(const PrivateTemporaryFolder&) = delete;

private:
    QByteArray m_path;
    EnvironmentGuard m_environment;
};
