// A start over a history read in two steps: the window shows the first
// screen (the selected relationship, every sidebar line) before the rest is
// decoded; every edit before the rest is in waits for it, and a rest that
// turns out unreadable leaves the file as it was.

#include "WindowTestSupport.h"
#include "app/TandrilApplication.h"
#include "ui/ComposerBar.h"
#include "ui/ConversationPane.h"
#include "ui/MessageView.h"
#include "ui/WorkspaceSidebar.h"
#include "ui/WorkspaceView.h"

#include <QTest>

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <thread>

namespace {

class FirstScreenTest : public WindowTest {
protected:
    static constexpr int count = 30;
    static constexpr int selected = 12;
    QList<Conversation> list;
    std::unique_ptr<TandrilApplication> app;
    // How often the rest was decoded, and on which thread the last time.
    std::shared_ptr<std::atomic<int>> restDecodes = std::make_shared<std::atomic<int>>(0);

    // A history of `count` relationships of three messages, the 13th selected
    // with `shownDraft`; `edit` may break the bytes before they are written.
    QByteArray writeList(const std::function<void(QByteArray&)>& edit = {}, const QString& shownDraft = QString()) {
        for (int i = 0; i < count; ++i) {
            Conversation c;
            c.profile.alias = u"关系%1"_s.arg(i);
            c.profile.goal = u"目标%1"_s.arg(i);
            for (int m = 0; m < 3; ++m)
                c.messages.append(message(m % 2 ? MessageRole::Assistant : MessageRole::User, u"消息%1-%2"_s.arg(i).arg(m)));
            c.savedDraft = i == selected ? shownDraft : QString();
            list.append(c);
        }
        QByteArray bytes = ConversationSnapshot{1, list, list[selected].id}.encode();
        if (edit) edit(bytes);
        writeHistory(bytes);
        return bytes;
    }

    // The window over the first screen, the rest held by `gate` when given.
    void open(std::shared_future<void> gate = {}) {
        HistoryRead first = AppStore::readFirstScreen(historyPath());
        ASSERT_TRUE(first.rest);
        first.rest = [rest = first.rest, decodes = restDecodes, gate] {
            if (gate.valid()) gate.wait();
            ++*decodes;
            return rest();
        };
        std::promise<HistoryRead> promise;
        promise.set_value(std::move(first));
        AppStoreSetup setup = storeSetup();
        setup.history = promise.get_future().share();
        app = std::make_unique<TandrilApplication>(std::move(setup), settingsServices);
    }

    AppStore& store() { return app->store(); }

    // Lets the rest held by `gate` be decoded: at once, or (`whileShown`)
    // from `releaser` once the window is up, so that it decodes off the main
    // thread as the next edit comes.
    void letTheRestGo(std::promise<void>& gate, bool whileShown, std::thread& releaser) {
        if (!whileShown) {
            gate.set_value();
            return;
        }
        app->window().show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&app->window()));
        releaser = std::thread([&gate] { gate.set_value(); });
    }

    void expectUnreadableRestAfter(const std::function<void(QByteArray&)>& edit) {
        list.clear();
        app.reset();
        const QByteArray bytes = writeList(edit);
        std::optional<QString> error, saveFailure;
        {
            const auto plain = makeStore();
            ASSERT_FALSE(plain->storageHealthy());
            error = plain->error();
            saveFailure = plain->saveFailure();
            ASSERT_TRUE(error);
        }
        ASSERT_EQ(historyBytes(), bytes);

        ASSERT_NO_FATAL_FAILURE(open());
        EXPECT_EQ(sidebar()->rows().size(), count);
        EXPECT_EQ(newestShown(), u"消息%1-2"_s.arg(selected));
        app->window().show();
        ASSERT_TRUE(waitUntil([&] { return store().historyComplete(); }, 20000));
        EXPECT_FALSE(store().storageHealthy());
        EXPECT_EQ(store().error(), error);
        EXPECT_EQ(store().saveFailure(), saveFailure);
        EXPECT_TRUE(waitUntil([&] { return !seen::all<QLabel>(*error).isEmpty(); }));
        EXPECT_EQ(sidebar()->rows().size(), 1);
        QTest::keyClicks(composer(), u"ab"_s);
        app->willTerminate();
        EXPECT_EQ(historyBytes(), bytes);
    }
    WorkspaceSidebar* sidebar() { return app->window().workspace()->sidebar(); }
    // The text of the newest message the conversation pane shows.
    QString newestShown() {
        const QList<MessageView*> views = app->window().workspace()->conversationPane()->messageViews();
        return views.isEmpty() ? QString() : views.last()->message().text;
    }
    // Found whether the window is shown yet or not.
    QPlainTextEdit* composer() {
        for (auto* edit : app->window().findChildren<QPlainTextEdit*>())
            if (edit->accessibleName() == u"你的问题"_s) return edit;
        return nullptr;
    }
};

