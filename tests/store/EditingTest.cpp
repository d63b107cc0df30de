/*
 * Exercises the edits AppStore makes to the selected conversation: profile and reply-style texts,
 * reply feedback, relationship memories, and the change signals that go with them. Each test
 * starts with a new store, edits through it, and reads the result with entry() from the live
 * conversation or with stored() from the history. Where it matters whether an edit was saved, the
 * tests also compare the writer's count before and after. Notices and errors persist between
 * calls, so several tests clear them before the step whose message they check.
 */
#include "support/store/StoreTest.h"

namespace {

// The texts run from 记忆0 to 记忆(n-1), so memories(50) fills a relationship to its limit and is
// certain to contain 记忆7, which the duplicate test relies on.
QList<RelationshipMemory> memories(int n) {
    QList<RelationshipMemory> list;
    for (int i = 0; i < n; ++i) list.append(memory(u"记忆"_s + QString::number(i)));
    return list;
}

}  // namespace

class EditingTest : public StoreTest {
public:
    std::unique_ptr<AppStore> store;
    void SetUp() override {
        StoreTest::SetUp();
        store = makeStore();
    }
    // Dereferences without a check, so it may only be called while a conversation is selected.
    QUuid id() const { return *store->selectedID(); }
    // Returns a copy: a value taken before an edit stays as it was and can be compared afterwards.
    Conversation entry() const { return *store->current(); }
    // Takes the first conversation in the history, so it matches entry() only while the selected
    // conversation comes first.
    Conversation stored() const { return history().conversations.first(); }
    // Starts a preparation step that the edit under test may stop.
    void prepare() {
        connectModel(*store);
        store->setDraft(u"问题"_s);
        store->requestAnalysis();
        // A failed ASSERT returns from prepare() only; the calling test carries on.
        ASSERT_TRUE(store->isPreparingAnalysis());
    }
};

TEST_F(EditingTest, ProfileTextsAreStoredAsTypedAndMoveUpdatedAt) {
    const Instant before = entry().updatedAt;
    // Lets the clock move on. Without the pause both instants could be equal, and the strict
    // comparison below would fail.
    spin(5);
    // Surrounding spaces and the line break must survive, unlike in memory and feedback texts,
    // which are trimmed.
    store->profileBinding(ProfileField::Background).set(u"  认识三年 \n"_s);
    EXPECT_EQ(store->profileBinding(ProfileField::Background).get(), u"  认识三年 \n");
    EXPECT_EQ(stored().profile.background, u"  认识三年 \n");
    EXPECT_GT(entry().updatedAt, before);
}

TEST_F(EditingTest, ReplyStyleTextsAreCutToTheirLimits) {
    // No reply style exists yet; reading a field must still give an empty text.
    EXPECT_EQ(store->replyStyleBinding(ReplyStyle::Field::Samples).get(), u"");
    store->replyStyleBinding(ReplyStyle::Field::Preferences).set(u" 短句 "_s);
    // Setting one field has to create the whole reply style, otherwise this dereference is
    // invalid. The other text stays empty and the feedback list stays unset rather than becoming
    // an empty list.
    const ReplyStyle first = *stored().profile.replyStyle;
    EXPECT_EQ(first.preferences, u" 短句 ");
    EXPECT_EQ(first.samples, u"");
    EXPECT_FALSE(first.feedback.has_value());

    struct Case {
        ReplyStyle::Field field;
        int limit;
    } cases[] = {
        {ReplyStyle::Field::Samples, 2500}, {ReplyStyle::Field::Preferences, 500}, {ReplyStyle::Field::AvoidedExpressions, 300}};
    for (const Case& k : cases) {
        // Emoji with a modifier: two code points, one character.
        const QString unit = u"👋🏽"_s;
        // The limits count characters, not UTF-16 code units. One unit here is four code units, so
        // Samples gets 2600 emoji (10,400 code units) and must keep 2500 of them (10,000). A cut
        // by code units would keep only 625 emoji.
        QString longText;
        for (int i = 0; i < k.limit + 100; ++i) longText += unit;
        store->replyStyleBinding(k.field).set(longText);
        const QString kept = store->replyStyleBinding(k.field).get();
        EXPECT_EQ(kept.size(), k.limit * unit.size());
    }
}

