/*
 * Follows an article from a file on disk to the prompt sent to the model. Loading collects
 * Markdown files below upstream/references into a sorted list, selected() picks from that list by
 * question and goal, and systemPrompt() quotes the picks. The sort order matters to routing,
 * because a topic stands for the first article whose id contains it. Loading and fixture tests
 * write their own temporary folders, while the routing tables and the ShippedCollection tests read
 * the real collection named by TANDRIL_TEST_RESOURCES. The golden prompt tests compare with text
 * files in the source tree.
 */
#include "base/TextRules.h"
#include "model/KnowledgeLibrary.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QUrl>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// The same ten strings appear below as the constants used in the routing tables, so a renamed
// topic has to be changed in both places.
const QStringList kTopics = {
    u"主动表达、第一次见面"_s,  u"15-分手背叛与关系修复"_s,     u"07-沟通冲突与修复"_s,
    u"03-依恋理论与情绪调节"_s, u"17-中国法律安全与危机转介"_s, u"09-在线约会与数字关系"_s,
    u"04-MBTI人格与匹配"_s,     u"11-婚姻家庭与生命周期"_s,     u"实战话术编排器"_s,
    u"02-亲密关系心理学总论"_s,
};

// An unset variable gives an empty string, which ShippedCollection rejects before it loads
// anything.
QString shippedResources() { return qEnvironmentVariable("TANDRIL_TEST_RESOURCES"); }

// A file that cannot be opened and an empty file both give an empty array, so callers cannot tell
// the two apart.
QByteArray readFile(const QString& path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

// Invalid UTF-8 also ends up as an empty string, which is why the golden tests first assert that
// the text is not empty.
QString readText(const QString& path) { return text::decodeUtf8(readFile(path)).value_or(QString()); }

// A resource folder of its own, with files placed under upstream/references.
class ResourceFixture {
public:
    // The article folder exists even before a file is written. The whole tree is removed together
    // with the fixture.
    ResourceFixture() { QDir(dir.path()).mkpath(u"upstream/references"_s); }
    QString root() const { return dir.path(); }
    QString references() const { return dir.path() + u"/upstream/references"_s; }

    // Takes raw bytes so that tests can place invalid UTF-8 on disk; the QString overload encodes
    // its text and calls this one. The file is closed on return, so a library built afterwards
    // sees the full content.
    void write(const QString& relative, const QByteArray& bytes) const {
        const QString path = references() + u'/' + relative;
        // The relative path may name folders that do not exist yet, such as 深/一层/二层.
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        // A failed assertion leaves only this helper. The calling test is marked as failed but
        // runs on.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << relative.toStdString();
        f.write(bytes);
    }
    void write(const QString& relative, const QString& content) const { write(relative, content.toUtf8()); }

private:
    QTemporaryDir dir;
};

QStringList idsOf(const QList<KnowledgeArticle>& list) {
    QStringList out;
    for (const KnowledgeArticle& a : list) out.append(a.id);
    return out;
}

// Returns a pointer into the library's own list, so the library must outlive it. Since the list is
// sorted by id, the result is the match with the lowest id, or null if there is none.
const KnowledgeArticle* firstWithTopic(const KnowledgeLibrary& lib, const QString& topic) {
    for (const KnowledgeArticle& a : lib.articles())
        if (a.id.contains(topic)) return &a;
    return nullptr;
}

}  // namespace

// ---- Loading ----

