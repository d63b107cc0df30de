// In a private home, a private line from a text file and a screenshot and an
// API key go through the store's main flows against a loopback
// chat-completions service. Afterwards no file in that home holds the key,
// and the private line is stored only as a pending attachment while one is
// pending; on the wire it rides only in the newest user message.

#include "ChatServer.h"
#include "LeakScan.h"
#include "records/Records.h"
#include "store/AppStore.h"
#include "store/StandardModelServices.h"
#include "support/ArchiveFixture.h"
#include "support/AsyncTest.h"
#include "support/EnvironmentGuard.h"
#include "support/QtPrint.h"
#include "support/Resources.h"
#include "support/SecretStoreFake.h"
#include "support/store/StoreFakes.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <deque>
#include <functional>

using namespace Qt::Literals::StringLiterals;

namespace {

const QString sentinel = u"PRIVATE_SCAN_SENTINEL_7731"_s;
const QString apiKey = u"sk-scan-sentinel-5502"_s;
// Each line is long enough to be masked wherever an answer repeats it.
const QString textLine = u"小林：PRIVATE_SCAN_SENTINEL_7731 周三下午在医院门口等你"_s;
const QString screenshotLine = u"她在截图里写：PRIVATE_SCAN_SENTINEL_7731 这件事别告诉别人"_s;
const QString hidden = u"[原聊天内容已隐藏]"_s;
const QString answerHead = u"我注意到她说过“"_s;
const QString answerTail =
    u"”。建议先确认她的安排，再用轻松的语气回复她，不要追问细节，也不要急着下结论；如果她愿意多说，再慢慢聊。"_s;

std::string describe(const QMap<QString, QStringList>& found) {
    QStringList lines;
    for (auto it = found.cbegin(); it != found.cend(); ++it) lines.append(it.key() + u" (" + it.value().join(u", ") + u')');
    return lines.join(u"; "_s).toStdString();
}

// An answer that quotes the private line, which arrives split over events.
chatserver::Reply quotingAnswer(const QString& line) {
    using chatserver::deltaPayload;
    const qsizetype half = line.size() / 2;
    const qsizetype tailHalf = answerTail.size() / 2;
    return chatserver::Reply::events({deltaPayload(answerHead), deltaPayload(line.left(half)), deltaPayload(line.mid(half)),
                                      deltaPayload(answerTail.left(tailHalf)), deltaPayload(answerTail.mid(tailHalf)),
                                      chatserver::finishPayload(u"stop"_s), "[DONE]"},
                                     15);
}

struct SentMessage {
    QString role;
    QString content;
};

QList<SentMessage> messagesOf(const chatserver::Request& request) {
    QList<SentMessage> out;
    const QJsonArray list = QJsonDocument::fromJson(request.body).object().value(u"messages"_s).toArray();
    for (const QJsonValue& v : list) out.append({v[u"role"_s].toString(), v[u"content"_s].toString()});
    return out;
}

class PrivacyScan : public ::testing::Test {
protected:
    // Both made before the environment moves into the home, so the inputs
    // lie outside it.
    QTemporaryDir inputs;
    QTemporaryDir homeDir;
    QString home;
    QString dataFolder;
    QString historyPath;
    EnvironmentGuard environmentGuard;

    FakeSecretBackend::Installed keychain;
    chatserver::ChatServer server;
    std::shared_ptr<ScriptedPanels> panels = std::make_shared<ScriptedPanels>();
    // Recognition is not under test here, only where its text goes.
    std::shared_ptr<ScriptedScreenshots> screenshots = std::make_shared<ScriptedScreenshots>();
    // Every content written is checked, a file's replaced contents included.
    std::shared_ptr<SwitchableWriter> writer = std::make_shared<SwitchableWriter>();

