/*
 * Checks how an exported folder of Markdown transcripts is turned into contacts and messages. The
 * text tests feed strings straight to the parsing steps: index, unescaping, marker lines, then
 * single records whose body is verified by hash before it is cleaned. The folder tests build an
 * export with ArchiveFixture in a temporary directory and cover which files are read, in which
 * order, and which paths are refused. Unescaping and the marker scan are also compared with a
 * second implementation written out here.
 */
#include "archive/ChatArchiveError.h"
#include "archive/TranscriptReader.h"
#include "support/ArchiveFixture.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <unistd.h>

using namespace Qt::Literals::StringLiterals;
using namespace TranscriptReader;

namespace {

// The message of the ChatArchiveError thrown by f, or a note of what happened instead.
template <typename F>
QString archiveError(F&& f) {
    // Each outcome becomes a string, so one EXPECT_EQ covers the right error, a wrong error and no
    // error, and a mismatch prints what happened. Something thrown that is not a std::exception
    // still passes through.
    try {
        f();
    } catch (const ChatArchiveError& e) {
        return e.message();
    } catch (const std::exception& e) {
        return u"other error: "_s + QString::fromUtf8(e.what());
    }
    return u"no error"_s;
}

TEST(TranscriptIndex, ReadsNameIdAndCount) {
    // Name and id are unescaped, the thousands comma is dropped so 1,234 reads as 1234, and the
    // first id line wins over the later one.
    const ArchiveContact c =
        parseIndex(u"# 小\\*林 &amp; 阿青\n\n会话标识：wxid\\_abc\n消息数量：**1,234**\n会话标识：ignored\n"_s, u"联系人"_s);
    EXPECT_EQ(c.name, u"小*林 & 阿青"_s);
    EXPECT_EQ(c.id, u"wxid_abc"_s);
    EXPECT_EQ(c.kind, u"联系人"_s);
    EXPECT_EQ(c.count, 1234);
}

TEST(TranscriptIndex, RefusesIncompleteIndexes) {
    const QString incomplete = u"会话索引格式不完整。"_s;
    struct Case {
        const char* name;
        QString text;
        QString expected;
    };
    // Most of these break a single line of an otherwise valid index. Lines end at \n alone, so
    // with CRLF the count line ends in "**\r" and no longer matches. 9223372036854775808 is one
    // more than a signed 64-bit integer holds. An empty id has a message of its own, because its
    // line is present and only the value is missing.
    const std::vector<Case> cases = {
        {"no heading", u"小林\n会话标识：a\n消息数量：**3**\n"_s, incomplete},
        {"heading without space", u"#小林\n会话标识：a\n消息数量：**3**\n"_s, incomplete},
        {"no id line", u"# 小林\n消息数量：**3**\n"_s, incomplete},
        {"no count line", u"# 小林\n会话标识：a\n消息数量：3\n"_s, incomplete},
        {"zero", u"# 小林\n会话标识：a\n消息数量：**0**\n"_s, incomplete},
        {"negative", u"# 小林\n会话标识：a\n消息数量：**-3**\n"_s, incomplete},
        {"space inside", u"# 小林\n会话标识：a\n消息数量：**1 234**\n"_s, incomplete},
        {"carriage return stays in the line", u"# 小林\r\n会话标识：a\r\n消息数量：**3**\r\n"_s, incomplete},
        {"beyond 64 bits", u"# 小林\n会话标识：a\n消息数量：**9223372036854775808**\n"_s, incomplete},
        {"empty count", u"# 小林\n会话标识：a\n消息数量：****\n"_s, incomplete},
        {"empty id", u"# 小林\n会话标识：\n消息数量：**3**\n"_s, u"会话标识为空。"_s},
    };
    for (const Case& c : cases) EXPECT_EQ(archiveError([&] { parseIndex(c.text, u"群聊"_s); }), c.expected) << c.name;
    // The largest value that fits is accepted, as are a plus sign and a last line without a
    // newline.
    EXPECT_EQ(parseIndex(u"# a\n会话标识：x\n消息数量：**+9223372036854775807**"_s, u"群聊"_s).count, INT64_MAX);
}

TEST(TranscriptText, Unescape) {
    // A backslash is dropped only before certain characters, so \n and \é keep theirs, and so does
    // one at the very end. \0 becomes a real NUL; its expected string is given a length of 4
    // because a NUL would otherwise end it. Entities are undone one level only: &amp;lt; gives
    // &lt;, not <.
    const std::vector<std::pair<QString, QString>> cases = {
        {u"a\\*b\\_c\\[d\\]e\\`f\\\\g"_s, u"a*b_c[d]e`f\\g"_s},
        {u"keep \\n and \\é"_s, u"keep \\n and \\é"_s},
        {u"trailing \\"_s, u"trailing \\"_s},
        {u"\\0end"_s, QString(reinterpret_cast<const QChar*>(u"\0end"), 4)},
        {u"&amp;lt; &lt;b&gt; &#13;"_s, u"&lt; <b> \r"_s},
        {u"\\\\*"_s, u"\\*"_s},  // an escaped backslash never starts another escape
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(unescape(in), out) << in.toStdString();
}

// The entity step as it was: four replacements in turn. The one-pass scan
// must give the same text on inputs where the entities touch and nest.
QString unescapeInTurns(const QString& text) {
    QString s = text;
    // &amp; has to come last. Replaced first, it would turn &amp;lt; into &lt;, which the next
    // step would then turn into <.
    s.replace(u"&#13;"_s, u"\r"_s).replace(u"&lt;"_s, u"<"_s).replace(u"&gt;"_s, u">"_s).replace(u"&amp;"_s, u"&"_s);
    return s;
}

TEST(TranscriptText, UnescapeMatchesReplacingInTurns) {
    // None of these holds a backslash, since the reference handles entities only. In &am&amp;p;
    // the middle entity gives &am&p;, and the result is not scanned again. Names are
    // case-sensitive, so &LT; stays as it is.
    const QStringList cases = {
        u""_s,
        u"&"_s,
        u"&&"_s,
        u"&&lt;"_s,
        u"&amp;lt;"_s,
        u"&amp;amp;lt;"_s,
        u"&amp;#13;"_s,
        u"&#13"_s,
        u"&#13;&#13;"_s,
        u"&lt&gt;"_s,
        u"&am&amp;p;"_s,
        u"a&lt;b&gt;c&amp;d"_s,
        u"尾巴&"_s,
        u"&lt;&gt;&amp;&#13;"_s,
        u"&gt;&amp;gt;"_s,
        u"&ampamp;"_s,
        u"x&#13;;y"_s,
        u"&LT;&Amp;"_s,
    };
    for (const QString& in : cases) EXPECT_EQ(unescape(in), unescapeInTurns(in)) << in.toStdString();
}

TEST(TranscriptText, SplitLiteralKeepsEmptyPieces) {
    // Empty text gives one empty piece rather than an empty list. Separators at the ends or side
    // by side give empty pieces too, so |a||b| splits into five.
    EXPECT_EQ(splitLiteral(QString(), u"|"_s), QStringList{QString()});
    EXPECT_EQ(splitLiteral(u"|a||b|"_s, u"|"_s), (QStringList{QString(), u"a"_s, QString(), u"b"_s, QString()}));
    EXPECT_EQ(splitLiteral(u"a · b · c"_s, u" · "_s), (QStringList{u"a"_s, u"b"_s, u"c"_s}));
}

// The body lines must arrive already escaped and quoted with "> ", which lets a test pass broken
// ones. There is no marker line, because decodeMessage takes the id and hash as arguments.
QString recordOf(const QString& heading, const QString& bodyLines) {
    return u"### "_s + heading + u"\n\n<!-- wf-body-start -->\n"_s + bodyLines + u"\n<!-- wf-body-end -->\n"_s;
}

TEST(TranscriptRecord, DecodesHeadingAndBody) {
    // This is the text after unescaping, and the hash is taken over it, not over the escaped
    // lines. It contains a literal &amp;, which is why the record spells it &amp;amp;.
    const QString body = u"第一行 *强调*\n<b>&amp;\r"_s;
    const ArchiveMessage m =
        decodeMessage(recordOf(u"2024\\*03-01 · 阿\\_青 · 小 · 林 · 文本"_s, u"> 第一行 \\*强调\\*\n> &lt;b&gt;&amp;amp;&#13;"_s),
                      u"id1"_s, u"c1"_s, u"联系人/阿青/1.md"_s, ArchiveFixture::sha256Hex(body));
    EXPECT_EQ(m.date, u"2024\\*03-01"_s);  // the date is stored as written
    // The first heading part is the date and the last is dropped; everything between them is the
    // sender, including any separators inside it.
    EXPECT_EQ(m.sender, u"阿_青 · 小 · 林"_s);
    EXPECT_EQ(m.text, body);
    EXPECT_EQ(m.id, u"id1"_s);
    EXPECT_EQ(m.contactID, u"c1"_s);
    EXPECT_EQ(m.source, u"联系人/阿青/1.md"_s);

    // A lone "> " is a quoted empty line, so the record is complete and its body is empty.
    const ArchiveMessage empty = decodeMessage(recordOf(u"d · s · t"_s, u"> "_s), u"i"_s, u"c"_s, u"s"_s,
                                               u"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"_s);
    EXPECT_EQ(empty.text, QString());
}

// " · " can overlap itself; the heading is cut where a left-to-right split
// cuts it, never at a separator that shares a space with the one before.
TEST(TranscriptRecord, HeadingSeparatorsAreTakenLeftToRight) {
    const QString hash = ArchiveFixture::sha256Hex(u"hi"_s);
    // The first separator ends after "d · ", which leaves "· s · t". The dot there has lost its
    // leading space and belongs to the sender, so the parts are "d", "· s" and "t".
    const ArchiveMessage m = decodeMessage(recordOf(u"d · · s · t"_s, u"> hi"_s), u"i"_s, u"c"_s, u"s"_s, hash);
    EXPECT_EQ(m.date, u"d"_s);
    EXPECT_EQ(m.sender, u"· s"_s);
    // Splits into an empty part, "·" and "· t".
    EXPECT_EQ(decodeMessage(recordOf(u" · · · · t"_s, u"> hi"_s), u"i"_s, u"c"_s, u"s"_s, hash).sender, u"·"_s);
    // The two separators share a space, so only the first counts. That leaves two parts, one too
    // few for date, sender and type.
    EXPECT_EQ(archiveError([&] { decodeMessage(recordOf(u"d · · t"_s, u"> hi"_s), u"i"_s, u"c"_s, u"s"_s, hash); }),
              u"消息时间或发送者格式不完整。"_s);
}

TEST(TranscriptRecord, BodyIsCleaned) {
    // The hash belongs to the raw body, prefix and envelope included. The record passes and still
    // yields [语音], so the check has to run before the cleaning; hashing the cleaned text would
    // refuse it.
    const QString body = u"wxid_x1:\n<msg><voicemsg length=\"1\"/></msg>"_s;
    const QString lines = u"> wxid\\_x1:\n> &lt;msg&gt;&lt;voicemsg length=\"1\"/&gt;&lt;/msg&gt;"_s;
    EXPECT_EQ(decodeMessage(recordOf(u"d · s · t"_s, lines), u"i"_s, u"c"_s, u"s"_s, ArchiveFixture::sha256Hex(body)).text,
              u"[语音]"_s);
}

TEST(TranscriptRecord, RefusesBrokenRecords) {
    const QString good = ArchiveFixture::sha256Hex(u"hi"_s);
    struct Case {
        const char* name;
        QString record;
        QString hash;
        QString expected;
    };
    // The hash is right for "hi" throughout, so the flaw named in each case is what causes the
    // refusal. In the last one the trailing space belongs to the body, and "hi " hashes
    // differently from "hi".
    const std::vector<Case> cases = {
        {"heading line missing", u"## d · s · t\n<!-- wf-body-start -->\n> hi\n<!-- wf-body-end -->"_s, good,
         u"消息正文标记不完整，旧资料库保留。"_s},
        {"no body start", u"### d · s · t\n> hi\n<!-- wf-body-end -->"_s, good, u"消息正文标记不完整，旧资料库保留。"_s},
        {"no body end", u"### d · s · t\n<!-- wf-body-start -->\n> hi\n"_s, good, u"消息正文标记不完整，旧资料库保留。"_s},
        {"end marker before start", u"### d · s · t\n\n<!-- wf-body-end -->\n<!-- wf-body-start -->\n> hi"_s, good,
         u"消息正文标记不完整，旧资料库保留。"_s},
        {"two-part heading", recordOf(u"d · s"_s, u"> hi"_s), good, u"消息时间或发送者格式不完整。"_s},
        {"line without quote", recordOf(u"d · s · t"_s, u"> hi\nthere"_s), good, u"消息正文引用格式损坏。"_s},
        {"quote without space", recordOf(u"d · s · t"_s, u">hi"_s), good, u"消息正文引用格式损坏。"_s},
        {"wrong hash", recordOf(u"d · s · t"_s, u"> hi "_s), good, u"消息正文校验失败，旧资料库保留。"_s},
    };
    for (const Case& c : cases)
        EXPECT_EQ(archiveError([&] { decodeMessage(c.record, u"i"_s, u"c"_s, u"s"_s, c.hash); }), c.expected) << c.name;
}

TEST(TranscriptFile, SplitsRecordsAtMarkers) {
    // The second body has a line break, so it covers two quoted lines that must be joined again.
    FixtureMessage a{ArchiveFixture::messageId(1), u"早"_s}, b{ArchiveFixture::messageId(2), u"晚安\n明天见"_s};
    // The preface has the word wf-message but not the full opener "<!-- wf-message:", so it is
    // passed over and not taken for a damaged marker.
    const QList<ArchiveMessage> records =
        splitMessageFile(ArchiveFixture::messageFileText({a, b}, u"前言里的 wf-message 不算\n\n"_s), u"c"_s, u"s.md"_s);
    ASSERT_EQ(records.size(), 2);
    EXPECT_EQ(records[0].id, a.id);
    EXPECT_EQ(records[0].text, u"早"_s);
    EXPECT_EQ(records[1].text, u"晚安\n明天见"_s);

    // A file without markers is valid and simply has no records.
    EXPECT_TRUE(splitMessageFile(u"# 空文件\n没有记录\n"_s, u"c"_s, u"s"_s).isEmpty());

    const QString broken = u"消息标记破损，旧资料库保留。"_s;
    // Ids and hashes must be lowercase hex, so one with capitals does not form a marker.
    const QString upper = ArchiveFixture::record({u"ABCDEF0123456789abcdef01"_s, u"x"_s});
    QString crlf = ArchiveFixture::record({ArchiveFixture::messageId(3), u"x"_s});
    // Only the marker line gets a carriage return: it must end in " -->" followed directly by \n.
    crlf.replace(u" -->\n###"_s, u" -->\r\n###"_s);
    // A body escapes its < as &lt;, so a bare opener anywhere is read as a damaged marker and the
    // whole file is refused.
    const QString stray = ArchiveFixture::record(a) + u"正文里出现 <!-- wf-message: 残片\n"_s;
    for (const QString& text : {upper, crlf, stray})
        EXPECT_EQ(archiveError([&] { splitMessageFile(text, u"c"_s, u"s"_s); }), broken);
}

// The marker lines as the pattern found them before the scan replaced it: a
// multi-line ICU pattern, and a count of the literal that had to agree.
struct Found {
    // The newline belongs to the marker, so end is the offset where the record's text begins.
    qsizetype start, end;
    QString id, hash;
    friend bool operator==(const Found&, const Found&) = default;
};
// An empty list means the text has no markers; nullopt means it has at least one opener that is
// not part of a complete marker line.
std::optional<std::vector<Found>> markersByPattern(const QString& text) {
    // With (?m), ICU lets ^ match after \n, \r, \v, \f, U+0085, U+2028 and U+2029. The scan has to
    // accept the same set, not just \n.
    const text::Regex marker(uR"((?m)^<!-- wf-message:([a-f0-9]{24}) body-sha256:([a-f0-9]{64}) -->\n)");
    const QList<text::Regex::Match> matches = marker.allMatches(text);
    // A timed-out search may have stopped early with only some matches. Counting the opener
    // catches markers that are nearly right: for "> " before a good line the count is 1 and the
    // matches are 0.
    if (marker.timedOut() || text.count(u"<!-- wf-message:"_s) != matches.size()) return std::nullopt;
    std::vector<Found> out;
    for (const auto& m : matches) out.push_back({m.start, m.end, m.groups.value(0), m.groups.value(1)});
    return out;
}
std::optional<std::vector<Found>> markersByScan(const QString& text) {
    const auto markers = markerLines(text);
    if (!markers) return std::nullopt;
    std::vector<Found> out;
    // Id and hash are copied into strings here, so both sides can be compared as Found.
    for (const Marker& m : *markers) out.push_back({m.start, m.end, m.id.toString(), m.hash.toString()});
    return out;
}

TEST(TranscriptFile, MarkerScanFindsWhatThePatternFound) {
    const QString id = u"0123456789abcdef01234567"_s, hash = QString(64, u'e');
    // The return type is spelled out because with Qt's string builder + may yield an expression
    // that refers to its operands, here temporaries that are gone once the lambda returns.
    const auto line = [](const QString& i, const QString& h) -> QString {
        return u"<!-- wf-message:"_s + i + u" body-sha256:"_s + h + u" -->\n"_s;
    };
    const QString good = line(id, hash);
    const QString body = u"### d · s · t\n\n<!-- wf-body-start -->\n> x\n<!-- wf-body-end -->\n"_s;
    // A single line of over 20,000 characters full of unclosed attributes. Placed between two good
    // markers, it must neither hide the second nor add one.
    QString hostile = u"> <msg>"_s;
    while (hostile.size() < 20'000) hostile += u"<location x= y= label "_s;
    // Besides good input, these vary one detail of the marker line at a time: letter case, a
    // length one off, a character outside a-f, a missing newline, spacing, and text in front. The
    // full-width ａ catches a check that takes any letter or digit for hex.
    QStringList cases = {
        QString(),
        u"没有记录"_s,
        good,
        good + body + good + body,
        good + good,
        u"<!-- wf-message"_s + good,
        u"<!-- wf-message:"_s,
        u"<!-- wf-message:"_s + good,
        good.chopped(1),
        good.chopped(1) + u"\r\n"_s,
        line(id.toUpper(), hash),
        line(id, hash.toUpper()),
        line(id.chopped(1), hash),
        line(id + u'a', hash),
        line(id, hash.chopped(1)),
        line(id, hash + u'0'),
        line(id.chopped(1) + u'g', hash),
        line(id.chopped(1) + u'ａ', hash),
        QString(good).replace(u" -->"_s, u"-->"_s),
        QString(good).replace(u" body-sha256:"_s, u"  body-sha256:"_s),
        u"> "_s + good,
        u"正文 <!-- wf-message: 残片\n"_s + good,
        body + good + hostile + u"\n"_s + good + body,
        u"😀\n"_s + good,
        u"\n\n"_s + good,
        u"x"_s + good,
    };
    // What may stand right before a marker line.
    for (const char16_t before : {u'\n', u'\r', u'\v', u'\f', u'\u0085', u'\u2028', u'\u2029', u' ', u'\t', u'\u2027', u'\0'})
        cases << u"x"_s + QChar(before) + good << body + QChar(before) + good + body;
    // The pair \r\n counts as one line end, and the marker still starts right after it.
    cases << u"x\r\n"_s + good;
    for (const QString& text : cases) {
        // Two refusals also count as agreement, since nullopt equals nullopt.
        const auto expected = markersByPattern(text);
        EXPECT_EQ(markersByScan(text), expected) << text.left(120).toStdString();
    }
    // The table holds both outcomes, so agreeing is not trivially "none".
    EXPECT_TRUE(markersByPattern(u"x\v"_s + good).has_value());
    EXPECT_FALSE(markersByPattern(u"x "_s + good).has_value());
}

class TranscriptFolderTest : public ::testing::Test {
protected:
    // Must stay ahead of fixture, whose initialiser uses its path.
    QTemporaryDir temp;
    QString rootPath() const { return temp.path() + u"/导出"_s; }
    ArchiveFixture fixture{temp.path() + u"/导出"_s};
    // The resolved form of the path. Expected paths are built on it and not on rootPath(), as the
    // two differ when the temporary directory is itself reached through a link.
    QString root() const { return resolvedRoot(rootPath()); }
};

TEST_F(TranscriptFolderTest, FindsConversationsInKindOrder) {
    // Added out of order on purpose of the comparison below: kinds are read as 联系人, 群聊, 公众号, and
    // folders within a kind by name, so a-小林 precedes b-阿青.
    fixture.addConversation(u"公众号"_s, u"早报"_s, u"早报"_s, u"gh_1"_s, 1);
    fixture.addConversation(u"联系人"_s, u"b-阿青"_s, u"阿青"_s, u"wxid_b"_s, 2);
    fixture.addConversation(u"联系人"_s, u"a-小林"_s, u"小林"_s, u"wxid_a"_s, 3);
    fixture.addConversation(u"群聊"_s, u"周末"_s, u"周末群"_s, u"123@chatroom"_s, 4);
    fixture.writeText(u"联系人/说明.md"_s, u"not a folder"_s);
    fixture.addConversation(u"联系人"_s, u".隐藏"_s, u"隐藏"_s, u"wxid_h"_s, 1);
    fixture.addConversation(u"其他"_s, u"x"_s, u"x"_s, u"x"_s, 1);

    const QList<ContactFolder> found = readContactFolders(root());
    QStringList ids;
    for (const ContactFolder& f : found) ids << f.contact.id;
    // The loose file, the folder with a leading dot and the unknown kind 其他 are absent and cause
    // no error.
    EXPECT_EQ(ids, (QStringList{u"wxid_a"_s, u"wxid_b"_s, u"123@chatroom"_s, u"gh_1"_s}));
    // The name comes from the index heading, 周末群, and not from the folder, which is called 周末.
    EXPECT_EQ(found[2].contact, (ArchiveContact{u"123@chatroom"_s, u"周末群"_s, u"群聊"_s, 4}));
    EXPECT_EQ(found[0].folder, root() + u"/联系人/a-小林"_s);
}

TEST_F(TranscriptFolderTest, OnlyGroupsOrNothing) {
    // An export with none of the kind folders gives an empty list rather than an error.
    EXPECT_TRUE(readContactFolders(root()).isEmpty());
    fixture.addConversation(u"群聊"_s, u"g"_s, u"g"_s, u"g1"_s, 1);
    const auto found = readContactFolders(root());
    ASSERT_EQ(found.size(), 1);
    EXPECT_EQ(found[0].contact.kind, u"群聊"_s);
}

TEST_F(TranscriptFolderTest, ConversationWithoutIndexFails) {
    // Unlike a loose file, a folder under a kind counts as a conversation, so a missing index is
    // an error and not a reason to skip it.
    fixture.makeFolder(u"联系人/无索引"_s);
    EXPECT_THROW(readContactFolders(root()), FileError);
}

TEST_F(TranscriptFolderTest, MessageFilesByExtensionAndPath) {
    const QString c = fixture.addConversation(u"联系人"_s, u"阿青"_s, u"阿青"_s, u"a"_s, 1);
    // A leading dot does not hide a message file, but the extension must be lowercase .md and
    // subfolders are not entered. The conversation's own index is left out as well.
    for (const QString& name : {u"2.md"_s, u"10.md"_s, u".hidden.md"_s, u"upper.MD"_s, u"notes.txt"_s, u"sub/3.md"_s})
        fixture.writeText(c + u'/' + name, u"x"_s);
    QStringList names;
    for (const QString& f : messageFiles(root() + u'/' + c)) names << QFileInfo(f).fileName();
    // Sorted as text, not as numbers: "." comes before "1", and 10.md before 2.md.
    EXPECT_EQ(names, (QStringList{u".hidden.md"_s, u"10.md"_s, u"2.md"_s}));
}

TEST_F(TranscriptFolderTest, MessageFileSourceIsRelativeToRoot) {
    const QString c = fixture.addConversation(u"联系人"_s, u"阿青"_s, u"阿青"_s, u"a"_s, 1);
    fixture.writeMessages(c + u"/0001.md"_s, {{ArchiveFixture::messageId(9), u"你好"_s}});
    const auto records = readMessageFile(root() + u'/' + c + u"/0001.md"_s, root(), u"a"_s);
    ASSERT_EQ(records.size(), 1);
    // Stored relative to the root, so the archive does not depend on where the export lay.
    EXPECT_EQ(records[0].source, u"联系人/阿青/0001.md"_s);
    EXPECT_EQ(records[0].contactID, u"a"_s);
}

TEST_F(TranscriptFolderTest, LinksLeadingOutsideAreRefused) {
    // A separate temporary directory, so its files lie outside the root however the path is
    // resolved.
    QTemporaryDir outside;
    ArchiveFixture elsewhere(outside.path());
    elsewhere.writeMessages(u"secret.md"_s, {{ArchiveFixture::messageId(1), u"外面"_s}});
    elsewhere.writeText(u"conv/会话索引.md"_s, ArchiveFixture::indexText(u"外"_s, u"o"_s, u"1"_s));

    const QString c = fixture.addConversation(u"联系人"_s, u"阿青"_s, u"阿青"_s, u"a"_s, 1);
    const QString link = root() + u'/' + c + u"/link.md"_s;
    // The link's own path is inside the root and only its target is not, so a check on the path
    // text alone would let it through.
    ASSERT_EQ(::symlink(QFile::encodeName(outside.path() + u"/secret.md"_s).constData(), QFile::encodeName(link).constData()), 0);
    EXPECT_EQ(archiveError([&] { readMessageFile(link, root(), u"a"_s); }), u"来源路径越出所选文件夹。"_s);

    // A conversation folder that is a link to a folder outside.
    ASSERT_EQ(::symlink(QFile::encodeName(outside.path() + u"/conv"_s).constData(),
                        QFile::encodeName(root() + u"/联系人/外链"_s).constData()),
              0);
    EXPECT_EQ(archiveError([&] { readContactFolders(root()); }), u"来源路径越出所选文件夹。"_s);

    // A link that stays inside is fine.
    fixture.writeMessages(c + u"/real.md"_s, {{ArchiveFixture::messageId(2), u"里面"_s}});
    const QString inner = root() + u'/' + c + u"/inner.md"_s;
    // A relative target is resolved from the link's folder, so this leads to real.md beside it.
    // The outside link made above is still there, but reading one file checks only that file's
    // path.
    ASSERT_EQ(::symlink("real.md", QFile::encodeName(inner).constData()), 0);
    EXPECT_EQ(readMessageFile(inner, root(), u"a"_s).size(), 1);

    // The root itself never counts as inside.
    EXPECT_EQ(archiveError([&] { ensureInside(root(), root()); }), u"来源路径越出所选文件夹。"_s);
    // Resolves to a sibling whose name begins with the root's own name. A prefix test without the
    // slash would accept it, and so would one made before ".." is resolved.
    EXPECT_EQ(archiveError([&] { ensureInside(root() + u"/../导出x/a"_s, root()); }), u"来源路径越出所选文件夹。"_s);
}

TEST_F(TranscriptFolderTest, MessageFileThatIsNotUtf8FailsAsFileError) {
    const QString c = fixture.addConversation(u"联系人"_s, u"阿青"_s, u"阿青"_s, u"a"_s, 1);
    fixture.writeFile(c + u"/bad.md"_s, QByteArray("\xff\xfe broken"));
    EXPECT_THROW(readMessageFile(root() + u'/' + c + u"/bad.md"_s, root(), u"a"_s), FileError);
}

TEST_F(TranscriptFolderTest, MessageFileThatIsAFifoFailsAtOnce) {
    const QString c = fixture.addConversation(u"联系人"_s, u"阿青"_s, u"阿青"_s, u"a"_s, 1);
    const QString fifo = root() + u'/' + c + u"/pipe.md"_s;
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Without a writer, a blocking open would never return.
    EXPECT_THROW(readMessageFile(fifo, root(), u"a"_s), FileError);
}

// Names the file system holds that are not UTF-8. One the import would read
// is refused by its name, shown escaped byte by byte (controls and
// backslashes too), instead of as a file said not to exist or a folder with
// no conversation; one it would skip anyway stays skipped.
TEST_F(TranscriptFolderTest, NamesThatAreNotUtf8AreRefusedByTheirEscapedName) {
    // The whole sentence is compared, so the escaped name is the only part that varies.
    const auto refusal = [](const QString& shown) -> QString {
        return u"文件或文件夹名称不是有效的 UTF-8 编码：“"_s + shown + u"”。请改名后再导入；旧资料库保留。"_s;
    };
    // Uses system calls with raw bytes, since passing these names through QString would replace
    // the invalid bytes. O_EXCL makes a name that already exists an error.
    const auto makeFile = [](const QByteArray& path) {
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0) << path.toStdString();
        if (fd >= 0) ::close(fd);
    };
    const auto makeFolder = [](const QByteArray& path) { return ::mkdir(path.constData(), 0700); };
    const QString c = fixture.addConversation(u"联系人"_s, u"阿青"_s, u"阿青"_s, u"a"_s, 1);
    const QByteArray kind = QFile::encodeName(root() + u"/联系人"_s), conversation = QFile::encodeName(root() + u'/' + c);
    // Each of these three is skipped for an ordinary reason: a leading dot, a file where folders
    // are expected, and an extension other than .md. Their bad bytes must therefore not matter.
    ASSERT_EQ(makeFolder(kind + "/.\xff"), 0);
    makeFile(kind + "/\xff.md");
    makeFile(conversation + "/\xfe.txt");
    ASSERT_EQ(readContactFolders(root()).size(), 1);
    EXPECT_TRUE(messageFiles(root() + u'/' + c).isEmpty());

    // Valid characters stay readable in the message. The backslash is shown doubled, so it cannot
    // be mistaken for the start of an escaped byte.
    makeFile(conversation + "/\xe7\xac\xac\xfe\x01\\x.md");  // 第, a stray byte, a control, a backslash
    EXPECT_EQ(archiveError([&] { messageFiles(root() + u'/' + c); }), refusal(u"第\\xfe\\x01\\\\x.md"_s));
    // Made only after the checks that need a readable kind folder; from here on readContactFolders
    // refuses this root.
    ASSERT_EQ(makeFolder(kind + "/\xe5\xb0\x8f\xff\xe6\x9e\x97"), 0);  // 小, 0xff, 林
    EXPECT_EQ(archiveError([&] { readContactFolders(root()); }), refusal(u"小\\xff林"_s));

    // The chosen folder itself, as a panel or the command line hands it over
    // (its bytes already lost to replacement characters), or reached by a link.
    QTemporaryDir other;
    const QByteArray chosen = QFile::encodeName(other.path()) + "/\xe5\xaf\xbc\xe5\x87\xba\xc0";  // 导出, 0xc0
    ASSERT_EQ(makeFolder(chosen), 0);
    // With a kind folder inside, the export would be usable but for its name.
    ASSERT_EQ(makeFolder(chosen + "/\xe7\xbe\xa4\xe8\x81\x8a"), 0);  // 群聊
    EXPECT_EQ(archiveError([&] { resolvedRoot(QFile::decodeName(chosen)); }), refusal(u"导出\\xc0"_s));
    // The link's own name is valid UTF-8; the refusal must show the name of the folder it leads
    // to.
    const QString link = other.path() + u"/链接"_s;
    ASSERT_EQ(::symlink(chosen.constData(), QFile::encodeName(link).constData()), 0);
    EXPECT_EQ(archiveError([&] { resolvedRoot(link); }), refusal(u"导出\\xc0"_s));
    // A name that holds the replacement character itself is a name like any other.
    ASSERT_TRUE(QDir().mkpath(other.path() + u"/导出\uFFFD/群聊"_s));
    // U+FFFD has a valid UTF-8 form of its own. The folder ending in the stray byte still stands
    // beside this one and decodes to the same string, so the existing exact name has to win over
    // the search for a damaged one.
    EXPECT_EQ(resolvedRoot(other.path() + u"/导出\uFFFD"_s), QDir(other.path()).canonicalPath() + u"/导出\uFFFD"_s);
}

}  // namespace
