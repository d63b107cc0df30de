/*
 * Turns an exported transcript folder into contacts and decoded messages. A caller resolves the
 * root first, reads the conversation folders with their index data, lists a conversation's message
 * files, and then decodes a file record by record. The inside-the-folder checks compare path text
 * against that root, so it must already be resolved. File names stay raw bytes until they prove to
 * be UTF-8. A broken marker, heading, quote or hash throws, so a message file yields its full list
 * of records or nothing.
 */
#include "archive/TranscriptReader.h"

#include "archive/ChatArchiveError.h"
#include "archive/WechatBody.h"
#include "base/FileRead.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <climits>
#include <cstdlib>

using namespace Qt::Literals::StringLiterals;

namespace TranscriptReader {
namespace {

const QString outsideRoot = u"来源路径越出所选文件夹。"_s;
const QString markerText = u"<!-- wf-message:"_s;
// The newline after the start marker and the one before the end marker belong to the markers, so
// the slice between them is just the quoted lines. A body with no line at all lacks the second
// newline and is refused as incomplete.
const QString bodyStart = u"<!-- wf-body-start -->\n"_s;
const QString bodyEnd = u"\n<!-- wf-body-end -->"_s;
const QString headingSeparator = u" · "_s;

[[noreturn]] void fail(const QString& message) { throw ChatArchiveError::invalid(message); }

// A name the file system holds that is not UTF-8 has no faithful text: its
// lossy form names another file, or none. Shown byte by byte instead.
QString escapedName(const QByteArray& raw) {
    QString out;
    for (qsizetype i = 0; i < raw.size();) {
        const uchar lead = uchar(raw[i]);
        // The lead byte gives the length of the sequence. Bytes 0x80 to 0xC1 and 0xF5 upward
        // cannot begin one and get 0, so they go out as single escapes.
        const qsizetype length = lead < 0x80                    ? 1
                                 : lead >= 0xC2 && lead <= 0xDF ? 2
                                 : lead >= 0xE0 && lead <= 0xEF ? 3
                                 : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                                : 0;
        const std::optional<QString> c = length > 0 ? text::decodeUtf8(raw.mid(i, length)) : std::nullopt;
        const char32_t code = c && !c->isEmpty() ? c->toUcs4().value(0) : 0;
        // Format characters are escaped along with controls, because one such as U+202E would
        // reorder the error text around it; it appears as \xe2\x80\xae.
        const bool plain = c && code >= 0x20 && code != 0x7F && !(code >= 0x80 && code < 0xA0) && code != u'\\' &&
                           QChar::category(code) != QChar::Other_Format;
        if (plain) {
            out += *c;
            i += length;
        } else if (c && code == u'\\') {
            // Doubled, so that a real backslash cannot be mistaken for the start of an escape: the
            // byte 0xFF shows as \xff, while a name spelled with those four characters shows as
            // \\xff.
            out += u"\\\\"_s;
            ++i;
        } else {
            // Control, format and undecodable bytes alike, one escape per byte.
            for (qsizetype k = 0; k < (c ? length : 1); ++k)
                out += u"\\x"_s + QString::number(uchar(raw[i + k]), 16).rightJustified(2, u'0');
            i += c ? length : 1;
        }
    }
    return out;
}

[[noreturn]] void failName(const QByteArray& raw) {
    fail(u"文件或文件夹名称不是有效的 UTF-8 编码：“"_s + escapedName(raw) + u"”。请改名后再导入；旧资料库保留。"_s);
}

// The first component of a path that is not UTF-8.
void refuseUndecodable(const QByteArray& path) {
    for (const QByteArray& part : path.split('/'))
        if (!text::decodeUtf8(part)) failName(part);
}

// An unresolvable path gives nothing, whatever the reason. A path that resolves to a name that is
// not UTF-8 throws instead, since decoding it would silently lead elsewhere.
std::optional<QString> realPath(const QString& path) {
    char buffer[PATH_MAX];
    if (!::realpath(QFile::encodeName(path).constData(), buffer)) return std::nullopt;
    refuseUndecodable(QByteArray(buffer));
    return QFile::decodeName(buffer);
}

// A typed path that names nothing may be the lossy text of a name that is not
// UTF-8 (an argument or a panel's choice passed as text): the folder of the
// first missing part is searched for the name it came from.
void refuseLossyName(const QString& clean) {
    // Without U+FFFD the text lost nothing in decoding, so a missing path is simply missing.
    if (!clean.contains(QChar::ReplacementCharacter)) return;
    QByteArray prefix;
    for (const QString& part : clean.split(u'/', Qt::SkipEmptyParts)) {
        const QByteArray next = prefix + '/' + QFile::encodeName(part);
        struct stat st {};
        // Existing parts extend the prefix even when they hold U+FFFD, which can be a genuine
        // character in a name. lstat also accepts a dangling link as existing.
        if (::lstat(next.constData(), &st) == 0) {
            prefix = next;
            continue;
        }
        if (!part.contains(QChar::ReplacementCharacter)) return;
        DIR* dir = ::opendir(prefix.isEmpty() ? "/" : prefix.constData());
        if (!dir) return;
        std::optional<QByteArray> found;
        // The loop runs to the end and keeps the first match, so that the directory is closed
        // before failName throws.
        while (dirent* e = ::readdir(dir)) {
            const QByteArray raw(e->d_name);
            // A match must be undecodable itself and have the typed part as its lossy form: the
            // bytes "a", 0xFF match a typed "a" followed by U+FFFD.
            if (!found && !text::decodeUtf8(raw) && QFile::decodeName(raw) == part) found = raw;
        }
        ::closedir(dir);
        if (found) failName(*found);
        return;
    }
}

// Links resolved as far as the path exists; a missing tail is kept as written.
QString resolved(const QString& path) {
    // The path is made absolute and its ".." parts are removed as text before links are followed.
    const QString clean = QDir::cleanPath(QDir(path).absolutePath());
    if (auto r = realPath(clean)) return *r;
    const qsizetype slash = clean.lastIndexOf(u'/');
    // Ends the recursion at a name directly below "/", where no parent is left to resolve.
    if (slash <= 0) return clean;
    // The parent is resolved first and the last name put back: with /link pointing to /data and no
    // "new" in it, /link/new/a.md becomes /data/new/a.md.
    return QDir::cleanPath(resolved(clean.left(slash)) + u'/' + clean.mid(slash + 1));
}

bool isInside(const QString& path, const QString& root) {
    // The slash makes the comparison stop at a component boundary: /data/chat2/x is not inside
    // /data/chat. The size test in the return excludes the root itself.
    const QString prefix = root.endsWith(u'/') ? root : root + u'/';
    return path.startsWith(prefix) && path.size() > prefix.size();
}

struct Entry {
    QByteArray raw;               // the name as the folder holds it
    std::optional<QString> name;  // none when it is not UTF-8
    QString path;                 // for ordering; only a named entry's leads to it
};

QList<Entry> listDirectory(const QString& folder) {
    DIR* dir = ::opendir(QFile::encodeName(folder).constData());
    if (!dir) throw FileError(errno, folder);
    QList<Entry> out;
    // readdir returns null both at the end and on failure; errno tells them apart only if it was
    // zero before the call. It is cleared again after each entry, since the work in the loop may
    // set it.
    errno = 0;
    while (dirent* e = ::readdir(dir)) {
        const QByteArray raw(e->d_name);
        if (raw == "." || raw == "..") continue;
        const std::optional<QString> name = text::decodeUtf8(raw);
        out.append({raw, name, folder + u'/' + name.value_or(QFile::decodeName(raw))});
        errno = 0;
    }
    // Saved before closedir, which may overwrite errno.
    const int code = errno;
    ::closedir(dir);
    if (code != 0) throw FileError(code, folder);
    // readdir promises no order; sorting gives the same import order on every run.
    std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return pathLess(a.path, b.path); });
    return out;
}

