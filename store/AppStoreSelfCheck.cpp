// The check modes' last look at their own storage before it is removed.

#include "store/AppStore.h"

#include "base/CoachError.h"
#include "base/PrivateFolders.h"

#include <QFile>
#include <QSettings>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

using namespace Qt::Literals::StringLiterals;

namespace {

const QStringList checkSwitches{u"--self-check"_s, u"--usability-check"_s, u"--app-status-check"_s, u"--persistence-check"_s};

}  // namespace

// Returns before touching anything unless a check switch was given, since what follows removes the
// whole storage folder. A failed check throws first and so leaves the folder in place.
void AppStore::verifyStorageForSelfCheck() {
    if (std::none_of(checkSwitches.cbegin(), checkSwitches.cend(), [this](const QString& s) { return m_arguments.contains(s); }))
        return;
    if (m_folderRefusal) throw FileError(*m_folderRefusal, m_folder);
    const ConversationSnapshot snapshot = ConversationSnapshot::load(historyFilePath());
    // Deleting the last relationship writes one new consultation in its place, so exactly one is
    // expected, without messages and with its draft absent or empty.
    if (snapshot.conversations.size() != 1 || !snapshot.conversations.first().messages.isEmpty() ||
        !snapshot.conversations.first().savedDraft.value_or(QString()).isEmpty())
        throw CoachError(u"删除后的存储自检失败"_s);
    struct stat st {};
    if (::stat(QFile::encodeName(historyFilePath()).constData(), &st) != 0) throw FileError(errno, historyFilePath());
    // The mask keeps the setuid, setgid and sticky bits, so 0640 and 04600 both fail.
    if ((st.st_mode & 07777) != 0600) throw CoachError(u"本机文件权限自检失败"_s);
    storage::removeTree(m_folder);
    const QString suite = isolatedSettingsPath();
    if (m_preferences->fileName() == suite) {
        m_preferences->clear();
        m_preferences->sync();
    }
    // QFile::remove gives only a bool here, so EACCES stands for whatever cause.
    if (QFile::exists(suite) && !QFile::remove(suite)) throw FileError(EACCES, suite);
}
