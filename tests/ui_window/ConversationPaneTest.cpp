// The conversation pane: header texts, the empty state, and a message list
// that redraws only the message that changed and scrolls only when the last
// message or its state changes.

#include "WindowTestSupport.h"
#include "app/TandrilApplication.h"
#include "app/TandrilWindow.h"
#include "ui/ComposerBar.h"
#include "ui/ConversationPane.h"
#include "ui/MarkdownBody.h"
#include "ui/MessageComposer.h"
#include "ui/MessageView.h"
#include "ui/ReplyCandidateCard.h"
#include "ui/ReplyCopyEditor.h"

#include <QAccessible>
#include <QClipboard>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSet>
#include <QTest>
#include <QTextBlock>
#include <QToolButton>
#include <QWheelEvent>

#include <optional>

namespace {

class ConversationPaneTest : public WindowTest {
protected:
    // A pane of 900 × 600 over a history holding only `c`, shown.
    ConversationPane& showInPane(const Conversation& c) {
        writeHistory(json::compact(json::toJson(ConversationSnapshot{1, {c}, c.id})));
        m_store = makeStore();
        m_pane = std::make_unique<ConversationPane>(*m_store);
        m_pane->resize(900, 600);
        m_pane->show();
        return *m_pane;
    }
    AppStore& shownStore() { return *m_store; }

private:
    std::unique_ptr<AppStore> m_store;
    std::unique_ptr<ConversationPane> m_pane;  // after the store, so it goes first
};

TEST_F(ConversationPaneTest, HeaderNamesTheRelationshipAndItsSaveState) {
    auto store = makeStore();
    ConversationPane pane(*store);
    EXPECT_EQ(pane.titleLabel()->text(), u"新关系"_s);
    EXPECT_EQ(pane.saveStatusLabel()->text(), u"咨询与草稿已自动保存到本机"_s);
    store->profileBinding(ProfileField::Alias).set(QString());
    EXPECT_EQ(pane.titleLabel()->text(), u"未命名关系"_s);
    store->profileBinding(ProfileField::Alias).set(u" 小林 "_s);
    EXPECT_EQ(pane.titleLabel()->text(), u" 小林 "_s);  // shown unchanged
    EXPECT_EQ(pane.titleLabel()->textFormat(), Qt::PlainText);

    // The demo's own status wins over a save failure.
    writer->failing = true;
    store->setDraft(u"x"_s);
    ASSERT_TRUE(store->saveFailure());
    EXPECT_EQ(pane.saveStatusLabel()->text(), u"保存失败 · 请保留窗口并重试"_s);
    store->loadDemo();
    EXPECT_EQ(pane.saveStatusLabel()->text(), u"虚构示例 · 以下为预置内容"_s);
    EXPECT_TRUE(pane.exportButton()->isEnabled());
    EXPECT_TRUE(pane.deleteButton()->isEnabled());
}

TEST_F(ConversationPaneTest, OnlyTheDeleteButtonWaitsForARunningAnalysis) {
    auto store = makeStore();
    connectModel(*store);
    ConversationPane pane(*store);
    store->setDraft(u"她说周末再说，我怎么回？"_s);
    store->requestAnalysis();
    ASSERT_TRUE(store->isPreparingAnalysis());
    EXPECT_FALSE(pane.deleteButton()->isEnabled());
    ASSERT_TRUE(waitUntil([&] { return store->isBusy(); }));
    EXPECT_FALSE(pane.deleteButton()->isEnabled());
    EXPECT_TRUE(pane.exportButton()->isEnabled());
    EXPECT_TRUE(pane.profileToggle()->isEnabled());
    EXPECT_TRUE(pane.settingsLink()->isEnabled());
    engine->last()->finish({u"好的"_s, {}});
    ASSERT_TRUE(waitUntil([&] { return !store->isBusy(); }));
    EXPECT_TRUE(pane.deleteButton()->isEnabled());

    pane.deleteButton()->click();
    EXPECT_TRUE(store->showDeleteConfirmation());
}

TEST_F(ConversationPaneTest, ProfileToggleSwitchesItsTitleAndThePanel) {
    auto store = makeStore();
    ConversationPane pane(*store);
    pane.resize(1000, 800);
    EXPECT_EQ(pane.profileToggle()->text(), u"背景与口吻"_s);
    EXPECT_EQ(pane.profileToggle()->accessibleName(), u"展开背景与口吻"_s);
    EXPECT_FALSE(pane.profileArea()->isVisibleTo(&pane));
    pane.profileToggle()->click();
    EXPECT_TRUE(pane.showProfile());
    EXPECT_EQ(pane.profileToggle()->text(), u"收起背景与口吻"_s);
    EXPECT_EQ(pane.profileToggle()->accessibleName(), u"收起背景与口吻"_s);
    EXPECT_TRUE(pane.profileArea()->isVisibleTo(&pane));
    EXPECT_EQ(pane.profileArea()->width(), 272);
    // Another relationship keeps the panel as it was.
    store->newConversation();
    EXPECT_TRUE(pane.showProfile());
}

TEST_F(ConversationPaneTest, StartersFillTheDraftWithoutSending) {
    auto store = makeStore();
    ConversationPane pane(*store);
    ASSERT_FALSE(pane.showsMessages());
    ASSERT_EQ(pane.starterButtons().size(), 3);
    pane.starterButtons().at(1)->click();
    EXPECT_EQ(store->draft(), u"这段关系还值得继续投入吗？请帮我分清事实和猜测。"_s);
    EXPECT_EQ(history().conversations.first().savedDraft, store->draft());
    EXPECT_EQ(pane.composer()->counterLabel()->text(), u"24 / 40,000"_s);
    EXPECT_TRUE(store->current()->messages.isEmpty());
    EXPECT_FALSE(pane.showsMessages());

    pane.demoButton()->click();
    EXPECT_TRUE(store->current()->isDemo);
    EXPECT_TRUE(pane.showsMessages());
}

TEST_F(ConversationPaneTest, ScrollTargetNamesTheLastMessageAndItsState) {
    EXPECT_EQ(ConversationPane::scrollTarget(std::nullopt), u"empty"_s);
    Conversation c;
    EXPECT_EQ(ConversationPane::scrollTarget(c), u"empty"_s);
    c.messages.append(message(MessageRole::User, u"问"_s));
    c.messages.append(message(MessageRole::Assistant, QString(), GenerationState::Generating));
    const QString id = c.messages.last().id.toString(QUuid::WithoutBraces).toUpper();
    EXPECT_EQ(ConversationPane::scrollTarget(c), id + u"generating");
    c.messages.last().generationState.reset();
    EXPECT_EQ(ConversationPane::scrollTarget(c), id + u"complete");
}

TEST_F(ConversationPaneTest, StreamedAnswerRedrawsItsOwnMessageAndScrollsOnlyOnStateChanges) {
    auto store = makeStore();
    connectModel(*store);
    ConversationPane pane(*store);
    pane.resize(900, 700);
    pane.show();

    store->setDraft(u"她说周末再说，我怎么回？"_s);
    store->requestAnalysis();
    ASSERT_TRUE(waitUntil([&] { return store->isBusy(); }));
    ASSERT_TRUE(pane.showsMessages());
    QList<MessageView*> views = pane.messageViews();
    ASSERT_EQ(views.size(), 2);
    MessageView* question = views.first();
    MessageView* answer = views.last();
    ASSERT_TRUE(waitUntil([&] { return pane.scrollCount() == 1; }));

    for (const QString& partial : {u"先别急"_s, u"先别急着回，她可能只是"_s}) {
        engine->last()->partial(partial);
        spin(10);
        EXPECT_EQ(pane.messageViews(), views);
        EXPECT_EQ(answer->message().text, partial);
        EXPECT_EQ(answer->message().generationState, GenerationState::Generating);
    }
    EXPECT_EQ(question->message().text, u"她说周末再说，我怎么回？"_s);
    EXPECT_EQ(pane.scrollCount(), 1);  // growth never scrolls

    engine->last()->finish({u"先别急着回，她可能只是在忙。"_s, {}});
    ASSERT_TRUE(waitUntil([&] { return !store->isBusy(); }));
    ASSERT_TRUE(waitUntil([&] { return pane.scrollCount() == 2; }));
    EXPECT_EQ(pane.messageViews(), views);
    EXPECT_FALSE(answer->message().generationState);
    spin(20);
    EXPECT_EQ(pane.scrollCount(), 2);
}

TEST_F(ConversationPaneTest, AnswerTopIsBroughtToTheTopOfTheList) {
    Conversation c;
    for (int i = 0; i < 8; ++i) {
        c.messages.append(message(MessageRole::User, u"第%1个问题\n"_s.arg(i).repeated(6)));
        c.messages.append(message(MessageRole::Assistant, u"第%1个回答\n\n"_s.arg(i).repeated(6)));
    }
    writeHistory(json::compact(json::toJson(ConversationSnapshot{1, {c}, c.id})));
    auto store = makeStore();
    ConversationPane pane(*store);
    pane.resize(900, 600);
    pane.show();
    ASSERT_TRUE(waitUntil([&] { return pane.scrollCount() == 1; }));
    QScrollBar* bar = pane.messageList()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 0);
    MessageView* last = pane.messageViews().last();
    EXPECT_EQ(bar->value(), std::min(last->y(), bar->maximum()));
    EXPECT_GT(bar->value(), 0);