TEST_F(EditingTest, WhichEditsStopAPreparationStep) {
    struct Case {
        const char* name;
        std::function<void(AppStore&)> edit;
        bool stops;
    } cases[] = {
        {"profile", [](AppStore& s) { s.profileBinding(ProfileField::Stage).set(u"稳定"_s); }, false},
        {"reply style", [](AppStore& s) { s.replyStyleBinding(ReplyStyle::Field::Samples).set(u"嗯嗯"_s); }, true},
        {"feedback", [](AppStore& s) { s.recordReplyFeedback(u"好呀"_s, true); }, true},
        {"remove feedback", [](AppStore& s) { s.removeReplyFeedback(QUuid::createUuid()); }, true},
        {"add memory", [](AppStore& s) { s.addMemory(u"养猫"_s); }, true},
        {"delete memory", [](AppStore& s) { s.deleteMemory(QUuid::createUuid()); }, true},
        {"dismiss suggestion", [](AppStore& s) { s.dismissMemory(QUuid::createUuid()); }, false},
    };
    // The two removals use random ids that match nothing, yet they stop the preparation too: the
    // call itself counts, not whether it found an item. Editing a profile text or dismissing a
    // suggestion lets the preparation go on.
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        prepare();
        k.edit(*store);
        EXPECT_EQ(store->isPreparingAnalysis(), !k.stops);
        // Ends the preparations that the edit left running, so the next case does not begin with
        // an old one still active.
        store->cancelPreparation();
    }
}

TEST_F(EditingTest, FeedbackKeepsTheLastTwentyAndOneItemPerText) {
    const Instant before = entry().updatedAt;
    // Records 回复0 to 回复20, one more than fits. The oldest is dropped, which leaves 回复1 at the
    // front.
    for (int i = 0; i < 21; ++i) store->recordReplyFeedback(u"回复"_s + QString::number(i), true);
    QList<ReplyFeedback> list = *stored().profile.replyStyle->feedback;
    ASSERT_EQ(list.size(), 20);
    EXPECT_EQ(list.first().text, u"回复1");
    EXPECT_EQ(store->notice(), u"已记录当前关系的口吻反馈。可在“背景与口吻”查看或删除。"_s);

    // Both calls give the same text once the first is trimmed. The second replaces the first, so
    // one item remains, at the end of the list and with the later rating.
    store->recordReplyFeedback(u"  好呀，周六见。 "_s, true);
    store->recordReplyFeedback(u"好呀，周六见。"_s, false);
    list = *stored().profile.replyStyle->feedback;
    EXPECT_EQ(std::count_if(list.cbegin(), list.cend(), [](const ReplyFeedback& f) { return f.text == u"好呀，周六见。"; }), 1);
    EXPECT_EQ(list.last().text, u"好呀，周六见。");
    EXPECT_FALSE(list.last().liked);
    EXPECT_EQ(text::length(list.last().text), 7);
    // Feedback leaves updatedAt alone, whereas a profile text moves it.
    EXPECT_EQ(entry().updatedAt, before);

    // Long texts are cut to 300 characters.
    store->recordReplyFeedback(QString(400, u'长'), true);
    EXPECT_EQ(stored().profile.replyStyle->feedback->last().text, QString(300, u'长'));

    // Removing an unknown id still saves; a known one goes.
    const int writes = writer->writes;
    store->removeReplyFeedback(QUuid::createUuid());
    EXPECT_EQ(writer->writes, writes + 1);
    // This list was copied before the long text was added, so its last item is the 好呀，周六见。 entry,
    // by now second to last in the store. Removing it takes the stored list from 20 to 19.
    store->removeReplyFeedback(list.last().id);
    EXPECT_EQ(stored().profile.replyStyle->feedback->size(), 19);
    EXPECT_NE(stored().profile.replyStyle->feedback->last().text, u"好呀，周六见。");
}

