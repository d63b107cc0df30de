// The real window driven as a user drives it: widgets found by what they show
// or their accessible name, clicks and keys through QTest, and the history
// file on disk read after every step. A loopback chat-completions server
// streams the answers.

#include "ChatServer.h"
#include "WindowTestSupport.h"
#include "app/TandrilApplication.h"
#include "store/StandardModelServices.h"
#include "support/SecretStoreFake.h"
#include "ui/ConversationPane.h"
#include "ui/WorkspaceSidebar.h"
#include "ui/WorkspaceView.h"

#include <QAbstractScrollArea>
#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDirIterator>
#include <QImage>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <functional>

namespace {

const QString question = u"她说周末再说，我怎么回？"_s;
const QString firstReply = u"周末见呀，到时候告诉我时间～"_s;
const QString secondReply = u"好呀，周末等你消息！"_s;
const QString suggestion = u"她说过周末再说"_s;

// Two labelled candidates and one memory suggestion, in four pieces.
chatserver::Reply answerWithCandidates() {
    return chatserver::Reply::events(
        {chatserver::deltaPayload(u"先别急着回，她可能只是在忙。\n"_s),
         chatserver::deltaPayload(u"自然一点："_s + firstReply + u"\n"_s),
         chatserver::deltaPayload(u"轻松一点："_s + secondReply + u"\n"_s),
         chatserver::deltaPayload(u"<tdr-memory>{\"items\":[{\"text\":\""_s + suggestion +
                                  u"\",\"quote\":\"她说周末再说\",\"kind\":\"fact\"}]}</tdr-memory>"_s),
         chatserver::finishPayload(u"stop"_s), "[DONE]"},
        30);
}

// The relative luminance and contrast ratio of two colours, as WCAG defines them.
double luminance(QColor c) {
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}
double contrast(QColor a, QColor b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

class WindowRoadTest : public WindowTest {
protected:
    FakeSecretBackend::Installed keychain;
    chatserver::ChatServer server;
    std::unique_ptr<TandrilApplication> app;

    void SetUp() override {
        WindowTest::SetUp();
        ASSERT_TRUE(server.listen());
    }
    void TearDown() override {
        app.reset();
        WindowTest::TearDown();
    }

    void start(bool configured = false) {
        // The application's own look and feel, its buttons' focus included.
        if (configured) TandrilApplication::configure(*qobject_cast<QApplication*>(QCoreApplication::instance()));
        AppStoreSetup setup = storeSetup();
        setup.services.http = std::make_shared<CoachClientService>();
        app = std::make_unique<TandrilApplication>(std::move(setup), settingsServices);
        app->store().setConfiguration({ModelProvider::Local, server.baseURL(), u"local-model"_s});
        ASSERT_NO_FATAL_FAILURE(showActive(app->window()));
    }

    void quit() {
        ASSERT_TRUE(app->window().close());
        app->willTerminate();
        app.reset();
    }

    // The history file as the next start would read it; empty while there is none.
    ConversationSnapshot disk() const {
        try {
            return history();
        } catch (...) {
            return {};
        }
    }
    std::optional<Conversation> onDisk(const QString& alias) const {
        for (const Conversation& c : disk().conversations)
            if (c.profile.alias == alias) return c;
        return std::nullopt;
    }
    std::optional<Conversation> selectedOnDisk() const {
        const ConversationSnapshot s = disk();
        for (const Conversation& c : s.conversations)
            if (s.selectedID && c.id == *s.selectedID) return c;
        return std::nullopt;
    }

    static void click(QAbstractButton* b) {
        ASSERT_TRUE(b);
        ASSERT_TRUE(b->isEnabled()) << b->text();
        // A check box answers only on its box and label.
        const QPoint at = qobject_cast<QCheckBox*>(b) ? QPoint(8, b->height() / 2) : b->rect().center();
        QTest::mouseClick(b, Qt::LeftButton, Qt::NoModifier, at);
        // The event loop runs between two actions of a user.
        drainEvents();
    }
    static void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
        QWidget* focus = QApplication::focusWidget();
        ASSERT_TRUE(focus);
        QTest::keyClick(focus, key, modifiers);
        drainEvents();
    }
    // Answers the confirmation that opens with the button of this text.
    static void answer(const QString& title, const QString& button) {
        QMessageBox* box = seen::awaitBox();
        ASSERT_TRUE(box);
        EXPECT_EQ(box->text(), title);
        QPointer<QMessageBox> guard = box;
        click(seen::within<QAbstractButton>(box, button).value(0));
        ASSERT_TRUE(waitUntil([&] { return !guard || !guard->isVisible(); }));
        drainEvents();
    }
    // Keys typed into the window as the window system delivers them: to
    // whichever widget has the focus.
    void typeIntoWindow(const QString& text) {
        for (const QChar c : text) QTest::keyClick(app->window().windowHandle(), c.toLatin1());
        drainEvents();
    }
    static QString nameOf(QWidget* w) {
        if (!w) return u"(none)"_s;
        if (!w->accessibleName().isEmpty()) return w->accessibleName();
        const QString text = seen::shown(w);
        return text.isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : text;
    }

    // Every visible button of every open window says what it does.
    static void expectNamedButtons() {
        for (QWidget* top : QApplication::topLevelWidgets()) {
            if (!top->isVisible()) continue;
            for (QAbstractButton* b : top->findChildren<QAbstractButton*>()) {
                if (!b->isVisible()) continue;
                QAccessibleInterface* a = QAccessible::queryAccessibleInterface(b);
                ASSERT_TRUE(a);
                EXPECT_FALSE(a->text(QAccessible::Name).trimmed().isEmpty())
                    << b->metaObject()->className() << " tooltip " << b->toolTip();
            }
        }
    }

    // The strongest change of look between the widget without and with focus.
    static double focusContrast(QWidget* w) {
        w->clearFocus();
        drainEvents();
        const QImage before = w->grab().toImage().convertToFormat(QImage::Format_RGB32);
        w->setFocus(Qt::TabFocusReason);
        drainEvents();
        EXPECT_TRUE(w->hasFocus()) << nameOf(w);
        const QImage after = w->grab().toImage().convertToFormat(QImage::Format_RGB32);
        if (before.size() != after.size()) return 0;
        double strongest = 1;
        for (int y = 0; y < before.height(); ++y)
            for (int x = 0; x < before.width(); ++x)
                if (before.pixel(x, y) != after.pixel(x, y))
                    strongest = std::max(strongest, contrast(before.pixelColor(x, y), after.pixelColor(x, y)));
        return strongest;
    }

    WorkspaceSidebar* sidebar() const { return app->window().workspace()->sidebar(); }
    // The relationship rows as the user sees them, top to bottom.
    QList<QWidget*> rowsOnScreen() const {
        QList<QWidget*> rows;
        for (RelationshipRow* r : sidebar()->findChildren<RelationshipRow*>())
            if (r->isVisible()) rows.append(r);
        std::sort(rows.begin(), rows.end(),
                  [](QWidget* a, QWidget* b) { return a->mapToGlobal(QPoint()).y() < b->mapToGlobal(QPoint()).y(); });
        return rows;
    }
    QWidget* composer() const {
        QWidget* frame = seen::all(u"你的问题"_s).value(0);
        return frame ? frame->findChild<QPlainTextEdit*>() : nullptr;
    }
};

// The main road once, from a first start to the next start on the same home.
TEST_F(WindowRoadTest, MainRoadSurvivesARestart) {
    start();
    const int initial = int(app->store().conversations().size());

    // A new relationship, its profile and reply style.
    click(seen::one<QAbstractButton>(u"新建关系"_s));
    ASSERT_TRUE(waitUntil([&] { return disk().conversations.size() == initial + 1; }));
    click(seen::one<QAbstractButton>(u"展开背景与口吻"_s));
    seen::retype(seen::one<QPlainTextEdit>(u"对象代号"_s), u"小林"_s);
    ASSERT_TRUE(waitUntil([&] { return selectedOnDisk() && selectedOnDisk()->profile.alias == u"小林"; }));
    EXPECT_EQ(rowsOnScreen().first()->accessibleName(), u"小林"_s);
    auto* stage = seen::one<QComboBox>(u"目前阶段"_s);
    ASSERT_TRUE(stage);
    stage->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Down);
    ASSERT_TRUE(waitUntil([&] { return onDisk(u"小林"_s)->profile.stage == u"暧昧与推进"; }));
    seen::type(seen::one<QPlainTextEdit>(u"表达偏好"_s), u"短句，少用表情"_s);
    ASSERT_TRUE(waitUntil([&] {
        const auto c = onDisk(u"小林"_s);
        return c->profile.replyStyle && c->profile.replyStyle->preferences == u"短句，少用表情";
    }));