// Takes the name as raw bytes, so that an entry whose name is not UTF-8 can be examined too. The
// path serves only for the error.
bool isDirectory(const QByteArray& native, const QString& path) {
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0) throw FileError(errno, path);
    // For a link, the second call replaces st with the target's data, which the return then
    // judges.
    if (S_ISLNK(st.st_mode) && ::stat(native.constData(), &st) != 0) return false;  // a dangling link is no folder
    return S_ISDIR(st.st_mode);
}

// Links followed: a dangling kind-folder link counts as absent.
bool exists(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0;
}

QString extension(const QString& name) {
    const qsizetype dot = name.lastIndexOf(u'.');
    // A dot in first place does not count, so ".md" has no extension; "a.b.md" gives "md".
    return dot > 0 ? name.mid(dot + 1) : QString();
}

}  // namespace

const QStringList& kindFolders() {
    static const QStringList kinds = {u"联系人"_s, u"群聊"_s, u"公众号"_s};
    return kinds;
}

QString resolvedRoot(const QString& path) {
    const QString root = resolved(path);
    // The lossy-name search runs only when the root does not exist. If it finds nothing, the
    // missing root is still returned, and the caller meets the absence later.
    if (!realPath(root)) refuseLossyName(root);
    return root;
}

bool pathLess(const QString& a, const QString& b) {
    // Comparing code points differs from comparing UTF-16 units: U+1F600 begins with the unit
    // 0xD83D and would sort before U+FF5E, but here it sorts after. Composed and decomposed forms
    // of one name compare as equal.
    const QList<uint> x = text::nfc(a).toUcs4(), y = text::nfc(b).toUcs4();
    return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
}