    void SetUp() override {
        ASSERT_TRUE(inputs.isValid());
        ASSERT_TRUE(homeDir.isValid());
        home = homeDir.path();
        const QList<std::pair<QByteArray, QString>> environment{{"HOME", home},
                                                                {"XDG_DATA_HOME", QString(home + u"/.local/share")},
                                                                {"XDG_CONFIG_HOME", QString(home + u"/.config")},
                                                                {"XDG_CACHE_HOME", QString(home + u"/.cache")},
                                                                {"TMPDIR", QString(home + u"/tmp")}};
        for (const auto& [name, value] : environment) {
            ASSERT_TRUE(QDir().mkpath(value));
            environmentGuard.set(name.constData(), QFile::encodeName(value));
        }
        // The store must choose its folders from the environment, as it does for a user.
        QStandardPaths::setTestModeEnabled(false);
        dataFolder = home + u"/.local/share/Tandril";
        historyPath = dataFolder + u"/conversations.json";
        ASSERT_EQ(AppStore::standardFolderPath(), dataFolder);
        ASSERT_EQ(AppStore::standardSettingsPath(), home + u"/.config/Tandril/Tandril.conf");
        ASSERT_EQ(QDir::tempPath(), home + u"/tmp");
        ASSERT_TRUE(QDir().mkpath(home + u"/Documents"));
        ASSERT_TRUE(server.listen());
        screenshots->text = u"【截图来源：chat.png】\n"_s + screenshotLine;
    }

    void TearDown() override { QStandardPaths::setTestModeEnabled(true); }

    // No folder or settings handed in: the store picks its standard ones.
    std::unique_ptr<AppStore> makeStore() {
        AppStoreSetup setup;
        setup.resources = shippedResources();
        setup.services.http = std::make_shared<CoachClientService>();
        setup.services.screenshots = screenshots;
        setup.services.panels = panels;
        setup.services.clipboard = std::make_shared<RecordingClipboard>();
        setup.services.writer = writer;
        return std::make_unique<AppStore>(std::move(setup));
    }

    QString writeInput(const QString& name, const QByteArray& bytes) {
        const QString path = inputs.path() + u'/' + name;
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size()) return QString();
        return path;
    }

    // Sends the question and waits until its answer is complete.
    void send(AppStore& store, const QString& question) {
        const qsizetype before = server.requests().size();
        store.setDraft(question);
        ASSERT_TRUE(store.canAnalyze());
        store.requestAnalysis();
        const bool done = waitUntil([&] {
            const std::optional<Conversation> c = store.current();
            return server.requests().size() == before + 1 && !store.isBusy() && c && !c->messages.isEmpty() &&
                   c->messages.last().role == MessageRole::Assistant && !c->messages.last().generationState;
        });
        ASSERT_TRUE(done) << store.error().value_or(u"(no error)"_s).toStdString();
        ASSERT_FALSE(store.error()) << store.error()->toStdString();
    }

    // Files of the home holding the text; with `pendingAllowed` the history
    // file's pending attachments are left out of the search.
    QMap<QString, QStringList> holding(const QString& text, bool pendingAllowed) const {
        return leakscan::find(home, text, [&](const QString& path, const QByteArray& bytes) {
            return pendingAllowed && path == historyPath ? leakscan::withoutPendingAttachments(bytes) : bytes;
        });
    }

    void expectKeyNowhere() {
        const QMap<QString, QStringList> found = holding(apiKey, false);
        EXPECT_TRUE(found.isEmpty()) << "key in: " << describe(found);
    }

    void expectOnlyPendingAttachmentHolds(const AppStore& store, const QString& line) {
        expectKeyNowhere();
        const QMap<QString, QStringList> outside = holding(sentinel, true);
        EXPECT_TRUE(outside.isEmpty()) << "private line outside the pending attachment: " << describe(outside);
        // The attachment really is on disk, so the scan has something to find.
        EXPECT_EQ(holding(sentinel, false).keys(), QStringList{QDir(home).relativeFilePath(historyPath)});
        const std::optional<Conversation> stored = [&]() -> std::optional<Conversation> {
            for (const Conversation& c : ConversationSnapshot::load(historyPath).conversations)
                if (store.selectedID() && c.id == *store.selectedID()) return c;
            return std::nullopt;
        }();
        ASSERT_TRUE(stored && stored->pendingAttachment);
        EXPECT_TRUE(stored->pendingAttachment->text.contains(line));
    }

    void expectPrivateLineNowhere() {
        expectKeyNowhere();
        const QMap<QString, QStringList> found = holding(sentinel, false);
        EXPECT_TRUE(found.isEmpty()) << "private line in: " << describe(found);
    }
};