    // Two changes before the list catches up: only the newer one scrolls, to the newest message.
    const int before = pane.scrollCount();
    const ChatMessage first = message(MessageRole::User, u"又一个问题"_s);
    const ChatMessage second = message(MessageRole::Assistant, u"又一个回答"_s, GenerationState::Failed);
    store->editConversation(c.id, [&](Conversation& x) { x.messages.append(first); });
    store->editConversation(c.id, [&](Conversation& x) { x.messages.append(second); });
    ASSERT_TRUE(waitUntil([&] { return pane.scrollCount() > before; }));
    spin(20);
    EXPECT_EQ(pane.scrollCount(), before + 1);
    EXPECT_EQ(bar->value(), std::min(pane.messageView(second.id)->y(), bar->maximum()));
}

// A long consultation opens with views for its newest messages only; the
// rest are built as the list is scrolled to them.
TEST_F(ConversationPaneTest, LongConsultationBuildsViewsWhereTheListIsScrolled) {
    Conversation c;
    for (int i = 0; i < 60; ++i) {
        c.messages.append(message(MessageRole::User, u"第%1个问题"_s.arg(i)));
        c.messages.append(message(MessageRole::Assistant, u"第%1个回答\n\n"_s.arg(i).repeated(3)));
    }
    ConversationPane& pane = showInPane(c);
    ASSERT_TRUE(waitUntil([&] { return pane.scrollCount() == 1; }, 10000));
    QScrollBar* bar = pane.messageList()->verticalScrollBar();
    MessageView* last = pane.messageView(c.messages.last().id);
    ASSERT_TRUE(last);
    EXPECT_EQ(pane.messageViews().last(), last);
    EXPECT_LT(pane.messageViews().size(), 60);
    EXPECT_FALSE(pane.messageView(c.messages.first().id));
    EXPECT_GT(bar->value(), 0);
    EXPECT_EQ(bar->value(), std::min(last->y(), bar->maximum()));

    // To the top, then a page at a time down to the newest.
    bar->setValue(0);
    ASSERT_TRUE(waitUntil([&] { return pane.messageView(c.messages.first().id) != nullptr; }, 10000));
    while (bar->value() < bar->maximum()) {
        bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
        drainEvents();
    }
    QList<MessageView*> expected;
    for (const ChatMessage& m : c.messages) expected.append(pane.messageView(m.id));
    EXPECT_FALSE(expected.contains(nullptr));
    EXPECT_EQ(pane.messageViews(), expected);
    // A screen reader meets them in the same order, the earlier ones built last included.
    QList<MessageView*> read;
    QAccessibleInterface* list = QAccessible::queryAccessibleInterface(pane.messageList()->widget());
    ASSERT_TRUE(list);
    for (int i = 0; i < list->childCount(); ++i)
        if (auto* view = qobject_cast<MessageView*>(list->child(i)->object())) read.append(view);
    EXPECT_EQ(read, expected);

    // A new answer still comes to the top of the list.
    const ChatMessage answer = message(MessageRole::Assistant, u"新的回答"_s, GenerationState::Generating);
    shownStore().editConversation(c.id, [&](Conversation& x) { x.messages.append(answer); });
    ASSERT_TRUE(waitUntil([&] { return pane.scrollCount() == 2; }, 10000));
    MessageView* newest = pane.messageView(answer.id);
    ASSERT_TRUE(newest);
    EXPECT_TRUE(waitUntil([&] { return bar->value() == std::min(newest->y(), bar->maximum()); }, 10000));
}

