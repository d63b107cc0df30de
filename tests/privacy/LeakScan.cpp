/*
 * Searches the regular files under a folder for a text in each byte spelling built for it. forms()
 * makes the spellings; find() asks for them once, loads each path from files(), lets the optional
 * view rewrite the bytes and passes the result to occurring(). Matching works on raw bytes, so the
 * search needs no parsing, decoding or alignment. withoutPendingAttachments() stands apart, as a
 * filter a caller can apply to a history file's bytes before they are searched.
 */
#include "LeakScan.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace leakscan {

namespace {

enum class Escape { NonAscii, Every };

// A JSON string body with \uXXXX for the chosen characters.
QByteArray jsonEscaped(const QString& text, Escape which, bool upper, bool escapeSlash = false) {
    QByteArray out;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        // Control characters, the quote and the backslash are escaped even in NonAscii mode,
        // because a JSON string cannot hold them raw. With Every this is false for each character,
        // so letters are escaped too.
        const bool plain = which == Escape::NonAscii && u >= 0x20 && u < 0x80 && u != u'"' && u != u'\\';
        if (plain) {
            if (u == u'/' && escapeSlash) out.append('\\');
            out.append(char(u));
            continue;
        }
        // Padded to four digits per UTF-16 unit: 私 gives 79c1 and / gives 002f. Upper-casing
        // happens before the prefix is added, since JSON accepts only a lower-case u there.
        QByteArray hex = QByteArray::number(uint(u), 16).rightJustified(4, '0');
        if (upper) hex = hex.toUpper();
        out.append("\\u" + hex);
    }
    return out;
}

QByteArray utf16(const QString& text, bool bigEndian) {
    QByteArray out;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        const char high = char(u >> 8), low = char(u & 0xff);
        if (bigEndian) {
            out.append(high);
            out.append(low);
        } else {
            out.append(low);
            out.append(high);
        }
    }
    return out;
}

// The Base64 characters that depend only on the text, for the text starting
// at each of the three offsets within a 3-byte group.
QList<QByteArray> base64Cores(const QByteArray& bytes) {
    QList<QByteArray> cores;
    for (int offset = 0; offset < 3; ++offset) {
        // Base64 turns 3 bytes into 4 characters, so leading zero bytes move the text to offset 1
        // or 2. The first group then mixes in foreign bytes and is skipped, as is an incomplete
        // last group. A text of 19 bytes gives cores of 24, 20 and 24 characters.
        const QByteArray shifted = QByteArray(offset, '\0') + bytes;
        const QByteArray encoded = shifted.toBase64();
        const qsizetype start = offset ? 4 : 0;
        const qsizetype end = shifted.size() / 3 * 4;
        // Very short cores could match by chance. A text under 6 bytes gets none, and from 8 bytes
        // up all three offsets have one.
        if (end - start >= 8) cores.append(encoded.mid(start, end - start));
    }
    return cores;
}

}  // namespace

QList<Form> forms(const QString& text) {
    QList<Form> candidates;
    const QByteArray utf8 = text.toUtf8();
    candidates.append({u"UTF-8"_s, utf8});
    const QByteArray qtJson = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    // Cuts the two characters [" off the front and "] off the end, leaving the string body as Qt
    // escapes it.
    const QByteArray body = qtJson.mid(2, qtJson.size() - 4);
    candidates.append({u"JSON"_s, body});
    if (body.contains('/')) candidates.append({u"JSON with \\/"_s, QByteArray(body).replace("/", "\\/")});
    candidates.append({u"JSON \\u (non-ASCII, lower-case)"_s, jsonEscaped(text, Escape::NonAscii, false)});
    candidates.append({u"JSON \\u (non-ASCII, upper-case)"_s, jsonEscaped(text, Escape::NonAscii, true)});
    candidates.append({u"JSON \\u and \\/ (lower-case)"_s, jsonEscaped(text, Escape::NonAscii, false, true)});
    candidates.append({u"JSON \\u and \\/ (upper-case)"_s, jsonEscaped(text, Escape::NonAscii, true, true)});
    candidates.append({u"JSON \\u (every character, lower-case)"_s, jsonEscaped(text, Escape::Every, false)});
    candidates.append({u"JSON \\u (every character, upper-case)"_s, jsonEscaped(text, Escape::Every, true)});
    candidates.append({u"UTF-16LE"_s, utf16(text, false)});
    candidates.append({u"UTF-16BE"_s, utf16(text, true)});
    const QList<QByteArray> cores = base64Cores(utf8);
    // The number counts the cores that were kept, not offsets: for 7 bytes offset 1 is dropped, so
    // #1 is offset 2.
    for (qsizetype i = 0; i < cores.size(); ++i) candidates.append({u"Base64 #"_s + QString::number(i), cores[i]});

    // One entry per distinct spelling (for ASCII text most JSON forms are UTF-8).
    QList<Form> out;
    for (const Form& f : candidates) {
        const bool seen = std::any_of(out.cbegin(), out.cend(), [&](const Form& o) { return o.bytes == f.bytes; });
        // The first name wins, so plain ASCII is reported as UTF-8. Empty bytes must stay out
        // because contains() finds them in any file.
        if (!seen && !f.bytes.isEmpty()) out.append(f);
    }
    return out;
}

QStringList occurring(const QByteArray& bytes, const QList<Form>& forms) {
    QStringList names;
    for (const Form& f : forms)
        if (bytes.contains(f.bytes)) names.append(f.name);
    return names;
}

QStringList files(const QString& root) {
    QStringList out;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        // The directory filter also lets through links and, on Unix, sockets and pipes; this check
        // drops them.
        if (info.isFile() && !info.isSymLink()) out.append(path);
    }
    out.sort();
    return out;
}

QMap<QString, QStringList> find(const QString& root, const QString& text, const View& view) {
    const QList<Form> spellings = forms(text);
    QMap<QString, QStringList> found;
    for (const QString& path : files(root)) {
        QFile f(path);
        // An unreadable file is reported as a finding: nothing may hide there.
        if (!f.open(QIODevice::ReadOnly)) {
            found.insert(QDir(root).relativeFilePath(path), {u"unreadable"_s});
            continue;
        }
        QByteArray bytes = f.readAll();
        if (view) bytes = view(path, bytes);
        const QStringList names = occurring(bytes, spellings);
        if (!names.isEmpty()) found.insert(QDir(root).relativeFilePath(path), names);
    }
    return found;
}

QByteArray withoutPendingAttachments(const QByteArray& history) {
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(history, &error);
    // Returning the input rather than nothing keeps a damaged file's content visible to a later
    // search.
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return history;
    QJsonObject snapshot = doc.object();
    QJsonArray conversations = snapshot.value(u"conversations"_s).toArray();
    for (qsizetype i = 0; i < conversations.size(); ++i) {
        if (!conversations[i].isObject()) continue;
        QJsonObject c = conversations[i].toObject();
        c.remove(u"pendingAttachment"_s);
        conversations[i] = c;
    }
    // Qt's JSON values are copies, so the edited array has to be put back into the object.
    snapshot.insert(u"conversations"_s, conversations);
    return QJsonDocument(snapshot).toJson(QJsonDocument::Compact);
}

}  // namespace leakscan
