// The chat archive's counts and the import of a transcript folder. Only
// counts ever reach the window.

#include "store/AppStore.h"

#include "archive/ChatArchive.h"
#include "base/CoachError.h"

using namespace Qt::Literals::StringLiterals;

QCoro::Task<void> AppStore::refreshArchiveStats() { return m_lifetime.run(this, &AppStore::refreshArchiveStats); }

QCoro::Task<void> AppStore::refreshArchiveStats(LifetimeGuard<AppStore> self) {
    QString text;
    try {
        // A refused storage folder is not ours to read.
        if (m_folderRefusal) throw FileError(*m_folderRefusal, m_folder);
        ChatArchive& archive = *m_archive;
        const QList<ArchiveContact> contacts = co_await archive.contacts();
        if (!self) co_return;
        const qint64 total = co_await archive.totalCount();
        text = u"本机已有"_s + QString::number(total) + u"条资料 · " + QString::number(contacts.size()) +
               u"个会话。原文与联系人列表不在界面展示。";
    } catch (...) {
        text = u"资料状态暂时无法读取。原文件仍保留。"_s;
    }
    if (!self) co_return;
    setArchiveStatsText(text);
}

void AppStore::importArchiveFolder() {
    if (!m_services.panels) return;
    const QList<QString> chosen = m_services.panels->chooseToOpen(
        OpenPanelRequest{u"选择已整理的聊天记录文件夹。只在本机更新资料；不显示原文，也不调用模型。"_s, {}, false, true});
    if (chosen.isEmpty() || chosen.first().isEmpty()) return;
    setArchiveStatsText(u"正在本机更新资料…"_s);
    runArchiveImport(chosen.first());  // not kept; the archive runs imports one after another
}

QCoro::Task<void> AppStore::runArchiveImport(QString folder) {
    return m_lifetime.run(this, &AppStore::runArchiveImport, std::move(folder));
}

QCoro::Task<void> AppStore::runArchiveImport(LifetimeGuard<AppStore> self, QString folder) {
    std::exception_ptr failure;
    try {
        auto progress = ChatArchive::onMainThread(this, [self](qint64 done, qint64 total) {
            if (self)
                self->setArchiveStatsText(u"正在整理："_s + QString::number(done) + u" / " + QString::number(total) + u"条");
        });
        // Nor is it ours to write: the archive would be placed there.
        if (m_folderRefusal) throw FileError(*m_folderRefusal, m_folder);
        co_await m_archive->importFolder(folder, progress);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    try {
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                setError(describe(e));
            }
            co_await refreshArchiveStats();
        } else {
            co_await refreshArchiveStats();
            if (!self) co_return;
            setNotice(u"本机资料已更新，没有发送模型请求。"_s);
        }
    } catch (...) {
        // Counting never throws; nothing else is left to report.
    }
}