TEST(KnowledgeLibraryLoading, KeepsMarkdownRegularUtf8FilesAtAnyDepth) {
    ResourceFixture fx;
    fx.write(u"top.md"_s, u"顶层"_s);
    fx.write(u"Upper.MD"_s, u"大写扩展名"_s);
    fx.write(u"mixed.mD"_s, u"x"_s);
    fx.write(u"深/一层/二层/deep.md"_s, u"很深"_s);
    fx.write(u".hidden/inside.md"_s, u"隐藏文件夹里的"_s);
    fx.write(u"archive.tar.md"_s, u"两个点"_s);
    fx.write(u"notes.markdown"_s, u"不是 md"_s);
    fx.write(u"readme.txt"_s, u"不是 md"_s);
    fx.write(u"md"_s, u"没有扩展名"_s);
    fx.write(u"folder.md/child.md"_s, u"文件夹名以 .md 结尾，里面的文件照样读"_s);
    // 0xC3 opens a two-byte sequence, but 0x28 is not a continuation byte. The file is left out as
    // a whole rather than loaded with replacement characters.
    fx.write(u"broken.md"_s, QByteArray("ok \xC3\x28 bad"));
    // An overlong encoding of "/", which UTF-8 forbids although the bit pattern could be decoded.
    fx.write(u"overlong.md"_s, QByteArray("\xC0\xAF"));
    fx.write(u"target.txt"_s, u"链接的目标"_s);
    // The target exists and holds valid text, so link.md can be missing from the result only
    // because it is a link.
    ASSERT_EQ(::symlink("target.txt", QFile::encodeName(fx.references() + u"/link.md"_s).constData()), 0);
    // Opening a FIFO for reading would block: the regular-file test must come first.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fx.references() + u"/pipe.md"_s).constData(), 0600), 0);

    KnowledgeLibrary lib(fx.root());
    EXPECT_EQ(lib.resourceFolder(), fx.root());
    // "." sorts before the letters and upper case before lower case, while the Chinese folder name
    // comes last.
    EXPECT_EQ(idsOf(lib.articles()),
              (QStringList{u".hidden/inside.md"_s, u"Upper.MD"_s, u"archive.tar.md"_s, u"folder.md/child.md"_s, u"mixed.mD"_s,
                           u"top.md"_s, u"深/一层/二层/deep.md"_s}));
}

TEST(KnowledgeLibraryLoading, FillsIdTitleCategoryAndContent) {
    ResourceFixture fx;
    // The combining accent is stored decomposed and must come back that way: ids are composed for
    // sorting, but content is not normalised.
    const QString content = u"## 标题\n\n正文，含 emoji 👍🏽 与组合字符 e\u0301。\n"_s;
    fx.write(u"knowledge/07-沟通冲突与修复.md"_s, content);
    fx.write(u"archive.tar.md"_s, u"x"_s);

    KnowledgeLibrary lib(fx.root());
    ASSERT_EQ(lib.articles().size(), 2);
    const KnowledgeArticle& top = lib.articles()[0];
    EXPECT_EQ(top.id, u"archive.tar.md"_s);
    // Only the last extension is removed, so the inner dot stays in the title.
    EXPECT_EQ(top.title, u"archive.tar"_s);
    EXPECT_EQ(top.category, u"references"_s);  // lying directly in the article folder

    const KnowledgeArticle& nested = lib.articles()[1];
    EXPECT_EQ(nested.id, u"knowledge/07-沟通冲突与修复.md"_s);
    EXPECT_EQ(nested.title, u"07-沟通冲突与修复"_s);
    EXPECT_EQ(nested.category, u"knowledge"_s);
    EXPECT_EQ(nested.content, content);
}

TEST(KnowledgeLibraryLoading, SortsByCodePointsOfComposedIds) {
    ResourceFixture fx;
    // Each pair below sorts differently under a locale-aware, numeric, UTF-16
    // or uncomposed comparison.
    const QStringList names = {
        u"a.md"_s,
        u"Z.md"_s,  // upper case before lower case
        u"2-x.md"_s,
        u"10-x.md"_s,  // no numeric ordering: "1" < "2"
        u"f.md"_s,
        u"e\u0301.md"_s,     // stored decomposed; composed it is U+00E9, after "f"
        u"\U0001F600.md"_s,  // beyond the BMP: after U+FF5A although its UTF-16 units are smaller
        u"\uFF5A.md"_s,
    };
    for (const QString& n : names) fx.write(n, u"x"_s);

    KnowledgeLibrary lib(fx.root());
    // Composition serves only the comparison. The returned id keeps the decomposed spelling of the
    // file name, as the expected list shows.
    EXPECT_EQ(idsOf(lib.articles()), (QStringList{u"10-x.md"_s, u"2-x.md"_s, u"Z.md"_s, u"a.md"_s, u"f.md"_s, u"e\u0301.md"_s,
                                                  u"\uFF5A.md"_s, u"\U0001F600.md"_s}));
}

