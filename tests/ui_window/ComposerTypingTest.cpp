// Typing into the real window's composer over a long one-paragraph draft: after
// every key the history file on disk holds exactly what the composer shows,
// and the counter counts it. The key's write runs while the editor lays the
// key out, and the key's handling does not come back, nor does anything
// paint, before that write has ended.

#include "HeldWriter.h"
#include "WindowTestSupport.h"
#include "app/TandrilApplication.h"
#include "store/StorageFiles.h"

#include <QClipboard>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QTest>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace {

// Equal texts, or where they part, without printing 40,000 characters.
::testing::AssertionResult sameText(const QString& seen, const QString& expected) {
    if (seen == expected) return ::testing::AssertionSuccess();
    qsizetype at = 0;
    while (at < seen.size() && at < expected.size() && seen[at] == expected[at]) ++at;
    return ::testing::AssertionFailure() << "sizes " << seen.size() << " and " << expected.size() << ", first differing at " << at
                                         << ": \"" << seen.mid(at, 12) << "\" instead of \"" << expected.mid(at, 12) << '"';
}

class ComposerTypingTest : public WindowTest {
protected:
    std::unique_ptr<TandrilApplication> app;
    QPlainTextEdit* composer = nullptr;

    // The window over a history whose one conversation holds `draft`, saved
    // through `writer` when one is given.
    void open(const QString& draft, std::shared_ptr<storage::FileWriter> writer = nullptr) {
        Conversation c;
        c.savedDraft = draft;
        writeHistory(ConversationSnapshot{1, {c}, c.id}.encode());
        AppStoreSetup setup = storeSetup();
        if (writer) setup.services.writer = std::move(writer);
        app = std::make_unique<TandrilApplication>(std::move(setup), settingsServices);
        ASSERT_NO_FATAL_FAILURE(showActive(app->window()));
        composer = seen::one<QPlainTextEdit>(u"你的问题"_s);
        ASSERT_TRUE(composer);
        composer->setFocus(Qt::MouseFocusReason);
    }

    // What the history file holds as the draft.
    QString draftOnDisk() const {
        const ConversationSnapshot snapshot = history();
        return snapshot.conversations.value(0).savedDraft.value_or(u"<none>"_s);
    }
};

TEST_F(ComposerTypingTest, EveryKeyInALongParagraphIsOnDiskAsShownAndCounted) {
    // One paragraph just under the limit, with an emoji sequence inside.
    const QString family = u"👨‍👩‍👧"_s;
    const QString half = QString(19995, u'草');
    QString expected = half + family + half;
    ASSERT_NO_FATAL_FAILURE(open(expected));
    ASSERT_TRUE(sameText(composer->toPlainText(), expected));
    ASSERT_TRUE(seen::one<QLabel>(u"39991 / 40,000"_s));

    auto commit = [&](const QString& text) {
        QInputMethodEvent event;
        event.setCommitString(text);
        QApplication::sendEvent(composer, &event);
    };
    struct Step {
        const char* what;
        std::function<void()> act;
        std::function<void()> edit;  // the same edit on the expected text
        QString counter;
    };
    const QList<Step> steps = {
        {"a key at the end",
         [&] {
             QTest::keyClick(composer, Qt::Key_End, Qt::ControlModifier);
             QTest::keyClick(composer, Qt::Key_A);
         },
         [&] { expected += u'a'; }, u"39992 / 40,000"_s},
        {"backspace", [&] { QTest::keyClick(composer, Qt::Key_Backspace); }, [&] { expected.chop(1); }, u"39991 / 40,000"_s},
        {"committed Chinese", [&] { commit(u"怎么回"_s); }, [&] { expected += u"怎么回"_s; }, u"39994 / 40,000"_s},
        {"shift+return", [&] { QTest::keyClick(composer, Qt::Key_Return, Qt::ShiftModifier); }, [&] { expected += u'\n'; },
         u"39995 / 40,000"_s},
        {"a flag at the start",
         [&] {
             QTest::keyClick(composer, Qt::Key_Home, Qt::ControlModifier);
             commit(u"🇨🇳"_s);
         },
         [&] { expected.prepend(u"🇨🇳"_s); }, u"39996 / 40,000"_s},
        // The caret stays after the flag: the echo of the edit does not move it.
        {"keys after it", [&] { QTest::keyClicks(composer, u"bc"_s); }, [&] { expected.insert(4, u"bc"_s); },
         u"39998 / 40,000"_s},
        {"an open composition is not text",
         [&] {
             QInputMethodEvent event(u"ni"_s, {});
             QApplication::sendEvent(composer, &event);
         },
         [] {}, u"39998 / 40,000"_s},
        {"its commit, past the limit", [&] { commit(u"你好好"_s); }, [&] { expected.insert(6, u"你好好"_s); },
         u"40001 / 40,000"_s},
    };
    for (const Step& step : steps) {
        step.act();
        step.edit();
        // No event loop turn between the key and the file: the save is done.
        EXPECT_TRUE(sameText(draftOnDisk(), expected)) << step.what;
        EXPECT_TRUE(sameText(app->store().draft(), expected)) << step.what;
        EXPECT_TRUE(sameText(composer->toPlainText(), expected)) << step.what;
        EXPECT_TRUE(seen::one<QLabel>(step.counter)) << step.what;
    }
    const QLabel* counter = seen::one<QLabel>(u"40001 / 40,000"_s);
    ASSERT_TRUE(counter);
    EXPECT_EQ(counter->palette().color(QPalette::WindowText), QColor(Qt::red));
}