TEST_F(FirstScreenTest, TheWindowShowsTheSelectedRelationshipAndEverySidebarLineBeforeTheRest) {
    writeList();
    ASSERT_NO_FATAL_FAILURE(open());
    EXPECT_FALSE(store().historyComplete());
    EXPECT_EQ(*restDecodes, 0);
    const QList<RelationshipRow*> rows = sidebar()->rows();
    ASSERT_EQ(rows.size(), count);
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(rows[i]->title(), list[i].profile.alias) << i;
        EXPECT_EQ(rows[i]->subtitle(), list[i].profile.goal) << i;
        EXPECT_EQ(rows[i]->isHighlighted(), i == selected) << i;
    }
    EXPECT_EQ(store().selectedID(), list[selected].id);
    EXPECT_EQ(newestShown(), list[selected].messages.last().text);

    // Once painted, the rest is decoded off the main thread and fills the store
    // without the list being rebuilt.
    const int builds = sidebar()->listBuilds();
    app->window().show();
    ASSERT_TRUE(waitUntil([&] { return store().historyComplete(); }, 20000));
    EXPECT_EQ(*restDecodes, 1);
    EXPECT_EQ(store().conversations(), list);
    EXPECT_EQ(sidebar()->listBuilds(), builds);
    EXPECT_EQ(newestShown(), list[selected].messages.last().text);
    EXPECT_EQ(history().conversations, list);
}

