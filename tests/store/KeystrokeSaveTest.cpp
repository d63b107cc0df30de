// A keystroke is on disk before the call that made it returns, like every
// other edit: a process killed right after the key loses nothing. Every
// state reaches the disk in order, and a failed write shows at once.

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
    std::atomic<int> ended{0};  // writes that have returned or thrown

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
        writeRangesAtomically(path, QList<storage::WritePart>(parts.begin(), parts.end()), mode);
    }
    std::shared_ptr<const storage::KeptFile> writeRangesAtomically(const QString& path, const QList<storage::WritePart>& parts,
                                                                   mode_t mode) override {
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
        std::shared_ptr<const storage::KeptFile> written;
        if (!fail) {
            written = m_real.writeRangesAtomically(path, parts, mode);
            if (path.endsWith(u"/conversations.json"_s)) {
                QByteArray whole;
                for (const storage::WritePart& p : parts) whole += storage::bytesOf(p);
                std::lock_guard lock(m_mutex);
                m_histories.append(whole);
            }
        }
        m_inside.fetch_sub(1);
        ++ended;
        if (fail) throw FileError(ENOSPC, path);
        return written;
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

// With the write held at the gate, the edit's call does not come back: the
// gate opens only once the call has returned or half a second has passed,
// and at its return the write must have ended. A store that wrote after the
// call (a save thread, a timer) returns with the write still at the gate.
TEST_F(KeystrokeSaveTest, AnEditReturnsOnlyOnceItsWriteHasEnded) {
    auto store = makeGatedStore();
    store->newConversation();
    const QUuid other = store->conversations().last().id;
    struct Case {
        const char* name;
        std::function<void()> edit;
    } cases[] = {
        {"a keystroke in the composer", [&] { store->setDraft(u"Q"_s); }},
        {"the next keystroke", [&] { store->setDraft(u"QR"_s); }},
        {"a keystroke delivered inside a user's edit",
         [&] {
             AppStore::EditSaveScope scope(*store);
             store->setDraft(u"QRS"_s);
         }},
        {"a keystroke in a profile field", [&] { store->profileBinding(ProfileField::Goal).set(u"看清"_s); }},
        {"a switch of consultation", [&] { store->select(other); }},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const int before = gated->ended;
        std::atomic<bool> returned{false};
        std::atomic<bool> sawWrite{false};
        std::mutex m;
        std::condition_variable cv;
        gated->hold();
        std::thread opener([&] {
            sawWrite = gated->waitForWaiting();
            std::unique_lock lock(m);
            cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return returned.load(); });
            gated->release();
        });
        k.edit();
        const int endedAtReturn = gated->ended;
        {
            std::lock_guard lock(m);
            returned = true;
        }
        cv.notify_all();
        opener.join();
        EXPECT_TRUE(sawWrite);
        EXPECT_EQ(endedAtReturn, before + 1);
        EXPECT_FALSE(gated->overlapped);
    }
    EXPECT_EQ(historyBytes(), encoding(*store));
    EXPECT_FALSE(store->saveFailure());
}

// Keystrokes mixed with saves of other kinds and with backups through the
// same writer: each state is written once, in the order made, one write at a
// time, and the file ends with the last.
TEST_F(KeystrokeSaveTest, EveryStateReachesTheDiskInOrder) {
    auto store = makeGatedStore();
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
    const QList<QByteArray> written = gated->histories().mid(before);
    ASSERT_EQ(written.size(), expected.size());
    for (qsizetype i = 0; i < written.size(); ++i) EXPECT_EQ(written[i], expected[i]) << "write " << i;
    EXPECT_EQ(historyBytes(), expected.last());
    EXPECT_FALSE(gated->overlapped);
    EXPECT_FALSE(store->saveFailure());
}

