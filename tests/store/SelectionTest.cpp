/*
 * Drives a store through deletion, selection, copying and the demo, then compares what it holds in
 * memory with the notice it shows and the history file it wrote. Deletion acts on the current
 * selection, so the calls before deleteCurrent decide what goes. A refused write is simulated by a
 * flag on the fixture's writer.
 */
#include "support/store/StoreTest.h"

TEST_F(StoreTest, DeletingTheOnlyConsultationLeavesOneNewOne) {
    auto store = makeStore();
    store->editConversation(*store->selectedID(), [](Conversation& c) {
        c.profile.alias = u"旧"_s;
        c.messages.append(message(MessageRole::User, u"问"_s));
    });
    store->setDraft(u"没发出去"_s);
    // Taken before the deletion, since afterwards only the id tells the replacement from the
    // conversation that went.
    const QUuid old = *store->selectedID();
    store->deleteCurrent();
    ASSERT_EQ(store->conversations().size(), 1);
    const Conversation& c = store->conversations().first();
    EXPECT_NE(c.id, old);
    EXPECT_EQ(c.profile.alias, u"新关系");
    EXPECT_TRUE(c.messages.isEmpty());
    EXPECT_EQ(store->selectedID(), c.id);
    // The unsent text went with its conversation: neither the visible draft nor the saved one may
    // carry it over to the replacement.
    EXPECT_EQ(store->draft(), u"");
    EXPECT_EQ(store->notice(), u"该关系档案与会话已删除。此前导出的文件和恢复前备份需自行删除。"_s);
    const ConversationSnapshot file = history();
    ASSERT_EQ(file.conversations.size(), 1);
    EXPECT_EQ(file.conversations.first().id, c.id);
    EXPECT_EQ(file.conversations.first().savedDraft, u""_s);
}

TEST_F(StoreTest, DeletingSelectsTheTopOfTheListNotTheNeighbour) {
    auto store = makeStore();
    store->newConversation();
    store->newConversation();
    // A copy, so the indexes stay valid after the deletion. Removing b from [c, b, a] moves a into
    // its place at index 1, yet the selection must go to c at index 0.
    const QList<Conversation> before = store->conversations();  // [c, b, a]
    store->select(before[1].id);
    store->deleteCurrent();
    ASSERT_EQ(store->conversations().size(), 2);
    EXPECT_EQ(store->selectedID(), before[0].id);
    EXPECT_EQ(history().conversations.size(), 2);
}

TEST_F(StoreTest, DeletionThatCannotBeWrittenChangesNothing) {
    auto store = makeStore();
    store->newConversation();
    const QList<Conversation> before = store->conversations();
    // Read before the writer starts failing, to show later that the file kept every byte.
    const QByteArray file = historyBytes();
    writer->failing = true;
    store->deleteCurrent();
    EXPECT_EQ(store->conversations(), before);
    EXPECT_EQ(store->selectedID(), before.first().id);
    EXPECT_TRUE(store->saveFailure().has_value());
    EXPECT_EQ(store->error(), store->saveFailure());
    EXPECT_FALSE(store->notice().has_value());
    EXPECT_EQ(historyBytes(), file);
}

TEST_F(StoreTest, SelectingReturnsToTheWorkspaceAndCopyAlwaysConfirms) {
    auto store = makeStore();
    store->setNavigation(u"privacy"_s);
    store->select(*store->selectedID());
    EXPECT_EQ(store->navigation(), u"conversation");

    store->copy(QString());
    store->copy(u"好呀"_s);
    EXPECT_EQ(clipboard->texts, (QList<QString>{QString(), u"好呀"_s}));
    EXPECT_EQ(store->notice(), u"已复制，可自行粘贴发送。"_s);
}

TEST_F(StoreTest, DemoHasTheFixedAnswerAndCannotBeSent) {
    auto store = makeStore();
    store->loadDemo();
    const Conversation demo = *store->current();
    EXPECT_TRUE(demo.isDemo);
    ASSERT_EQ(demo.messages.size(), 2);
    EXPECT_TRUE(demo.messages[1].text.startsWith(u"## 可以这样回\n\n好，你先忙。"));
    EXPECT_EQ(store->notice(), u"已打开虚构示例。开始自己的分析，请点“新建关系”。"_s);
    store->setDraft(u"问一下"_s);
    EXPECT_FALSE(store->canAnalyze());
}
