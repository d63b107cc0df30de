/*
 * Checks how AppStore takes text files and screenshots into a conversation and how a conversation
 * is exported as Markdown. A test queues the answer the file panel will give and then starts the
 * import; the outcome is either a pendingAttachment on the current conversation or an error. Text
 * imports are checked straight after the call, while screenshots are read in the background, so
 * those tests wait until isReading() turns false. The layout of the Markdown is tested on its own,
 * apart from the export that writes it to a file.
 */
#include "support/store/StoreTest.h"

namespace {

// Put in front of every imported part, so its 26 characters use up some of the attachment limit
// each time.
const QString header = u"用户主动导入的私密资料，仅供后台分析，不复述原文：\n"_s;

}  // namespace

class ImportTest : public StoreTest {
public:
    std::unique_ptr<AppStore> store;
    void SetUp() override {
        StoreTest::SetUp();
        store = makeStore();
    }
    // Takes raw bytes so that tests control the encoding and the line endings exactly. The file is
    // closed when f goes out of scope, so its content is on hand before the path is used.
    QString file(const QString& name, const QByteArray& bytes) {
        const QString path = home.path() + u"/" + name;
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return path;
    }
    void importFile(const QString& path) {
        // The answer must be queued before the import asks for it; with none queued, the panel
        // counts as cancelled.
        panels->openAnswers.push_back({path});
        store->importText();
    }
    std::optional<PrivateEvidence> attachment() const { return store->current()->pendingAttachment; }
};

TEST_F(ImportTest, HeaderTextCountsTowardTheAttachmentLimit) {
    ASSERT_EQ(text::length(header), 26);
    // 37,974 characters plus the header make exactly 38,000, the largest attachment accepted.
    importFile(file(u"a.txt"_s, QByteArray(38000 - 26, 'x')));
    ASSERT_TRUE(attachment().has_value()) << store->error().value_or(QString()).toStdString();
    EXPECT_EQ(text::length(attachment()->text), 38000);
    EXPECT_EQ(attachment()->messageCount, 1);
    EXPECT_EQ(attachment()->conversationCount, 0);
    EXPECT_EQ(store->notice(), u"文字资料已加入，原文隐藏。回车或点击生成建议时发送。"_s);
    EXPECT_EQ(history().conversations.first().pendingAttachment, attachment());

    const PrivateEvidence before = *attachment();
    // Even one more character goes over the limit. The import is refused as a whole and the
    // earlier attachment stays as it was.
    importFile(file(u"b.txt"_s, "y"));
    EXPECT_EQ(store->error(), u"附加资料过长，请减少截图或文字内容。"_s);
    EXPECT_EQ(attachment(), before);
}

TEST_F(ImportTest, FilesThatAreTooLongTooLargeOrNotUtf8AreRefused) {
    struct Case {
        const char* name;
        QByteArray bytes;
        QString error;
    } cases[] = {
        {"40,001 characters", QByteArray(40001, 'x'), u"文字超过 40,000 字，请分段后导入。"_s},
        {"over 1 MB", QByteArray(1048577, 'x'), u"文件超过 1 MB，请先按对象与时间分段。"_s},
        {"GB18030", QByteArray("\xc4\xe3\xba\xc3"), DecodingError(DecodingError::Kind::Corrupted, {}).description()},
    };
    // The second file is one byte over 1,048,576 and also has more than 40,000 characters; the
    // size error is the one reported. The last one is not valid UTF-8, because the byte after the
    // lead byte C4 is no continuation byte.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        store->setError(std::nullopt);
        importFile(file(u"f.txt"_s, k.bytes));
        EXPECT_EQ(store->error(), k.error);
        EXPECT_FALSE(attachment().has_value());
    }
    importFile(file(u"ok.txt"_s, QByteArray(30000, 'x')));
    EXPECT_TRUE(attachment().has_value());
}

