// The inline Markdown converter over model replies: text from a remote model,
// rendered as rich text, so its HTML must hold only the converter's own
// markup, well nested and shallow, over text taken from the input in order.
// Input: UTF-8 (invalid sequences included); an even-sized input is also read
// as UTF-16, for lone surrogates.

#include "fuzz/FuzzSupport.h"
#include "ui/InlineMarkdown.h"

#include <QStringList>
#include <QUrl>

using namespace Qt::Literals::StringLiterals;

namespace {

// Deepest nesting the converter lets through, a code span at the bottom.
constexpr qsizetype deepestTags = 33;

// Walks the HTML: every tag is one the converter writes, closed in order;
// every entity is one it writes. Returns the text the HTML shows.
QString shownText(const QString& html) {
    static const QStringList pairs = {u"i"_s, u"b"_s, u"s"_s, u"code"_s, u"a"_s};
    QStringList open;
    QString text;
    qsizetype i = 0;
    while (i < html.size()) {
        const QChar c = html[i];
        FUZZ_CHECK(c != u'>' && c != u'"' && c != u'\'');
        if (c == u'&') {
            const qsizetype end = html.indexOf(u';', i);
            FUZZ_CHECK(end > i);
            const QStringView entity = QStringView(html).mid(i, end + 1 - i);
            if (entity == u"&lt;")
                text += u'<';
            else if (entity == u"&gt;")
                text += u'>';
            else if (entity == u"&amp;")
                text += u'&';
            else if (entity == u"&quot;")
                text += u'"';
            else if (entity == u"&#39;")
                text += u'\'';
            else
                fuzz::fault("unknown entity");
            i = end + 1;
            continue;
        }
        if (c != u'<') {
            text += c;
            ++i;
            continue;
        }
        const qsizetype end = html.indexOf(u'>', i);
        FUZZ_CHECK(end > i);
        const QString tag = html.mid(i + 1, end - i - 1);
        i = end + 1;
        if (tag == u"br /") {
            text += u'\n';
            continue;
        }
        if (tag.startsWith(u'/')) {
            FUZZ_CHECK(!open.isEmpty() && open.last() == tag.mid(1));
            open.removeLast();
            continue;
        }
        if (tag.startsWith(u"a href=\""_s)) {
            FUZZ_CHECK(tag.endsWith(u'"') && tag.size() > 9);
            const QString href = tag.mid(8, tag.size() - 9);
            FUZZ_CHECK(!href.contains(u'"') && !href.contains(u'<'));
            FUZZ_CHECK(href.startsWith(u"http://"_s) || href.startsWith(u"https://"_s) || href.startsWith(u"mailto:"_s));
            FUZZ_CHECK(!open.contains(u"a"_s));  // links never nest
            open.append(u"a"_s);
        } else {
            FUZZ_CHECK(pairs.contains(tag) && tag != u"a"_s);
            FUZZ_CHECK(!open.contains(u"code"_s));  // a code span holds text only
            open.append(tag);
        }
        FUZZ_CHECK(open.size() <= deepestTags);
    }
    FUZZ_CHECK(open.isEmpty());
    return text;
}

// The source as the HTML shows it: line breaks as one "\n", NUL replaced.
QString asShown(QStringView source) {
    QString out;
    for (qsizetype i = 0; i < source.size(); ++i) {
        const QChar c = source[i];
        if (c == u'\r') {
            if (i + 1 < source.size() && source[i + 1] == u'\n') ++i;
            out += u'\n';
        } else if (c.unicode() == 0) {
            out += QChar::ReplacementCharacter;
        } else {
            out += c;
        }
    }
    return out;
}

// Markers and link targets drop out; nothing is added or reordered.
bool isSubsequence(QStringView part, QStringView whole) {
    qsizetype at = 0;
    for (const QChar c : part) {
        while (at < whole.size() && whole[at] != c) ++at;
        if (at == whole.size()) return false;
        ++at;
    }
    return true;
}

void check(const QString& source) {
    const QString shown = asShown(source);
    FUZZ_CHECK(shownText(InlineMarkdown::escapedText(source)) == shown);
    FUZZ_CHECK(isSubsequence(shownText(InlineMarkdown::toHtml(source)), shown));
    (void)InlineMarkdown::isOpenableLink(QUrl(source, QUrl::TolerantMode));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const QByteArray input = fuzz::bytes(data, size);
    check(QString::fromUtf8(input));
    if (size % 2 == 0) check(QString(reinterpret_cast<const QChar*>(input.constData()), input.size() / 2));
    return 0;
}
