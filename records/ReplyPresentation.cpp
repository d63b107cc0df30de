#include "records/ReplyPresentation.h"

#include "records/TextRules.h"

using namespace Qt::Literals::StringLiterals;

QString ReplyPresentation::visiblePartial(const QString& raw) {
    static const QString tag = u"<tdr-memory"_s;  // 11 characters, all ASCII
    qsizetype at = raw.indexOf(tag, 0, Qt::CaseInsensitive);
    if (at >= 0) return text::trimmed(QStringView(raw).left(at));
    QString t = text::trimmed(raw);
    // Case-insensitive over ASCII is enough: the tag is ASCII, and a lower-cased
    // non-ASCII character never equals one of its letters.
    for (qsizetype n = 10; n >= 1; --n) {
        if (t.size() >= n && QStringView(t).right(n).compare(QStringView(tag).left(n), Qt::CaseInsensitive) == 0)
            return text::trimmed(QStringView(t).left(t.size() - n));
    }
    return t;
}