TEST(KnowledgeLibraryLoading, MissingFolderGivesAnEmptyLibraryThatRoutesToNothing) {
    QTemporaryDir empty;
    // The folder exists but has no upstream/references in it, and constructing the library must
    // cope with that. One question below matches a route and the other would use the general
    // fallback; neither has an article to return.
    KnowledgeLibrary lib(empty.path());
    EXPECT_TRUE(lib.articles().isEmpty());
    EXPECT_TRUE(lib.selected(u"考虑分手怎么回"_s, u"看清关系"_s).isEmpty());
    EXPECT_TRUE(lib.selected(u"随便聊聊"_s, u""_s).isEmpty());
}

// ---- Routing on the shipped collection ----

namespace {

// An empty topic list means that no article at all is expected, not even the general one.
struct RouteCase {
    const char16_t* question;
    const char16_t* goal;
    QStringList topics;  // expected, in order; each picks its first article
};

// These are parts of article ids, matched with contains(), so folder and extension are left out.
const QString kMeet = u"主动表达、第一次见面"_s;
const QString kBreakup = u"15-分手背叛与关系修复"_s;
const QString kConflict = u"07-沟通冲突与修复"_s;
const QString kCrisis = u"17-中国法律安全与危机转介"_s;
const QString kOnline = u"09-在线约会与数字关系"_s;
const QString kMbti = u"04-MBTI人格与匹配"_s;
const QString kFamily = u"11-婚姻家庭与生命周期"_s;
const QString kAttach = u"03-依恋理论与情绪调节"_s;
const QString kReply = u"实战话术编排器"_s;
const QString kGeneral = u"02-亲密关系心理学总论"_s;

// Each case expects, per topic, the first article of the library whose id holds it.
void expectRoutes(const char* table, const QList<RouteCase>& cases) {
    // Loaded on the first call and shared by all the routing tables, so the collection is read
    // once per test process.
    static const KnowledgeLibrary lib(shippedResources());
    ASSERT_FALSE(lib.articles().isEmpty()) << "no articles under " << shippedResources().toStdString();
    for (const RouteCase& c : cases) {
        const QString question = QString::fromUtf16(c.question);
        const QString goal = QString::fromUtf16(c.goal);
        SCOPED_TRACE(std::string(table) + ": " + question.toStdString() + " / " + goal.toStdString());
        QStringList expected;
        for (const QString& topic : c.topics) {
            const KnowledgeArticle* a = firstWithTopic(lib, topic);
            // A topic without an article ends this helper, and the remaining cases of the table
            // are not run.
            ASSERT_NE(a, nullptr) << topic.toStdString();
            expected.append(a->id);
        }
        EXPECT_EQ(idsOf(lib.selected(question, goal)), expected);
    }
}

}  // namespace

TEST(KnowledgeRouting, Greetings) {
    // A greeting is recognised after outer spaces and punctuation are dropped and case is ignored,
    // so "\n HELLO!!" counts as hello. It then selects nothing. Text that merely starts with a
    // greeting falls through to the general article.
    expectRoutes("Greetings", {{u"你好！", u"看清关系", {}},
                               {u"  Hello  ", u"看清关系", {}},
                               {u"hi.", u"看清关系", {}},
                               {u"\n HELLO!!", u"", {}},
                               {u"「晚安」", u"看清关系", {}},
                               {u"…谢谢…", u"看清关系", {}},
                               // the greeting check ignores the goal, crisis words included
                               {u"在吗？", u"安排见面", {}},
                               {u"你好", u"他家暴我", {}},
                               // not a greeting: another word, or punctuation between words
                               {u"hi there", u"看清关系", {kGeneral}},
                               {u"你好，在吗", u"看清关系", {kGeneral}},
                               {u"你好呀", u"看清关系", {kGeneral}}});
}

