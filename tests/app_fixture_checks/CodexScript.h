#pragma once

// Scripts for the fake Codex runtime in the user's own runtime home, as the
// account-based check modes see it.

#include "support/RunTandril.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSettings>

namespace codexscript {

using namespace Qt::Literals::StringLiterals;

inline QString runtimeHome(const PrivateHome& home) { return home.dataHome() + u"/Tandril/CodexRuntime"_s; }

inline QJsonObject notification(const QString& method, const QJsonObject& params) {
    return QJsonObject{{u"method"_s, method}, {u"params"_s, params}};
}
inline QJsonObject sendAfter(const QJsonObject& message, int delayMs) {
    return QJsonObject{{u"delayMs"_s, delayMs}, {u"send"_s, message}};
}

// A turn/start answer that streams `parts` and completes the turn; with no
// parts it answers and then stays silent, as a turn that is still running.
inline QJsonObject turn(const QString& id, const QStringList& parts, int delayMs = 20) {
    QJsonArray after;
    QString whole;
    for (const QString& p : parts) {
        whole += p;
        after.append(sendAfter(
            notification(
                u"item/agentMessage/delta"_s,
                {{u"threadId"_s, u"thread-1"_s}, {u"turnId"_s, id}, {u"itemId"_s, QString(u"item-"_s + id)}, {u"delta"_s, p}}),
            delayMs));
    }
    if (!parts.isEmpty()) {
        const QJsonObject item{{u"type"_s, u"agentMessage"_s}, {u"id"_s, QString(u"item-"_s + id)}, {u"text"_s, whole}};
        after.append(sendAfter(
            notification(u"item/completed"_s, {{u"threadId"_s, u"thread-1"_s}, {u"turnId"_s, id}, {u"item"_s, item}}), 5));
        after.append(sendAfter(
            notification(u"turn/completed"_s,
                         {{u"threadId"_s, u"thread-1"_s},
                          {u"turn"_s, QJsonObject{{u"id"_s, id}, {u"status"_s, u"completed"_s}, {u"items"_s, QJsonArray()}}}}),
            5));
    }
    return QJsonObject{{u"result"_s, QJsonObject{{u"turn"_s, QJsonObject{{u"id"_s, id}, {u"status"_s, u"inProgress"_s}}}}},
                       {u"after"_s, after}};
}

// Signed in (or not) with one model "gpt-test", and these turn/start answers in order.
inline QJsonObject account(bool signedIn, const QJsonArray& turns = {}) {
    QJsonObject methods{
        {u"account/read"_s,
         QJsonArray{
             QJsonObject{{u"result"_s, QJsonObject{{u"account"_s, signedIn ? QJsonValue(QJsonObject{{u"type"_s, u"chatgpt"_s}})
                                                                           : QJsonValue(QJsonValue::Null)},
                                                   {u"requiresOpenaiAuth"_s, true}}}}}},
        {u"model/list"_s,
         QJsonArray{QJsonObject{{u"result"_s, QJsonObject{{u"data"_s, QJsonArray{QJsonObject{{u"model"_s, u"gpt-test"_s},
                                                                                             {u"displayName"_s, u"GPT Test"_s}}}},
                                                          {u"nextCursor"_s, QJsonValue::Null}}}}}}};
    if (!turns.isEmpty()) methods.insert(u"turn/start"_s, turns);
    return QJsonObject{{u"methods"_s, methods}};
}

// Writes the script where the fake reads it: the runtime home it is given.
inline bool install(const PrivateHome& home, const QJsonObject& script) {
    if (!QDir().mkpath(runtimeHome(home))) return false;
    QFile f(runtimeHome(home) + u"/fake-codex-script.json"_s);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(QJsonDocument(script).toJson()) > 0;
}

// The methods of every request the runtime received.
inline QStringList requestedMethods(const PrivateHome& home) {
    QStringList methods;
    QFile f(runtimeHome(home) + u"/fake-codex-log.jsonl"_s);
    if (!f.open(QIODevice::ReadOnly)) return methods;
    for (const QByteArray& line : f.readAll().split('\n')) {
        const QJsonObject in = QJsonDocument::fromJson(line).object().value(u"in"_s).toObject();
        if (in.contains(u"id"_s) && in.value(u"method"_s).isString()) methods.append(in.value(u"method"_s).toString());
    }
    return methods;
}

// Saves the model configuration as the application does, in the user's settings.
inline void saveConfiguration(const PrivateHome& home, const QString& provider, const QString& model) {
    QDir().mkpath(home.configHome() + u"/Tandril"_s);
    QSettings settings(home.configHome() + u"/Tandril/Tandril.conf"_s, QSettings::IniFormat);
    const QJsonObject c{{u"provider"_s, provider}, {u"baseURL"_s, QString()}, {u"model"_s, model}};
    settings.setValue(u"modelConfiguration"_s, QString::fromUtf8(QJsonDocument(c).toJson(QJsonDocument::Compact)));
}

inline const QString kCodexProvider = u"Codex / ChatGPT 登录"_s;

}  // namespace codexscript
