/*
 * Drives the profile, privacy, knowledge and about widgets through several states each, collects
 * the strings they show or announce into one list, and checks that none contains the words tied to
 * another desktop system. The first three blocks share one store and add to that list; a widget is
 * read again after a click or a failed save because its texts depend on state. The checks come
 * last, so a forbidden word found in any state fails the test with the full string as its message.
 */
#include "PagesTestSupport.h"

#include "model/KnowledgeLibrary.h"
#include "ui/AboutView.h"
#include "ui/KnowledgeView.h"
#include "ui/MarkdownBody.h"
#include "ui/PrivacyDataView.h"
#include "ui/ProfilePanel.h"
#include "ui/RelationshipMemoryPanel.h"
#include "ui/ReplyFeedbackPanel.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>

namespace {

// Every text a widget tree shows or announces.
QStringList textsOf(QWidget* root) {
    QStringList texts;
    // findChildren returns descendants at any depth but not the root itself, so the root is
    // prepended; without that, a dialog passed as the root would lose its title and its message
    // text.
    QList<QWidget*> widgets = root->findChildren<QWidget*>();
    widgets.prepend(root);
    for (QWidget* w : widgets) {
        texts << w->accessibleName() << w->accessibleDescription() << w->toolTip() << w->windowTitle();
        if (auto* l = qobject_cast<QLabel*>(w)) texts << l->text();
        if (auto* b = qobject_cast<QAbstractButton*>(w)) texts << b->text();
        if (auto* e = qobject_cast<QLineEdit*>(w)) texts << e->placeholderText() << e->text();
        if (auto* e = qobject_cast<QPlainTextEdit*>(w)) texts << e->placeholderText() << e->toPlainText();
        if (auto* m = qobject_cast<MarkdownBody*>(w)) texts << m->text();
        if (auto* s = qobject_cast<SelectableText*>(w)) texts << s->shownText();
        if (auto* c = qobject_cast<QComboBox*>(w))
            for (int i = 0; i < c->count(); ++i) texts << c->itemText(i);
        if (auto* box = qobject_cast<QMessageBox*>(w)) texts << box->text() << box->informativeText();
    }
    // A null string compares equal to an empty one, so this drops both kinds and the size checked
    // at the end counts real texts only.
    texts.removeAll(QString());
    return texts;
}

class FixedTextTest : public PagesTest {};

TEST_F(FixedTextTest, NoPageOrPanelNamesAnotherSystemOrItsKeys) {
    auto store = makeStore();
    // One confirmed memory, one suggestion and one feedback entry give the panels rows to build,
    // so that the row buttons and their tooltips are read too.
    store->editConversation(*store->selectedID(), [](Conversation& c) {
        RelationshipMemory m;
        m.text = u"记忆"_s;
        c.profile.memories = QList{m};
        c.pendingMemories = QList{m};
        c.profile.replyStyle = ReplyStyle{};
        c.profile.replyStyle->feedback = QList{ReplyFeedback{}};
    });

    QStringList texts;
    {
        ProfilePanel profile(*store);
        profile.show();
        profile.feedbackPanel()->setExpanded(true);
        RelationshipMemoryPanel* memories = profile.memoryPanel();
        memories->addButton()->click();
        texts += textsOf(&profile);
        // The last button of a confirmed row deletes and the first one edits. The test relies on
        // that order, so a new button at either end changes what is clicked here.
        memories->confirmedRows().first()->findChildren<QPushButton*>().last()->click();
        ASSERT_TRUE(memories->deleteDialog());
        texts += textsOf(memories->deleteDialog());
        memories->resetViewState();
        memories->confirmedRows().first()->findChildren<QPushButton*>().first()->click();
        texts += textsOf(&profile);
    }
    {
        PrivacyDataView privacy(*store);
        privacy.show();
        texts += textsOf(&privacy);
        // The failure message appears only after a write has failed, so the draft is changed while
        // the writer refuses and the page is read a second time.
        writer->failing = true;
        store->setDraft(u"x"_s);
        texts += textsOf(&privacy);
        writer->failing = false;
        store->flushSavedDraft();
    }
    {
        QDir().mkpath(home.path() + u"/empty");
        const KnowledgeLibrary none(home.path() + u"/empty");
        KnowledgeView knowledge(none);
        knowledge.show();
        texts += textsOf(&knowledge);
        // The fallbacks of the about page, with no licence at all.
        AboutView about(home.path() + u"/empty");
        about.show();
        texts += textsOf(&about);
    }
    QDir().mkpath(home.path() + u"/res/upstream");
    QFile licence(home.path() + u"/res/upstream/LICENSE");
    ASSERT_TRUE(licence.open(QIODevice::WriteOnly));
    // A year followed by a holder makes the page show the ownership notice instead of the fallback
    // read above.
    licence.write("Copyright (c) 2026 Someone\n");
    licence.close();
    AboutView about(home.path() + u"/res");
    about.show();
    texts += textsOf(&about);

    // The word search below would pass on an empty list. This size and the four expected strings
    // prove that the pages were read, including the failed save, the delete dialog and the editor
    // in its editing state.
    ASSERT_GT(texts.size(), 80);
    EXPECT_TRUE(texts.contains(u"导入资料保存在这台电脑，与咨询历史分开。导入不会自动发送，也不会修改原文件。"_s));
    EXPECT_TRUE(texts.contains(u"保存失败 · 请保留窗口并重试"_s));
    EXPECT_TRUE(texts.contains(u"删除这条已确认记忆？"_s));
    EXPECT_TRUE(texts.contains(u"编辑记忆"_s));
    for (const QString& t : texts)
        for (const QString& word : {u"Mac"_s, u"Finder"_s, u"⌘"_s}) EXPECT_FALSE(t.contains(word)) << t.toStdString();
}

}  // namespace