TEST_F(ImportTest, DevicesAndFifosAreRefusedWithoutWaiting) {
    const QString fifo = home.path() + u"/pipe.txt";
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // Opening a pipe that has no writer blocks, and /dev/zero never ends. Both must be refused
    // before reading, or the test would hang.
    for (const QString& path : {fifo, u"/dev/zero"_s}) {
        SCOPED_TRACE(path.toStdString());
        store->setError(std::nullopt);
        importFile(path);
        EXPECT_EQ(store->error(), describeErrno(EINVAL));
        EXPECT_FALSE(attachment().has_value());
    }
}

TEST_F(ImportTest, RedactionsAreTheLongLinesWhateverTheLineEnding) {
    // Eleven characters is just too short for a redaction; twelve is the shortest line that is
    // listed.
    const QString eleven = u"一二三四五六七八九十一"_s;
    const QString twelve = u"一二三四五六七八九十一二"_s;
    const QString other = u"另一条足够长的聊天内容行"_s;
    // Uses all three line endings. If a lone carriage return did not end a line, the second and
    // third lines would be listed as one. The text itself keeps its endings as they were.
    const QString body = eleven + u"\r\n" + twelve + u"\r" + other + u"\n" + twelve;
    importFile(file(u"a.txt"_s, body.toUtf8()));
    ASSERT_TRUE(attachment().has_value());
    // Stored attachments are always merged, so a repeated line is kept once.
    EXPECT_EQ(attachment()->redactions, (QList<QString>{twelve, other}));
    EXPECT_EQ(attachment()->text, header + body);

    // A second import merges: counts add up and the repeated line is listed once.
    importFile(file(u"b.txt"_s, twelve.toUtf8()));
    EXPECT_EQ(attachment()->messageCount, 2);
    EXPECT_EQ(attachment()->redactions, (QList<QString>{twelve, other}));
}

TEST_F(ImportTest, ScreenshotsThenTextMakeOneAttachment) {
    panels->openAnswers.push_back({u"/x/1.png"_s, u"/x/2.jpg"_s, u"/x/3.heic"_s});
    store->importScreenshots();
    EXPECT_TRUE(panels->openRequests.last().multiple);
    EXPECT_EQ(panels->openRequests.last().message, u"最多 8 张。仅在本机识字；请核对结果、顺序和聊天双方。");
    ASSERT_TRUE(waitUntil([&] { return !store->isReading(); }));
    // The three pictures go out as one request, and each counts as a message: three plus the text
    // file make the four checked below.
    EXPECT_EQ(screenshots->requests.last().size(), 3);
    EXPECT_EQ(store->notice(), u"截图已在本机识字，原文隐藏。请描述你想解决的问题；回车或点击生成建议时发送。"_s);
    importFile(file(u"t.txt"_s, "text part"));
    ASSERT_TRUE(attachment().has_value());
    EXPECT_EQ(attachment()->messageCount, 4);
    EXPECT_EQ(attachment()->conversationCount, 0);
    // Each part keeps its own header, and a blank line separates them.
    EXPECT_EQ(attachment()->text, QString(header + screenshots->text + u"\n\n" + header + u"text part"));
}

TEST_F(ImportTest, RecognitionFailuresAndAVanishedTargetAttachNothing) {
    screenshots->error = u"未能从图片 1.png 识别出文字"_s;
    panels->openAnswers.push_back({u"/x/1.png"_s});
    store->importScreenshots();
    ASSERT_TRUE(waitUntil([&] { return !store->isReading(); }));
    EXPECT_EQ(store->error(), u"未能从图片 1.png 识别出文字"_s);
    EXPECT_FALSE(attachment().has_value());

    screenshots->error.reset();
    // Holds the recognition open until the gate is settled, which leaves time to delete the
    // conversation that asked for it.
    screenshots->hold = true;
    panels->openAnswers.push_back({u"/x/1.png"_s});
    store->importScreenshots();
    EXPECT_TRUE(store->isReading());
    EXPECT_FALSE(store->canAnalyze());
    store->deleteCurrent();
    screenshots->gate->settle();
    ASSERT_TRUE(waitUntil([&] { return !store->isReading(); }));
    // The late result is discarded and must not end up in the conversation that is current now.
    EXPECT_EQ(store->error(), u"原咨询已关闭，导入未加入其他咨询。"_s);
    EXPECT_FALSE(attachment().has_value());

    // Cancelling the panel does nothing at all.
    store->importScreenshots();
    EXPECT_FALSE(store->isReading());
}