    // A question sent with Return, answered by streaming.
    server.enqueueCompletion(answerWithCandidates());
    seen::type(composer(), question);
    press(Qt::Key_Return);
    ASSERT_TRUE(waitUntil([&] { return onDisk(u"小林"_s)->messages.size() == 2; }));
    EXPECT_EQ(onDisk(u"小林"_s)->messages.first().text, question);
    QAbstractButton* copyFirst = seen::await<QAbstractButton>(u"复制自然一点"_s);
    ASSERT_TRUE(copyFirst);
    ASSERT_TRUE(seen::one<QAbstractButton>(u"复制轻松一点"_s));
    ASSERT_TRUE(waitUntil([&] {
        const auto c = onDisk(u"小林"_s);
        return !c->messages.last().generationState && c->messages.last().text.contains(secondReply) && c->pendingMemories &&
               c->pendingMemories->size() == 1;
    }));
    EXPECT_EQ(onDisk(u"小林"_s)->pendingMemories->first().text, suggestion);
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_TRUE(server.requests().first().body.contains("local-model"));
    expectNamedButtons();

    // Copy and rate the first candidate.
    click(copyFirst);
    ASSERT_FALSE(clipboard->texts.isEmpty());
    EXPECT_EQ(clipboard->texts.last(), firstReply);
    QWidget* firstCard = copyFirst->parentWidget();
    while (firstCard && seen::within<QAbstractButton>(firstCard, u"这条回复像我的口吻"_s).isEmpty())
        firstCard = firstCard->parentWidget();
    ASSERT_TRUE(firstCard);
    QAbstractButton* like = seen::within<QAbstractButton>(firstCard, u"这条回复像我的口吻"_s).value(0);
    QAbstractButton* dislike = seen::within<QAbstractButton>(firstCard, u"这条回复不像我的口吻"_s).value(0);
    click(like);
    ASSERT_TRUE(waitUntil([&] {
        const auto c = onDisk(u"小林"_s);
        return c->profile.replyStyle->feedback && c->profile.replyStyle->feedback->size() == 1;
    }));
    EXPECT_EQ(onDisk(u"小林"_s)->profile.replyStyle->feedback->first().text, firstReply);
    EXPECT_TRUE(onDisk(u"小林"_s)->profile.replyStyle->feedback->first().liked);
    EXPECT_EQ(like->property("symbol").toString(), u"hand.thumbsup.fill"_s);
    EXPECT_EQ(dislike->property("symbol").toString(), u"hand.thumbsdown"_s);
    EXPECT_EQ(seen::all<QLabel>(u"已记录当前关系的口吻反馈。可在“背景与口吻”查看或删除。"_s).size(), 1);

