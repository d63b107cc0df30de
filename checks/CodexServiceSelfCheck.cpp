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

    auto service = std::make_unique<CodexService>(folder);
    std::exception_ptr failure;
    try {
        if (!CodexService::runtimeAvailable()) throw CoachError(u"未找到 Codex 运行环境"_s);
        co_await service->runSelfCheck();
    } catch (...) {
        failure = std::current_exception();
    }
    // The runtime may still be writing its own files there while it stops.
    co_await service->waitUntilStopped();
    service.reset();
    QDir(folder).removeRecursively();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace CodexServiceSelfCheck