TEST(KnowledgeRouting, Routes) {
    // One route at most is taken, and its place in the table decides, not whether the question or
    // the goal matched. 想复合 with the goal 修复冲突 matches breakup through the question and conflict
    // through the goal; breakup stands earlier and wins.
    expectRoutes("Routes", {{u"想约周末见面", u"看清关系", {kMeet}},
                            {u"考虑分手", u"看清关系", {kBreakup}},
                            {u"昨天又冷战了", u"看清关系", {kConflict}},
                            {u"我总是很焦虑", u"看清关系", {kAttach}},
                            {u"这样做安全吗", u"看清关系", {kCrisis}},
                            {u"帮我看这张截图", u"看清关系", {kOnline}},
                            {u"他是MBTI里的INTJ", u"看清关系", {kMbti}},
                            {u"婆媳关系好难", u"看清关系", {kFamily}},
                            // table order: route 1 beats route 2, route 2 beats route 3
                            {u"分手后还要见面吗", u"看清关系", {kMeet}},
                            {u"吵架吵到想分手", u"看清关系", {kBreakup}},
                            // the goal takes part in the match
                            {u"他最近很忙", u"安排见面", {kMeet}},
                            {u"他最近很忙", u"修复冲突", {kConflict}},
                            {u"想复合", u"修复冲突", {kBreakup}},
                            {u"第一次见他", u"修复冲突", {kMeet}}});
}

TEST(KnowledgeRouting, CrisisFirst) {
    // A crisis match returns its article alone. 他家暴我，怎么回 also asks for a reply, yet the reply
    // article is not added, and 吵架 in the first case does not bring in the conflict article.
    expectRoutes("CrisisFirst", {{u"被跟踪后又吵架", u"看清关系", {kCrisis}},
                                 {u"他家暴我，怎么回", u"看清关系", {kCrisis}},
                                 {u"法律上怎么说", u"看清关系", {kCrisis}},  // route 5 with a reply request
                                 {u"网聊遇到诈骗", u"看清关系", {kCrisis}},  // also a route-6 keyword
                                 {u"想约他见面", u"摆脱胁迫", {kCrisis}},    // from the goal, before route 1
                                 {u"有时想死", u"安排见面", {kCrisis}}});
}

TEST(KnowledgeRouting, ReplyWriting) {
    // The reply article is added after the route's own. The general article appears only when
    // neither a route nor a reply request matched: 最近有点累 gets it, and the same words with 怎么回 get
    // the reply article instead.
    expectRoutes("ReplyWriting", {{u"想约周末见面怎么回", u"看清关系", {kMeet, kReply}},
                                  {u"邀约被拒了", u"看清关系", {kMeet, kReply}},  // both a route and a reply word
                                  {u"考虑分手，该发什么", u"看清关系", {kBreakup, kReply}},
                                  {u"最近有点累，怎么回", u"看清关系", {kReply}},  // no fallback beside it
                                  {u"最近有点累", u"看清关系", {kGeneral}},
                                  // the reply request reads the question alone; "回复" is not a route keyword
                                  {u"最近有点累", u"写好回复", {kGeneral}},
                                  // literal, case-sensitive: no reply word here
                                  {u"怎 么回", u"看清关系", {kGeneral}}});
}

