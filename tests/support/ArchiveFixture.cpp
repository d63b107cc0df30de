/*
 * Builds export folders as Markdown text and writes them as UTF-8 below one root. The static
 * functions only compose text, so a test can alter it before writing; the others take paths
 * relative to the root, and their file writes all end in writeFile. A conversation starts with its
 * index file, whose returned folder path is then used to place message files.
 */
#include "support/ArchiveFixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>

using namespace Qt::Literals::StringLiterals;

ArchiveFixture::ArchiveFixture(QString root) : m_root(std::move(root)) { QDir().mkpath(m_root); }

// Zero-padded hexadecimal, so 255 gives 22 zeros and then ff.
QString ArchiveFixture::messageId(qint64 n) { return u"%1"_s.arg(quint64(n), 24, 16, QChar(u'0')); }

QString ArchiveFixture::sha256Hex(const QString& text) {
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString ArchiveFixture::indexText(const QString& name, const QString& id, const QString& count) {
    return u"# "_s + name + u"\n\n会话标识："_s + id + u"\n消息数量：**"_s + count + u"**\n\n- 来源：导出\n"_s;
}

// The hash covers body even when written differs from it, and a hash set by the test goes in
// unchecked, so a record can be made to disagree with its text.
QString ArchiveFixture::record(const FixtureMessage& m) {
    const QString written = m.written.isEmpty() ? m.body : m.written;
    QString body;
    // Empty lines keep their quote mark: "a\n\nb" becomes three quoted lines, and an empty body
    // still gives one.
    for (const QString& line : written.split(u'\n')) body += u"> "_s + line + u'\n';
    return u"<!-- wf-message:"_s + m.id + u" body-sha256:"_s + (m.hash.isEmpty() ? sha256Hex(m.body) : m.hash) +
           u" -->\n### "_s + m.date + u" · "_s + m.sender + u" · "_s + m.trailer + u"\n\n<!-- wf-body-start -->\n"_s + body +
           u"<!-- wf-body-end -->\n\n"_s;
}

QString ArchiveFixture::messageFileText(const QList<FixtureMessage>& messages, const QString& preface) {
    QString out = preface;
    for (const FixtureMessage& m : messages) out += record(m);
    return out;
}

QString ArchiveFixture::addConversation(const QString& kind, const QString& folder, const QString& name,
                                        const QString& id, qint64 count) {
    const QString relative = kind + u'/' + folder;
    writeText(relative + u"/会话索引.md"_s, indexText(name, id, QString::number(count)));
    return relative;
}

// Replaces an existing file and creates missing folders first. A failed open or short write
// throws, so a test does not go on without its file.
void ArchiveFixture::writeFile(const QString& relative, const QByteArray& bytes) const {
    const QString path = m_root + u'/' + relative;
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        throw std::runtime_error("fixture file not written");
}

void ArchiveFixture::writeMessages(const QString& relative, const QList<FixtureMessage>& messages) const {
    writeText(relative, messageFileText(messages));
}

void ArchiveFixture::makeFolder(const QString& relative) const { QDir().mkpath(m_root + u'/' + relative); }

QString ArchiveFixture::addPlainConversation(const QString& kind, const QString& folder, const QString& id, qint64 count,
                                             qint64 firstId, qint64 perFile) {
    const QString relative = addConversation(kind, folder, folder, id, count);
    qint64 written = 0;
    // With count 1200 and perFile 500 this writes 0001.md and 0002.md with 500 messages each and
    // 0003.md with 200. A count of 0 leaves just the index; perFile must be at least 1, or written
    // never advances.
    for (int file = 1; written < count; ++file) {
        QString text = u"# 聊天记录\n\n"_s;
        for (qint64 i = 0; i < perFile && written < count; ++i, ++written) {
            FixtureMessage m;
            m.id = messageId(firstId + written);
            m.body = u"第 %1 条消息：今天聊得很开心。"_s.arg(written + 1);
            text += record(m);
        }
        writeText(relative + u"/%1.md"_s.arg(file, 4, 10, QChar(u'0')), text);
    }
    return relative;
}
