#pragma once

// Writes exported transcript folders for tests: kind folders, conversation
// folders with their index file, and message files whose marker lines carry
// the id and the SHA-256 of the decoded body.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

struct FixtureMessage {
    FixtureMessage() = default;
    FixtureMessage(QString id, QString body) : id(std::move(id)), body(std::move(body)) {}

    QString id;  // 24 lowercase hex digits
    QString body;  // decoded body; the hash is taken over it
    QString written;  // body as written in the file (before unescaping); empty: same as body
    QString date = QStringLiteral("2024-03-01 09:30:00");
    QString sender = QStringLiteral("小林");
    QString trailer = QStringLiteral("文本");
    QString hash;  // empty: SHA-256 of body
};

class ArchiveFixture {
public:
    explicit ArchiveFixture(QString root);
    const QString& root() const { return m_root; }

    // 24 hex digits made from a number.
    static QString messageId(qint64 n);
    static QString sha256Hex(const QString& text);
    static QString indexText(const QString& name, const QString& id, const QString& count);
    static QString record(const FixtureMessage& m);
    static QString messageFileText(const QList<FixtureMessage>& messages,
                                   const QString& preface = QStringLiteral("# 聊天记录\n\n"));

    // <root>/<kind>/<folder>/会话索引.md; returns the conversation folder's relative path.
    QString addConversation(const QString& kind, const QString& folder, const QString& name, const QString& id,
                            qint64 count);
    void writeFile(const QString& relative, const QByteArray& bytes) const;
    void writeText(const QString& relative, const QString& text) const { writeFile(relative, text.toUtf8()); }
    void writeMessages(const QString& relative, const QList<FixtureMessage>& messages) const;
    void makeFolder(const QString& relative) const;

    // A conversation of `count` plain messages with ids from `firstId` on,
    // split into files of at most `perFile`. Returns its relative folder.
    QString addPlainConversation(const QString& kind, const QString& folder, const QString& id, qint64 count,
                                 qint64 firstId, qint64 perFile = 500);

private:
    QString m_root;
};