TEST(KnowledgeRoutingFixture, TakesTheFirstArticleByIdAndNeverTheSameOneTwice) {
    ResourceFixture fx;
    // The file that sorts later is written first, so creation order cannot produce the expected
    // answer by accident.
    fx.write(u"b/主动表达、第一次见面.md"_s, u"后一篇"_s);
    fx.write(u"a/主动表达、第一次见面.md"_s, u"前一篇"_s);
    fx.write(u"c/实战话术编排器.md"_s, u"话术"_s);
    KnowledgeLibrary lib(fx.root());
    EXPECT_EQ(idsOf(lib.selected(u"想见面怎么回"_s, u""_s)),
              (QStringList{u"a/主动表达、第一次见面.md"_s, u"c/实战话术编排器.md"_s}));

    ResourceFixture both;
    both.write(u"x/主动表达、第一次见面+实战话术编排器.md"_s, u"两个话题"_s);
    KnowledgeLibrary one(both.root());
    // 见面 and 怎么回 both lead to this one article. The second pick is dropped, so the list has one
    // entry instead of two.
    EXPECT_EQ(idsOf(one.selected(u"想见面怎么回"_s, u""_s)), (QStringList{u"x/主动表达、第一次见面+实战话术编排器.md"_s}));
    // A topic without an article adds nothing: no fallback either.
    EXPECT_TRUE(one.selected(u"考虑分手"_s, u""_s).isEmpty());
}

// ---- System prompt ----

namespace {

// Both golden files contain the text made from these values, so a change here means changing both
// of them as well.
RelationshipProfile goldenProfile() {
    RelationshipProfile p;
    p.alias = u"小周"_s;
    p.stage = u"暧昧期"_s;
    p.goal = u"安排见面"_s;
    p.selfDescription = u"上班族"_s;
    p.speakerMapping = u"左侧是对方"_s;
    RelationshipMemory m;
    m.text = u"她喜欢爬山"_s;
    m.kind = u"fact"_s;
    p.memories = QList<RelationshipMemory>{m};
    ReplyStyle style;
    style.samples = u"哈哈好的/行"_s;
    ReplyFeedback f;
    f.text = u"短一点"_s;
    f.liked = true;
    style.feedback = QList<ReplyFeedback>{f};
    p.replyStyle = style;
    return p;
}

// The excerpt heading is built from the title and the category, giving 见面准备（tools）. The id does
// not appear in it.
KnowledgeArticle goldenArticle() { return {u"tools/见面准备.md"_s, u"见面准备"_s, u"tools"_s, u"## 见面准备\n\n先约白天。"_s}; }

// A missing file gives an empty string, so callers assert on that first and the failure points at
// the data file rather than at the prompt.
QString golden(const char* name) {
    return readText(QStringLiteral(TANDRIL_SOURCE_DIR "/tests/model/data/") + QString::fromLatin1(name));
}

// This section closes the normal prompt, which lets the tests below check it with endsWith() and
// leave the rest to the golden file.
const QString kMaterialHeader = u"\n\n可参考资料（按本次问题选取）：\n"_s;

}  // namespace

TEST(KnowledgeSystemPrompt, NormalFormMatchesTheGoldenText) {
    const QString expected = golden("knowledge-system-prompt.txt");
    ASSERT_FALSE(expected.isEmpty());
    // The comparison is exact and the prompt ends with the article's last character, so an extra
    // newline at the end of the data file makes this fail.
    EXPECT_EQ(KnowledgeLibrary::systemPrompt(goldenProfile(), {goldenArticle()}, false), expected);
}

TEST(KnowledgeSystemPrompt, RewriteFormMatchesTheGoldenTextAndIgnoresArticles) {
    const QString expected = golden("knowledge-rewrite-prompt.txt");
    ASSERT_FALSE(expected.isEmpty());
    EXPECT_EQ(KnowledgeLibrary::systemPrompt(goldenProfile(), {}, true), expected);
    // Passing articles, even the same one twice, must leave the rewrite prompt identical to the
    // one built from an empty list.
    EXPECT_EQ(KnowledgeLibrary::systemPrompt(goldenProfile(), {goldenArticle(), goldenArticle()}, true), expected);
}

