// A question typed into the window reaches a loopback chat-completions
// service through the real HTTP engine, and its answer streams into the
// conversation.

#include "ChatServer.h"
#include "WindowTestSupport.h"
#include "app/TandrilApplication.h"
#include "store/StandardModelServices.h"
#include "support/SecretStoreFake.h"
#include "ui/ComposerBar.h"
#include "ui/ConversationPane.h"
#include "ui/MessageComposer.h"
#include "ui/MessageView.h"
#include "ui/WorkspaceView.h"

#include <QInputMethodEvent>
#include <QPushButton>
#include <QTest>

namespace {

// Drives one question through the whole window and back. The server gets its scripted reply first,
// then the application is built over a store setup whose HTTP service is replaced, and the
// question goes in through the composer's editor. The checks follow the answer in two stages,
// while it is partial and once the store is no longer busy, and end with the request body and the
// history.
class EndToEndTest : public WindowTest {};

TEST_F(EndToEndTest, TypedQuestionIsAnsweredByStreaming) {
    FakeSecretBackend::Installed keychain;
    chatserver::ChatServer server;
    ASSERT_TRUE(server.listen());
    // Queued before anything is sent. The two deltas joined in order make the full answer expected
    // below.
    server.enqueueCompletion(
        chatserver::Reply::events({chatserver::deltaPayload(u"先别急着回，"_s), chatserver::deltaPayload(u"她可能只是在忙。"_s),
                                   chatserver::finishPayload(u"stop"_s), "[DONE]"},
                                  40));

    AppStoreSetup setup = storeSetup();
    // Has to be set before the setup is moved into the application.
    setup.services.http = std::make_shared<CoachClientService>();
    TandrilApplication app(std::move(setup), settingsServices);
    AppStore& store = app.store();
    store.setConfiguration({ModelProvider::Local, server.baseURL(), u"local-model"_s});
    app.window().show();

    ConversationPane* pane = app.window().workspace()->conversationPane();
    ComposerTextView* editor = pane->composer()->composer()->editor();
    editor->setFocus();
    // Chinese text arrives as an input method's commit, not as key presses. sendEvent delivers it
    // synchronously, so the draft can be checked at once.
    QInputMethodEvent commit;
    commit.setCommitString(u"她说周末再说，我怎么回？"_s);
    QApplication::sendEvent(editor, &commit);
    ASSERT_EQ(store.draft(), u"她说周末再说，我怎么回？"_s);
    QTest::keyClick(editor, Qt::Key_Return);

    // Without this wait, the later wait for an idle store could pass before the request had begun.
    ASSERT_TRUE(waitUntil([&] { return store.isBusy(); }, 5000));
    ASSERT_TRUE(waitUntil([&] { return pane->messageViews().size() == 2; }));
    MessageView* answer = pane->messageViews().last();
    // A partial text shows while the answer is still marked as generating.
    ASSERT_TRUE(waitUntil([&] { return !answer->message().text.isEmpty(); }, 5000));
    EXPECT_EQ(answer->message().generationState, GenerationState::Generating);
    EXPECT_EQ(pane->composer()->sendButton()->text(), u"正在分析…"_s);

    ASSERT_TRUE(waitUntil([&] { return !store.isBusy(); }, 5000));
    // The same view must have been updated in place, not replaced when the stream ended.
    EXPECT_EQ(pane->messageViews().last(), answer);
    EXPECT_FALSE(answer->message().generationState);
    EXPECT_EQ(answer->message().text, u"先别急着回，她可能只是在忙。"_s);
    EXPECT_FALSE(store.error()) << store.error().value_or(QString());
    EXPECT_EQ(pane->composer()->sendButton()->text(), u"生成建议"_s);
    EXPECT_EQ(pane->composer()->counterLabel()->text(), u"0 / 40,000"_s);
    // Stops here when no request arrived, since first() needs a non-empty list.
    ASSERT_EQ(server.requests().size(), 1);
    EXPECT_TRUE(server.requests().first().body.contains("local-model"));
    EXPECT_EQ(history().conversations.first().messages.last().text, u"先别急着回，她可能只是在忙。"_s);
}

}  // namespace