// Where a view is in the list's visible area, or nothing when it is not.
std::optional<int> shownAt(const ConversationPane& pane, const MessageView* view) {
    if (!view) return std::nullopt;
    const QWidget* area = pane.messageList()->viewport();
    const QRect at(view->mapTo(area, QPoint(0, 0)), view->size());
    return at.intersects(area->rect()) ? std::optional<int>(at.top()) : std::nullopt;
}

// 5,000 messages of many lengths: the scroll bar spans all of them, so one
// drag of its thumb to the top shows the first message; and while rows come
// in with heights other than those guessed, what the user reads stays put.
TEST_F(ConversationPaneTest, TheScrollBarSpansTheWholeHistory) {
    Conversation c;
    for (int i = 0; i < 2500; ++i) {
        c.messages.append(message(MessageRole::User, u"第%1个问题，"_s.arg(i).repeated(1 + i % 7)));
        c.messages.append(message(MessageRole::Assistant, u"第%1个回答 with some words\n\n"_s.arg(i).repeated(1 + i % 5)));
    }
    ConversationPane& pane = showInPane(c);
    ASSERT_TRUE(waitUntil([&] { return pane.scrollCount() == 1; }, 30000));
    drainEvents();
    QScrollBar* bar = pane.messageList()->verticalScrollBar();
    ASSERT_TRUE(shownAt(pane, pane.messageView(c.messages.last().id)));
    EXPECT_LT(pane.messageViews().size(), 100);

    // The thumb dragged to the top, as the mouse does it.
    bar->setSliderDown(true);
    bar->setSliderPosition(bar->minimum());
    drainEvents();
    bar->setSliderDown(false);
    ASSERT_TRUE(waitUntil([&] { return shownAt(pane, pane.messageView(c.messages.first().id)).has_value(); }, 30000));
    drainEvents();
    EXPECT_EQ(bar->value(), bar->minimum());
    EXPECT_TRUE(shownAt(pane, pane.messageView(c.messages.first().id)));

    // Into the middle, where no row was built yet, then up a wheel notch at
    // a time: each notch moves what is shown by one step, however the rows
    // that come in above differ from their guess.
    bar->setValue(bar->maximum() / 2);
    drainEvents();
    const int step = bar->singleStep() * QApplication::wheelScrollLines();
    QWidget* area = pane.messageList()->viewport();
    for (int notch = 0; notch < 60; ++notch) {
        MessageView* seen = nullptr;
        for (MessageView* v : pane.messageViews())
            if (shownAt(pane, v)) seen = v;
        ASSERT_TRUE(seen) << notch;
        const QUuid id = seen->message().id;
        const int before = seen->mapTo(area, QPoint(0, 0)).y();
        const QPointF at(area->width() / 2.0, area->height() / 2.0);
        QWheelEvent wheel(at, area->mapToGlobal(at), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase,
                          false);
        QCoreApplication::sendEvent(area, &wheel);
        drainEvents();
        MessageView* after = pane.messageView(id);
        ASSERT_TRUE(after) << notch;
        EXPECT_EQ(after->mapTo(area, QPoint(0, 0)).y(), before + step) << notch;
    }
}

