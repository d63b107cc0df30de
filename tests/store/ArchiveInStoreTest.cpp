/*
 * Runs archive imports through a store and checks that its stats text goes from an updating notice
 * through progress to totals, and that a failed or cancelled import keeps those totals. Imports
 * finish in the background, so the tests queue a folder for the panel, start the import and wait
 * on the store's notice, error or text. The last test covers clean-up at start.
 */
#include "support/store/StoreTest.h"

#include "support/ArchiveFixture.h"

#include "records/Records.h"

#include <QSignalSpy>

TEST_F(StoreTest, ArchiveImportShowsProgressThenCountsAndOnlyCounts) {
    auto store = makeStore();
    ArchiveFixture fixture(home.path() + u"/export");
    // These hold 1000 + 150 + 50 = 1200 messages in 3 conversations, the totals expected below.
    fixture.addPlainConversation(u"联系人"_s, u"a"_s, u"wxid_a"_s, 1000, 1);
    fixture.addPlainConversation(u"联系人"_s, u"b"_s, u"wxid_b"_s, 150, 2000);
    fixture.addPlainConversation(u"群聊"_s, u"c"_s, u"room_c"_s, 50, 5000);

    // An empty archive counts as zero, not as unreadable.
    store->refreshArchiveStats();
    ASSERT_TRUE(waitUntil([&] { return store->archiveStatsText().startsWith(u"本机已有"); }, 10000));
    EXPECT_EQ(store->archiveStatsText(), u"本机已有0条资料 · 0个会话。原文与联系人列表不在界面展示。");

    QList<QString> shown;
    // Connected after the zero count has arrived, so the list holds only texts from the import
    // onwards.
    QObject::connect(store.get(), &AppStore::archiveStatsTextChanged, [&] { shown.append(store->archiveStatsText()); });
    panels->openAnswers.push_back({fixture.root()});
    store->importArchiveFolder();
    EXPECT_TRUE(panels->openRequests.last().folders);
    EXPECT_EQ(store->archiveStatsText(), u"正在本机更新资料…");
    ASSERT_TRUE(waitUntil([&] { return store->notice().has_value(); }, 60000));
    EXPECT_EQ(store->notice(), u"本机资料已更新，没有发送模型请求。"_s);
    EXPECT_EQ(store->archiveStatsText(), u"本机已有1200条资料 · 3个会话。原文与联系人列表不在界面展示。");
    ASSERT_GE(shown.size(), 3);
    EXPECT_TRUE(shown[1].startsWith(u"正在整理：")) << shown[1].toStdString();
    EXPECT_TRUE(shown.contains(u"正在整理：1200 / 1200条"_s));

    // A failed import reports the archive's message and shows the kept counts.
    store->setNotice(std::nullopt);
    // The folder exists but holds no archive, so the failure comes from the import and not from
    // the panel.
    QDir().mkpath(home.path() + u"/empty");
    panels->openAnswers.push_back({home.path() + u"/empty"});
    store->importArchiveFolder();
    ASSERT_TRUE(waitUntil([&] { return store->error().has_value(); }, 10000));
    EXPECT_TRUE(store->error()->startsWith(u"聊天资料库："));
    ASSERT_TRUE(waitUntil([&] { return store->archiveStatsText().startsWith(u"本机已有"); }, 10000));
    EXPECT_EQ(store->archiveStatsText(), u"本机已有1200条资料 · 3个会话。原文与联系人列表不在界面展示。");
    EXPECT_FALSE(store->notice().has_value());

    // A cancelled panel changes nothing.
    const QString before = store->archiveStatsText();
    // Both queued answers are used up, and a panel without an answer acts as cancelled.
    store->importArchiveFolder();
    EXPECT_EQ(store->archiveStatsText(), before);
}

// A start takes away the working copies of messages that a killed import left,
// without the user opening the archive's page.
TEST_F(StoreTest, AStartRemovesTheWorkingCopiesAKilledImportLeft) {
    const QString archive = folder + u"/ChatArchive"_s;
    ASSERT_TRUE(QDir().mkpath(archive));
    const QString base = archive + u"/.import-"_s + json::uuidText(QUuid::createUuid()) + u".sqlite"_s;
    for (const QString& companion : {u""_s, u"-journal"_s}) ASSERT_TRUE(QFile(base + companion).open(QIODevice::WriteOnly));
    // The leftovers must exist before the store does, since its start triggers the removal; the
    // wait allows for that finishing later.
    auto store = makeStore();
    EXPECT_TRUE(waitUntil([&] { return !QFile::exists(base) && !QFile::exists(base + u"-journal"_s); }, 20000));
}