TEST_F(EditingTest, BlankFeedbackOrDemoFeedbackRecordsNothing) {
    // Nothing is left after trimming, and the call must not even create an empty reply style.
    store->recordReplyFeedback(u" \n\t"_s, true);
    EXPECT_FALSE(entry().profile.replyStyle.has_value());
    store->loadDemo();
    // Cleared so that a notice found at the end could only come from the feedback call.
    store->setNotice(std::nullopt);
    store->recordReplyFeedback(u"像我"_s, true);
    EXPECT_FALSE(entry().profile.replyStyle.has_value());
    EXPECT_FALSE(store->notice().has_value());
}

TEST_F(EditingTest, NothingSelectedMeansNothingChanges) {
    store->setConversations({});
    store->flushSavedDraft();
    // Counted after the flush, so that a draft still waiting to be saved cannot raise the number
    // during the calls below.
    const int writes = writer->writes;
    store->recordReplyFeedback(u"好"_s, true);
    store->removeReplyFeedback(QUuid::createUuid());
    store->profileBinding(ProfileField::Alias).set(u"x"_s);
    store->replyStyleBinding(ReplyStyle::Field::Samples).set(u"x"_s);
    store->deleteMemory(QUuid::createUuid());
    store->acceptMemory(QUuid::createUuid());
    store->dismissMemory(QUuid::createUuid());
    EXPECT_EQ(writer->writes, writes);
    // Without a selection the setters are ignored and the getters give an empty text.
    EXPECT_EQ(store->profileBinding(ProfileField::Alias).get(), u"");
    EXPECT_EQ(store->replyStyleBinding(ReplyStyle::Field::Samples).get(), u"");
}

TEST_F(EditingTest, MemoryTextRulesAndDuplicateBeforeLimit) {
    const QString lengthError = u"每条关系记忆请填写1–120字。"_s;
    struct Case {
        QString text;
        bool accepted;
    } cases[] = {{u" \n "_s, false}, {QString(121, u'字'), false}, {u"  "_s + QString(120, u'字') + u"\n"_s, true}};
    // Trimming comes before counting: the last case is 123 characters long as typed but 120 once
    // trimmed, and is accepted. 121 characters without any spaces are one too many.
    for (const Case& k : cases) {
        store->setError(std::nullopt);
        store->addMemory(k.text);
        EXPECT_EQ(store->error(), k.accepted ? std::nullopt : std::optional(lengthError));
    }
    // One entry proves that the two refused texts left nothing behind.
    ASSERT_EQ(stored().profile.memories->size(), 1);
    EXPECT_EQ(stored().profile.memories->first().text, QString(120, u'字'));
    EXPECT_EQ(stored().profile.memories->first().kind, u"fact");

    // Writes the full list straight into the conversation, without going through addMemory and its
    // checks.
    store->editConversation(id(), [](Conversation& c) { c.profile.memories = memories(50); });
    // The list is full, but 记忆7 is already in it once the spaces are trimmed. The duplicate check
    // runs first, so the user gets a notice and not the limit error; only a new text, the 51st,
    // reaches that error.
    store->addMemory(u" 记忆7 "_s);
    EXPECT_EQ(store->notice(), u"这条信息已经记住。"_s);
    store->addMemory(u"新的一条"_s);
    EXPECT_EQ(store->error(), u"当前关系最多保留50条记忆，请先整理旧条目。"_s);
    EXPECT_EQ(entry().profile.memories->size(), 50);

    store->loadDemo();
    store->setError(std::nullopt);
    // In the demo the call is dropped silently, with neither a memory nor an error.
    store->addMemory(u"示例里的"_s);
    EXPECT_FALSE(entry().profile.memories.has_value());
    EXPECT_FALSE(store->error().has_value());
}

