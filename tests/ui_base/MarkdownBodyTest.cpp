#include "ui/InlineMarkdown.h"
#include "ui/MarkdownBody.h"

#include <QAbstractTextDocumentLayout>
#include <QAccessible>
#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextFragment>
#include <QTextLayout>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

std::string s(const QString& t) { return t.toStdString(); }

// Two long texts compared where they first differ, not printed whole.
::testing::AssertionResult sameText(const QString& got, const QString& want) {
    if (got == want) return ::testing::AssertionSuccess();
    qsizetype at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at]) ++at;
    return ::testing::AssertionFailure() << "lengths " << got.size() << " and " << want.size() << ", first differ at " << at
                                         << ": \"" << s(got.mid(at, 20)) << "\" against \"" << s(want.mid(at, 20)) << "\"";
}

TEST(InlineMarkdown, ConvertsInlineSyntaxAndEscapesEverythingElse) {
    struct Case {
        QString markdown;
        QString html;
    } cases[] = {
        // Markup in user or model text is shown, never applied.
        {u"<b>x</b>"_s, u"&lt;b&gt;x&lt;/b&gt;"_s},
        {u"<img src=x onerror=alert(1)>"_s, u"&lt;img src=x onerror=alert(1)&gt;"_s},
        {u"a & b \"c\" 'd'"_s, u"a &amp; b &quot;c&quot; &#39;d&#39;"_s},
        {u"**粗体**和*斜体*"_s, u"<b>粗体</b>和<i>斜体</i>"_s},
        {u"__粗__ _斜_"_s, u"<b>粗</b> <i>斜</i>"_s},
        {u"***都有***"_s, u"<i><b>都有</b></i>"_s},
        {u"~~删掉~~"_s, u"<s>删掉</s>"_s},
        {u"*外 **内** 外*"_s, u"<i>外 <b>内</b> 外</i>"_s},
        {u"中文**加粗**中文"_s, u"中文<b>加粗</b>中文"_s},
        {u"**第一**、**第二**"_s, u"<b>第一</b>、<b>第二</b>"_s},
        {u"**a*b*c**"_s, u"<b>a<i>b</i>c</b>"_s},
        {u"~~a~"_s, u"~~a~"_s},
        {u"`a<b> **c**`"_s, u"<code>a&lt;b&gt; **c**</code>"_s},
        {u"`` a`b ``"_s, u"<code>a`b</code>"_s},
        // Unclosed or unflanked markers stay as typed.
        {u"**未闭合"_s, u"**未闭合"_s},
        {u"`未闭合"_s, u"`未闭合"_s},
        {u"snake_case_name"_s, u"snake_case_name"_s},
        {u"3 * 4 * 5"_s, u"3 * 4 * 5"_s},
        {u"\\*不斜\\*"_s, u"*不斜*"_s},
        // Block syntax is literal; white space and line breaks stay.
        {u"- 第一\n- 第二"_s, u"- 第一<br />- 第二"_s},
        {u"1. 第一\n  2. 缩进"_s, u"1. 第一<br />  2. 缩进"_s},
        {u"> 引用"_s, u"&gt; 引用"_s},
        {u"正文\n# 不是标题"_s, u"正文<br /># 不是标题"_s},
        {u"a  \tb"_s, u"a  \tb"_s},
    };
    for (const Case& c : cases) EXPECT_EQ(s(InlineMarkdown::toHtml(c.markdown)), s(c.html)) << s(c.markdown);
}

