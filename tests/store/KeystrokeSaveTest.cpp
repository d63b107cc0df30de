// A keystroke's save runs on the store's save thread while the window goes
// on. Every state still reaches the disk, in order; a failed write is still
// reported; and nothing that needs the file current, quitting included, goes
// ahead of a write on its way.

#include "support/store/StoreTest.h"

#include "store/StorageFiles.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

const QString saveFailedPrefix =
    u"本机保存失败，最新内容仍在当前窗口，请勿强退。修复存储后重试，或在“隐私与资料”导出完整备份。"_s;

// The real writer behind a gate the test holds shut or open, keeping every
// history file written and noting two writes at once.
class GatedWriter final : public storage::FileWriter {
public:
    std::atomic<bool> failing{false};
    std::atomic<int> delayMs{0};
    std::atomic<bool> overlapped{false};

    void hold() {
        std::lock_guard lock(m_mutex);
        m_held = true;
    }
    void release() {
        {
            std::lock_guard lock(m_mutex);
            m_held = false;
        }
        m_changed.notify_all();
    }
    // True once a write stands at the shut gate.
    bool waitForWaiting() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(10), [this] { return m_waiting > 0; });
    }
    QList<QByteArray> histories() {
        std::lock_guard lock(m_mutex);
        return m_histories;
    }

    void writeAtomically(const QString& path, const QByteArray& bytes, mode_t mode) override {
        writePartsAtomically(path, {bytes}, mode);
    }
    void writePartsAtomically(const QString& path, const QList<QByteArray>& parts, mode_t mode) override {
        if (m_inside.fetch_add(1) != 0) overlapped = true;
        {
            std::unique_lock lock(m_mutex);
            ++m_waiting;
            m_changed.notify_all();
            m_changed.wait(lock, [this] { return !m_held; });
            --m_waiting;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
        const bool fail = failing;
        if (!fail) {
            m_real.writePartsAtomically(path, parts, mode);
            if (path.endsWith(u"/conversations.json"_s)) {
                QByteArray whole;
                for (const QByteArray& p : parts) whole += p;
                std::lock_guard lock(m_mutex);
                m_histories.append(whole);
            }
        }
        m_inside.fetch_sub(1);
        if (fail) throw FileError(ENOSPC, path);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false;
    int m_waiting = 0;
    std::atomic<int> m_inside{0};
    QList<QByteArray> m_histories;
    storage::PosixFileWriter m_real;
};

class KeystrokeSaveTest : public StoreTest {
protected:
    std::shared_ptr<GatedWriter> gated = std::make_shared<GatedWriter>();

    std::unique_ptr<AppStore> makeGatedStore() {
        AppStoreSetup setup = storeSetup();
        setup.services.writer = gated;
        return std::make_unique<AppStore>(std::move(setup));
    }
    // What a save of the store's state writes, byte for byte.
    static QByteArray encoding(const AppStore& store) {
        ConversationSnapshot s;
        for (const Conversation& c : store.conversations())
            if (!c.isDemo) s.conversations.append(c.storageCopy());
        s.selectedID = store.selectedID();
        return s.encode();
    }
};

// Keystrokes faster than the disk, mixed with saves of other kinds and with
// backups through the same writer: each state is written once, in the order
// made, one write at a time, and the file ends with the last.
TEST_F(KeystrokeSaveTest, EveryStateReachesTheDiskInOrder) {
    auto store = makeGatedStore();
    store->finishSaves();
    const qsizetype before = gated->histories().size();
    gated->delayMs = 3;
    panels->saveAnswers.assign(3, home.path() + u"/backup.json"_s);
    QList<QByteArray> expected;
    QString draft;
    for (int i = 0; i < 40; ++i) {
        draft += QChar(u'甲' + i);
        store->setDraft(draft);
        expected.append(encoding(*store));
        if (i % 9 == 4) {
            store->editConversation(*store->selectedID(), [&](Conversation& c) {
                c.messages.append(message(MessageRole::User, u"第"_s + QString::number(i) + u"问"));
            });
            ASSERT_TRUE(store->flushSavedDraft());
            expected.append(encoding(*store));
        }
        if (i % 13 == 6) store->exportBackup();
        if (i == 20) {
            store->newConversation();  // written once, at the switch
            expected.append(encoding(*store));
            draft.clear();
        }
    }
    store->finishSaves();
    const QList<QByteArray> written = gated->histories().mid(before);
    ASSERT_EQ(written.size(), expected.size());
    for (qsizetype i = 0; i < written.size(); ++i) EXPECT_EQ(written[i], expected[i]) << "write " << i;
    EXPECT_EQ(historyBytes(), expected.last());
    EXPECT_FALSE(gated->overlapped);
    EXPECT_FALSE(store->saveFailure());
}

// The write runs after setDraft returns; its outcome shows once it is done,
// through the event loop or finishSaves, exactly as a write at the key would.
TEST_F(KeystrokeSaveTest, AFailedWriteIsReportedWhenItIsDone) {
    auto store = makeGatedStore();
    store->finishSaves();
    const QString expected = saveFailedPrefix + describeErrno(ENOSPC);

    // Through the event the save thread posts.
    gated->failing = true;
    gated->hold();
    store->setDraft(u"一"_s);
    ASSERT_TRUE(gated->waitForWaiting());
    EXPECT_FALSE(store->saveFailure());  // still on its way
    gated->release();
    ASSERT_TRUE(waitUntil([&] { return store->saveFailure().has_value(); }, 10000));
    EXPECT_EQ(store->saveFailure(), expected);
    EXPECT_EQ(store->error(), expected);

    // Through finishSaves; the next good keystroke clears both again.
    store->setDraft(u"二"_s);
    store->finishSaves();
    EXPECT_EQ(store->saveFailure(), expected);
    gated->failing = false;
    store->setDraft(u"三"_s);
    store->finishSaves();
    EXPECT_FALSE(store->saveFailure());
    EXPECT_FALSE(store->error());
    EXPECT_EQ(history().conversations.first().savedDraft, u"三"_s);

    // Another error set while the failing write is on its way comes after it.
    gated->failing = true;
    gated->hold();
    store->setDraft(u"四"_s);
    ASSERT_TRUE(gated->waitForWaiting());
    std::thread opener([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        gated->release();
    });
    store->setError(u"别的错误"_s);
    opener.join();
    EXPECT_EQ(store->saveFailure(), expected);
    EXPECT_EQ(store->error(), u"别的错误"_s);
    gated->failing = false;
    EXPECT_TRUE(store->flushSavedDraft());
    EXPECT_FALSE(store->saveFailure());
    EXPECT_EQ(store->error(), u"别的错误"_s);
}

// Quitting, whether through the last save or by tearing the store down,
// waits for the write on its way: the file holds the last keystroke.
TEST_F(KeystrokeSaveTest, QuittingWaitsForTheWriteOnItsWay) {
    struct Case {
        const char* name;
        std::function<void(std::unique_ptr<AppStore>&)> quit;
    } cases[] = {
        {"the store torn down", [](std::unique_ptr<AppStore>& s) { s.reset(); }},
        {"the last save", [](std::unique_ptr<AppStore>& s) { EXPECT_TRUE(s->flushSavedDraft()); }},
        {"finishSaves", [](std::unique_ptr<AppStore>& s) { s->finishSaves(); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto store = makeGatedStore();
        store->finishSaves();
        gated->hold();
        store->setDraft(u"最后一键："_s + QString::fromUtf8(k.name));
        ASSERT_TRUE(gated->waitForWaiting());
        std::thread opener([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            gated->release();
        });
        k.quit(store);
        // Read before the opener is joined: the quit itself must have waited.
        const ConversationSnapshot file = history();
        opener.join();
        EXPECT_EQ(file.conversations.first().savedDraft, u"最后一键："_s + QString::fromUtf8(k.name));
        EXPECT_FALSE(gated->overlapped);
    }
}

}  // namespace