TEST_F(EditingTest, AcceptingKeepsTheSuggestionAsItCameAndEditingCorrectsIt) {
    RelationshipMemory suggestion = memory(u"周六有空"_s, u"progress"_s);
    suggestion.sourceQuote = u"周六有空"_s;
    suggestion.sourceMessageID = QUuid::createUuid();
    const RelationshipMemory duplicate = memory(u"喜欢爬山"_s);
    store->editConversation(id(), [&](Conversation& c) {
        c.profile.memories = QList<RelationshipMemory>{memory(u"喜欢爬山"_s)};
        c.pendingMemories = QList<RelationshipMemory>{suggestion, duplicate};
    });
    store->acceptMemory(suggestion.id);
    // Compares the whole memory, so kind, quote, source message and id must all come through
    // acceptance unchanged.
    EXPECT_EQ(entry().profile.memories->last(), suggestion);
    EXPECT_EQ(store->notice(), u"已确认并保存这条关系记忆，之后的咨询会参考它。"_s);

    // A suggestion already confirmed leaves the list without a second copy.
    store->setNotice(std::nullopt);
    // The duplicate has an id of its own and matches the kept memory by its text. The two memories
    // counted next are 喜欢爬山 and the suggestion accepted before.
    store->acceptMemory(duplicate.id);
    EXPECT_EQ(stored().profile.memories->size(), 2);
    EXPECT_TRUE(stored().pendingMemories->isEmpty());
    EXPECT_EQ(store->notice(), u"已确认并保存这条关系记忆，之后的咨询会参考它。"_s);

    // An update trims the text, turns the kind into a correction and drops the quote, while the id
    // and the link to the source message stay.
    store->updateMemory(suggestion.id, u" 周日也有空 "_s);
    const RelationshipMemory edited = stored().profile.memories->last();
    EXPECT_EQ(edited.id, suggestion.id);
    EXPECT_EQ(edited.text, u"周日也有空");
    EXPECT_EQ(edited.kind, u"correction");
    EXPECT_FALSE(edited.sourceQuote.has_value());
    EXPECT_EQ(edited.sourceMessageID, suggestion.sourceMessageID);

    store->deleteMemory(suggestion.id);
    EXPECT_EQ(stored().profile.memories->size(), 1);
}

TEST_F(EditingTest, AcceptingAtTheLimitKeepsTheSuggestionPending) {
    const RelationshipMemory suggestion = memory(u"新事实"_s);
    store->editConversation(id(), [&](Conversation& c) {
        c.profile.memories = memories(50);
        c.pendingMemories = QList<RelationshipMemory>{suggestion};
    });
    const int writes = writer->writes;
    // A refused acceptance must change nothing: the suggestion stays pending, so it can be
    // accepted after the list is tidied, and no write takes place.
    store->acceptMemory(suggestion.id);
    EXPECT_EQ(store->error(), u"当前关系最多保留50条记忆，请先整理旧条目。"_s);
    EXPECT_EQ(entry().pendingMemories->size(), 1);
    EXPECT_EQ(entry().profile.memories->size(), 50);
    EXPECT_EQ(writer->writes, writes);

    // Dismissing adds no memory, so it works with a full list as well.
    store->dismissMemory(suggestion.id);
    EXPECT_TRUE(stored().pendingMemories->isEmpty());
}

TEST_F(EditingTest, AcceptWhoseSaveFailsShowsTheSaveFailure) {
    const RelationshipMemory suggestion = memory(u"新事实"_s);
    store->editConversation(id(), [&](Conversation& c) { c.pendingMemories = QList<RelationshipMemory>{suggestion}; });
    // Set only after the suggestion is in place, so that the acceptance is the save that fails.
    // Its usual confirmation must then give way to the save failure.
    writer->failing = true;
    store->acceptMemory(suggestion.id);
    EXPECT_FALSE(store->notice().has_value());
    EXPECT_EQ(store->error(), store->saveFailure());
    EXPECT_EQ(entry().profile.memories->size(), 1);  // kept in memory
}

