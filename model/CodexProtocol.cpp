/*
 * Builds the runtime's requests as plain name-and-parameter pairs and reads its JSON answers
 * defensively. Builders do no input checks and send nothing; the caller hands the pair to a
 * transport. Readers don't throw on a malformed answer: a missing or wrongly typed member becomes
 * an absent value, an empty list or false, and the caller decides whether that is an error. Most
 * text members go through one helper, which keeps that rule the same across results.
 */
#include "model/CodexProtocol.h"

#include <QJsonArray>
#include <QJsonValue>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace codex {

bool notification::isTurnEvent(QStringView method) {
    return method == agentMessageDelta || method == itemCompleted || method == turnCompleted;
}

// The method name is a view of a string literal, which lives as long as the program, so a Request
// can be copied and kept freely.
Request initialize() {
    return {method::initialize, QJsonObject{{u"clientInfo"_s, QJsonObject{{u"name"_s, u"Tandril"_s}, {u"version"_s, u"1.0"_s}}},
                                            {u"capabilities"_s, QJsonObject{{u"experimentalApi"_s, true}}}}};
}

Request accountRead() { return {method::accountRead, QJsonObject{{u"refreshToken"_s, false}}}; }

Request modelList(int limit, const std::optional<QString>& cursor) {
    QJsonObject params{{u"includeHidden"_s, false}, {u"limit"_s, limit}};
    // The first page leaves the key out altogether instead of sending null; later pages pass the
    // cursor from the previous answer.
    if (cursor) params.insert(u"cursor"_s, *cursor);
    return {method::modelList, params};
}

Request loginStart() { return {method::loginStart, QJsonObject{{u"type"_s, u"chatgpt"_s}, {u"appBrand"_s, u"chatgpt"_s}}}; }

Request loginCancel(const QString& loginID) { return {method::loginCancel, QJsonObject{{u"loginId"_s, loginID}}}; }

Request logout() { return {method::logout, QJsonObject()}; }

Request configRead() { return {method::configRead, QJsonObject{{u"includeLayers"_s, false}}}; }

// The restrictions are fixed here and not taken from the caller, who chooses only folder, model
// and instructions. The empty arrays are sent explicitly, not left out.
Request threadStart(const ThreadStart& thread) {
    return {method::threadStart, QJsonObject{
                                     {u"cwd"_s, thread.workingDirectory},
                                     {u"model"_s, thread.model},
                                     {u"allowProviderModelFallback"_s, false},
                                     {u"baseInstructions"_s, thread.baseInstructions},
                                     {u"ephemeral"_s, true},
                                     {u"approvalPolicy"_s, u"never"_s},
                                     {u"sandbox"_s, u"read-only"_s},
                                     {u"environments"_s, QJsonArray()},
                                     {u"selectedCapabilityRoots"_s, QJsonArray()},
                                     {u"dynamicTools"_s, QJsonArray()},
                                 }};
}

// States the approval and sandbox limits again for the turn, in the turn's own form: an object
// with a network switch, where the thread takes a plain string.
Request turnStart(const QString& threadID, const QString& prompt, const QString& model) {
    return {method::turnStart, QJsonObject{
                                   {u"threadId"_s, threadID},
                                   {u"input"_s, QJsonArray{QJsonObject{{u"type"_s, u"text"_s}, {u"text"_s, prompt}}}},
                                   {u"model"_s, model},
                                   {u"approvalPolicy"_s, u"never"_s},
                                   {u"sandboxPolicy"_s, QJsonObject{{u"type"_s, u"readOnly"_s}, {u"networkAccess"_s, false}}},
                                   {u"environments"_s, QJsonArray()},
                               }};
}

Request turnInterrupt(const QString& threadID, const QString& turnID) {
    return {method::turnInterrupt, QJsonObject{{u"threadId"_s, threadID}, {u"turnId"_s, turnID}}};
}

bool isChatGPTAccount(const QJsonObject& result) {
    const QJsonValue account = result.value(u"account"_s);
    const QJsonValue type = account.toObject().value(u"type"_s);
    // toObject() gives an empty object for any other kind of value, so the type lookup above is
    // harmless when the account is null or missing.
    return account.isObject() && type.isString() && type.toString() == u"chatgpt"_s;
}

// Not the opposite of isChatGPTAccount: an account object of another type makes both false.
bool hasNoAccount(const QJsonObject& result) { return !result.contains(u"account"_s) || result.value(u"account"_s).isNull(); }

ModelPage modelPage(const QJsonObject& result) {
    ModelPage page;
    const QJsonValue data = result.value(u"data"_s);
    if (data.isArray()) {
        const QJsonArray list = data.toArray();
        // One row that isn't an object empties the whole page, while an object lacking a text
        // model or displayName loses only itself. The cursor is still read below in both cases, so
        // paging can go on.
        if (std::all_of(list.begin(), list.end(), [](const QJsonValue& row) { return row.isObject(); })) {
            for (const QJsonValue& row : list) {
                const QJsonValue model = row.toObject().value(u"model"_s);
                const QJsonValue title = row.toObject().value(u"displayName"_s);
                if (model.isString() && title.isString()) page.models.append({model.toString(), title.toString()});
            }
        }
    }
    page.nextCursor = textMember(result, u"nextCursor");
    return page;
}

LoginStarted loginStarted(const QJsonObject& result) {
    LoginStarted started;
    started.loginID = textMember(result, u"loginId");
    if (const auto page = textMember(result, u"authUrl")) {
        // Strict parsing makes a malformed address invalid instead of repairing it.
        const QUrl url(*page, QUrl::StrictMode);
        const QString scheme = url.scheme().toLower();
        // Needs a host as well as a web scheme, so a file or custom-scheme address leaves the page
        // absent while the id is kept.
        if (url.isValid() && !url.host().isEmpty() && (scheme == u"https"_s || scheme == u"http"_s)) started.page = url;
    }
    return started;
}

std::optional<QString> threadID(const QJsonObject& result) { return textMember(result.value(u"thread"_s).toObject(), u"id"); }

std::optional<QString> turnID(const QJsonObject& result) { return textMember(result.value(u"turn"_s).toObject(), u"id"); }

bool featuresOff(const QJsonObject& result, const QStringList& features) {
    const QJsonValue config = result.value(u"config"_s);
    if (!config.isObject()) return false;
    const QJsonValue values = config.toObject().value(u"features"_s);
    if (!values.isObject()) return false;
    // A missing feature or a value that isn't a boolean counts as not off. With an empty feature
    // list the answer is true once config.features is an object.
    return std::all_of(features.begin(), features.end(), [&](const QString& feature) {
        const QJsonValue v = values.toObject().value(feature);
        return v.isBool() && !v.toBool();
    });
}

// An empty string is still a value here; only a missing key or another JSON type gives none.
std::optional<QString> textMember(const QJsonObject& object, QStringView key) {
    const QJsonValue v = object.value(key);
    if (!v.isString()) return std::nullopt;
    return v.toString();
}

}  // namespace codex