// A consultation of 300 short messages: many screens long, quick to build.
Conversation manyMessages() {
    Conversation c;
    for (int i = 0; i < 150; ++i) {
        c.messages.append(message(MessageRole::User, u"第%1个问题"_s.arg(i)));
        c.messages.append(message(MessageRole::Assistant, u"第%1个回答\n\n"_s.arg(i).repeated(2)));
    }
    return c;
}

// The message at the top of the list and how far below the list's top edge
// its view starts.
std::pair<QUuid, int> topOfList(const ConversationPane& pane) {
    const int value = pane.messageList()->verticalScrollBar()->value();
    for (const MessageView* v : pane.messageViews())
        if (v->geometry().bottom() >= value) return {v->message().id, v->y() - value};
    return {};
}

// Views far from the screen give their memory back; their rows keep their
// place, so the scroll range does not change when they go or come back.
// Tab from the status line above the list, and Shift+Tab from the composer
// below it, reach the answers' copy buttons; each one the focus lands on is
// scrolled into the list's view, those that stood outside it too.
TEST_F(ConversationPaneTest, TabOntoAMessageOutOfViewScrollsItIn) {
    Conversation c;
    for (int i = 0; i < 12; ++i) {
        c.messages.append(message(MessageRole::User, u"第%1个问题"_s.arg(i)));
        c.messages.append(message(MessageRole::Assistant, u"第%1个回答的一段话。\n\n"_s.arg(i).repeated(6)));
    }
    struct Case {
        const char* name;
        bool forward;
    };
    for (const Case& road : {Case{"Tab from above", true}, Case{"Shift+Tab from below", false}}) {
        SCOPED_TRACE(road.name);
        ConversationPane& pane = showInPane(c);
        ASSERT_NO_FATAL_FAILURE(showActive(pane));
        ASSERT_TRUE(waitUntil([&] { return pane.scrollCount() == 1; }, 10000));
        QWidget* viewport = pane.messageList()->viewport();
        const auto inView = [&](QWidget* w) {
            const QRect seen(viewport->mapToGlobal(QPoint()), viewport->size());
            return seen.contains(QRect(w->mapToGlobal(QPoint()), w->size()));
        };
        QSet<QWidget*> hidden;
        for (QWidget* b : pane.messageList()->widget()->findChildren<QWidget*>(u"copyButton"_s))
            if (b->isVisible() && !inView(b)) hidden.insert(b);
        ASSERT_FALSE(hidden.isEmpty());

        QWidget* start = road.forward ? static_cast<QWidget*>(pane.settingsLink()) : pane.composer()->composer();
        start->setFocus(Qt::TabFocusReason);
        QSet<QWidget*> reached;
        for (int step = 0; step < 40; ++step) {
            QTest::keyClick(QApplication::focusWidget(), road.forward ? Qt::Key_Tab : Qt::Key_Backtab,
                            road.forward ? Qt::NoModifier : Qt::ShiftModifier);
            QWidget* focus = QApplication::focusWidget();
            if (!focus || !pane.messageList()->widget()->isAncestorOf(focus)) {
                if (!reached.isEmpty()) break;  // out of the list again
                continue;
            }
            if (focus->objectName() != u"copyButton") continue;
            reached.insert(focus);
            EXPECT_TRUE(inView(focus)) << "copy button " << reached.size() << " out of view";
        }
        EXPECT_FALSE(reached.isEmpty());
        EXPECT_TRUE(reached.intersects(hidden)) << "no button outside the view was reached";
    }
}