TEST(KnowledgeSystemPrompt, WithoutArticlesSaysNothingWasChosen) {
    const QString withArticle = golden("knowledge-system-prompt.txt");
    const qsizetype header = withArticle.indexOf(kMaterialHeader);
    // indexOf() returns -1 when the header is missing, and left(-1) would then return the whole
    // text and hide the real cause.
    ASSERT_GT(header, 0);
    // Everything before the header is taken from the golden text, so having no articles may change
    // only the material section.
    EXPECT_EQ(KnowledgeLibrary::systemPrompt(goldenProfile(), {}, false),
              withArticle.left(header) + kMaterialHeader + u"没有选到本地资料；请基于用户提供的内容谨慎回答。"_s);
}

TEST(KnowledgeSystemPrompt, JoinsTwoExcerptsWithABlankLine) {
    const KnowledgeArticle second{u"knowledge/x.md"_s, u"x"_s, u"knowledge"_s, u"第二篇\n"_s};
    const QString prompt = KnowledgeLibrary::systemPrompt(goldenProfile(), {goldenArticle(), second}, false);
    // The second article's final newline is still there: excerpts are quoted without trimming.
    EXPECT_TRUE(prompt.endsWith(kMaterialHeader + u"【参考文档节选：见面准备（tools）】\n## 见面准备\n\n先约白天。"_s +
                                u"\n\n【参考文档节选：x（knowledge）】\n第二篇\n"_s));
}

TEST(KnowledgeSystemPrompt, MissingReplyStyleEqualsAnEmptyOne) {
    RelationshipProfile none;
    RelationshipProfile empty;
    // Creates a reply style with no samples or feedback, whereas the other profile has no style
    // object at all.
    empty.replyStyle.emplace();
    for (bool rewrite : {false, true}) {
        const QString a = KnowledgeLibrary::systemPrompt(none, {goldenArticle()}, rewrite);
        EXPECT_EQ(a, KnowledgeLibrary::systemPrompt(empty, {goldenArticle()}, rewrite));
        // Equality alone would also hold if both prompts left the section out, so the placeholder
        // sentence is checked too, in both forms.
        EXPECT_TRUE(a.contains(u"用户尚未提供口吻样本。"_s));
    }
}

TEST(KnowledgeSystemPrompt, NamesTheProductOnlyInTheFirstLine) {
    for (bool rewrite : {false, true}) {
        const QString prompt = KnowledgeLibrary::systemPrompt(RelationshipProfile{}, {goldenArticle()}, rewrite);
        // Counts over the whole prompt, quoted article included, so the sample article must not
        // contain the name either.
        EXPECT_EQ(prompt.count(u"Tandril"_s), 1);
        EXPECT_TRUE(prompt.section(u'\n', 0, 0).contains(u"“Tandril”"_s));
    }
}

TEST(KnowledgeSystemPrompt, CutsExcerptsAt3000CharactersOnGraphemeBoundaries) {
    struct Case {
        const char* what;
        QString content;
        QString quoted;
    };
    // With 2999 characters in front, whatever follows is the 3000th character, right at the limit.
    const QString x2999 = QString(2999, u'x');
    const QString han3000 = QString(3000, u'好');
    const QString thumbs = u"👍🏽"_s;  // one character, four UTF-16 units
    const QString eAcute = u"e\u0301"_s;   // one character, two code points
    // The limit counts characters as a reader sees them. For 2999 x, the emoji and "yz", the emoji
    // is number 3000 and is kept whole, so the excerpt has 3003 UTF-16 units and only "yz" is
    // dropped. Cutting by units would split the emoji.
    const QList<Case> cases = {
        {"shorter, whole", u"短文"_s, u"短文"_s},
        {"exactly 3000, whole", han3000, han3000},
        {"3001 cut to 3000", han3000 + u"尾"_s, han3000},
        {"emoji as the 3000th character", x2999 + thumbs + u"yz"_s, x2999 + thumbs},
        {"combining mark kept with its base", x2999 + eAcute + eAcute, x2999 + eAcute},
        {"3000 characters in more than 3000 units, whole", QString(2999, u'a') + thumbs, QString(2999, u'a') + thumbs},
        {"CR LF counts as one character", QString(2999, u'a') + u"\r\nb"_s, QString(2999, u'a') + u"\r\n"_s},
    };
    for (const Case& c : cases) {
        const KnowledgeArticle a{u"k/a.md"_s, u"a"_s, u"k"_s, c.content};
        const QString prompt = KnowledgeLibrary::systemPrompt(RelationshipProfile{}, {a}, false);
        const QString expectedTail = kMaterialHeader + u"【参考文档节选：a（k）】\n"_s + c.quoted;
        // Matching the tail also shows that nothing is added after a cut, such as an ellipsis.
        EXPECT_TRUE(prompt.endsWith(expectedTail)) << c.what;
        // Checks the table itself: an expected excerpt over the limit would be a mistake in the
        // case.
        EXPECT_LE(text::length(c.quoted), 3000) << c.what;
    }
}

