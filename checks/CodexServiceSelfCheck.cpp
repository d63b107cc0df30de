#include "checks/CodexServiceSelfCheck.h"

#include "base/CoachError.h"
#include "base/PrivateFolders.h"
#include "model/CodexService.h"

#include <QDir>

#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace CodexServiceSelfCheck {

QCoro::Task<void> run() {
    const QString folder = QDir::tempPath() + u"/tandril-codex-self-check-"_s + json::uuidText(QUuid::createUuid());
    storage::makePrivateFolder(folder, storage::ExistingFolder::Refuse);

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
    storage::removeTreeQuietly(folder);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace CodexServiceSelfCheck