// Each edit says which part of the consultation changed, so that a view
// refreshes only for its own part; a keystroke changes the draft alone.
TEST_F(EditingTest, EveryChangeNamesThePartItChanged) {
    using Part = AppStore::Part;
    RelationshipMemory waiting = memory(u"待确认的事"_s);
    // Done before any listener is connected, so the signal from this setup is not recorded.
    store->editConversation(id(), [&](Conversation& c) { c.pendingMemories = QList<RelationshipMemory>{waiting}; });
    struct Case {
        const char* what;
        std::function<void()> act;
        AppStore::Parts parts;
    } cases[] = {
        {"typing", [&] { store->setDraft(u"草稿"_s); }, Part::Draft},
        {"the same text again", [&] { store->setDraft(u"草稿"_s); }, Part::Draft},
        {"flush", [&] { store->flushSavedDraft(); }, Part::Draft},
        {"a profile text", [&] { store->profileBinding(ProfileField::Alias).set(u"小林"_s); }, Part::Profile},
        {"a reply-style text", [&] { store->replyStyleBinding(ReplyStyle::Field::Samples).set(u"样本"_s); }, Part::Profile},
        {"feedback", [&] { store->recordReplyFeedback(u"好呀"_s, true); }, Part::Feedback},
        {"a memory", [&] { store->addMemory(u"她喜欢爬山"_s); }, Part::Memories},
        {"a waiting memory accepted", [&] { store->acceptMemory(waiting.id); }, Part::Memories},
        {"an edit in place", [&] { store->editConversation(id(), [](Conversation&) {}); }, AppStore::allParts},
    };
    // The cases share one store and run in order: the repeated text and the flush depend on the
    // typing before them. An edit in place reports all parts even though its callback changes
    // nothing.
    for (const Case& c : cases) {
        QList<std::pair<QUuid, AppStore::Parts>> seen;
        const auto connection =
            QObject::connect(store.get(), &AppStore::conversationChanged, [&](const QUuid& changed, AppStore::Parts parts) {
                seen.append({changed, parts});
            });
        c.act();
        // The listener writes to seen by reference, so it has to go before seen leaves scope at
        // the end of this pass.
        QObject::disconnect(connection);
        ASSERT_FALSE(seen.isEmpty()) << c.what;
        // An action may send several signals, but each must name this conversation and exactly the
        // expected part.
        for (const auto& [changed, parts] : seen) {
            EXPECT_EQ(changed, id()) << c.what;
            EXPECT_EQ(parts, c.parts) << c.what;
        }
    }
}

// Two spellings of one text are one text: a composed and a decomposed "é",
// and the compatibility ideograph U+F9D1 beside 六 (its canonical form).
struct Spellings {
    const char* name;
    QString first;
    QString second;
};
const Spellings equivalentSpellings[] = {
    {"composed and decomposed", u"她喜欢caf\u00E9"_s, u"她喜欢cafe\u0301"_s},
    {"compatibility ideograph", u"认识六个月"_s, u"认识\uF9D1个月"_s},
};

TEST_F(EditingTest, MemoriesAndFeedbackTellTextsApartOnlyUpToCanonicalEquivalence) {
    for (const Spellings& k : equivalentSpellings) {
        SCOPED_TRACE(k.name);
        // QString compares code units, so a plain equality test in the store would treat these two
        // as different texts.
        ASSERT_NE(k.first, k.second);  // different code units
        // A new conversation for each pair keeps the counts below free of entries from the pair
        // before.
        store->newConversation();

        store->addMemory(k.first);
        store->setNotice(std::nullopt);
        store->addMemory(k.second);
        EXPECT_EQ(store->notice(), u"这条信息已经记住。"_s);
        EXPECT_EQ(entry().profile.memories->size(), 1);

        const RelationshipMemory suggestion = memory(k.second);
        // Puts the second spelling up as a suggestion, to check that acceptance compares texts in
        // the same way as addMemory.
        store->editConversation(id(), [&](Conversation& c) { c.pendingMemories = QList<RelationshipMemory>{suggestion}; });
        store->acceptMemory(suggestion.id);
        EXPECT_EQ(entry().profile.memories->size(), 1);
        EXPECT_TRUE(entry().pendingMemories->isEmpty());

        store->recordReplyFeedback(k.first, true);
        // For feedback the later entry wins as a whole: its spelling and its rating both replace
        // the earlier ones.
        store->recordReplyFeedback(k.second, false);
        const QList<ReplyFeedback> feedback = *entry().profile.replyStyle->feedback;
        ASSERT_EQ(feedback.size(), 1);
        EXPECT_EQ(feedback.first().text, k.second);
        EXPECT_FALSE(feedback.first().liked);
    }
}