TEST_F(ConversationPaneTest, ViewsFarFromTheScreenAreReleasedAndTheirRowsKeepTheirHeight) {
    const Conversation c = manyMessages();
    ConversationPane& pane = showInPane(c);
    ASSERT_TRUE(waitUntil([&] { return pane.scrollCount() == 1; }, 10000));
    QScrollBar* bar = pane.messageList()->verticalScrollBar();
    const auto built = [&] { return pane.findChildren<MessageView*>().size(); };

    ASSERT_TRUE(waitUntil(
        [&] {
            bar->setValue(0);
            return pane.messageView(c.messages.first().id) && bar->value() == 0;
        },
        60000));
    drainEvents();
    EXPECT_LT(built(), 200);
    EXPECT_FALSE(pane.messageView(c.messages.at(220).id));
    EXPECT_TRUE(pane.messageView(c.messages.last().id));  // what a new answer scrolls to
    const int range = bar->maximum();

    bar->setValue(bar->maximum());
    drainEvents();
    EXPECT_EQ(bar->maximum(), range);
    EXPECT_EQ(bar->value(), range);
    EXPECT_LT(built(), 200);
    EXPECT_FALSE(pane.messageView(c.messages.first().id));
    EXPECT_TRUE(pane.messageView(c.messages.at(c.messages.size() - 2).id));
    EXPECT_EQ(pane.messageViews().size(), built());

    // Back at the top the rows are where they were.
    bar->setValue(0);
    drainEvents();
    EXPECT_EQ(bar->maximum(), range);
    EXPECT_TRUE(pane.messageView(c.messages.first().id));
}

