#pragma once

// Fixtures shared by the engine's tests: records, a tiny article folder and
// error capture.

#include "base/CoachError.h"
#include "model/KnowledgeLibrary.h"
#include "records/Records.h"
#include "support/Messages.h"
#include "support/QtPrint.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <optional>

#include <ostream>

namespace enginetest {

inline Conversation conversation(QList<ChatMessage> messages) {
    Conversation c;
    c.messages = std::move(messages);
    return c;
}

inline ModelConfiguration localConfiguration(const QString& baseURL = QStringLiteral("http://127.0.0.1:9999/v1")) {
    return ModelConfiguration{ModelProvider::Local, baseURL, QStringLiteral("fixture-model")};
}

// A resource folder with one article in the category that a question without
// any topic route falls back to.
class ArticleFolder {
public:
    ArticleFolder() {
        QDir(m_dir.path()).mkpath(QStringLiteral("upstream/references/02-亲密关系心理学总论"));
        QFile f(m_dir.filePath(QStringLiteral("upstream/references/02-亲密关系心理学总论/总论.md")));
        if (f.open(QIODevice::WriteOnly)) f.write("# 总论\n\n先看事实，再看感受。\n");
    }
    QString path() const { return m_dir.path(); }

private:
    QTemporaryDir m_dir;
};

// The message of the CoachError that `f` throws, or a marker when it throws
// none (other exceptions pass through).
template <typename F>
QString coachErrorOf(F&& f) {
    try {
        f();
    } catch (const CoachError& e) {
        return e.message();
    }
    return QStringLiteral("<no error>");
}

inline QJsonObject jsonObject(const QByteArray& bytes) { return QJsonDocument::fromJson(bytes).object(); }

}  // namespace enginetest