std::optional<qint64> parseInteger(QStringView s) {
    qsizetype i = 0;
    bool negative = false;
    if (i < s.size() && (s[i] == u'+' || s[i] == u'-')) negative = s[i++] == u'-';
    // Refuses empty text and a lone sign.
    if (i == s.size()) return std::nullopt;
    qint64 value = 0;
    for (; i < s.size(); ++i) {
        const char16_t c = s[i].unicode();
        if (c < u'0' || c > u'9') return std::nullopt;
        const int digit = c - u'0';
        // Accumulate negatively so the most negative value fits too.
        if (value < (LLONG_MIN + digit) / 10) return std::nullopt;
        // At the limit, -922337203685477580 followed by the digit 8 passes the check and lands
        // exactly on LLONG_MIN; followed by 9 it is refused before it can overflow.
        value = value * 10 - digit;
    }
    if (!negative) {
        // The most negative value has no positive counterpart, so 9223372036854775808 without a
        // minus is out of range.
        if (value == LLONG_MIN) return std::nullopt;
        value = -value;
    }
    return value;
}

ArchiveContact parseIndex(const QString& text, const QString& kind) {
    const QString incomplete = u"会话索引格式不完整。"_s;
    // Splitting keeps empty pieces, so even an empty text has a first line to look at.
    const QStringList lines = splitLiteral(text, u"\n"_s);
    if (!lines.first().startsWith(u"# ")) fail(incomplete);
    const QString idPrefix = u"会话标识："_s, countPrefix = u"消息数量：**"_s;
    const QString* idLine = nullptr;
    const QString* countLine = nullptr;
    for (const QString& line : lines) {
        // The first matching line counts for each label; later ones are ignored. The pointers stay
        // valid because lines is not changed afterwards.
        if (!idLine && line.startsWith(idPrefix)) idLine = &line;
        if (!countLine && line.startsWith(countPrefix)) countLine = &line;
    }
    if (!idLine || !countLine) fail(incomplete);
    ArchiveContact c;
    c.name = unescape(lines.first().mid(2));
    c.id = unescape(idLine->mid(idPrefix.size()));
    c.kind = kind;
    if (c.id.isEmpty()) fail(u"会话标识为空。"_s);
    QString digits = *countLine;
    // "消息数量：**1,234**" becomes "1234". Any other character left on the line makes parseInteger
    // refuse it.
    digits.remove(u"消息数量："_s).remove(u'*').remove(u',');
    const auto count = parseInteger(digits);
    // A count of zero is refused as well, so a returned contact announces at least one message.
    if (!count || *count <= 0) fail(incomplete);
    c.count = *count;
    return c;
}