TEST_F(PrivacyScan, KeyAndPrivateLineReachNoFileAndOnlyTheNewestQuestionOnTheWire) {
    const QString textFile = writeInput(u"聊天记录.txt"_s, (textLine + u"\n我：好的。\n").toUtf8());
    QImage picture(8, 8, QImage::Format_RGB32);
    picture.fill(Qt::white);
    const QString screenshot = inputs.path() + u"/chat.png";
    ASSERT_FALSE(textFile.isEmpty());
    ASSERT_TRUE(picture.save(screenshot, "PNG"));
    const ModelConfiguration local{ModelProvider::Local, server.baseURL(), u"local-model"_s};
    const QString firstQuestion = u"她约我周三见面，我该怎么回？"_s;
    const QString secondQuestion = u"她不想让别人知道，我该怎么做？"_s;

    auto store = makeStore();
    ASSERT_EQ(store->folder(), dataFolder);
    ASSERT_EQ(store->preferences().fileName(), AppStore::standardSettingsPath());
    store->saveConfiguration(local, apiKey);
    ASSERT_FALSE(store->error());
    ASSERT_EQ(keychain->items.size(), 1);
    EXPECT_EQ(QString::fromUtf8(keychain->items.value(local.baseURL)), apiKey);

    // A text file: its line waits hidden in the pending attachment.
    panels->openAnswers.push_back({textFile});
    store->importText();
    ASSERT_EQ(store->notice(), u"文字资料已加入，原文隐藏。回车或点击生成建议时发送。"_s)
        << store->error().value_or(QString()).toStdString();
    {
        SCOPED_TRACE("text file pending");
        expectOnlyPendingAttachmentHolds(*store, textLine);
    }

    // Sent with a question; the streamed answer repeats the line.
    server.enqueueCompletion(quotingAnswer(textLine));
    ASSERT_NO_FATAL_FAILURE(send(*store, firstQuestion));
    EXPECT_EQ(store->current()->messages.last().text, QString(answerHead + hidden + answerTail));
    EXPECT_FALSE(store->current()->pendingAttachment);
    {
        SCOPED_TRACE("first answer complete");
        expectPrivateLineNowhere();
    }

    // A screenshot, then an archive import and a Markdown export while its text is pending.
    panels->openAnswers.push_back({screenshot});
    store->importScreenshots();
    ASSERT_TRUE(waitUntil([&] { return !store->isReading(); }));
    ASSERT_EQ(screenshots->requests, QList<QList<QString>>{QList<QString>{screenshot}});
    ASSERT_TRUE(store->current()->pendingAttachment) << store->error().value_or(QString()).toStdString();

    ArchiveFixture archive(inputs.path() + u"/export");
    archive.addPlainConversation(u"联系人"_s, u"xiaolin"_s, u"wxid_xiaolin"_s, 30, 1);
    store->setNotice(std::nullopt);
    panels->openAnswers.push_back({archive.root()});
    store->importArchiveFolder();
    ASSERT_TRUE(waitUntil([&] { return store->notice() == u"本机资料已更新，没有发送模型请求。"_s; }))
        << store->error().value_or(QString()).toStdString();
    EXPECT_EQ(store->archiveStatsText(), u"本机已有30条资料 · 1个会话。原文与联系人列表不在界面展示。"_s);

    panels->saveAnswers.push_back(home + u"/Documents/pending.md");
    store->exportCurrent();
    ASSERT_EQ(store->notice(), u"会话已导出。"_s);
    {
        SCOPED_TRACE("screenshot pending, archive imported, exported");
        expectOnlyPendingAttachmentHolds(*store, screenshotLine);
    }

    server.enqueueCompletion(quotingAnswer(screenshotLine));
    ASSERT_NO_FATAL_FAILURE(send(*store, secondQuestion));
    EXPECT_EQ(store->current()->messages.last().text, QString(answerHead + hidden + answerTail));

    // Export, backup and restore of the answered consultation.
    panels->saveAnswers.push_back(home + u"/Documents/answered.md");
    store->exportCurrent();
    ASSERT_EQ(store->notice(), u"会话已导出。"_s);
    const QString backup = home + u"/Documents/Tandril-完整备份.json";
    panels->saveAnswers.push_back(backup);
    store->exportBackup();
    ASSERT_EQ(store->notice(), u"完整备份已导出。"_s);
    panels->openAnswers.push_back({backup});
    store->prepareRestoreBackup();
    ASSERT_TRUE(store->showRestoreConfirmation()) << store->error().value_or(QString()).toStdString();
    ASSERT_TRUE(store->confirmRestoreBackup());
    {
        SCOPED_TRACE("second answer, export, backup, restore");
        expectPrivateLineNowhere();
    }

    // Quit and start again on the same home; one more question goes out.
    store.reset();
    store = makeStore();
    ASSERT_EQ(store->configuration(), local);
    const std::optional<Conversation> reopened = store->current();
    ASSERT_TRUE(reopened);
    ASSERT_EQ(reopened->messages.size(), 4);
    EXPECT_FALSE(reopened->pendingAttachment);
    for (const ChatMessage& m : reopened->messages) EXPECT_FALSE(m.privateEvidence);
    server.enqueueCompletion(chatserver::Reply::events(
        {chatserver::deltaPayload(u"先等她回复，再决定下一步。"_s), chatserver::finishPayload(u"stop"_s), "[DONE]"}));
    ASSERT_NO_FATAL_FAILURE(send(*store, u"她还没回，我要再问吗？"_s));
    store.reset();
    {
        SCOPED_TRACE("restart, third answer, quit");
        expectPrivateLineNowhere();
    }

    // The scan covered every kind of file the flows leave behind.
    QStringList scanned;
    for (const QString& path : leakscan::files(home)) scanned.append(QDir(home).relativeFilePath(path));
    for (const QString& expected : {u".local/share/Tandril/conversations.json"_s, u".config/Tandril/Tandril.conf"_s,
                                    u"Documents/pending.md"_s, u"Documents/answered.md"_s, u"Documents/Tandril-完整备份.json"_s})
        EXPECT_TRUE(scanned.contains(expected)) << expected.toStdString();
    auto anyStarting = [&](const QString& prefix) {
        return std::any_of(scanned.cbegin(), scanned.cend(), [&](const QString& s) { return s.startsWith(prefix); });
    };
    EXPECT_TRUE(anyStarting(u".local/share/Tandril/Backups/before-restore-"_s)) << scanned.join(u", ").toStdString();
    EXPECT_TRUE(anyStarting(u".local/share/Tandril/ChatArchive/"_s)) << scanned.join(u", ").toStdString();

    // Every content ever written, the replaced ones included, and the
    // streamed partial answers among them.
    const QList<leakscan::Form> sentinelForms = leakscan::forms(sentinel);
    const QList<leakscan::Form> keyForms = leakscan::forms(apiKey);
    int partialWrites = 0;
    for (const SwitchableWriter::Write& w : writer->written) {
        const QByteArray searched = w.path == historyPath ? leakscan::withoutPendingAttachments(w.bytes) : w.bytes;
        const QStringList line = leakscan::occurring(searched, sentinelForms);
        EXPECT_TRUE(line.isEmpty()) << w.path.toStdString() << ": " << line.join(u", ").toStdString();
        const QStringList key = leakscan::occurring(w.bytes, keyForms);
        EXPECT_TRUE(key.isEmpty()) << w.path.toStdString() << ": " << key.join(u", ").toStdString();
        if (w.path == historyPath && w.bytes.contains("\"generating\"") && w.bytes.contains(hidden.toUtf8())) ++partialWrites;
    }
    EXPECT_GE(partialWrites, 2);

    // On the wire: the key in its header only, the private line once, in the
    // newest user message of the request that sent its attachment.
    const QList<chatserver::Request>& requests = server.requests();
    ASSERT_EQ(requests.size(), 3);
    const QList<QString> carried{textLine, screenshotLine, QString()};
    for (qsizetype i = 0; i < requests.size(); ++i) {
        SCOPED_TRACE("request " + std::to_string(i + 1));
        EXPECT_EQ(requests[i].header("Authorization"), "Bearer " + apiKey.toUtf8());
        EXPECT_TRUE(leakscan::occurring(requests[i].body, keyForms).isEmpty());
        const QList<SentMessage> messages = messagesOf(requests[i]);
        ASSERT_GE(messages.size(), 2);
        ASSERT_EQ(messages.last().role, u"user"_s);
        EXPECT_EQ(messages.last().content.count(sentinel), carried[i].isEmpty() ? 0 : 1);
        if (!carried[i].isEmpty()) {
            EXPECT_TRUE(messages.last().content.contains(carried[i]));
        }
        for (qsizetype j = 0; j + 1 < messages.size(); ++j)
            EXPECT_EQ(messages[j].content.count(sentinel), 0) << messages[j].role.toStdString() << " message " << j;
    }
    // Earlier questions did travel again, without their evidence.
    const QList<SentMessage> second = messagesOf(requests[1]);
    EXPECT_TRUE(std::any_of(second.cbegin(), second.cend() - 1,
                            [&](const SentMessage& m) { return m.role == u"user" && m.content == firstQuestion; }));

    // The keychain still holds the key, as the only place that does.
    EXPECT_EQ(QString::fromUtf8(keychain->items.value(local.baseURL)), apiKey);
}

}  // namespace