// ---- The shipped collection ----

class ShippedCollection : public ::testing::Test {
protected:
    // Loading happens here because a fatal assertion in SetUp() keeps the test body from running.
    // The tests can therefore dereference lib without checking it.
    void SetUp() override {
        ASSERT_FALSE(shippedResources().isEmpty()) << "TANDRIL_TEST_RESOURCES is not set";
        lib = std::make_unique<KnowledgeLibrary>(shippedResources());
        ASSERT_FALSE(lib->articles().isEmpty());
    }
    // Paths are relative to the upstream folder, as the links in index.html are, so a decoded link
    // target can be passed in directly.
    QString upstream(const QString& name) const { return shippedResources() + u"/upstream/"_s + name; }
    std::unique_ptr<KnowledgeLibrary> lib;
};

TEST_F(ShippedCollection, EveryTopicHasAnArticle) {
    // A non-fatal check, so one run lists all the missing topics.
    for (const QString& topic : kTopics) EXPECT_NE(firstWithTopic(*lib, topic), nullptr) << topic.toStdString();
}

TEST_F(ShippedCollection, ArticlesAreBetween2000And4000Characters) {
    for (const KnowledgeArticle& a : lib->articles()) {
        // The upper bound lies above the 3000 characters quoted in a prompt: an article of 4000
        // characters loses its last 1000 there.
        const qsizetype n = text::length(a.content);
        EXPECT_GE(n, 2000) << a.id.toStdString();
        EXPECT_LE(n, 4000) << a.id.toStdString();
    }
}

TEST_F(ShippedCollection, HeadingsStandAloneBetweenBlankLines) {
    // White space must follow the marks, so "#word" does not count as a heading.
    static const QRegularExpression heading(u"^#{1,6}\\s"_s);
    for (const KnowledgeArticle& a : lib->articles()) {
        const QStringList lines = a.content.split(u'\n');
        for (qsizetype i = 0; i < lines.size(); ++i) {
            // The search for a stray marker starts after the matched one. In "## 标题" the match
            // covers "## "; without skipping it, the heading's own "# " would be reported.
            const QRegularExpressionMatch m = heading.match(lines[i]);
            // A heading marker anywhere but at the start of a line would be drawn literally.
            EXPECT_FALSE(lines[i].mid(m.hasMatch() ? m.capturedEnd() : 0).contains(u"# "_s))
                << a.id.toStdString() << " line " << i + 1;
            if (!m.hasMatch()) continue;
            // The first line has nothing before it and counts as having a blank line there; the
            // test on i also keeps the index from going below zero. The last line is treated the
            // same way at the other end.
            const bool blankBefore = i == 0 || text::isBlank(lines[i - 1]);
            const bool blankAfter = i + 1 == lines.size() || text::isBlank(lines[i + 1]);
            EXPECT_TRUE(blankBefore && blankAfter) << a.id.toStdString() << " line " << i + 1;
        }
    }
}