QList<ContactFolder> readContactFolders(const QString& root) {
    QList<ContactFolder> out;
    for (const QString& kind : kindFolders()) {
        const QString kindFolder = root + u'/' + kind;
        // A missing kind is skipped without an error, so a root with none of them gives an empty
        // list.
        if (!exists(kindFolder)) continue;
        // Listing follows links, so a kind folder that links outside the root must be refused
        // before it is opened.
        ensureInside(kindFolder, root);
        for (const Entry& e : listDirectory(kindFolder)) {
            if (e.raw.startsWith('.')) continue;
            // The path is joined from bytes, because e.path may be lossy for a name that is not
            // UTF-8.
            if (!isDirectory(QFile::encodeName(kindFolder) + '/' + e.raw, e.path)) continue;
            // A conversation folder it would read; other entries are skipped anyway.
            if (!e.name) failName(e.raw);
            const QString index = e.path + u'/' + indexFileName;
            // Resolving the index path also resolves the conversation folder, so a link at either
            // place that leads outside is caught.
            ensureInside(index, root);
            const QString text = decodeFileText(readFileInside(index, root), index);
            out.append({e.path, parseIndex(text, kind)});
        }
    }
    return out;
}

QStringList messageFiles(const QString& conversationFolder) {
    QStringList out;
    for (const Entry& e : listDirectory(conversationFolder)) {
        // The lossy name serves only to judge the extension. A stray file with a broken name is
        // passed over; a message file with one stops the import.
        const QString name = e.name.value_or(QFile::decodeName(e.raw));
        if (extension(name) != u"md" || name == indexFileName) continue;
        if (!e.name) failName(e.raw);
        out << e.path;
    }
    return out;
}

