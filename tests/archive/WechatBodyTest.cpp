/*
 * Runs WeChat message bodies through WechatBody and compares the readable text it gives back with
 * an exact expected string. Most tests call clean() on a small XML envelope, written out or built
 * by the helpers, and expect a label, the envelope's own text or a placeholder. Links, the joining
 * of parts and element lookup are also tested directly through readableURL(), joined() and
 * parseEnvelope(). The tests share constant strings only, so they can run in any order; the one
 * setting that changes how clean() behaves is a scoped bound in the last test.
 */
#include "archive/WechatBody.h"

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// Expected both as a whole result and as one line of a longer one, so a field that can't be shown
// doesn't cost the message its other lines.
const QString unreadable = u"[微信消息，暂无可读正文]"_s;

struct Case {
    const char* name;
    QString input;
    QString expected;
};

// The ampersand has to go first. Replaced last, it would escape the entities just written, and one
// call would turn "<" into "&amp;lt;" instead of "&lt;". Two calls give exactly that text, which
// is how the tests build deeper escaping.
QString escapeOnce(const QString& s) {
    QString out = s;
    return out.replace(u"&"_s, u"&amp;"_s).replace(u"<"_s, u"&lt;"_s).replace(u">"_s, u"&gt;"_s).replace(u"\""_s, u"&quot;"_s);
}

// The attribute values are there to be dropped: the expected results for this envelope contain the
// label and none of the key, address or length.
const QString picture = uR"(<msg><img aeskey="0123abcd" cdnthumburl="3057020100" length="123"/></msg>)"_s;

// EXPECT_EQ doesn't stop the loop, so one run reports each failing row, and the name tells which
// row it was.
void expectCases(const std::vector<Case>& cases) {
    for (const Case& c : cases) EXPECT_EQ(WechatBody::clean(c.input, 0), c.expected) << c.name;
}

// A wxid or gh_ prefix goes even before plain text, with or without a line break after the colon.
// Another id, such as "alice:", stays when no envelope follows, since it may be something the
// sender typed. Text that isn't recognised as an envelope comes back unchanged, outer spaces and
// entities included.
TEST(WechatBodyClean, PlainTextAndSenderPrefixes) {
    expectCases({
        {"plain text keeps its spaces", u"  你好，今晚见  \n"_s, u"  你好，今晚见  \n"_s},
        {"wxid prefix line removed", u"wxid_ab12cd:\n晚上一起吃饭吗"_s, u"晚上一起吃饭吗"_s},
        {"bare wxid prefix", u"wxid:好的"_s, u"好的"_s},
        {"official account prefix", u"gh_3dfa9: 通知内容"_s, u"通知内容"_s},
        {"other id without envelope stays", u"alice:\n只是文字"_s, u"alice:\n只是文字"_s},
        {"look-alike xml stays", u"<msg><foo>1</foo><bar/></msg>"_s, u"<msg><foo>1</foo><bar/></msg>"_s},
        {"text mentioning a tag stays", u"我在写 <appmsg 的解析"_s, u"我在写 <appmsg 的解析"_s},
        {"escaped text that is no envelope stays", u"&lt;b&gt;粗体&lt;/b&gt;"_s, u"&lt;b&gt;粗体&lt;/b&gt;"_s},
    });
}

// The label must be the same for zero to three levels of escaping, and an XML declaration or a
// sender line before the root must not hide the envelope.
TEST(WechatBodyClean, PictureInEveryEscapingDepth) {
    const QString once = escapeOnce(picture);
    const QString twice = escapeOnce(once);
    expectCases({
        {"raw", picture, u"[图片]"_s},
        {"escaped once", once, u"[图片]"_s},
        {"escaped twice", twice, u"[图片]"_s},
        {"escaped three times", escapeOnce(twice), u"[图片]"_s},
        {"with xml declaration", u"<?xml version=\"1.0\"?>\n"_s + picture, u"[图片]"_s},
        {"led by a sender id", u"wxid_k9:\n"_s + picture, u"[图片]"_s},
    });
}