class ComposerHeldWriteTest : public ComposerTypingTest {
protected:
    std::shared_ptr<HeldWriter> held = std::make_shared<HeldWriter>();

    void open(const QString& draft) {
        ASSERT_NO_FATAL_FAILURE(ComposerTypingTest::open(draft, held));
        QTest::keyClick(composer, Qt::Key_End, Qt::ControlModifier);
    }

    Held holdingTheWrite(const std::function<void()>& act) { return ::holdingTheWrite(*held, act); }
};

TEST_F(ComposerHeldWriteTest, AKeyComesBackAndPaintsOnlyOnceItsWriteHasEnded) {
    ASSERT_NO_FATAL_FAILURE(open(QString(20000, u'草')));
    QApplication::clipboard()->setText(u"粘贴的话"_s);
    auto drop = [&] {
        QMimeData data;
        data.setText(u"拖进来的"_s);
        const QPoint at = composer->cursorRect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(composer->viewport(), &enter);
        QDropEvent event(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(composer->viewport(), &event);
    };
    struct Case {
        const char* what;
        std::function<void()> act;
        QString tail;  // what the text ends with afterwards
    };
    const QList<Case> cases = {
        {"a key", [&] { QTest::keyClick(composer, Qt::Key_A); }, u"草a"_s},
        {"backspace", [&] { QTest::keyClick(composer, Qt::Key_Backspace); }, u"草草"_s},
        {"committed Chinese",
         [&] {
             QInputMethodEvent event;
             event.setCommitString(u"怎么回"_s);
             QApplication::sendEvent(composer, &event);
         },
         u"草怎么回"_s},
        {"shift+return", [&] { QTest::keyClick(composer, Qt::Key_Return, Qt::ShiftModifier); }, u"怎么回\n"_s},
        {"a paste", [&] { QTest::keyClick(composer, Qt::Key_V, Qt::ControlModifier); }, u"\n粘贴的话"_s},
        {"an undo", [&] { QTest::keyClick(composer, Qt::Key_Z, Qt::ControlModifier); }, u"怎么回\n"_s},
        {"a drop", drop, u"\n拖进来的"_s},
    };
    PaintWatch paints(*held);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Held h = holdingTheWrite(c.act);
        EXPECT_TRUE(h.wrote);
        EXPECT_FALSE(h.returnedFirst);
        EXPECT_TRUE(h.besideTheEdit);
        const QString shown = composer->toPlainText();
        EXPECT_TRUE(shown.endsWith(c.tail)) << shown.right(8);
        EXPECT_TRUE(sameText(draftOnDisk(), shown));
        EXPECT_TRUE(sameText(app->store().draft(), shown));
        // What the event loop does after the key paints the text that is on disk.
        QCoreApplication::processEvents();
    }
    EXPECT_FALSE(paints.paintedWhileOpen);
    EXPECT_FALSE(held->overlapped);
    EXPECT_FALSE(app->store().saveFailure());
}

