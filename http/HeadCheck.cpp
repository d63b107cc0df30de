/*
 * Reads a reply's heads line by line and keeps the media type and body length of the latest one.
 * The byte total runs on over the whole reply, while a status line drops the fields kept so far,
 * so one object serves one reply.
 */
#include "http/HeadCheck.h"

#include <QList>

namespace http {

namespace {

// `length` carries over between calls: "5, 5" passes and leaves "5", and a later line with "6"
// then fails. Members compare as text, so "05" disagrees with "5". An empty member, as in "5,",
// fails too.
bool lengthAgrees(QByteArrayView value, std::optional<QByteArray>& length) {
    for (QByteArray member : value.toByteArray().split(',')) {
        member = member.trimmed();
        if (member.isEmpty()) return false;
        for (char c : std::as_const(member))
            if (c < '0' || c > '9') return false;
        if (length && *length != member) return false;
        length = member;
    }
    return true;
}

}  // namespace

HeadCheck::Verdict HeadCheck::take(QByteArrayView line) {
    m_bytes += line.size();
    if (m_bytes > maxHeadBytes) return Verdict::TooBig;
    while (line.endsWith('\n') || line.endsWith('\r')) line.chop(1);
    if (line.startsWith("HTTP/")) {  // a new head: an interim one's fields are gone
        m_length.reset();
        m_mimeType.clear();
        return Verdict::Fine;
    }
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0) return Verdict::Fine;
    const QByteArray name = line.first(colon).trimmed().toByteArray().toLower();
    const QByteArrayView value = line.sliced(colon + 1).trimmed();
    if (name == "content-length" && !lengthAgrees(value, m_length)) return Verdict::Malformed;
    if (name == "content-type") {
        QString type = QString::fromLatin1(value);
        if (const qsizetype semi = type.indexOf(u';'); semi >= 0) type.truncate(semi);
        m_mimeType = type.trimmed().toLower();
    }
    return Verdict::Fine;
}

}  // namespace http