TEST_F(ShippedCollection, CrisisArticleQuotesOnlyKnownNumbersWithinTheExcerpt) {
    const KnowledgeArticle* crisis = firstWithTopic(*lib, kCrisis);
    ASSERT_NE(crisis, nullptr);
    // What reaches the model is the first 3000 characters.
    const QString quoted = text::prefix(crisis->content, 3000);
    // These must lie within the quoted part. A number placed further down the article would be in
    // the file but never reach the model.
    for (const QString& must :
         {u"110"_s, u"120"_s, u"119"_s, u"12338"_s, u"12355"_s, u"人身安全保护令"_s, u"告诫书"_s, u"反家庭暴力法"_s, u"证据"_s})
        EXPECT_TRUE(quoted.contains(must)) << must.toStdString();

    // No article carries a number of three or more digits that is not a known service number.
    const QSet<QString> known = {u"110"_s, u"120"_s, u"119"_s, u"12338"_s, u"12355"_s};
    // Takes the longest run of digits, so 12338 is compared as one number and not as 123. A
    // four-digit year in an article fails as well.
    static const QRegularExpression digits(u"\\d{3,}"_s);
    for (const KnowledgeArticle& a : lib->articles()) {
        auto it = digits.globalMatch(a.content);
        while (it.hasNext()) {
            const QString n = it.next().captured();
            EXPECT_TRUE(known.contains(n)) << a.id.toStdString() << ": " << n.toStdString();
        }
    }
}

TEST_F(ShippedCollection, IndexLinksEveryArticleFile) {
    const std::optional<QString> index = text::decodeUtf8(readFile(upstream(u"index.html"_s)));
    ASSERT_TRUE(index.has_value()) << "index.html missing or not UTF-8";
    EXPECT_TRUE(index->contains(u"Ostrel"_s));
    EXPECT_TRUE(index->contains(u"MIT"_s));

    QSet<QString> linked;
    static const QRegularExpression href(u"href=\"([^\"]*)\""_s);
    auto it = href.globalMatch(*index);
    while (it.hasNext()) {
        // The HTML entity is undone before the percent encoding. In the other order, "%26amp;"
        // would first become "&amp;" and then shrink to "&".
        const QString target = QUrl::fromPercentEncoding(it.next().captured(1).replace(u"&amp;"_s, u"&"_s).toUtf8());
        // Links and file names may spell the same character composed or decomposed, so both sides
        // are compared in NFC. The existence check below uses the target as written.
        linked.insert(text::nfc(target));
        // Targets with other endings are not looked up on disk.
        if (target.endsWith(u".md"_s)) {
            EXPECT_TRUE(QFileInfo::exists(upstream(target))) << "broken link " << target.toStdString();
        }
    }
    // The opposite direction: each loaded article needs a link. Ids are relative to the references
    // folder, so that folder is put in front to match the link targets.
    for (const KnowledgeArticle& a : lib->articles())
        EXPECT_TRUE(linked.contains(text::nfc(QString(u"references/"_s + a.id)))) << "not linked: " << a.id.toStdString();
}

TEST_F(ShippedCollection, LicenceIsTheMitTextOfTheTandrilAuthors) {
    // The opening and key phrases are compared, not the full text. The trailing newline in the
    // first check makes the title a line of its own.
    const std::optional<QString> licence = text::decodeUtf8(readFile(upstream(u"LICENSE"_s)));
    ASSERT_TRUE(licence.has_value());
    EXPECT_TRUE(licence->startsWith(u"MIT License\n"_s));
    EXPECT_TRUE(licence->contains(u"Copyright (c) 2026 The Tandril authors"_s));
    EXPECT_TRUE(licence->contains(u"THE SOFTWARE IS PROVIDED \"AS IS\", WITHOUT WARRANTY OF ANY KIND"_s));
    EXPECT_TRUE(QFileInfo::exists(upstream(u"README.md"_s)));
}
