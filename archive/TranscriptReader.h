#pragma once

// Reads a folder of exported chat transcripts: kind folders, one folder per
// conversation with an index file and Markdown message files whose records are
// introduced by marker lines carrying the message id and the body's SHA-256.
// Every path read is kept inside the chosen folder, symbolic links resolved.
// Failures throw ChatArchiveError (format) or FileError (the platform's own).

#include "base/TextRules.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

// One imported conversation.
struct ArchiveContact {
    QString id;
    QString name;
    QString kind;      // "联系人", "群聊" or "公众号"
    qint64 count = 0;  // messages the index file announces

    friend bool operator==(const ArchiveContact&, const ArchiveContact&) = default;
};

// One imported message. `sequence` is not stored.
struct ArchiveMessage {
    QString id;
    QString contactID;
    QString date;
    QString sender;
    QString text;    // readable body
    QString source;  // message file relative to the transcript folder
    qint64 sequence = 0;

    friend bool operator==(const ArchiveMessage&, const ArchiveMessage&) = default;
};

namespace TranscriptReader {

struct ContactFolder {
    QString folder;
    ArchiveContact contact;
};

// Kind folders in import order.
const QStringList& kindFolders();
inline const QString indexFileName = QStringLiteral("会话索引.md");

// The chosen folder with symbolic links resolved and the path standardized.
QString resolvedRoot(const QString& path);

QList<ContactFolder> readContactFolders(const QString& root);
// One index file's text; `kind` is the folder it was found in.
ArchiveContact parseIndex(const QString& text, const QString& kind);

// The conversation's message files, sorted by path.
QStringList messageFiles(const QString& conversationFolder);
// A record marker line: "<!-- wf-message:" at the start of a line, the
// message id (24 lower-case hex digits), " body-sha256:", the body's hash (64
// lower-case hex digits) and " -->\n". A line starts at the start of the text
// and after any of U+000A to U+000D, U+0085, U+2028 and U+2029.
struct Marker {
    qsizetype start = 0;  // UTF-16 offsets in the scanned text
    qsizetype end = 0;
    QStringView id;
    QStringView hash;
};
// Every marker line of a message file's text, in order; none at all when some
// "<!-- wf-message:" does not begin a marker line.
std::optional<QList<Marker>> markerLines(QStringView text);
// Reads one message file (kept inside root) and decodes all its records.
QList<ArchiveMessage> readMessageFile(const QString& file, const QString& root, const QString& contactID);
// Decodes the records of one message file's text.
QList<ArchiveMessage> splitMessageFile(const QString& text, const QString& contactID, const QString& source);

ArchiveMessage decodeMessage(QStringView record, const QString& id, const QString& contactID, const QString& source,
                             QStringView hash);
QString unescape(QStringView text);
QStringList splitLiteral(const QString& text, const QString& separator);
// Throws "来源路径越出所选文件夹。" unless the location, links resolved, lies strictly below root.
void ensureInside(const QString& location, const QString& root);

// Ascending by path text: Unicode scalar order over the NFC forms.
bool pathLess(const QString& a, const QString& b);
// Whole file, read from a descriptor that is checked again to lie inside root.
QByteArray readFileInside(const QString& path, const QString& root);
// Strict UTF-8; FileError(EILSEQ) otherwise.
QString decodeFileText(const QByteArray& bytes, const QString& path);
// Strict decimal integer with an optional sign, within 64 bits.
std::optional<qint64> parseInteger(QStringView text);

}  // namespace TranscriptReader