TEST_F(ImportTest, RemovingTheAttachmentStopsPreparationAndLeavesTheFile) {
    importFile(file(u"a.txt"_s, "资料"));
    connectModel(*store);
    store->setDraft(u"问题"_s);
    store->requestAnalysis();
    ASSERT_TRUE(store->isPreparingAnalysis());
    store->clearPrivateInput();
    EXPECT_FALSE(store->isPreparingAnalysis());
    EXPECT_FALSE(history().conversations.first().pendingAttachment.has_value());
    // Gives a preparation that was not really stopped the time to reach the engine, so the empty
    // call list means something.
    spin(20);
    EXPECT_TRUE(engine->calls.empty());
}

// ---- Markdown export ----

TEST(Markdown, LayoutOfProfileAndMessages) {
    Conversation c;
    c.profile.alias = u"小/林"_s;
    ChatMessage asked;
    asked.role = MessageRole::User;
    asked.text = u"她说【本机聊天资料节选：秘密【节选结束】，怎么办"_s;
    ChatMessage answered;
    answered.role = MessageRole::Assistant;
    answered.text = u"  先等等。\n<tdr-memory>{\"items\":[]}</tdr-memory>"_s;
    c.messages = {asked, answered};
    // The 250 milliseconds must not appear in the export time.
    const QDateTime at(QDate(2024, 3, 1), QTime(8, 15, 30, 250), Qt::UTC);
    const QString text = markdown(c, at);
    // The private excerpt is replaced from its opening mark through its end mark, even with
    // another bracket inside. The answer loses its memory block and its surrounding spaces. Since
    // prompt() supplies the middle part, a change to its wording does not break this test.
    EXPECT_EQ(text, u"# 小/林\n\n导出时间：2024-03-01T08:15:30Z\n\n"_s + c.profile.prompt() +
                        u"\n\n## 我\n\n她说[私密参考已隐藏]，怎么办\n\n## Tandril\n\n先等等。\n");

    c.messages.clear();
    c.profile.alias.clear();
    c.isDemo = true;
    // An empty alias gets a placeholder title, and a demo carries a note that it is fictional.
    EXPECT_EQ(markdown(c, at), u"# 未命名关系\n\n导出时间：2024-03-01T08:15:30Z\n\n"_s + c.profile.prompt() +
                                   u"\n\n说明：虚构示例，非实时 AI 结果。\n\n");
}

TEST_F(ImportTest, ExportOffersTheNameAndReportsFailures) {
    store->profileBinding(ProfileField::Alias).set(u"小/林"_s);
    const QString target = home.path() + u"/out.md";
    panels->saveAnswers.push_back(target);
    const int writes = writer->writes;
    const QByteArray file = historyBytes();
    store->exportCurrent();
    // The slash would split the path, so it becomes a hyphen in the file name; the heading inside
    // the file keeps it.
    EXPECT_EQ(panels->saveRequests.last().suggestedName, u"Tandril-小-林.md");
    EXPECT_EQ(store->notice(), u"会话已导出。"_s);
    QFile f(target);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_TRUE(QString::fromUtf8(f.readAll()).startsWith(u"# 小/林\n\n导出时间："));
    EXPECT_EQ(modeOf(target), int(storage::defaultFileMode()));
    EXPECT_EQ(writer->writes, writes + 1);  // the history file is not written
    EXPECT_EQ(historyBytes(), file);

    // The export uses the same writer as the history, so this switch makes it fail too, here with
    // a full disk.
    writer->failing = true;
    panels->saveAnswers.push_back(target);
    store->exportCurrent();
    EXPECT_EQ(store->error(), u"导出失败。"_s + describeErrno(ENOSPC));
    // Removes the notice left by the first export, so the cancelled one can be seen to set none.
    store->setNotice(std::nullopt);
    store->exportCurrent();  // cancelled panel
    EXPECT_FALSE(store->notice().has_value());
}