TEST(InlineMarkdown, LinksOnlyForWebAndMail) {
    struct Case {
        QString markdown;
        QString html;
    } cases[] = {
        {u"[官网](https://example.com/a?b=1&c=2)"_s, u"<a href=\"https://example.com/a?b=1&amp;c=2\">官网</a>"_s},
        {u"[说明](http://example.com)"_s, u"<a href=\"http://example.com\">说明</a>"_s},
        {u"[写信](mailto:someone@example.com)"_s, u"<a href=\"mailto:someone@example.com\">写信</a>"_s},
        {u"[**粗**链接](https://a.example)"_s, u"<a href=\"https://a.example\"><b>粗</b>链接</a>"_s},
        {u"[<i>x</i>](https://a.example)"_s, u"<a href=\"https://a.example\">&lt;i&gt;x&lt;/i&gt;</a>"_s},
        {u"[带标题](https://a.example \"标题\")"_s, u"<a href=\"https://a.example\">带标题</a>"_s},
        {u"[空格](<https://a.example/a b>)"_s, u"<a href=\"https://a.example/a%20b\">空格</a>"_s},
        {u"[括号](https://a.example/x_(y))"_s, u"<a href=\"https://a.example/x_(y)\">括号</a>"_s},
        {u"<https://example.com/p>"_s, u"<a href=\"https://example.com/p\">https://example.com/p</a>"_s},
        {u"<someone@example.com>"_s, u"<a href=\"mailto:someone@example.com\">someone@example.com</a>"_s},
        // An attribute cannot be broken out of.
        {u"[x](https://a.example/\"onclick=\")"_s, u"<a href=\"https://a.example/%22onclick=%22\">x</a>"_s},
        // Any other target shows the link text only.
        {u"[点我](javascript:alert(1))"_s, u"点我"_s},
        {u"[点我](JavaScript:alert(1))"_s, u"点我"_s},
        {u"[文件](file:///etc/passwd)"_s, u"文件"_s},
        {u"[相对](docs/a.md)"_s, u"相对"_s},
        {u"[数据](data:text/html,<b>x</b>)"_s, u"数据"_s},
        {u"[无主机](http:nohost)"_s, u"无主机"_s},
        {u"<javascript:alert(1)>"_s, u"javascript:alert(1)"_s},
        {u"<file:///etc/passwd>"_s, u"file:///etc/passwd"_s},
        // Not links at all.
        {u"[只有方括号]"_s, u"[只有方括号]"_s},
        {u"[文字] (https://a.example)"_s, u"[文字] (https://a.example)"_s},
        {u"![图片](https://a.example/i.png)"_s, u"图片"_s},
        // Links never nest: the inner one wins, the outer stays text.
        {u"[a [b](https://x.example) c](https://y.example)"_s, u"[a <a href=\"https://x.example\">b</a> c](https://y.example)"_s},
    };
    for (const Case& c : cases) EXPECT_EQ(s(InlineMarkdown::toHtml(c.markdown)), s(c.html)) << s(c.markdown);
}

TEST(InlineMarkdown, HostileNestingStaysBoundedAndEscaped) {
    const QString images = QString(u"!["_s).repeated(20000) + u"<x>"_s + QString(u"](u)"_s).repeated(20000);
    const QString html = InlineMarkdown::toHtml(images);
    EXPECT_FALSE(html.contains(u"<x>"_s));
    EXPECT_TRUE(html.contains(u"&lt;x&gt;"_s));

    const QString stars = QString(u"*"_s).repeated(30000) + u"深"_s + QString(u"*"_s).repeated(30000);
    const QString emphasised = InlineMarkdown::toHtml(stars);
    EXPECT_TRUE(emphasised.contains(u"深"_s));
    EXPECT_LE(emphasised.count(u"<b>"_s) + emphasised.count(u"<i>"_s), 40);

    const QString ticks = QString(u"` "_s).repeated(20000);
    EXPECT_EQ(InlineMarkdown::toHtml(QString(u"`a"_s + ticks)).count(u"<code>"_s), 20000 / 2);

    // A link counts as a level: emphasis inside it stops one level sooner.
    const QString deepLink =
        u"["_s + QString(u"*"_s).repeated(100) + u"深"_s + QString(u"*"_s).repeated(100) + u"](https://example.com)"_s;
    const QString linked = InlineMarkdown::toHtml(deepLink);
    EXPECT_TRUE(linked.startsWith(u"<a href="_s));
    qsizetype depth = 0, deepest = 0;
    for (qsizetype i = linked.indexOf(u'<'); i >= 0; i = linked.indexOf(u'<', i + 1)) {
        depth += linked[i + 1] == u'/' ? -1 : 1;
        deepest = std::max(deepest, depth);
    }
    EXPECT_EQ(depth, 0);
    EXPECT_EQ(deepest, 32);
}