// Should an event loop turn inside a key's handling, after the key's write
// has started, the write ends before anything of that turn runs. A build
// with assertions stops there instead.
TEST_F(ComposerHeldWriteTest, AnEventLoopTurnInsideAKeyRunsOnlyAfterItsWrite) {
#ifndef QT_NO_DEBUG
    GTEST_SKIP() << "a turn of the event loop inside a user's edit stops a build with assertions";
#endif
    ASSERT_NO_FATAL_FAILURE(open(QString(20000, u'草')));
    bool ran = false;
    bool ranWhileOpen = false;
    // Emitted once the editor has laid the key out, inside the key's handling.
    const QMetaObject::Connection turn = QObject::connect(composer, &QPlainTextEdit::textChanged, composer, [&] {
        QMetaObject::invokeMethod(
            composer,
            [&] {
                ran = true;
                ranWhileOpen = held->open;
            },
            Qt::QueuedConnection);
        QCoreApplication::processEvents();
    });
    PaintWatch paints(*held);
    const Held h = holdingTheWrite([&] { QTest::keyClick(composer, Qt::Key_A); });
    QObject::disconnect(turn);
    EXPECT_TRUE(h.wrote);
    EXPECT_FALSE(h.returnedFirst);
    EXPECT_TRUE(ran);
    EXPECT_FALSE(ranWhileOpen);
    EXPECT_FALSE(paints.paintedWhileOpen);
    EXPECT_TRUE(sameText(draftOnDisk(), composer->toPlainText()));
    EXPECT_FALSE(app->store().saveFailure());
}

TEST_F(ComposerHeldWriteTest, AWriteThatFailsDuringAKeyShowsWhenTheKeyReturns) {
    const QString before = QString(20000, u'草');
    ASSERT_NO_FATAL_FAILURE(open(before));
    const QString expected =
        u"本机保存失败，最新内容仍在当前窗口，请勿强退。修复存储后重试，或在“隐私与资料”导出完整备份。"_s + describeErrno(ENOSPC);
    held->failing = true;
    QTest::keyClick(composer, Qt::Key_A);
    EXPECT_EQ(app->store().saveFailure(), expected);
    EXPECT_EQ(app->store().error(), expected);
    EXPECT_FALSE(seen::all(u"保存失败 · 请保留窗口并重试"_s).isEmpty());
    EXPECT_TRUE(sameText(composer->toPlainText(), before + u'a'));
    EXPECT_TRUE(sameText(draftOnDisk(), before));

    held->failing = false;
    QTest::keyClick(composer, Qt::Key_B);
    EXPECT_FALSE(app->store().saveFailure());
    EXPECT_FALSE(app->store().error());
    EXPECT_TRUE(seen::all(u"保存失败 · 请保留窗口并重试"_s).isEmpty());
    EXPECT_TRUE(sameText(draftOnDisk(), before + u"ab"));
}

// Keys with no turn of the event loop between them: each one's text is
// written once, in the order typed, one write at a time.
TEST_F(ComposerHeldWriteTest, KeysTypedQuicklyReachTheFileInOrder) {
    const QString start = QString(20000, u'草');
    ASSERT_NO_FATAL_FAILURE(open(start));
    const qsizetype earlier = held->histories().size();
    QTest::keyClicks(composer, u"abcdefgh"_s);
    QTest::keyClick(composer, Qt::Key_Backspace);
    QInputMethodEvent commit;
    commit.setCommitString(u"好"_s);
    QApplication::sendEvent(composer, &commit);

    QList<QString> expected;
    QString text = start;
    for (QChar c : u"abcdefgh"_s) expected.append(text += c);
    text.chop(1);
    expected.append(text);
    expected.append(text += u'好');
    const QList<QByteArray> written = held->histories().mid(earlier);
    ASSERT_EQ(written.size(), expected.size());
    for (qsizetype i = 0; i < written.size(); ++i)
        EXPECT_TRUE(
            sameText(ConversationSnapshot::decode(written[i]).conversations.value(0).savedDraft.value_or(QString()), expected[i]))
            << "write " << i;
    EXPECT_TRUE(sameText(draftOnDisk(), composer->toPlainText()));
    EXPECT_FALSE(held->overlapped);
}

}  // namespace