// The rows also fix which field wins. A location gives poiname before label, and a label found
// both as attribute and as child appears once. A blank replacemsg still counts as found, so
// content is not used in its place. With no title, app types 4 and 51 give the video label while
// type 5 gives the placeholder.
TEST(WechatBodyClean, EachMessageKindHasItsLabel) {
    expectCases({
        {"voice after another sender line", u"chat.room-1@x:\n<msg><voicemsg length=\"3\" voicelength=\"2000\"/></msg>"_s,
         u"[语音]"_s},
        {"video", u"<msg><videomsg length=\"10\" playlength=\"3\"/></msg>"_s, u"[视频]"_s},
        {"call with its text",
         u"<voipmsg type=\"VoIPBubbleMsg\"><VoIPBubbleMsg><msg><![CDATA[通话时长 00:42]]></msg></VoIPBubbleMsg></voipmsg>"_s,
         u"[通话]\n通话时长 00:42"_s},
        {"sticker", u"<msg><emoji fromusername=\"wxid_a\" md5=\"ff\"/></msg>"_s, u"[表情]"_s},
        {"contact card", u"<msg username=\"wxid_card\" nickname=\"老周\" scene=\"17\"/>"_s, u"[名片]\n老周"_s},
        {"location with poiname only", u"<msg><location x=\"31.2\" y=\"121.4\" poiname=\"外滩\"/></msg>"_s, u"[位置]\n外滩"_s},
        {"location with both attributes and children",
         u"<location x=\"1\" y=\"2\" label=\"上海市\" poiname=\"外滩\"><label>上海市</label></location>"_s,
         u"[位置]\n外滩\n上海市"_s},
        {"system notice",
         u"<sysmsg type=\"revokemsg\"><revokemsg><replacemsg><![CDATA[\"阿青\" 撤回了一条消息]]></replacemsg></revokemsg></sysmsg>"_s,
         u"\"阿青\" 撤回了一条消息"_s},
        {"system notice falls back to content", u"<sysmsg><x><content>你已添加了阿青</content></x></sysmsg>"_s,
         u"你已添加了阿青"_s},
        {"empty replacemsg wins over content",
         u"<sysmsg><a><replacemsg>  </replacemsg></a><content>不该显示</content></sysmsg>"_s, u"[系统消息，暂无可读正文]"_s},
        {"app picture", u"<msg><appmsg><title>x</title><type>2</type></appmsg></msg>"_s, u"[图片]"_s},
        {"app sticker", u"<msg><appmsg><type> 8 </type></appmsg></msg>"_s, u"[表情]"_s},
        {"file", u"<msg><appmsg><title>季度报告.pdf</title><type>6</type></appmsg></msg>"_s, u"[文件]\n季度报告.pdf"_s},
        {"title equal to description once",
         u"<msg><appmsg><title>周末去爬山</title><des>周末去爬山</des><type>5</type></appmsg></msg>"_s, u"周末去爬山"_s},
        {"empty type 51 is a video", u"<msg><appmsg><title/><type>51</type></appmsg></msg>"_s, u"[视频]"_s},
        {"empty type 4 is a video", u"<msg><appmsg><type>4</type></appmsg></msg>"_s, u"[视频]"_s},
        {"empty type 5 is unreadable", u"<msg><appmsg><title></title><type>5</type></appmsg></msg>"_s, unreadable},
        {"identifiers in fields render as nothing",
         u"<msg><appmsg><title>wxid_abc123</title><des>0123456789abcdef01234567</des><type>1</type></appmsg></msg>"_s,
         unreadable},
        {"quoted message",
         u"<msg><appmsg><title>好的</title><type>57</type><refermsg><content>明天几点？</content></refermsg></appmsg></msg>"_s,
         u"好的\n引用：明天几点？"_s},
        {"forwarded record list",
         u"<msg><appmsg><title>聊天记录</title><des>&lt;recordinfo&gt;x&lt;/recordinfo&gt;</des><type>19</type></appmsg></msg>"_s,
         u"聊天记录\n[微信消息，暂无可读正文]"_s},
        {"prefixed envelope without strong marker uses content", u"wxid_z:\n<msg><content>看这里</content></msg>"_s, u"看这里"_s},
    });
}

