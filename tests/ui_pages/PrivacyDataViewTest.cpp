/*
 * Drives the data page with real button clicks and checks its labels against the store's state and
 * the files on disk. A test makes the store first, then calls showPage(), which returns once the
 * first count has been reported, so later checks start from a settled line. Answers for the file
 * panels are queued before the click that asks for them. The write seam's counter and failure
 * switch show whether a step saved. The page is built on the store and must go first.
 */
#include "PagesTestSupport.h"

#include "support/ArchiveFixture.h"
#include "support/Fifo.h"
#include "ui/PrivacyDataView.h"

#include <QSignalSpy>

namespace {

const QString zeroCounts = u"本机已有0条资料 · 0个会话。原文与联系人列表不在界面展示。"_s;

class PrivacyDataViewTest : public PagesTest {
protected:
    std::unique_ptr<AppStore> store;
    // Declared after the store, so plain member destruction would also end the page before what it
    // was built on.
    std::unique_ptr<PrivacyDataView> view;

    // The base comes last: it tears down the home, then delivers the deferred deletes that the
    // page left behind.
    void TearDown() override {
        view.reset();
        store.reset();
        PagesTest::TearDown();
    }
    // Shows the page and waits for the count its appearance starts.
    void showPage() {
        view = std::make_unique<PrivacyDataView>(*store);
        // The spy is attached between construction and show(), because showing starts the count;
        // attached later, it could miss the signal.
        QSignalSpy counted(view.get(), &PrivacyDataView::countsRefreshed);
        view->resize(900, 800);
        view->show();
        ASSERT_TRUE(waitUntil([&] { return counted.count() == 1; }, 20000));
    }
    QString stats() const { return view->statsLine()->text(); }
};

TEST_F(PrivacyDataViewTest, AFreshHomeCountsZeroWhenThePageAppears) {
    store = makeStore();
    // No page exists yet, so nothing has asked for a count and the store still gives its reading
    // text.
    EXPECT_EQ(store->archiveStatsText(), u"正在读取本机资料数量…");
    showPage();
    EXPECT_EQ(stats(), zeroCounts);
    EXPECT_EQ(view->statsLine()->textFormat(), Qt::PlainText);
    EXPECT_TRUE(view->statsLine()->textInteractionFlags().testFlag(Qt::TextSelectableByKeyboard));
    EXPECT_EQ(view->saveStatus()->text(), u"咨询与草稿已自动保存到本机");
    EXPECT_FALSE(view->retryButton()->isVisible());
}

TEST_F(PrivacyDataViewTest, ImportThroughTheFolderPanelShowsProgressThenTheNewCounts) {
    store = makeStore();
    ArchiveFixture fixture(home.path() + u"/export");
    // 120 and 30 messages in two conversations give the 150 and 2 expected below.
    fixture.addPlainConversation(u"联系人"_s, u"a"_s, u"wxid_a"_s, 120, 1);
    fixture.addPlainConversation(u"群聊"_s, u"b"_s, u"room_b"_s, 30, 500);
    showPage();
    EXPECT_EQ(stats(), zeroCounts);

    QList<QString> shown;
    // Records what the label shows at each change, not the store's text, so progress must really
    // reach the page. With the view as context, the connection ends when the view is reset.
    QObject::connect(store.get(), &AppStore::archiveStatsTextChanged, view.get(), [&] { shown.append(stats()); });
    panels->openAnswers.push_back({fixture.root()});
    view->importButton()->click();
    // Read straight after the click with no event loop in between, so the text has to change
    // within the click itself.
    EXPECT_EQ(stats(), u"正在本机更新资料…");
    ASSERT_TRUE(waitUntil([&] { return store->notice().has_value(); }, 60000));
    EXPECT_EQ(store->notice(), u"本机资料已更新，没有发送模型请求。"_s);
    const QString counts = u"本机已有150条资料 · 2个会话。原文与联系人列表不在界面展示。"_s;
    EXPECT_EQ(stats(), counts);
    EXPECT_TRUE(shown.contains(u"正在整理：150 / 150条"_s)) << shown.join(u" | "_s).toStdString();

    // The same counts greet the next visit, and a fresh store on the same home.
    view.reset();
    // The old store must be gone first: assigning makeStore() alone would build the new one on the
    // same home while the old was still alive.
    store.reset();
    store = makeStore();
    showPage();
    EXPECT_EQ(stats(), counts);
    // showPage() has used up the first count, so one more signal can only come from the refresh
    // click.
    QSignalSpy counted(view.get(), &PrivacyDataView::countsRefreshed);
    view->refreshButton()->click();
    ASSERT_TRUE(waitUntil([&] { return counted.count() == 1; }, 20000));
    EXPECT_EQ(stats(), counts);
}

TEST_F(PrivacyDataViewTest, ADamagedDatabaseShowsTheUnreadableText) {
    QDir().mkpath(folder + u"/ChatArchive");
    QFile junk(folder + u"/ChatArchive/chat-archive.sqlite");
    ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
    // A block of one repeated letter lacks the SQLite header, so it cannot open as a database. It
    // is written before the store exists, so the store meets it from the start.
    junk.write(QByteArray(8192, 'x'));
    junk.close();
    store = makeStore();
    showPage();
    EXPECT_EQ(stats(), u"资料状态暂时无法读取。原文件仍保留。");
}

// A FIFO in place of the database is refused at once: the page says the
// counts cannot be read instead of reading for ever.
TEST_F(PrivacyDataViewTest, AFifoInPlaceOfTheDatabaseShowsTheUnreadableText) {
    ASSERT_TRUE(QDir().mkpath(folder + u"/ChatArchive"_s));
    const Fifo fifo(folder + u"/ChatArchive/chat-archive.sqlite"_s);  // gone before the store's worker is waited for
    ASSERT_TRUE(fifo.made());
    store = makeStore();
    showPage();
    EXPECT_EQ(stats(), u"资料状态暂时无法读取。原文件仍保留。");
    EXPECT_EQ(fifo.release(), 0);
}

TEST_F(PrivacyDataViewTest, CancelledPanelsChangeNothing) {
    store = makeStore();
    showPage();
    // A notice set beforehand shows that cancelling neither replaces nor clears it.
    store->setNotice(u"之前的提示"_s);
    const int writes = writer->writes;
    // No answers are queued, so each panel returns nothing. Import and restore ask to open and
    // export asks to save, hence two open requests and one save request below.
    view->importButton()->click();
    view->exportButton()->click();
    view->restoreButton()->click();
    // Gives late effects a chance to appear before checking that nothing changed.
    spin(30);
    EXPECT_EQ(panels->openRequests.size(), 2);
    EXPECT_EQ(panels->saveRequests.size(), 1);
    EXPECT_EQ(stats(), zeroCounts);
    EXPECT_FALSE(store->error().has_value());
    EXPECT_EQ(store->notice(), u"之前的提示"_s);
    EXPECT_FALSE(store->showRestoreConfirmation());
    EXPECT_EQ(writer->writes, writes);
}

TEST_F(PrivacyDataViewTest, AFailedSaveOffersARetryUntilASaveSucceeds) {
    store = makeStore();
    showPage();
    writer->failing = true;
    // Setting the draft saves within the call, so the failure is already known on the next line.
    store->setDraft(u"还没发出去的话"_s);
    ASSERT_TRUE(store->saveFailure().has_value());
    EXPECT_EQ(view->saveStatus()->text(), u"保存失败 · 请保留窗口并重试");
    ASSERT_TRUE(view->retryButton()->isVisible());

    // A retry that fails again keeps the failure form; the button works even while busy.
    startAnalysis(*store);
    EXPECT_TRUE(view->retryButton()->isEnabled());
    view->retryButton()->click();
    EXPECT_TRUE(view->retryButton()->isVisible());
    EXPECT_EQ(view->saveStatus()->text(), u"保存失败 · 请保留窗口并重试");
    store->cancelPreparation();

    writer->failing = false;
    view->retryButton()->click();
    EXPECT_FALSE(store->saveFailure().has_value());
    EXPECT_FALSE(view->retryButton()->isVisible());
    EXPECT_EQ(view->saveStatus()->text(), u"咨询与草稿已自动保存到本机");
    EXPECT_EQ(history().conversations.first().savedDraft, u"她最近回复变慢了，我该怎么接话？"_s);
}

TEST_F(PrivacyDataViewTest, ExportWritesAPrivateSnapshotAndRestoreStagesItsConfirmation) {
    store = makeStore();
    store->profileBinding(ProfileField::Alias).set(u"小林"_s);
    showPage();
    const QString path = home.path() + u"/备份.json";
    panels->saveAnswers.push_back(path);
    view->exportButton()->click();
    // Checked without waiting: the export has finished when click() returns.
    ASSERT_TRUE(QFileInfo::exists(path));
    // Only the owner may read or write the backup, since it holds the whole consultation history.
    EXPECT_EQ(modeOf(path), 0600);
    EXPECT_EQ(store->notice(), u"完整备份已导出。"_s);
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const ConversationSnapshot snapshot = json::fromJson<ConversationSnapshot>(json::parse(file.readAll()));
    ASSERT_EQ(snapshot.conversations.size(), 1);
    EXPECT_EQ(snapshot.conversations.first().profile.alias, u"小林");

    panels->openAnswers.push_back({path});
    view->restoreButton()->click();
    // Restoring stops at a confirmation: the file just exported is read and held as pending.
    EXPECT_TRUE(store->showRestoreConfirmation());
    EXPECT_TRUE(store->pendingRestore().has_value());
    EXPECT_TRUE(store->restoreSummary().contains(u'1')) << store->restoreSummary().toStdString();
    EXPECT_FALSE(store->error().has_value());
}

TEST_F(PrivacyDataViewTest, ButtonsFollowBusyPreparingAndReading) {
    store = makeStore();
    showPage();
    // Order in the list: import, refresh, export, restore.
    auto enabled = [&] {
        return QList<bool>{view->importButton()->isEnabled(), view->refreshButton()->isEnabled(),
                           view->exportButton()->isEnabled(), view->restoreButton()->isEnabled()};
    };
    EXPECT_EQ(enabled(), (QList<bool>{true, true, true, true}));

    startAnalysis(*store);
    // Preparing is visible only before the event loop runs on; busy follows, and both must block
    // all four buttons.
    ASSERT_TRUE(store->isPreparingAnalysis());
    EXPECT_EQ(enabled(), (QList<bool>{false, false, false, false}));
    ASSERT_TRUE(waitUntil([&] { return store->isBusy(); }));
    EXPECT_EQ(enabled(), (QList<bool>{false, false, false, false}));
    finishAnalysis(*store);
    EXPECT_EQ(enabled(), (QList<bool>{true, true, true, true}));

    // Reading screenshots stops only the backup buttons.
    const QString shot = home.path() + u"/a.png";
    // An empty file will do, as the scripted reader supplies the text.
    QFile(shot).open(QIODevice::WriteOnly);
    panels->openAnswers.push_back({shot});
    store->importScreenshots();
    ASSERT_TRUE(store->isReading());
    EXPECT_EQ(enabled(), (QList<bool>{true, true, false, false}));
    ASSERT_TRUE(screenshots->gate);
    // SetUp() makes the reader hold its answer, so reading lasts until the gate is settled here.
    screenshots->gate->settle();
    ASSERT_TRUE(waitUntil([&] { return !store->isReading(); }));
    EXPECT_EQ(enabled(), (QList<bool>{true, true, true, true}));
}

}  // namespace