// Typing, selecting another relationship and quitting before the rest is in
// wait for it: what they write holds every relationship whole.
TEST_F(FirstScreenTest, AnEditBeforeTheRestIsInWaitsForItAndEndsOnDisk) {
    writeList();
    struct Case {
        const char* what;
        bool shown;  // the rest then decodes off the main thread as the edit comes
        std::function<void()> edit;
        std::function<void(QList<Conversation>&)> expected;
    } cases[] = {
        {"a key in the composer", false, [&] { QTest::keyClicks(composer(), u"ab"_s); },
         [&](QList<Conversation>& l) { l[selected].savedDraft = u"ab"_s; }},
        {"a key while the rest decodes", true, [&] { QTest::keyClicks(composer(), u"ab"_s); },
         [&](QList<Conversation>& l) { l[selected].savedDraft = u"ab"_s; }},
        {"another relationship selected", false, [&] { sidebar()->rows()[3]->click(); }, [](QList<Conversation>&) {}},
        {"quit", true, [&] { app->willTerminate(); }, [](QList<Conversation>&) {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        std::promise<void> release;
        ASSERT_NO_FATAL_FAILURE(open(release.get_future().share()));
        std::thread releaser;
        ASSERT_NO_FATAL_FAILURE(letTheRestGo(release, k.shown, releaser));
        ASSERT_TRUE(composer());
        k.edit();
        if (releaser.joinable()) releaser.join();
        EXPECT_TRUE(store().historyComplete());
        QList<Conversation> expected = list;
        k.expected(expected);
        EXPECT_EQ(history().conversations, expected);
        EXPECT_EQ(store().conversations(), expected);
        if (std::string_view(k.what) == "another relationship selected") {
            EXPECT_EQ(store().selectedID(), list[3].id);
            EXPECT_EQ(newestShown(), list[3].messages.last().text);
            EXPECT_EQ(history().selectedID, list[3].id);
        }
        app.reset();
        *restDecodes = 0;
        writeHistory(ConversationSnapshot{1, list, list[selected].id}.encode());
    }
}

// Another program may write the file in place (the start keeps it open)
// between the first screen's read and the rest's: the store ends as a start
// over the file as the rest found it, and the next save loses none of it.
TEST_F(FirstScreenTest, AFileWrittenInPlaceBetweenItsTwoReadsEndsAsTheRestFindsIt) {
    struct Change {
        const char* name;
        std::function<void(QList<Conversation>&, QUuid&)> edit;
    } changes[] = {
        {"the shown one answered",
         [](QList<Conversation>& l, QUuid&) { l[selected].messages.append(message(MessageRole::Assistant, u"新的回答"_s)); }},
        {"fewer, another selected",
         [](QList<Conversation>& l, QUuid& shown) {
             l.remove(0, 20);
             shown = l[2].id;
         }},
        {"one more",
         [](QList<Conversation>& l, QUuid&) {
             Conversation c;
             c.profile.alias = u"新关系"_s;
             c.messages.append(message(MessageRole::User, u"新消息"_s));
             l.append(c);
         }},
    };
    for (const Change& k : changes) {
        SCOPED_TRACE(k.name);
        app.reset();
        list.clear();
        writeList();
        std::promise<void> gate;
        ASSERT_NO_FATAL_FAILURE(open(gate.get_future().share()));
        EXPECT_EQ(newestShown(), u"消息%1-2"_s.arg(selected));
        QList<Conversation> now = list;
        QUuid shown = list[selected].id;
        k.edit(now, shown);
        writeHistory(ConversationSnapshot{1, now, shown}.encode());
        app->window().show();
        gate.set_value();
        ASSERT_TRUE(waitUntil([&] { return store().historyComplete(); }, 20000));
        EXPECT_TRUE(store().storageHealthy());
        EXPECT_EQ(store().selectedID(), shown);
        EXPECT_EQ(store().conversations(), now);
        EXPECT_EQ(sidebar()->rows().size(), now.size());
        const auto isShown = [&](const Conversation& c) { return c.id == shown; };
        EXPECT_EQ(newestShown(), std::find_if(now.begin(), now.end(), isShown)->messages.last().text);
        QTest::keyClicks(composer(), u"ab"_s);
        app->willTerminate();
        const ConversationSnapshot onDisk = ConversationSnapshot::decode(historyBytes());
        ASSERT_EQ(onDisk.conversations.size(), now.size());
        for (qsizetype i = 0; i < now.size(); ++i) {
            EXPECT_EQ(onDisk.conversations[i].messages, now[i].messages) << i;
            EXPECT_EQ(onDisk.conversations[i].profile, now[i].profile) << i;
        }
    }
}

// A record the first screen does not read is broken: the store ends as a
// start over that file does, and the file stays byte for byte.
TEST_F(FirstScreenTest, AnUnreadableRestKeepsTheFileAndShowsTheReadersError) {
    expectUnreadableRestAfter([](QByteArray& b) { b.replace("\"消息25-1\"", "25"); });
}

// The first screen does not parse what it does not show: a grammar fault
// there is found with the rest, and ends the same way.
TEST_F(FirstScreenTest, AGrammarFaultPastTheFirstScreenEndsAsAnUnreadableRest) {
    for (const char* fault : {"\"\\x\"", "\"a\" \"b\"", "-01"})
        expectUnreadableRestAfter([fault](QByteArray& b) { b.replace("\"消息25-1\"", fault); });
}

// Keys typed over the first screen before its rest proves unreadable stay in
// the composer, as the draft of the new relationship that stands in for the
// list, and the file stays byte for byte.
TEST_F(FirstScreenTest, TextTypedBeforeAnUnreadableRestStaysInTheComposer) {
    struct Case {
        const char* what;
        bool whileReading;  // the rest decodes off the main thread as the keys come
        QString saved;      // the shown relationship's draft in the file
        QString expected;
    } cases[] = {
        {"before the rest is read", false, QString(), u"abc"_s},
        {"while the rest is read", true, QString(), u"abc"_s},
        {"after the draft the file held", false, u"旧的"_s, u"旧的abc"_s},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        app.reset();
        list.clear();
        const QByteArray bytes = writeList([](QByteArray& b) { b.replace("\"消息25-1\"", "25"); }, k.saved);
        std::promise<void> release;
        ASSERT_NO_FATAL_FAILURE(open(release.get_future().share()));
        ASSERT_TRUE(composer());
        EXPECT_EQ(composer()->toPlainText(), k.saved);
        std::thread releaser;
        ASSERT_NO_FATAL_FAILURE(letTheRestGo(release, k.whileReading, releaser));
        composer()->moveCursor(QTextCursor::End);
        QTest::keyClicks(composer(), u"abc"_s);
        if (releaser.joinable()) releaser.join();
        EXPECT_TRUE(store().historyComplete());
        EXPECT_FALSE(store().storageHealthy());
        EXPECT_EQ(sidebar()->rows().size(), 1);
        EXPECT_EQ(composer()->toPlainText(), k.expected);
        EXPECT_EQ(store().draft(), k.expected);
        ASSERT_TRUE(store().currentConversation());
        EXPECT_EQ(store().currentConversation()->savedDraft, k.expected);
        app->willTerminate();
        EXPECT_EQ(historyBytes(), bytes);
    }
}

// A click on another row of the first screen whose rest proves unreadable:
// that relationship is gone with the rest, and the new one stays selected.
TEST_F(FirstScreenTest, ARowClickedBeforeAnUnreadableRestLeavesTheNewRelationshipSelected) {
    const QByteArray bytes = writeList([](QByteArray& b) { b.replace("\"消息25-1\"", "25"); });
    ASSERT_NO_FATAL_FAILURE(open());
    sidebar()->rows()[3]->click();
    EXPECT_TRUE(store().historyComplete());
    ASSERT_EQ(store().conversations().size(), 1);
    EXPECT_EQ(store().selectedID(), store().conversations().first().id);
    EXPECT_TRUE(store().currentConversation());
    EXPECT_EQ(sidebar()->rows().size(), 1);
    EXPECT_TRUE(sidebar()->rows().first()->isHighlighted());
    app->willTerminate();
    EXPECT_EQ(historyBytes(), bytes);
}

}  // namespace