// A paragraph too long to lay out again at every change comes in parts. The
// fixtures cut after four shown characters, so a quarter more is one.
TEST(InlineMarkdown, BlocksStartAtTheCutsAndEachReadsAlone) {
    using B = InlineMarkdown::Block;
    struct Case {
        const char* name;
        QString markdown;
        QList<qsizetype> cuts;
        QList<B> blocks;
    } cases[] = {
        {"no cuts", u"a*b*c"_s, {}, {{u"a<i>b</i>c"_s, 0, false}}},
        {"a cut goes on the line", u"abcdef"_s, {4}, {{u"abcd"_s, 0, false}, {u"ef"_s, 4, true}}},
        {"a cut after a line break takes its place", u"abcd\nef"_s, {5}, {{u"abcd"_s, 0, false}, {u"ef"_s, 5, false}}},
        {"a line break before a cut stays", u"ab\ncdefg"_s, {5}, {{u"ab<br />cd"_s, 0, false}, {u"efg"_s, 5, true}}},
        {"a line break that ends the text stays", u"abcd\n"_s, {5}, {{u"abcd<br />"_s, 0, false}}},
        {"cuts past the text are not made", u"abc"_s, {3, 9}, {{u"abc"_s, 0, false}}},
        {"counted in shown characters", u"**ab**cd"_s, {3}, {{u"<b>ab</b>c"_s, 0, false}, {u"d"_s, 3, true}}},
        {"emphasis closed and opened again", u"ab**cdefg**h"_s, {5}, {{u"ab<b>cde</b>"_s, 0, false}, {u"<b>fg</b>h"_s, 5, true}}},
        {"a link stays a link on both sides",
         u"[abcdefg](https://a.example)"_s,
         {5},
         {{u"<a href=\"https://a.example\">abcde</a>"_s, 0, false}, {u"<a href=\"https://a.example\">fg</a>"_s, 5, true}}},
        {"escaped in every block",
         u"a<b>&cd"_s,
         {4, 5},
         {{u"a&lt;b&gt;"_s, 0, false}, {u"&amp;"_s, 4, true}, {u"cd"_s, 5, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QList<B> got = InlineMarkdown::toHtmlBlocks(c.markdown, c.cuts);
        ASSERT_EQ(got.size(), c.blocks.size());
        for (qsizetype i = 0; i < got.size(); ++i) {
            EXPECT_EQ(s(got[i].html), s(c.blocks[i].html)) << "block " << i;
            EXPECT_EQ(got[i].start, c.blocks[i].start) << "block " << i;
            EXPECT_EQ(got[i].continuesLine, c.blocks[i].continuesLine) << "block " << i;
        }
    }
    // Read again from a block with no Markdown before it: the whole
    // paragraph's blocks from that one on, the character before still read
    // (here it keeps "_k_" from being emphasis).
    const QString grown = u"abcd，efghij_k_"_s;
    const QList<qsizetype> cuts{5, 10};
    const QList<B> whole = InlineMarkdown::toHtmlBlocks(grown, cuts);
    ASSERT_EQ(whole.size(), 3);
    EXPECT_EQ(s(whole[2].html), "j_k_");
    EXPECT_EQ(InlineMarkdown::plainLength(grown), 11);
    for (qsizetype block : {1, 2}) {
        const QList<B> resumed = InlineMarkdown::toHtmlBlocks(grown, cuts, whole[block].start);
        ASSERT_EQ(resumed.size(), whole.size() - block) << block;
        for (qsizetype i = 0; i < resumed.size(); ++i) {
            EXPECT_EQ(resumed[i].html, whole[block + i].html) << block;
            EXPECT_EQ(resumed[i].start, whole[block + i].start) << block;
            EXPECT_EQ(resumed[i].continuesLine, whole[block + i].continuesLine) << block;
        }
    }
}

TEST(MarkdownParagraphs, SplitsAtBlankLinesAndFindsHeadings) {
    using P = MarkdownBody::Paragraph;
    struct Case {
        QString text;
        QList<P> paragraphs;
    } cases[] = {
        {u"一\n二"_s, {{u"一\n二"_s, false}}},
        {u"一\n\n二"_s, {{u"一"_s, false}, {u"二"_s, false}}},
        {u"一\n\n\n\n二"_s, {{u"一"_s, false}, {u""_s, false}, {u"二"_s, false}}},
        {u"一\n\n\n二"_s, {{u"一"_s, false}, {u"\n二"_s, false}}},
        {u"尾\n\n"_s, {{u"尾"_s, false}, {u""_s, false}}},
        {u""_s, {{u""_s, false}}},
        {u"# 标题\n正文"_s, {{u"标题\n正文"_s, true}}},
        {u"###### 六"_s, {{u"六"_s, true}}},
        {u"####### 七"_s, {{u"# 七"_s, true}}},
        {u"#\n紧接"_s, {{u"紧接"_s, true}}},
        {u"#无空格"_s, {{u"无空格"_s, true}}},
        {u" # 前有空格"_s, {{u" # 前有空格"_s, false}}},
        {u"正文\n# 第二行"_s, {{u"正文\n# 第二行"_s, false}}},
        {u"- 列表\n- 项"_s, {{u"- 列表\n- 项"_s, false}}},
        {u"一\r\n二\r三"_s, {{u"一\n二\n三"_s, false}}},
    };
    for (const Case& c : cases) {
        const QList<P> got = MarkdownBody::paragraphs(c.text);
        ASSERT_EQ(got.size(), c.paragraphs.size()) << s(c.text);
        for (qsizetype i = 0; i < got.size(); ++i) {
            EXPECT_EQ(s(got[i].text), s(c.paragraphs[i].text)) << s(c.text) << " #" << i;
            EXPECT_EQ(got[i].heading, c.paragraphs[i].heading) << s(c.text) << " #" << i;
        }
    }
}

// What the widget shows, fragment by fragment.
struct TextRun {
    QString text;
    QTextCharFormat format;
};
QList<TextRun> runsOf(const QTextBlock& block) {
    QList<TextRun> runs;
    for (auto it = block.begin(); !it.atEnd(); ++it) runs.append({it.fragment().text(), it.fragment().charFormat()});
    return runs;
}

TEST(MarkdownBodyWidget, ShowsParagraphsHeadingsAndInlineStyles) {
    MarkdownBody body(u"# 标题\n副行\n\n\n\n普通 **粗** `码`\n- 列表项\n\n<b>x</b> [链](https://a.example) [坏](javascript:x)"_s);
    QTextDocument* doc = body.document();
    ASSERT_EQ(doc->blockCount(), 4);

    const QTextBlock heading = doc->firstBlock();
    EXPECT_EQ(s(heading.text()), s(u"标题\u2028副行"_s));
    for (const TextRun& r : runsOf(heading)) {
        EXPECT_EQ(r.format.font().pixelSize(), 15);
        EXPECT_GE(r.format.fontWeight(), QFont::DemiBold);
    }

    const QTextBlock empty = heading.next();
    EXPECT_EQ(s(empty.text()), "");

    const QTextBlock plain = empty.next();
    EXPECT_EQ(s(plain.text()), s(u"普通 粗 码\u2028- 列表项"_s));
    EXPECT_EQ(plain.blockFormat().topMargin(), 13);
    EXPECT_EQ(heading.blockFormat().topMargin(), 6);
    EXPECT_EQ(plain.blockFormat().lineHeightType(), QTextBlockFormat::LineDistanceHeight);
    EXPECT_EQ(plain.blockFormat().lineHeight(), 6);
    bool sawBold = false, sawCode = false;
    for (const TextRun& r : runsOf(plain)) {
        EXPECT_EQ(r.format.font().pixelSize(), 14) << s(r.text);
        if (r.text == u"粗"_s) sawBold = r.format.fontWeight() >= QFont::Bold;
        if (r.text == u"码"_s) sawCode = r.format.fontFamilies().toStringList().contains(u"monospace"_s);
        if (r.text.contains(u"普通"_s)) {
            EXPECT_LT(r.format.fontWeight(), QFont::DemiBold);
        }
    }
    EXPECT_TRUE(sawBold);
    EXPECT_TRUE(sawCode);

    const QTextBlock last = plain.next();
    EXPECT_EQ(s(last.text()), "<b>x</b> 链 坏");
    for (const TextRun& r : runsOf(last)) {
        if (r.text == u"链"_s) {
            EXPECT_TRUE(r.format.isAnchor());
            EXPECT_EQ(s(r.format.anchorHref()), "https://a.example");
        } else {
            EXPECT_FALSE(r.format.isAnchor()) << s(r.text);
            EXPECT_LT(r.format.fontWeight(), QFont::DemiBold) << s(r.text);
        }
    }
}

// Two documents show the same when their blocks hold the same runs in the
// same formats.
void expectSameDocument(const QTextDocument* got, const QTextDocument* want, const QString& text) {
    ASSERT_EQ(got->blockCount(), want->blockCount()) << s(text);
    for (QTextBlock g = got->begin(), w = want->begin(); g.isValid() && w.isValid(); g = g.next(), w = w.next()) {
        EXPECT_EQ(s(g.text()), s(w.text())) << s(text);
        EXPECT_TRUE(g.blockFormat() == w.blockFormat()) << s(text) << " block " << g.blockNumber();
        EXPECT_TRUE(g.charFormat() == w.charFormat()) << s(text) << " block " << g.blockNumber();
        const QList<TextRun> gr = runsOf(g), wr = runsOf(w);
        ASSERT_EQ(gr.size(), wr.size()) << s(text) << " block " << g.blockNumber();
        for (qsizetype i = 0; i < gr.size(); ++i) {
            EXPECT_EQ(s(gr[i].text), s(wr[i].text)) << s(text);
            EXPECT_TRUE(gr[i].format == wr[i].format) << s(text) << " run " << s(gr[i].text);
        }
    }
}

TEST(MarkdownBodyWidget, AGrowingTextIsDrawnFromItsLastParagraphAndLooksAsIfDrawnWhole) {
    // Each text extends the one before, as a streamed answer does: breaks
    // that arrive in halves, a heading, emphasis closed later, empty
    // paragraphs, a link; then a text that does not extend it.
    const QString steps[] = {
        u""_s,
        u"#"_s,
        u"# 标"_s,
        u"# 标题\n"_s,
        u"# 标题\n\n"_s,
        u"# 标题\n\n**粗"_s,
        u"# 标题\n\n**粗** 正文\n下一行"_s,
        u"# 标题\n\n**粗** 正文\n下一行\n\n\n"_s,
        u"# 标题\n\n**粗** 正文\n下一行\n\n\n\n\n[链](https://a.example)"_s,
        u"# 标题\n\n**粗** 正文\n下一行\n\n\n\n\n[链](https://a.example) 完。\n\n## 二\n\n三"_s,
        u"另一段"_s,
        u"另一段\n\n接着"_s,
    };
    MarkdownBody body;
    for (const QString& text : steps) {
        body.setText(text);
        const MarkdownBody whole(text);
        expectSameDocument(body.document(), whole.document(), text);
        EXPECT_EQ(s(body.shownText()), s(whole.shownText()));
    }

    // The paragraphs before the last are complete: growing the text leaves
    // their blocks as drawn.
    body.setText(u"第一段\n\n第二段"_s);
    body.document()->firstBlock().setUserState(7);
    body.setText(u"第一段\n\n第二段还在写\n\n第三段"_s);
    EXPECT_EQ(body.document()->firstBlock().userState(), 7);
    expectSameDocument(body.document(), MarkdownBody(body.text()).document(), body.text());
}

// The paragraphs a partial text brings reach the layout as one change, not
// one per block and fragment copied in: each change lays its text out again.
TEST(MarkdownBodyWidget, AGrowingTextIsOneChangeOfTheDocument) {
    MarkdownBody body;
    body.resize(400, 300);
    body.setText(u"第一段"_s);
    int changes = 0;
    QObject::connect(body.document(), &QTextDocument::contentsChange, &body, [&] { ++changes; });
    body.setText(u"第一段还在写\n\n**第二段** 正文\n\n## 三\n\n第四段 [链](https://a.example)"_s);
    EXPECT_EQ(changes, 1);
    expectSameDocument(body.document(), MarkdownBody(body.text()).document(), body.text());
}

// The lines the user sees: where each starts from the top and what it
// shows (a line break ending a line shows nothing).
QList<std::pair<qreal, QString>> shownLines(const QTextDocument* doc) {
    QList<std::pair<qreal, QString>> lines;
    for (QTextBlock b = doc->begin(); b.isValid(); b = b.next()) {
        const qreal top = doc->documentLayout()->blockBoundingRect(b).top();
        const QTextLayout* layout = b.layout();
        for (int i = 0; i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            QString text = b.text().mid(line.textStart(), line.textLength());
            if (text.endsWith(QChar::LineSeparator)) text.chop(1);
            lines.append({top + line.y(), text});
        }
    }
    return lines;
}

void expectSameLines(const MarkdownBody& got, const MarkdownBody& want, const QString& what) {
    const auto g = shownLines(got.document()), w = shownLines(want.document());
    ASSERT_EQ(g.size(), w.size()) << s(what);
    for (qsizetype i = 0; i < g.size(); ++i) {
        EXPECT_EQ(g[i].first, w[i].first) << s(what) << " line " << i;
        EXPECT_EQ(s(g[i].second), s(w[i].second)) << s(what) << " line " << i;
    }
    EXPECT_EQ(got.document()->size(), want.document()->size()) << s(what);
}

// A long paragraph streamed in pieces of many sizes is drawn in blocks, each
// cut where a line wraps: at every step the user sees the lines of the text
// drawn at once, reads and copies the paragraph's own text, without a line
// end it does not have.
TEST(MarkdownBodyWidget, ALongParagraphStreamedInPiecesShowsNoCut) {
    const QString sentence = u"她可能只是最近在忙，先别急着下结论"_s;
    const qsizetype part = MarkdownBody::partLength;
    QString paragraph = u"开头 "_s;
    while (paragraph.size() < part - 10) paragraph += sentence;
    // Emphasis across the first cut, a line break (the second cut may fall
    // just after it), a picture character and a link, a run of one
    // character that wraps anywhere, and a long word.
    paragraph += u"**粗体跨过分段的地方"_s + sentence + u"**"_s;
    paragraph += QString(2 * part + 250 - paragraph.size(), u'字');
    paragraph += u"\n换行 😀 [链](https://a.example)"_s + QString(part + 500, u'字') + u" "_s + QString(part, u'a');
    const QString text = u"# 标题\n\n"_s + paragraph + u"\n\n末段"_s;
    // And one with no Markdown in its first blocks, which are not read again.
    QString plainFirst = u"开头 "_s;
    while (plainFirst.size() < 3 * part) plainFirst += sentence;
    plainFirst += u"**粗** `码` _斜_ [链](https://a.example)"_s + QString(part, u'字');

    MarkdownBody body;
    body.resize(420, 200);
    body.show();
    for (const QString& streamed : {plainFirst, text}) {
        const qsizetype sizes[] = {1, 7, 333, 1500, 2, 911};
        qsizetype end = 0;
        for (int step = 0; end < streamed.size(); ++step) {
            end = std::min(streamed.size(), end + sizes[step % std::size(sizes)]);
            body.setText(streamed.left(end));
            if (step % 3 != 0 && end < streamed.size()) continue;
            MarkdownBody whole(streamed.left(end));
            whole.resize(body.size());
            whole.show();
            expectSameLines(body, whole, u"the first %1 characters"_s.arg(end));
            EXPECT_TRUE(sameText(body.shownText(), whole.shownText())) << end;
        }
        // Drawn in blocks of bounded length, the continuing ones marked.
        int continuing = 0;
        for (QTextBlock b = body.document()->begin(); b.isValid(); b = b.next()) {
            EXPECT_LE(b.length(), 2 * part) << b.blockNumber();
            if (b.blockFormat().boolProperty(SelectableText::continuesLine)) ++continuing;
        }
        EXPECT_GE(continuing, 2);
        body.setText(QString());
    }
}

// Copied from a selection and read by assistive technology, a paragraph of
// 5,000 characters drawn in blocks is its own text, at the width it grew at
// and at another one where it grows on.
TEST(MarkdownBodyWidget, CopiedAndAccessibleTextOfALongParagraphIsItsText) {
    QString paragraph;
    while (paragraph.size() < 5000) paragraph += u"我们聊天的时候，要留意对方的感受 and words "_s;
    QString text = u"前言\n\n"_s;
    MarkdownBody body;
    const auto stream = [&](const QString& more) {
        for (qsizetype at = 0; at < more.size(); at += 97) body.setText(text + more.left(at + 97));
        text += more;
    };
    body.resize(380, 200);
    body.show();
    stream(paragraph);
    for (const int width : {380, 510}) {
        SCOPED_TRACE(width);
        if (width != 380) {
            body.resize(width, 200);
            stream(paragraph.left(3000));
        }
        int continuing = 0;
        for (QTextBlock b = body.document()->begin(); b.isValid(); b = b.next())
            continuing += b.blockFormat().boolProperty(SelectableText::continuesLine);
        ASSERT_GE(continuing, 1);
        const QString shown = QString(text).replace(u"\n\n"_s, u"\n"_s);
        EXPECT_TRUE(sameText(body.shownText(), shown));
        body.selectAll();
        body.copy();
        const QMimeData* copied = QGuiApplication::clipboard()->mimeData();
        EXPECT_TRUE(sameText(copied->text(), shown));
        QTextDocument pasted;
        pasted.setHtml(copied->html());
        EXPECT_TRUE(sameText(pasted.toPlainText(), shown));

        QAccessibleInterface* read = QAccessible::queryAccessibleInterface(&body);
        ASSERT_TRUE(read && read->textInterface());
        QAccessibleTextInterface* t = read->textInterface();
        EXPECT_TRUE(sameText(read->text(QAccessible::Value), shown));
        ASSERT_EQ(t->characterCount(), shown.size());
        EXPECT_TRUE(sameText(t->text(0, t->characterCount()), shown));
        // A selection across the cuts, set and read by assistive technology.
        const int from = 1000, to = int(shown.size()) - 200;
        t->setSelection(0, from, to);
        int start = -1, stop = -1;
        t->selection(0, &start, &stop);
        EXPECT_EQ(std::make_pair(start, stop), std::make_pair(from, to));
        body.copy();
        EXPECT_TRUE(sameText(QGuiApplication::clipboard()->text(), shown.mid(from, to - from)));
    }
}

// A long paragraph that grows is laid out again from the block that reads
// otherwise: the blocks before it stay as drawn, unless a late closing mark
// changes how an earlier one reads.
TEST(MarkdownBodyWidget, AGrowingLongParagraphRedrawsOnlyTheBlocksThatChanged) {
    QString paragraph = u"**"_s;
    MarkdownBody body;
    body.resize(420, 200);
    body.show();
    while (paragraph.size() < 3 * MarkdownBody::partLength) {
        paragraph += u"一句话，"_s.repeated(25);
        body.setText(paragraph);
    }
    QTextDocument* doc = body.document();
    ASSERT_GE(doc->blockCount(), 3);
    for (QTextBlock b = doc->firstBlock(); b.isValid(); b = b.next()) b.setUserState(7);
    const int lastStart = doc->lastBlock().position();

    int changes = 0, removed = 0;
    QObject::connect(doc, &QTextDocument::contentsChange, &body, [&](int, int charsRemoved, int) {
        ++changes;
        removed = charsRemoved;
    });
    body.setText(paragraph + u"又一句"_s);
    EXPECT_EQ(changes, 1);
    EXPECT_LE(removed, doc->characterCount() - lastStart);
    for (QTextBlock b = doc->firstBlock(); b != doc->lastBlock(); b = b.next()) EXPECT_EQ(b.userState(), 7) << b.blockNumber();
    MarkdownBody grown(body.text());
    grown.resize(body.size());
    grown.show();
    expectSameLines(body, grown, u"grown"_s);

    // The closing mark makes the whole paragraph bold: every block is redrawn.
    body.setText(body.text() + u"**"_s);
    EXPECT_EQ(changes, 2);
    EXPECT_GE(removed, paragraph.size() - 2);
    EXPECT_GE(doc->firstBlock().begin().fragment().charFormat().fontWeight(), QFont::Bold);
    MarkdownBody closed(body.text());
    closed.resize(body.size());
    closed.show();
    expectSameLines(body, closed, u"closed"_s);
}

TEST(MarkdownBodyWidget, OpensOnlyWebAndMailLinks) {
    MarkdownBody body(u"[链](https://a.example)"_s);
    QList<QUrl> opened;
    body.setLinkOpener([&opened](const QUrl& url) { opened.append(url); });
    const QUrl tried[] = {QUrl(u"https://a.example"_s), QUrl(u"javascript:alert(1)"_s), QUrl(u"file:///etc/passwd"_s),
                          QUrl(u"mailto:a@example.com"_s), QUrl(u"relative/page"_s)};
    for (const QUrl& url : tried) Q_EMIT body.anchorClicked(url);
    ASSERT_EQ(opened.size(), 2);
    EXPECT_EQ(s(opened[0].toString()), "https://a.example");
    EXPECT_EQ(s(opened[1].toString()), "mailto:a@example.com");
}

TEST(MarkdownBodyWidget, GrowsWithItsTextAndWrapsLongAddresses) {
    MarkdownBody body;
    body.setText(u"短"_s);
    const int one = body.heightForWidth(300);
    body.setText(u"短\n\n第二段\n第三行"_s);
    EXPECT_GT(body.heightForWidth(300), one);

    // An address without spaces wraps instead of widening the column.
    body.setText(u"https://example.com/"_s + QString(u"a"_s).repeated(400));
    EXPECT_GT(body.heightForWidth(200), body.heightForWidth(3000));
    EXPECT_LT(body.minimumSizeHint().width(), 200);

    // Updating in place re-renders the same widget.
    body.setText(u"新的 **文本**"_s);
    EXPECT_EQ(s(body.shownText()), "新的 文本");
}

}  // namespace