TEST(WechatBodyClean, NestedEscapingInsideFields) {
    // A quoted message, escaped inside the envelope, that is itself an envelope led by a sender id.
    const QString inner = u"wxid_q1:\n"_s + picture;
    // The inner message is escaped so that the outer parse sees it as the text of content, not as
    // child elements. That text then needs the full cleaning again: sender line off, envelope
    // recognised, label in place of the picture.
    const QString body = u"<msg><appmsg><title>看看这个</title><type>57</type><refermsg><content>"_s + escapeOnce(inner) +
                         u"</content></refermsg></appmsg></msg>"_s;
    EXPECT_EQ(WechatBody::clean(body, 0), u"看看这个\n引用：[图片]"_s);
    // The same body escaped once more as a whole.
    EXPECT_EQ(WechatBody::clean(escapeOnce(body), 0), u"看看这个\n引用：[图片]"_s);
}

// A refused envelope gives the placeholder and not its raw text, even when a readable part comes
// before the fault, as in the trailing garbage row. The declared encoding has no effect because a
// QString is already decoded. References still work: &#x4F60; and &#22909; become 你 and 好.
TEST(WechatBodyClean, RefusesDocumentTypesEntitiesAndBrokenXml) {
    expectCases({
        {"doctype",
         u"<?xml version=\"1.0\"?><!DOCTYPE msg [<!ENTITY x \"boom\">]><msg><appmsg><title>&x;</title></appmsg></msg>"_s,
         unreadable},
        {"lower-case doctype", u"<!doctype msg><msg><appmsg><title>t</title></appmsg></msg>"_s, unreadable},
        {"entity declaration in any case",
         u"<msg><appmsg><title>t</title><!EnTiTy y SYSTEM \"file:///etc/passwd\"></appmsg></msg>"_s, unreadable},
        {"undeclared entity", u"<msg><appmsg><title>a&nbsp;b</title></appmsg></msg>"_s, unreadable},
        {"malformed", u"<msg><appmsg><title>unclosed</appmsg></msg>"_s, unreadable},
        {"trailing garbage", u"<msg><voicemsg length=\"1\"/></msg><msg>"_s, unreadable},
        {"a declared encoding does not change the decoding",
         u"<?xml version=\"1.0\" encoding=\"GBK\"?><msg><appmsg><title>中文标题</title></appmsg></msg>"_s, u"中文标题"_s},
        {"numeric and predefined references decode",
         u"<msg><appmsg><title>&#x4F60;&#22909; &amp; &quot;hi&quot;</title></appmsg></msg>"_s, u"你好 & \"hi\""_s},
    });
}

// The root is level one and the loop adds depth - 1 nested elements, so nested(64) puts 63 below
// appmsg and the innermost stands at level 64. This holds from depth 2 up, as the title already
// takes the second level.
QString nested(int depth) {
    QString open, close;
    for (int i = 1; i < depth; ++i) {
        open += u"<x>"_s;
        close.prepend(u"</x>"_s);
    }
    return u"<appmsg><title>深</title>"_s + open + close + u"</appmsg>"_s;
}

// The root and the title are the first two elements, so the loop starts at 2: a count of 10000
// adds 9998 more. They are siblings, which keeps the nesting at two levels and leaves the number
// of elements as the only limit in play.
QString manyElements(int count) {
    QString body = u"<appmsg><title>多</title>"_s;
    for (int i = 2; i < count; ++i) body += u"<x/>"_s;
    return body + u"</appmsg>"_s;
}

// Each pair stands on both sides of a limit: 64 levels and 10000 elements are still read, one more
// gives the placeholder. Changing either limit means changing its pair.
TEST(WechatBodyClean, NestingAndElementLimits) {
    EXPECT_EQ(WechatBody::clean(nested(64), 0), u"深"_s);
    EXPECT_EQ(WechatBody::clean(nested(65), 0), unreadable);
    EXPECT_EQ(WechatBody::clean(manyElements(10000), 0), u"多"_s);
    EXPECT_EQ(WechatBody::clean(manyElements(10001), 0), unreadable);
}