// Keystrokes delivered inside user's edits, whose writes run on the write
// thread, with a second keystroke and saves of other kinds in the same
// delivery: each state is written once, in the order made, one at a time.
TEST_F(KeystrokeSaveTest, KeystrokesInsideUserEditsReachTheDiskInOrder) {
    auto store = makeGatedStore();
    const qsizetype before = gated->histories().size();
    gated->delayMs = 3;
    QList<QByteArray> expected;
    QString draft;
    for (int i = 0; i < 20; ++i) {
        AppStore::EditSaveScope scope(*store);
        draft += QChar(u'甲' + i);
        store->setDraft(draft);
        expected.append(encoding(*store));
        if (i % 3 == 1) {
            store->setDraft(draft + u'乙');
            expected.append(encoding(*store));
        }
        if (i % 5 == 2) {
            store->editConversation(*store->selectedID(), [&](Conversation& c) {
                c.messages.append(message(MessageRole::User, u"第"_s + QString::number(i) + u"问"));
            });
            ASSERT_TRUE(store->flushSavedDraft());
            expected.append(encoding(*store));
        }
    }
    const QList<QByteArray> written = gated->histories().mid(before);
    ASSERT_EQ(written.size(), expected.size());
    for (qsizetype i = 0; i < written.size(); ++i) EXPECT_EQ(written[i], expected[i]) << "write " << i;
    EXPECT_EQ(historyBytes(), expected.last());
    EXPECT_FALSE(gated->overlapped);
    EXPECT_FALSE(store->saveFailure());
}

// A failed keystroke write shows when setDraft returns; the next good one
// clears it; an error set after it is not taken for the save's.
TEST_F(KeystrokeSaveTest, AFailedWriteShowsWhenTheKeystrokeReturns) {
    auto store = makeGatedStore();
    const QString expected = saveFailedPrefix + describeErrno(ENOSPC);

    gated->failing = true;
    store->setDraft(u"一"_s);
    EXPECT_EQ(store->saveFailure(), expected);
    EXPECT_EQ(store->error(), expected);
    EXPECT_EQ(store->draft(), u"一"_s);

    gated->failing = false;
    store->setDraft(u"二"_s);
    EXPECT_FALSE(store->saveFailure());
    EXPECT_FALSE(store->error());
    EXPECT_EQ(history().conversations.first().savedDraft, u"二"_s);

    gated->failing = true;
    store->setDraft(u"三"_s);
    store->setError(u"别的错误"_s);
    EXPECT_EQ(store->saveFailure(), expected);
    EXPECT_EQ(store->error(), u"别的错误"_s);
    gated->failing = false;
    EXPECT_TRUE(store->flushSavedDraft());
    EXPECT_FALSE(store->saveFailure());
    EXPECT_EQ(store->error(), u"别的错误"_s);
    EXPECT_EQ(history().conversations.first().savedDraft, u"三"_s);
}

// Over a history of several relationships, keystrokes written on the write
// thread, one of them failing, and edits of others: each good write is the
// whole encoding, the one after the failure too.
TEST_F(KeystrokeSaveTest, AFailedWriteOnTheWriteThreadLeavesTheNextOneWhole) {
    QList<Conversation> list;
    for (int i = 0; i < 4; ++i) {
        Conversation c;
        c.profile.alias = u"关系"_s + QString::number(i);
        c.messages.append(message(MessageRole::User, u"问题"_s + QString::number(i)));
        if (i == 2) c.savedDraft = u"旧"_s;
        list.append(c);
    }
    writeHistory(ConversationSnapshot{1, list, list[1].id}.encode());
    auto store = makeGatedStore();
    const auto key = [&](const QString& draft, bool fails) {
        gated->failing = fails;
        {
            AppStore::EditSaveScope scope(*store);
            store->setDraft(draft);
        }
        gated->failing = false;
        EXPECT_EQ(bool(store->saveFailure()), fails) << draft.toStdString();
        if (!fails) {
            EXPECT_EQ(historyBytes(), encoding(*store)) << draft.toStdString();
        }
    };
    key(u"一"_s, false);
    key(u"一二"_s, true);
    key(u"一二三"_s, false);
    store->select(list[2].id);
    key(u"旧的"_s, false);
    key(u"旧的！"_s, true);
    store->editConversation(list[3].id, [](Conversation& c) { c.profile.goal = u"新目标"_s; });
    ASSERT_TRUE(store->flushSavedDraft());
    EXPECT_EQ(historyBytes(), encoding(*store));
    key(u"旧的！！"_s, false);
}

}  // namespace