    // Edit a copy of the second one and keep it as a reference; Tab leaves the text.
    click(seen::one<QAbstractButton>(u"编辑轻松一点后复制"_s));
    auto* edited = seen::await<QPlainTextEdit>(u"要复制的回复"_s);
    ASSERT_TRUE(edited);
    edited->setFocus(Qt::TabFocusReason);
    seen::retype(edited, u"好呀，到时见！"_s);
    press(Qt::Key_Tab);
    EXPECT_FALSE(edited->hasFocus());
    EXPECT_EQ(edited->toPlainText(), u"好呀，到时见！"_s);
    click(seen::one<QAbstractButton>(u"将这次修改作为口吻参考"_s));
    click(seen::one<QAbstractButton>(u"复制并关闭"_s));
    ASSERT_TRUE(waitUntil([&] { return seen::all(u"要复制的回复"_s).isEmpty(); }));
    EXPECT_EQ(clipboard->texts.last(), u"好呀，到时见！"_s);
    ASSERT_TRUE(waitUntil([&] { return onDisk(u"小林"_s)->profile.replyStyle->feedback->size() == 2; }))
        << onDisk(u"小林"_s)->profile.replyStyle->feedback->size() << " "
        << onDisk(u"小林"_s)->profile.replyStyle->feedback->last().text;
    EXPECT_EQ(onDisk(u"小林"_s)->profile.replyStyle->feedback->last().text, u"好呀，到时见！"_s);