// Paging through the list, the message at its top stays where the user left
// it while views above are built, views below released, and rows measured
// again at a new width.
TEST_F(ConversationPaneTest, TheMessageAtTheTopStaysPutAsViewsComeAndGo) {
    const Conversation c = manyMessages();
    ConversationPane& pane = showInPane(c);
    ASSERT_TRUE(waitUntil([&] { return pane.scrollCount() == 1; }, 10000));
    drainEvents();
    QScrollBar* bar = pane.messageList()->verticalScrollBar();

    const auto page = [&](QAbstractSlider::SliderAction action, int step) {
        bar->triggerAction(action);
        const auto top = topOfList(pane);
        ASSERT_FALSE(top.first.isNull()) << step;
        drainEvents();
        EXPECT_EQ(topOfList(pane), top) << step;
        if (step == 12) {
            // Narrower: the rows on screen grow, the released ones are stale.
            pane.resize(700, 600);
            drainEvents();
            EXPECT_EQ(topOfList(pane), top) << step;
        }
    };
    int step = 0;
    for (; step < 400 && !(pane.messageView(c.messages.first().id) && bar->value() == 0); ++step)
        page(QAbstractSlider::SliderPageStepSub, step);
    ASSERT_TRUE(pane.messageView(c.messages.first().id));
    for (; step < 800 && bar->value() < bar->maximum(); ++step) page(QAbstractSlider::SliderPageStepAdd, step);
    EXPECT_EQ(bar->value(), bar->maximum());
    EXPECT_TRUE(pane.messageView(c.messages.last().id));
    EXPECT_FALSE(pane.messageView(c.messages.first().id));
}

