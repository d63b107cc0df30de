// Typing into the real window's composer over a long one-paragraph draft: after
// every key the history file on disk holds exactly what the composer shows,
// and the counter counts it.

#include "WindowTestSupport.h"
#include "app/TandrilApplication.h"

#include <QLabel>
#include <QTest>

#include <functional>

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

    // The window over a history whose one conversation holds `draft`.
    void open(const QString& draft) {
        Conversation c;
        c.savedDraft = draft;
        writeHistory(ConversationSnapshot{1, {c}, c.id}.encode());
        app = std::make_unique<TandrilApplication>(storeSetup(), settingsServices);
        app->window().show();
        app->window().activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&app->window()));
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

}  // namespace