TEST(WechatBodyClean, OversizedEnvelopeIsNotParsed) {
    // The description alone has a million characters, so the tags push the body past that. The XML
    // is well formed and has a short title, so a placeholder for the whole body shows that size
    // decided.
    QString body = u"<msg><appmsg><title>大</title><des>"_s + QString(1'000'000, u'a') + u"</des></appmsg></msg>"_s;
    EXPECT_EQ(WechatBody::clean(body, 0), unreadable);
}

TEST(WechatBodyURL, LinksAreCleanedOrLeftOut) {
    struct UrlCase {
        const char* name;
        QString input;
        // Empty means the link was refused, which an empty string could not tell apart from a link
        // cleaned down to nothing.
        std::optional<QString> expected;
    };
    const std::vector<UrlCase> cases = {
        {"plain https kept", u" https://example.com/a/b "_s, u"https://example.com/a/b"_s},
        {"http refused", u"http://example.com/a"_s, std::nullopt},
        {"media domain refused", u"https://mmbiz.qpic.cn/pic/1"_s, std::nullopt},
        {"avatar domain refused", u"https://wx.qlogo.cn/head"_s, std::nullopt},
        {"main web domain refused", u"https://support.weixin.qq.com/x"_s, std::nullopt},
        {"public article host kept", u"https://mp.weixin.qq.com/s/abc"_s, u"https://mp.weixin.qq.com/s/abc"_s},
        {"cdn host refused", u"https://img.cdn-example.com/x"_s, std::nullopt},
        {"object storage host refused", u"https://bucket.oss-cn-hz.example.com/x"_s, std::nullopt},
        {"hex path refused", u"https://example.com/f/0123456789abcdef01234567.jpg"_s, std::nullopt},
        {"user info refused", u"https://me:pw@example.com/"_s, std::nullopt},
        {"secret query items removed", u"https://example.com/p?id=7&Access_TOKEN=s3&lang=zh#frag"_s,
         u"https://example.com/p?id=7&lang=zh"_s},
        {"query of only secrets removed", u"https://example.com/p?signature=1&authKey=2&md5sum=3"_s, u"https://example.com/p"_s},
        {"fragment removed", u"https://example.com/p#section-2"_s, u"https://example.com/p"_s},
        {"not a url", u"no scheme here"_s, std::nullopt},
    };
    // Query names are matched without regard to case and the remaining items keep their order:
    // id=7&Access_TOKEN=s3&lang=zh becomes id=7&lang=zh. When no item remains, the question mark
    // goes too.
    for (const UrlCase& c : cases) EXPECT_EQ(WechatBody::readableURL(c.input), c.expected) << c.name;
}

TEST(WechatBodyURL, AppMessageLinkJoinsOnlyWhenNew) {
    // The XML parse turns &amp; into & before the link is cleaned, so ticket=9 is seen as an item
    // of its own and dropped along with the fragment.
    EXPECT_EQ(WechatBody::clean(
                  u"<msg><appmsg><title>文章</title><url>https://example.com/a?x=1&amp;ticket=9#top</url></appmsg></msg>"_s, 0),
              u"文章\nhttps://example.com/a?x=1"_s);
    // The link is already inside the title, so it is not added again, although the title as a
    // whole is a different string.
    EXPECT_EQ(WechatBody::clean(
                  u"<msg><appmsg><title>看 https://example.com/a 吧</title><url>https://example.com/a</url></appmsg></msg>"_s, 0),
              u"看 https://example.com/a 吧"_s);
    // A refused link leaves no trace: the title stands alone, without a placeholder line.
    EXPECT_EQ(WechatBody::clean(u"<msg><appmsg><title>图</title><url>https://mmbiz.qpic.cn/x</url></appmsg></msg>"_s, 0),
              u"图"_s);
    EXPECT_EQ(WechatBody::clean(u"<msg><appmsg><title>旧链接</title><url>http://example.com/</url></appmsg></msg>"_s, 0),
              u"旧链接"_s);
}