// Ctrl+A and Ctrl+C in the window, on the answer under the mouse.
void selectAllAndCopy(QWidget& window, MarkdownBody* body) {
    // Through the window, as a click reaches whatever lies under it.
    const QPoint at = body->viewport()->mapTo(&window, QPoint(body->viewport()->width() / 2, 6));
    QTest::mouseClick(window.windowHandle(), Qt::LeftButton, {}, at);
    QTest::keyClick(window.windowHandle(), Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(window.windowHandle(), Qt::Key_C, Qt::ControlModifier);
}

// An answer streamed as one paragraph of 5,000 characters: Ctrl+A in it
// selects the whole answer, and what Ctrl+C copies and what assistive
// technology reads is the answer's text, with no line end it does not have,
// while it streams and once it is complete.
TEST_F(ConversationPaneTest, ALongAnswerIsSelectedCopiedAndReadAsItsText) {
    TandrilApplication app(storeSetup(), settingsServices);
    AppStore& store = app.store();
    connectModel(store);
    ASSERT_NO_FATAL_FAILURE(showActive(app.window()));
    store.setDraft(u"她说周末再说，我怎么回？"_s);
    store.requestAnalysis();
    ASSERT_TRUE(waitUntil([&] { return store.isBusy() && engine->last(); }));
    QString answer;
    while (answer.size() < 5000) answer += u"她可能只是最近在忙，先别急着下结论 and wait "_s;
    answer += u"完。"_s;
    for (qsizetype at = 0; at < answer.size(); at += 120) {
        engine->last()->partial(answer.left(at + 120));
        drainEvents();
    }
    ConversationPane* pane = app.window().findChild<ConversationPane*>();
    ASSERT_TRUE(pane);
    const auto bodyOfAnswer = [&]() -> MarkdownBody* {
        for (MarkdownBody* b : pane->messageViews().last()->findChildren<MarkdownBody*>())
            if (b->isVisible()) return b;
        return nullptr;
    };
    for (const bool complete : {false, true}) {
        SCOPED_TRACE(complete ? "complete" : "streaming");
        if (complete) {
            engine->last()->finish({answer, {}});
            ASSERT_TRUE(waitUntil([&] { return !store.isBusy(); }));
            drainEvents();
        }
        MarkdownBody* body = bodyOfAnswer();
        ASSERT_TRUE(body);
        // Drawn in blocks, one going on the line of another.
        bool cut = false;
        for (QTextBlock b = body->document()->begin(); b.isValid(); b = b.next())
            cut = cut || b.blockFormat().boolProperty(SelectableText::continuesLine);
        ASSERT_TRUE(cut);

        QGuiApplication::clipboard()->clear();
        selectAllAndCopy(app.window(), body);
        const QTextCursor selected = body->textCursor();
        EXPECT_EQ(selected.selectionStart(), 0);
        EXPECT_EQ(selected.selectionEnd(), body->document()->characterCount() - 1);
        const QString copied = QGuiApplication::clipboard()->text();
        EXPECT_EQ(copied.size(), answer.size());
        EXPECT_TRUE(copied == answer) << "first line end at " << copied.indexOf(u'\n');

        QAccessibleInterface* read = QAccessible::queryAccessibleInterface(body);
        ASSERT_TRUE(read && read->textInterface());
        EXPECT_TRUE(read->text(QAccessible::Value) == answer);
        EXPECT_EQ(read->textInterface()->characterCount(), answer.size());
        EXPECT_TRUE(read->textInterface()->text(0, int(answer.size())) == answer);
    }
}

TEST_F(ConversationPaneTest, OpenCopyEditorSurvivesANewQuestionStreamingBelow) {
    const Conversation c = withAnswer(
        u"她说周末再说，我怎么回？"_s,
        u"自然一点：好呀，那周末见，到时候你定时间。\n\n轻松一点：行，周末见～\n\n直接一点：好，那周六下午我来约你？"_s);
    writeHistory(json::compact(json::toJson(ConversationSnapshot{1, {c}, c.id})));
    auto store = makeStore();
    connectModel(*store);
    ConversationPane pane(*store);
    pane.resize(900, 700);
    pane.show();
    QList<ReplyCandidateCard*> cards = pane.messageViews().last()->findChildren<ReplyCandidateCard*>();
    ASSERT_EQ(cards.size(), 3);
    QPointer<ReplyCandidateCard> card = cards.first();
    EXPECT_EQ(card->candidate().label, u"自然一点"_s);
    card->editButton()->click();
    QPointer<ReplyCopyEditor> editor = card->editor();
    ASSERT_TRUE(editor);

    store->setDraft(u"那她要是不回呢？"_s);
    store->requestAnalysis();
    ASSERT_TRUE(waitUntil([&] { return store->isBusy(); }));
    engine->last()->partial(u"那就先等等"_s);
    spin(10);
    ASSERT_EQ(pane.messageViews().size(), 4);
    EXPECT_TRUE(card);
    EXPECT_TRUE(editor && editor->isVisible());
    EXPECT_FALSE(card->refinementActions()->isEnabled());  // but it follows the busy state
    engine->last()->finish({u"那就先等等。"_s, {}});
    ASSERT_TRUE(waitUntil([&] { return !store->isBusy(); }));
    EXPECT_TRUE(card && card->refinementActions()->isEnabled());
    EXPECT_TRUE(editor && editor->isVisible());
}

}  // namespace
