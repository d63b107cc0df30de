#include "checks/IsolatedStorage.h"

#include "base/CoachError.h"
#include "store/AppStore.h"
#include "store/StorageFiles.h"

#include <QFile>
#include <QFileInfo>

using namespace Qt::Literals::StringLiterals;

namespace isolated {

PrivateFolder::PrivateFolder(QString path) : m_path(std::move(path)) {
    storage::makePrivateFolder(m_path, storage::ExistingFolder::Refuse);
}

PrivateFolder::~PrivateFolder() { storage::removeTreeQuietly(m_path); }

QString suitePath(const QString& name) {
    return QFileInfo(AppStore::standardSettingsPath()).absolutePath() + u'/' + name + u".conf"_s;
}

Suite::Suite(const QString& name) : m_settings(std::make_shared<QSettings>(suitePath(name), QSettings::IniFormat)) {}

Suite::~Suite() { remove(); }

void Suite::remove() {
    // Emptied and synced first, so that no later sync (the store holds the
    // same object) writes the file again.
    m_settings->clear();
    m_settings->sync();
    QFile::remove(m_settings->fileName());
}

}  // namespace isolated
