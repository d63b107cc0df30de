#include "checks/CodexServiceSelfCheck.h"

#include "model/CodexService.h"
#include "records/CoachError.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>
#include <cerrno>
#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace CodexServiceSelfCheck {

QCoro::Task<void> run() {
    const QString folder = QDir::tempPath() + u"/tandril-codex-self-check-"_s + json::uuidText(QUuid::createUuid());
    const QByteArray native = QFile::encodeName(folder);
    if (::mkdir(native.constData(), 0700) != 0) throw FileError(errno, folder);
    ::chmod(native.constData(), 0700);

    struct RemoveFolder {
        QString path;
        ~RemoveFolder() { QDir(path).removeRecursively(); }
    } removeFolder{folder};

    auto service = std::make_unique<CodexService>(folder);
    if (!CodexService::runtimeAvailable()) throw CoachError(u"未找到 Codex 运行环境"_s);
    co_await service->runSelfCheck();
}

}  // namespace CodexServiceSelfCheck
