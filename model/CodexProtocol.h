#pragma once

// The Codex runtime's JSON-RPC as this program speaks it: the method names,
// the requests it sends (name and parameters together) and the reading of the
// results and notifications it uses. Nothing here talks to a process.

#include "records/Records.h"

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringView>
#include <QUrl>

#include <optional>

namespace codex {

// Requests to the runtime.
namespace method {
inline constexpr QStringView initialize = u"initialize";
inline constexpr QStringView accountRead = u"account/read";
inline constexpr QStringView loginStart = u"account/login/start";
inline constexpr QStringView loginCancel = u"account/login/cancel";
inline constexpr QStringView logout = u"account/logout";
inline constexpr QStringView modelList = u"model/list";
inline constexpr QStringView configRead = u"config/read";
inline constexpr QStringView threadStart = u"thread/start";
inline constexpr QStringView turnStart = u"turn/start";
inline constexpr QStringView turnInterrupt = u"turn/interrupt";
}  // namespace method

// Notifications: the one this program sends, and those it reads.
namespace notification {
inline constexpr QStringView initialized = u"initialized";
inline constexpr QStringView loginCompleted = u"account/login/completed";
inline constexpr QStringView agentMessageDelta = u"item/agentMessage/delta";
inline constexpr QStringView itemCompleted = u"item/completed";
inline constexpr QStringView turnCompleted = u"turn/completed";
// The notifications that belong to an analysis turn.
bool isTurnEvent(QStringView method);
}  // namespace notification

// One request: its method and parameters, built only by the functions below.
struct Request {
    QStringView method;
    QJsonObject params;
};

Request initialize();
// The account without a token refresh.
Request accountRead();
// One page of the visible models, after `cursor` when given.
Request modelList(int limit, const std::optional<QString>& cursor = std::nullopt);
Request loginStart();
Request loginCancel(const QString& loginID);
Request logout();
Request configRead();

// The ephemeral, read-only thread of one analysis, in an empty folder.
struct ThreadStart {
    QString workingDirectory;
    QString model;
    QString baseInstructions;
};
Request threadStart(const ThreadStart& thread);
// One text input in the thread, with no approvals, sandbox or network.
Request turnStart(const QString& threadID, const QString& prompt, const QString& model);
Request turnInterrupt(const QString& threadID, const QString& turnID);

// --- results ---

// account/read: whether the runtime reports a ChatGPT account, and whether
// it reports none at all (the key missing or null).
bool isChatGPTAccount(const QJsonObject& result);
bool hasNoAccount(const QJsonObject& result);

// model/list: the rows with a text model id and display name (none when any
// row is not an object), and the next page's cursor.
struct ModelPage {
    QList<AvailableModel> models;
    std::optional<QString> nextCursor;
};
ModelPage modelPage(const QJsonObject& result);

// account/login/start: the login's id and its page, a web address only
// (the page is opened in the browser).
struct LoginStarted {
    std::optional<QString> loginID;
    std::optional<QUrl> page;
};
LoginStarted loginStarted(const QJsonObject& result);

// thread/start and turn/start: the id of the thread or turn made.
std::optional<QString> threadID(const QJsonObject& result);
std::optional<QString> turnID(const QJsonObject& result);

// config/read: whether every named feature is present and switched off.
bool featuresOff(const QJsonObject& result, const QStringList& features);

// A text member, absent when missing or not a string.
std::optional<QString> textMember(const QJsonObject& object, QStringView key);

}  // namespace codex