namespace {

// True for an empty view; markerLines fixes the lengths before it asks.
bool isLowerHex(QStringView s) {
    for (QChar c : s) {
        const char16_t u = c.unicode();
        if (!((u >= u'0' && u <= u'9') || (u >= u'a' && u <= u'f'))) return false;
    }
    return true;
}

// The body's SHA-256 in lower-case hex against the marker's, with one
// hashing object per thread instead of one per message.
bool hashMatches(const QString& body, QStringView hash) {
    thread_local QCryptographicHash sha(QCryptographicHash::Sha256);
    // Without the reset, the bytes of the previous message would count towards this digest.
    sha.reset();
    sha.addData(body.toUtf8());
    const QByteArrayView digest = sha.resultView();
    static constexpr char digits[] = "0123456789abcdef";
    char hex[64];
    // SHA-256 gives 32 bytes, hence 64 hex characters; another size would overrun or underfill
    // hex.
    if (digest.size() * 2 != qsizetype(sizeof hex)) return false;
    for (qsizetype i = 0; i < digest.size(); ++i) {
        // The high half of the byte goes first: 0xAF becomes "af".
        hex[2 * i] = digits[uchar(digest[i]) >> 4];
        hex[2 * i + 1] = digits[uchar(digest[i]) & 0xF];
    }
    return hash.compare(QLatin1String(hex, qsizetype(sizeof hex))) == 0;
}

bool isLineTerminator(char16_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

}  // namespace

std::optional<QList<Marker>> markerLines(QStringView text) {
    constexpr qsizetype idSize = 24, hashSize = 64;
    constexpr QStringView hashLabel = u" body-sha256:", close = u" -->\n";
    QList<Marker> out;
    // The parts have fixed widths, so the offsets are plain sums: 16 for the opening text, 24 for
    // the id, 13 for the label, 64 for the hash and 5 for the close make a marker of 122 units.
    for (qsizetype at = text.indexOf(markerText); at >= 0; at = text.indexOf(markerText, at + markerText.size())) {
        // One occurrence in the middle of a line, such as after a quote's "> ", rejects the whole
        // text, because records could no longer be told apart reliably.
        if (at > 0 && !isLineTerminator(text[at - 1].unicode())) return std::nullopt;
        const qsizetype idAt = at + markerText.size(), labelAt = idAt + idSize, hashAt = labelAt + hashLabel.size(),
                        closeAt = hashAt + hashSize, end = closeAt + close.size();
        // Must come before the slices, which require ranges within the text.
        if (end > text.size()) return std::nullopt;
        const QStringView id = text.sliced(idAt, idSize), hash = text.sliced(hashAt, hashSize);
        if (!isLowerHex(id) || text.sliced(labelAt, hashLabel.size()) != hashLabel || !isLowerHex(hash) ||
            text.sliced(closeAt, close.size()) != close)
            return std::nullopt;
        // The id and hash are views into the scanned text, which must outlive the returned
        // markers.
        out.append({at, end, id, hash});
    }
    return out;
}

QList<ArchiveMessage> readMessageFile(const QString& file, const QString& root, const QString& contactID) {
    ensureInside(file, root);
    const QString text = decodeFileText(readFileInside(file, root), file);
    const QString standardized = QDir::cleanPath(file);
    // Expects a file path that begins with the root's text. With root /data/chat, the file
    // /data/chat/群聊/a/1.md is stored as 群聊/a/1.md; one more character is dropped for the slash
    // unless the root already ends in it.
    const QString source = standardized.mid(root.size() + (root.endsWith(u'/') ? 0 : 1));
    return splitMessageFile(text, contactID, source);
}

QList<ArchiveMessage> splitMessageFile(const QString& text, const QString& contactID, const QString& source) {
    // Every literal occurrence must begin a well-formed marker line.
    const std::optional<QList<Marker>> markers = markerLines(text);
    if (!markers) fail(u"消息标记破损，旧资料库保留。"_s);
    QList<ArchiveMessage> out;
    out.reserve(markers->size());
    for (qsizetype i = 0; i < markers->size(); ++i) {
        const Marker& m = (*markers)[i];
        // A record runs from the end of its marker to the start of the next, or to the end of the
        // text. Text before the first marker is ignored, and a file without markers gives an empty
        // list.
        const qsizetype to = i + 1 < markers->size() ? (*markers)[i + 1].start : text.size();
        out.append(decodeMessage(QStringView(text).sliced(m.end, to - m.end), m.id.toString(), contactID, source, m.hash));
    }
    return out;
}

ArchiveMessage decodeMessage(QStringView record, const QString& id, const QString& contactID, const QString& source,
                             QStringView hash) {
    const QString incomplete = u"消息正文标记不完整，旧资料库保留。"_s;
    // With no newline, left(-1) gives the whole record, which then fails for want of a body.
    const QStringView firstLine = record.left(record.indexOf(u'\n'));
    if (!firstLine.startsWith(u"### ")) fail(incomplete);
    const qsizetype start = record.indexOf(bodyStart);
    if (start < 0) fail(incomplete);
    const qsizetype from = start + bodyStart.size();
    // Searched from behind the start marker, so an end marker standing before it is not taken.
    const qsizetype end = record.indexOf(bodyEnd, from);
    if (end < 0) fail(incomplete);

    // The heading's pieces as a split meets the separators: left to right,
    // never overlapping. The date is the first piece, the sender all between
    // the first separator and the last.
    const QStringView heading = firstLine.sliced(4);
    const qsizetype first = heading.indexOf(headingSeparator);
    qsizetype last = first;
    if (first >= 0)
        for (qsizetype at = heading.indexOf(headingSeparator, first + headingSeparator.size()); at >= 0;
             at = heading.indexOf(headingSeparator, at + headingSeparator.size()))
            last = at;
    // Equal positions cover both no separator (-1 and -1) and a single one; at least two are
    // needed. "10:00 · a · b · x" gives the date "10:00" and the sender "a · b"; the last piece is
    // not stored.
    if (last == first) fail(u"消息时间或发送者格式不完整。"_s);

    // Every body line is quoted with "> ".
    const QStringView lines = record.sliced(from, end - from);
    QString quoted;
    quoted.reserve(lines.size());
    for (qsizetype at = 0;;) {
        const qsizetype newline = lines.indexOf(u'\n', at);
        const QStringView line = lines.sliced(at, (newline < 0 ? lines.size() : newline) - at);
        // An empty body line must still carry its "> "; a bare ">" is refused.
        if (!line.startsWith(u"> ")) fail(u"消息正文引用格式损坏。"_s);
        // Puts back the newline between lines: "> a", "> ", "> b" becomes "a", an empty line, "b".
        if (at > 0) quoted += u'\n';
        quoted += line.sliced(2);
        if (newline < 0) break;
        at = newline + 1;
    }
    // Unescaping comes before the hash, which covers the original body, and WechatBody::clean
    // comes after it, since its rewriting would change the digest.
    const QString body = unescape(quoted);
    if (!hashMatches(body, hash)) fail(u"消息正文校验失败，旧资料库保留。"_s);

    ArchiveMessage m;
    m.id = id;
    m.contactID = contactID;
    m.date = heading.first(first).toString();
    const qsizetype senderAt = first + headingSeparator.size();
    m.sender = unescape(heading.sliced(senderAt, last - senderAt));
    m.text = WechatBody::clean(body, 0);
    m.source = source;
    return m;
}

QString unescape(QStringView text) {
    // One pass does what replacing "&#13;", "&lt;", "&gt;" and "&amp;" in
    // turn would: each starts with the only '&' it holds, so their
    // occurrences never overlap, and no replacement makes a later one.
    QString s;
    // Text without '&' skips the entity pass and is copied once.
    if (text.contains(u'&')) {
        s.reserve(text.size());
        qsizetype copied = 0;
        for (qsizetype at = text.indexOf(u'&'); at >= 0; at = text.indexOf(u'&', at + 1)) {
            const QStringView rest = text.sliced(at);
            QChar replacement;
            qsizetype length = 0;
            if (rest.startsWith(u"&#13;"))
                replacement = u'\r', length = 5;
            else if (rest.startsWith(u"&lt;"))
                replacement = u'<', length = 4;
            else if (rest.startsWith(u"&gt;"))
                replacement = u'>', length = 4;
            else if (rest.startsWith(u"&amp;"))
                replacement = u'&', length = 5;
            else
                continue;
            // Text is copied in runs between entities; an unknown entity stays in the current run.
            // "&amp;lt;" gives "&lt;" and not "<", because the search resumes behind the replaced
            // entity.
            s += text.sliced(copied, at - copied);
            s += replacement;
            copied = at + length;
            // The loop adds one before searching again, so this resumes exactly at copied.
            at = copied - 1;
        }
        s += text.sliced(copied);
    } else {
        s = text.toString();
    }
    if (!s.contains(u'\\')) return s;
    QString out;
    out.reserve(s.size());
    // The backslash pass works on the result of the entity pass and reads pairs from the left: two
    // backslashes and "0" give one backslash and "0", not a NUL.
    for (qsizetype i = 0; i < s.size(); ++i) {
        const QChar c = s[i];
        // A backslash at the very end has no partner and is kept.
        if (c != u'\\' || i + 1 == s.size()) {
            out += c;
            continue;
        }
        const QChar next = s[i + 1];
        if (next == u'0') {
            out += QChar(u'\0');
            ++i;
        } else if (next == u'\\' || next == u'[' || next == u']' || next == u'*' || next == u'_' || next == u'`') {
            out += next;
            ++i;
        } else {
            out += c;  // the next character is copied on its own turn
        }
    }
    return out;
}

QStringList splitLiteral(const QString& text, const QString& separator) { return text.split(separator, Qt::KeepEmptyParts); }

void ensureInside(const QString& location, const QString& root) {
    // A location that does not exist passes if its existing part resolves to a place below the
    // root, so this alone does not show that the file is there.
    if (!isInside(resolved(location), root)) fail(outsideRoot);
}

QByteArray readFileInside(const QString& path, const QString& root) {
    // Non-blocking, so a FIFO in the chosen folder cannot stall the worker on open.
    const storage::Fd file = storage::openForReading(path);
    // What was opened, not what the name pointed to a moment earlier: a link
    // swapped in after the check must not lead outside.
    if (auto opened = realPath(u"/proc/self/fd/"_s + QString::number(file.fd)); opened && !isInside(*opened, root))
        fail(outsideRoot);
    return storage::readRegular(file, path, storage::noLimit);
}

QString decodeFileText(const QByteArray& bytes, const QString& path) {
    auto text = text::decodeUtf8(bytes);
    if (!text) throw FileError(EILSEQ, path);
    return *text;
}

}  // namespace TranscriptReader