    // Accept the suggestion, add a memory and delete it again.
    click(seen::one<QAbstractButton>(u"接受"_s));
    ASSERT_TRUE(waitUntil([&] {
        const auto c = onDisk(u"小林"_s);
        return c->profile.memories && c->profile.memories->size() == 1 && (!c->pendingMemories || c->pendingMemories->isEmpty());
    }));
    EXPECT_EQ(onDisk(u"小林"_s)->profile.memories->first().text, suggestion);
    click(seen::one<QAbstractButton>(u"新增记忆"_s));
    seen::type(seen::one<QPlainTextEdit>(u"记忆内容"_s), u"她下周出差"_s);
    click(seen::one<QAbstractButton>(u"保存"_s));
    ASSERT_TRUE(waitUntil([&] { return onDisk(u"小林"_s)->profile.memories->size() == 2; }));
    QLabel* added = seen::await<QLabel>(u"她下周出差"_s);
    ASSERT_TRUE(added);
    click(seen::within<QAbstractButton>(added->parentWidget(), u"删除"_s).value(0));
    answer(u"删除这条已确认记忆？"_s, u"删除记忆"_s);
    ASSERT_TRUE(waitUntil([&] { return onDisk(u"小林"_s)->profile.memories->size() == 1; }));
    EXPECT_EQ(onDisk(u"小林"_s)->profile.memories->first().text, suggestion);

    // Import a text file as a hidden attachment.
    const QString notes = home.path() + u"/notes.txt"_s;
    {
        QFile f(notes);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(u"她：周末再说吧\n我：好的"_s.toUtf8());
    }
    panels->openAnswers.push_back({notes});
    click(seen::one<QAbstractButton>(u"导入文字"_s));
    ASSERT_TRUE(waitUntil([&] { return onDisk(u"小林"_s)->pendingAttachment.has_value(); }));
    EXPECT_TRUE(seen::await<QAbstractButton>(u"移除附件"_s));

    // Export the conversation as Markdown.
    const QString markdown = home.path() + u"/小林.md"_s;
    panels->saveAnswers.push_back(markdown);
    click(seen::one<QAbstractButton>(u"导出会话"_s));
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(markdown); }));
    {
        QFile f(markdown);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(f.readAll());
        EXPECT_TRUE(text.contains(question));
        EXPECT_TRUE(text.contains(firstReply));
    }

    // A full backup, a change after it, and the restore that undoes the change.
    click(seen::one<QAbstractButton>(u"隐私与资料"_s));
    expectNamedButtons();
    const QString backup = home.path() + u"/backup.json"_s;
    panels->saveAnswers.push_back(backup);
    click(seen::await<QAbstractButton>(u"导出完整备份"_s));
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(backup); }));
    const int backedUp = int(disk().conversations.size());
    click(seen::one<QAbstractButton>(u"新建关系"_s));
    ASSERT_TRUE(waitUntil([&] { return disk().conversations.size() == backedUp + 1; }));
    click(seen::one<QAbstractButton>(u"隐私与资料"_s));
    panels->openAnswers.push_back({backup});
    click(seen::await<QAbstractButton>(u"从备份恢复…"_s));
    answer(u"恢复完整备份？"_s, u"备份当前记录并恢复"_s);
    ASSERT_TRUE(waitUntil([&] { return disk().conversations.size() == backedUp; }));
    QStringList safety;
    for (QDirIterator it(folder + u"/Backups"_s, {u"before-restore-*.json"_s}, QDir::Files); it.hasNext();) safety << it.next();
    EXPECT_EQ(safety.size(), 1);

    // Delete the other relationship; 小林 stays.
    for (QWidget* row : rowsOnScreen())
        if (row->accessibleName() != u"小林") click(qobject_cast<QAbstractButton*>(row));
    click(seen::one<QAbstractButton>(u"删除关系"_s));
    answer(u"删除这个关系和会话？"_s, u"删除"_s);
    ASSERT_TRUE(waitUntil([&] { return disk().conversations.size() == backedUp - 1; }));
    ASSERT_TRUE(onDisk(u"小林"_s));

    // Quit and start again: everything is back.
    quit();
    start();
    click(seen::await<QAbstractButton>(u"小林"_s));
    EXPECT_TRUE(seen::await<QAbstractButton>(u"复制自然一点"_s));
    EXPECT_TRUE(seen::one<QAbstractButton>(u"复制轻松一点"_s));
    if (seen::all<QAbstractButton>(u"展开背景与口吻"_s).size() == 1) click(seen::one<QAbstractButton>(u"展开背景与口吻"_s));
    EXPECT_EQ(seen::one<QPlainTextEdit>(u"对象代号"_s)->toPlainText(), u"小林"_s);
    EXPECT_EQ(seen::one<QPlainTextEdit>(u"表达偏好"_s)->toPlainText(), u"短句，少用表情"_s);
    EXPECT_EQ(seen::one<QComboBox>(u"目前阶段"_s)->currentText(), u"暧昧与推进"_s);
    EXPECT_EQ(seen::all<QLabel>(suggestion).size(), 1);
    EXPECT_TRUE(seen::one<QAbstractButton>(u"已保存的口吻反馈（2）"_s));
    EXPECT_TRUE(seen::one<QAbstractButton>(u"移除附件"_s));
}

