/*
 * Feeds the profile panel key presses, pastes and input method events, then compares what the
 * fields show with the store and with the history file. The store is made in SetUp() and the panel
 * only by showPanel(), so a test can prepare relationships before the panel exists. Switching is
 * done through the store's select(), and the panel has to follow. The write counter separates
 * edits that must be saved from displays and half-typed text that must not be.
 */
#include "PagesTestSupport.h"

#include "ui/PageParts.h"
#include "ui/ProfilePanel.h"

#include <QClipboard>
#include <QComboBox>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QTest>

namespace {

class ProfilePanelTest : public PagesTest {
protected:
    std::unique_ptr<AppStore> store;
    std::unique_ptr<ProfilePanel> panel;

    // The store is ready before each test body, but no panel is, which lets tests measure writes
    // with and without one.
    void SetUp() override {
        PagesTest::SetUp();
        store = makeStore();
    }
    // The panel is built on the store, so it goes first; the base then clears the home and runs
    // deferred deletes.
    void TearDown() override {
        panel.reset();
        store.reset();
        PagesTest::TearDown();
    }
    void showPanel() {
        panel = std::make_unique<ProfilePanel>(*store);
        panel->resize(272, 1400);
        panel->show();
    }
    // Needs a selected relationship: an empty optional must not be dereferenced.
    QUuid selected() const { return *store->selectedID(); }
    // Looks in the history file, not the store's memory, so a match proves the edit was saved. An
    // unknown id records a failure and yields a default conversation, and the test carries on.
    Conversation stored(const QUuid& id) const {
        for (const Conversation& c : history().conversations)
            if (c.id == id) return c;
        ADD_FAILURE() << "not in the history file";
        return {};
    }
    // The cursor is moved first so keys append to existing text: "新关系" plus "a" must become
    // "新关系a".
    static void typeAtEnd(GrowingTextField* field, const QString& keys) {
        field->setFocus();
        field->moveCursor(QTextCursor::End);
        QTest::keyClicks(field, keys);
    }
};

TEST_F(ProfilePanelTest, EveryKeystrokeReachesTheHistoryFileAtOnce) {
    showPanel();
    GrowingTextField* alias = panel->profileField(ProfileField::Alias);
    GrowingTextField* samples = panel->replyStyleField(ReplyStyle::Field::Samples);
    ASSERT_TRUE(alias && samples);
    EXPECT_EQ(alias->text(), u"新关系");

    typeAtEnd(alias, u"a"_s);
    // No wait comes before this read, so the save has to happen while the key press is handled.
    EXPECT_EQ(stored(selected()).profile.alias, u"新关系a");
    typeAtEnd(alias, u"b"_s);
    EXPECT_EQ(stored(selected()).profile.alias, u"新关系ab");

    // The first keystroke in a reply-style field creates the reply style.
    EXPECT_FALSE(stored(selected()).profile.replyStyle.has_value());
    typeAtEnd(samples, u"hi"_s);
    ASSERT_TRUE(stored(selected()).profile.replyStyle.has_value());
    EXPECT_EQ(stored(selected()).profile.replyStyle->samples, u"hi");
    EXPECT_EQ(panel->counter(ReplyStyle::Field::Samples)->text(), u"2 / 2500字");
}

TEST_F(ProfilePanelTest, APasteOverTheLimitIsCutAndTheFieldShowsWhatWasKept) {
    struct Case {
        ReplyStyle::Field field;
        int limit;
    };
    // Each case uses a different field, so its counter starts at 0 although the store is shared by
    // all three.
    for (const Case& k : {Case{ReplyStyle::Field::Samples, 2500}, Case{ReplyStyle::Field::Preferences, 500},
                          Case{ReplyStyle::Field::AvoidedExpressions, 300}}) {
        SCOPED_TRACE(k.limit);
        showPanel();
        GrowingTextField* field = panel->replyStyleField(k.field);
        QLabel* counter = panel->counter(k.field);
        EXPECT_EQ(counter->text(), ProfilePanel::counterText(0, k.limit));

        QString pasted;
        // 3000 is above every limit, and each of these characters is a single code unit, so
        // characters and units agree here.
        for (int i = 0; i < 3000; ++i) pasted += QChar(u'甲' + (i % 50));
        QGuiApplication::clipboard()->setText(pasted);
        field->setFocus();
        field->paste();

        const QString kept = text::prefix(pasted, k.limit);
        EXPECT_EQ(store->replyStyleBinding(k.field).get(), kept);
        // The field must drop the surplus as well, or the user would see text that was never
        // stored.
        EXPECT_EQ(field->text(), kept);
        EXPECT_EQ(counter->text(), QString::number(k.limit) + u" / " + QString::number(k.limit) + u"字");

        // One more keystroke at the limit never looks saved.
        typeAtEnd(field, u"x"_s);
        EXPECT_EQ(field->text(), kept);
        EXPECT_EQ(counter->text(), QString::number(k.limit) + u" / " + QString::number(k.limit) + u"字");
        panel.reset();
    }
}

TEST_F(ProfilePanelTest, CountersCountCharactersNotCodeUnits) {
    showPanel();
    GrowingTextField* preferences = panel->replyStyleField(ReplyStyle::Field::Preferences);
    QLabel* counter = panel->counter(ReplyStyle::Field::Preferences);
    preferences->setFocus();
    preferences->insertPlainText(u"短句少标"_s);
    EXPECT_EQ(counter->text(), u"4 / 500字");
    // A family emoji joined by ZWJ and an accent written as e + combining mark: one character each.
    preferences->insertPlainText(u"👩‍👩‍👧e\u0301"_s);
    EXPECT_EQ(counter->text(), u"6 / 500字");
    EXPECT_EQ(store->replyStyleBinding(ReplyStyle::Field::Preferences).get(), u"短句少标👩‍👩‍👧e\u0301");
}

TEST_F(ProfilePanelTest, ShowingThePanelOrSwitchingRelationshipsWritesNothing) {
    // Two relationships that differ in every field the panel shows.
    const QUuid first = selected();
    store->profileBinding(ProfileField::Alias).set(u"甲"_s);
    store->replyStyleBinding(ReplyStyle::Field::Samples).set(u"在吗\n好的"_s);
    store->profileBinding(ProfileField::Stage).set(u"稳定关系"_s);
    // Creating a relationship also selects it, so the background below goes to the second one.
    store->newConversation();
    const QUuid second = selected();
    store->profileBinding(ProfileField::Background).set(u"大学同学"_s);

    // What selecting costs on its own, without any panel.
    int before = writer->writes;
    // Selecting may itself save, so its cost is measured here and allowed for later.
    store->select(first);
    const int selectWrites = writer->writes - before;
    // Goes back to the second, so that the panel opens on it and the next select(first) is a real
    // change.
    store->select(second);

    const Conversation a = stored(first);
    const Conversation b = stored(second);
    before = writer->writes;
    showPanel();
    // Filling the fields while the panel is built must not be taken for editing.
    EXPECT_EQ(writer->writes, before);
    before = writer->writes;
    store->select(first);
    EXPECT_EQ(panel->profileField(ProfileField::Alias)->text(), u"甲");
    EXPECT_EQ(panel->replyStyleField(ReplyStyle::Field::Samples)->text(), u"在吗\n好的");
    EXPECT_EQ(panel->stagePicker()->currentText(), u"稳定关系");
    store->select(second);
    EXPECT_EQ(panel->profileField(ProfileField::Background)->text(), u"大学同学");
    EXPECT_EQ(panel->replyStyleField(ReplyStyle::Field::Samples)->text(), u"");
    EXPECT_EQ(panel->stagePicker()->currentText(), u"认识与了解");
    spin(30);
    // Two switches may cost only what two bare selections do: if one costs 1 write, the total must
    // be 2. The spin before it catches late writes.
    EXPECT_EQ(writer->writes - before, 2 * selectWrites);

    for (const auto& [was, id] : {std::pair{a, first}, std::pair{b, second}}) {
        const Conversation now = stored(id);
        EXPECT_EQ(now.updatedAt, was.updatedAt);
        EXPECT_EQ(now.profile, was.profile);
    }
    // An empty field on screen must not create an empty reply style; only typing does.
    EXPECT_FALSE(stored(second).profile.replyStyle.has_value());
}

TEST_F(ProfilePanelTest, AStageOutsideTheOptionsShowsBlankAndStaysStoredUntilAPick) {
    store->profileBinding(ProfileField::Stage).set(u"老版本的阶段"_s);
    store->profileBinding(ProfileField::Goal).set(u"看清关系"_s);
    const QUuid first = selected();
    // Gives the panel another relationship to switch to and back from.
    store->newConversation();
    store->select(first);
    showPanel();
    QComboBox* stage = panel->stagePicker();
    // The unknown stage is not added to the list as an extra option; index -1 shows it as blank.
    EXPECT_EQ(stage->count(), 6);
    EXPECT_EQ(stage->currentIndex(), -1);
    EXPECT_EQ(stage->currentText(), u"");
    EXPECT_EQ(panel->goalPicker()->currentText(), u"看清关系");

    // The new relationship stands first in the list, and its default stage is one of the options.
    store->select(store->conversations().first().id);
    EXPECT_EQ(stage->currentText(), u"认识与了解");
    store->select(first);
    EXPECT_EQ(stage->currentIndex(), -1);
    EXPECT_EQ(stored(first).profile.stage, u"老版本的阶段");

    // After a restart too.
    panel.reset();
    // Both are destroyed before the new store is made, so that it reads the home as a restart
    // would.
    store.reset();
    store = makeStore();
    ASSERT_EQ(selected(), first);
    showPanel();
    // The earlier pointer died with the old panel and has to be fetched again.
    stage = panel->stagePicker();
    EXPECT_EQ(stage->currentIndex(), -1);
    EXPECT_EQ(stored(first).profile.stage, u"老版本的阶段");

    // A pick by the user writes the option.
    stage->setFocus();
    // The test accepts whichever option Down lands on and compares the stored stage with the
    // option at that index.
    QTest::keyClick(stage, Qt::Key_Down);
    ASSERT_GE(stage->currentIndex(), 0);
    EXPECT_EQ(stored(first).profile.stage, ProfilePanel::stageOptions().at(stage->currentIndex()));
}

TEST_F(ProfilePanelTest, PreEditTextNeverReachesTheStoreAndTheCommitArrivesOnce) {
    showPanel();
    GrowingTextField* alias = panel->profileField(ProfileField::Alias);
    alias->setFocus();
    alias->moveCursor(QTextCursor::End);
    const int before = writer->writes;

    // Each event replaces the pre-edit text of the one before, as an input method does while the
    // user types.
    for (const QString& preedit : {u"x"_s, u"xiao"_s, u"小"_s}) {
        QInputMethodEvent composing(preedit, {});
        QCoreApplication::sendEvent(alias, &composing);
    }
    EXPECT_TRUE(alias->isComposing());
    EXPECT_EQ(writer->writes, before);
    EXPECT_EQ(stored(selected()).profile.alias, u"新关系");

    QInputMethodEvent commit;
    commit.setCommitString(u"小林"_s);
    QCoreApplication::sendEvent(alias, &commit);
    EXPECT_FALSE(alias->isComposing());
    // The whole commit counts as one edit, however many characters it brings.
    EXPECT_EQ(writer->writes, before + 1);
    EXPECT_EQ(stored(selected()).profile.alias, u"新关系小林");
    EXPECT_EQ(alias->text(), u"新关系小林");

    // A composition over a selection takes the selected text out at once;
    // that half-done state is not written either.
    QTextCursor cursor = alias->textCursor();
    // Positions 3 to 5 cover "小林" in "新关系小林".
    cursor.setPosition(3);
    cursor.setPosition(5, QTextCursor::KeepAnchor);
    alias->setTextCursor(cursor);
    QInputMethodEvent composing(u"a"_s, {});
    QCoreApplication::sendEvent(alias, &composing);
    EXPECT_EQ(writer->writes, before + 1);
    EXPECT_EQ(stored(selected()).profile.alias, u"新关系小林");
    QInputMethodEvent replace;
    replace.setCommitString(u"阿"_s);
    QCoreApplication::sendEvent(alias, &replace);
    // Taking out the selection and inserting the commit are saved together: one more write,
    // straight from "新关系小林" to "新关系阿".
    EXPECT_EQ(writer->writes, before + 2);
    EXPECT_EQ(stored(selected()).profile.alias, u"新关系阿");

    // A composition given up after taking out a selection reports the removal once.
    cursor = alias->textCursor();
    // Selects "新", the first character.
    cursor.setPosition(0);
    cursor.setPosition(1, QTextCursor::KeepAnchor);
    alias->setTextCursor(cursor);
    QInputMethodEvent again(u"x"_s, {});
    QCoreApplication::sendEvent(alias, &again);
    // An event with neither pre-edit nor commit text ends the composition. The selected character
    // stays removed, so "关系阿" is saved with one write, the third since the baseline.
    QInputMethodEvent abandon;
    QCoreApplication::sendEvent(alias, &abandon);
    EXPECT_EQ(writer->writes, before + 3);
    EXPECT_EQ(stored(selected()).profile.alias, u"关系阿");
}

TEST_F(ProfilePanelTest, AccessibleNamesAndHintsComeFromTheTitles) {
    showPanel();
    GrowingTextField* samples = panel->replyStyleField(ReplyStyle::Field::Samples);
    EXPECT_EQ(samples->accessibleName(), u"自己的聊天样本");
    EXPECT_EQ(samples->accessibleDescription(), u"可选，最多2500字；自动保存，仅用于当前关系");
    EXPECT_EQ(samples->placeholderText(), u"粘贴你自己说过的短句，每行一句");
    EXPECT_EQ(panel->profileField(ProfileField::Background)->accessibleName(), u"关系背景");
    EXPECT_EQ(panel->profileField(ProfileField::Background)->height(), 120);
    EXPECT_TRUE(panel->profileField(ProfileField::SpeakerMapping)->placeholderText().startsWith(u"例如：我=右侧；"));
    EXPECT_EQ(panel->goalPicker()->accessibleName(), u"这次的目标");
    // Collects the picker's items so that their order and number are compared, not just their
    // presence.
    QStringList goals;
    for (int i = 0; i < panel->goalPicker()->count(); ++i) goals.append(panel->goalPicker()->itemText(i));
    EXPECT_EQ(goals, ProfilePanel::goalOptions());
}

}  // namespace