TEST(WechatBodyJoined, DropsEmptyAndRepeatedParts) {
    // The second "a" is dropped although "b" stands between, so repeats are not only looked for
    // next to each other. A single space is not empty and keeps its line.
    EXPECT_EQ(WechatBody::joined({u"a"_s, QString(), u"b"_s, u"a"_s, u" "_s}), u"a\nb\n "_s);
    EXPECT_EQ(WechatBody::joined({}), QString());
}

TEST(WechatBodyElement, DescendantPrefersDirectChildThenDocumentOrder) {
    auto root = WechatBody::parseEnvelope(u"<r><a><c>deep-first</c></a><b><c>deep-second</c></b><c>direct</c></r>"_s);
    // Stops the test here if parsing failed, since the next line reaches through the result.
    ASSERT_TRUE(root);
    EXPECT_EQ(root->descendant(u"c"_s)->text, u"direct"_s);
    // The first match lies one level deeper than the second, so a search level by level would find
    // the wrong one. The c2 element shows that a name has to match whole.
    auto noDirect = WechatBody::parseEnvelope(u"<r><a><x><c>first</c></x></a><c2/><b><c>second</c></b></r>"_s);
    ASSERT_TRUE(noDirect);
    EXPECT_EQ(noDirect->descendant(u"c"_s)->text, u"first"_s);
    // An element is not its own descendant, and a name that isn't found gives a null pointer, so
    // callers have to check before reading the text.
    EXPECT_EQ(noDirect->descendant(u"r"_s), nullptr);
}

}  // namespace

// A pattern search that runs out of its step bound has not shown a body to
// be plain text; it may be an envelope full of identifiers. It is never
// stored as it came: the body or the field gets the placeholder, a link is
// left out. The bound counts regex-engine steps, not time, so a small one
// makes these searches run out the same way on any machine.
TEST(WechatBodyClean, SearchesThatRunOutNeverKeepTheRawBody) {
    // The fromusername value marks a leak: it would show up in the result if the body were ever
    // kept as it came.
    const QString location = uR"(<msg><location x="39.9" y="116.4" poiname="咖啡店" fromusername="wxid_secret123"/></msg>)"_s;
    const QString doctype = u"<!DOCTYPE a "_s + QString(20000, u'x') + u">"_s + location;
    const QString longLabel(20000, u'x');
    const QString labelled =
        uR"(<msg><location x="1" y="2" poiname="咖啡店" label=")"_s + longLabel + uR"(" fromusername="wxid_secret123"/></msg>)"_s;
    QString hexPath;
    // Each piece has 23 hex digits and then a "g", one short of the 24-digit run refused in the
    // link test. The path is therefore acceptable, but 24000 characters have to be searched to
    // find that out.
    for (int i = 0; i < 1000; ++i) hexPath += u"0123456789abcdef0123456g"_s;
    const QString link =
        u"<msg><appmsg><title>游记</title><type>5</type><url>https://example.com/"_s + hexPath + u"</url></appmsg></msg>"_s;
    struct Bounded {
        const char* name;
        QString input;
        QString withinTheLimit;  // what the built-in bound gives
        QString whenItRunsOut;
    };
    const Bounded cases[] = {
        {"location envelope whose start search runs out", doctype, unreadable, unreadable},
        {"the same behind a sender line", u"alice:\n"_s + doctype, unreadable, unreadable},
        {"location label whose identifier test runs out", labelled, u"[位置]\n咖啡店\n"_s + longLabel,
         u"[位置]\n咖啡店\n"_s + unreadable},
        {"link whose path test runs out", link, u"游记\nhttps://example.com/"_s + hexPath, u"游记"_s},
    };
    for (const Bounded& c : cases) {
        // Runs before the bound exists, to show that the input gives its normal result and that
        // the later difference comes from the bound alone.
        EXPECT_EQ(WechatBody::clean(c.input, 0), c.withinTheLimit) << c.name;
        // Lasts to the end of this pass through the loop, so the next row starts with the built-in
        // bound again.
        WechatBody::PatternTimeLimit bound(1);
        EXPECT_EQ(WechatBody::clean(c.input, 0), c.whenItRunsOut) << c.name;
    }
    // The bound ends with its scope.
    EXPECT_EQ(WechatBody::clean(labelled, 0), u"[位置]\n咖啡店\n"_s + longLabel);
}