// One decision deletes one relationship, whichever dialog path the store's
// flag takes; the dialog reads in one or two lines.
TEST_F(WindowRoadTest, OneConfirmationDeletesOneRelationship) {
    start();
    while (disk().conversations.size() < 3) {
        const qsizetype before = disk().conversations.size();
        click(seen::one<QAbstractButton>(u"新建关系"_s));
        ASSERT_TRUE(waitUntil([&] { return disk().conversations.size() == before + 1; }));
    }

    click(seen::one<QAbstractButton>(u"删除关系"_s));
    QMessageBox* box = seen::awaitBox();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->windowTitle(), u"删除这个关系和会话？"_s);
    // Wide enough for the title and for the message in at most two lines.
    QFont titleFont = box->font();
    titleFont.setBold(true);
    EXPECT_GT(box->width(), QFontMetrics(titleFont).horizontalAdvance(box->windowTitle()) + 100);
    auto* message = box->findChild<QLabel*>(u"qt_msgbox_informativelabel"_s);
    ASSERT_TRUE(message);
    const QFontMetrics fm(message->font());
    const QRect wrapped = fm.boundingRect(QRect(0, 0, message->width(), 10000), Qt::TextWordWrap, message->text());
    const int line = fm.boundingRect(QRect(0, 0, 100000, 10000), Qt::TextWordWrap, message->text()).height();
    EXPECT_LE(wrapped.height(), 2 * line) << "message " << message->width() << " px wide";
    answer(u"删除这个关系和会话？"_s, u"删除"_s);
    EXPECT_EQ(disk().conversations.size(), 2);
    EXPECT_EQ(app->store().conversations().size(), 2);

    click(seen::one<QAbstractButton>(u"删除关系"_s));
    answer(u"删除这个关系和会话？"_s, u"取消"_s);
    EXPECT_EQ(disk().conversations.size(), 2);

    // The demo, opened from the empty page, goes alone.
    click(seen::await<QAbstractButton>(u"看看示例"_s));
    ASSERT_TRUE(waitUntil([&] { return app->store().current() && app->store().current()->isDemo; }));
    click(seen::one<QAbstractButton>(u"删除关系"_s));
    answer(u"删除这个关系和会话？"_s, u"删除"_s);
    EXPECT_EQ(disk().conversations.size(), 2);
    EXPECT_EQ(app->store().conversations().size(), 2);
    for (const Conversation& c : app->store().conversations()) EXPECT_FALSE(c.isDemo);
}

// The wheel over the pickers scrolls the panel and edits nothing.
TEST_F(WindowRoadTest, WheelOverPickersChangesNothing) {
    start();
    click(seen::one<QAbstractButton>(u"展开背景与口吻"_s));
    auto* stage = seen::one<QComboBox>(u"目前阶段"_s);
    auto* goal = seen::one<QComboBox>(u"这次的目标"_s);
    ASSERT_TRUE(stage && goal);
    QAbstractScrollArea* panel = nullptr;
    for (QWidget* w = stage->parentWidget(); w && !panel; w = w->parentWidget()) panel = qobject_cast<QAbstractScrollArea*>(w);
    ASSERT_TRUE(panel);
    drainEvents();
    const QByteArray before = historyBytes();
    const int writes = writer->writes;

    int scrolled = panel->verticalScrollBar()->value();
    for (QComboBox* picker : {stage, goal}) {
        const QString shown = picker->currentText();
        for (int delta : {-120, -120, 120, -120}) {
            const QPointF at = QRectF(picker->rect()).center();
            QWheelEvent wheel(at, picker->mapToGlobal(at), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                              Qt::NoScrollPhase, false);
            QApplication::sendEvent(picker, &wheel);
            drainEvents();
        }
        EXPECT_EQ(picker->currentText(), shown);
        EXPECT_GT(panel->verticalScrollBar()->value(), scrolled) << "the panel scrolls";
        scrolled = panel->verticalScrollBar()->value();
    }
    EXPECT_EQ(writer->writes, writes);
    EXPECT_TRUE(historyBytes() == before) << "the history file changed";
    EXPECT_EQ(selectedOnDisk()->profile.stage, u"认识与了解"_s);
    EXPECT_EQ(selectedOnDisk()->profile.goal, u"看清关系"_s);
    EXPECT_EQ(stage->focusPolicy(), Qt::StrongFocus);
}

// Keys typed the moment the window opens go to the composer and press no
// button, and so do the keys after a relationship is made or chosen by a
// click: the buttons never hold the focus for typing.
TEST_F(WindowRoadTest, TypingAtOnceWritesTheQuestionAndMakesNothing) {
    struct Case {
        const char* name;
        QByteArray history;  // written before the start; none for a first start
    };
    for (const Case& c : {Case{"first start", {}}, Case{"unreadable history", "{\"version\":1,"}}) {
        SCOPED_TRACE(c.name);
        if (!c.history.isEmpty()) writeHistory(c.history);
        start(true);
        const qsizetype made = app->store().conversations().size();
        const QByteArray before = historyBytes();
        if (!c.history.isEmpty()) {
            ASSERT_TRUE(app->store().error()) << "no banner";
        }

        typeIntoWindow(u"hello world"_s);
        EXPECT_EQ(app->store().draft(), u"hello world"_s);
        EXPECT_EQ(QApplication::focusWidget(), composer()) << nameOf(QApplication::focusWidget());
        EXPECT_EQ(app->store().conversations().size(), made);
        if (c.history.isEmpty()) {
            EXPECT_EQ(disk().conversations.size(), made);
        } else {
            EXPECT_EQ(historyBytes(), before) << "the unreadable file changed";
        }

        // Made by a click: the next keys are the new relationship's question.
        click(seen::one<QAbstractButton>(u"新建关系"_s));
        ASSERT_EQ(app->store().conversations().size(), made + 1);
        typeIntoWindow(u"hi there"_s);
        EXPECT_EQ(app->store().draft(), u"hi there"_s);
        EXPECT_EQ(app->store().conversations().size(), made + 1);

        // Chosen by a click, from another page too.
        click(seen::within<QAbstractButton>(sidebar(), u"关系知识库"_s).value(0));
        ASSERT_EQ(app->store().navigation(), u"knowledge"_s);
        typeIntoWindow(u" "_s);
        EXPECT_EQ(app->store().navigation(), u"knowledge"_s) << "a space pressed a button";
        const QList<QWidget*> rows = rowsOnScreen();
        ASSERT_EQ(rows.size(), made + 1);
        click(qobject_cast<QAbstractButton*>(rows.last()));
        typeIntoWindow(u" ok"_s);
        EXPECT_EQ(QApplication::focusWidget(), composer()) << nameOf(QApplication::focusWidget());
        EXPECT_TRUE(app->store().draft().endsWith(u" ok"_s)) << app->store().draft();
        EXPECT_EQ(app->store().conversations().size(), made + 1);

        app.reset();
        QDir(folder).removeRecursively();
        QDir().mkpath(folder);
    }
}

// The keys: Ctrl+Return from anywhere, Tab in the order drawn, out of the
// composer, and a visible focus on every control that takes it.
TEST_F(WindowRoadTest, KeyboardReachesEveryControlInOrder) {
    start();
    while (disk().conversations.size() < 3) {
        const qsizetype before = disk().conversations.size();
        click(seen::one<QAbstractButton>(u"新建关系"_s));
        ASSERT_TRUE(waitUntil([&] { return disk().conversations.size() == before + 1; }));
    }

    // The sidebar from top to bottom, then back.
    QList<QWidget*> order{seen::one(u"新建关系"_s)};
    order += rowsOnScreen();
    for (const QString& name :
         {u"隐私与资料"_s, u"关系知识库"_s, u"模型设置"_s, u"关于Tandril"_s, u"咨询与草稿已自动保存到本机"_s})
        order.append(seen::within(sidebar(), name).value(0));
    ASSERT_EQ(order.size(), 3 + 6);
    order.first()->setFocus(Qt::TabFocusReason);
    for (qsizetype i = 1; i < order.size(); ++i) {
        press(Qt::Key_Tab);
        EXPECT_EQ(nameOf(QApplication::focusWidget()), nameOf(order[i])) << "step " << i;
        EXPECT_EQ(QApplication::focusWidget(), order[i]) << "step " << i;
    }
    for (qsizetype i = order.size() - 2; i >= 0; --i) {
        press(Qt::Key_Backtab, Qt::ShiftModifier);
        EXPECT_EQ(QApplication::focusWidget(), order[i]) << "back step " << i;
    }

    // Tab leaves the composer for the buttons below it.
    seen::type(composer(), u"她说周末再说"_s);
    press(Qt::Key_Tab);
    EXPECT_EQ(nameOf(QApplication::focusWidget()), u"导入截图"_s);
    press(Qt::Key_Tab);
    EXPECT_EQ(nameOf(QApplication::focusWidget()), u"导入文字"_s);
    press(Qt::Key_Tab);
    EXPECT_EQ(nameOf(QApplication::focusWidget()), u"生成建议"_s);
    EXPECT_EQ(app->store().draft(), u"她说周末再说"_s);

    // Every control that takes the focus shows it plainly (3:1 at least).
    click(seen::one<QAbstractButton>(u"展开背景与口吻"_s));
    QList<QWidget*> focusable;
    for (QWidget* w : app->window().findChildren<QWidget*>())
        if (w->isVisible() && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus) == Qt::TabFocus && !w->focusProxy())
            focusable.append(w);
    ASSERT_GT(focusable.size(), 20);
    for (QWidget* w : focusable) EXPECT_GE(focusContrast(w), 3.0) << nameOf(w) << " " << w->metaObject()->className();

    // An open sheet keeps the keys: Ctrl+Return there sends nothing.
    press(Qt::Key_Comma, Qt::ControlModifier);
    QDialog* sheet = app->window().workspace()->settingsSheet();
    ASSERT_TRUE(sheet);
    ASSERT_TRUE(QTest::qWaitForWindowActive(sheet));
    expectNamedButtons();
    auto* send = seen::one<QAbstractButton>(u"生成建议"_s);
    ASSERT_TRUE(send && send->isEnabled());
    QPointer<QDialog> inSheet = sheet;
    QTest::keyClick(inSheet, Qt::Key_Return, Qt::ControlModifier);
    drainEvents();
    EXPECT_FALSE(send->isDown());
    EXPECT_FALSE(app->store().isBusy());
    ASSERT_TRUE(inSheet);
    QTest::keyClick(inSheet, Qt::Key_Escape);
    ASSERT_TRUE(waitUntil([&] { return !app->window().workspace()->settingsSheet(); }));
    EXPECT_TRUE(server.requests().isEmpty());
    app->window().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&app->window()));

    // Ctrl+Return sends with the focus on a starter prompt.
    server.enqueueCompletion(answerWithCandidates());
    QWidget* starter = seen::one<QAbstractButton>(ConversationPane::starters().first().title);
    ASSERT_TRUE(starter);
    starter->setFocus(Qt::TabFocusReason);
    press(Qt::Key_Return, Qt::ControlModifier);
    ASSERT_TRUE(waitUntil([&] { return selectedOnDisk() && selectedOnDisk()->messages.size() == 2; }));
    EXPECT_EQ(selectedOnDisk()->messages.first().text, u"她说周末再说"_s);
    ASSERT_TRUE(waitUntil([&] { return !app->store().isBusy(); }));
}

}  // namespace
