/*
 * Sends one synthetic question from a real AppStore to a loopback service and checks that a single
 * exchange results and is saved. The store gets a configuration, a pending attachment and a draft,
 * sending is requested three times, and the coroutine then polls until the reply is in. With the
 * natural-reply option a reply style is planted before sending, and a second store on the same
 * folder and settings has to find it again.
 */
#include "checks/DirectSendSelfCheck.h"

#include "checks/SelfCheckSupport.h"

#include "base/CoachError.h"
#include "base/TextRules.h"
#include "checks/IsolatedStorage.h"
#include "model/CoachClient.h"
#include "model/KnowledgeLibrary.h"
#include "store/AppStore.h"
#include "store/StandardModelServices.h"

#include <QCoro/QCoroTimer>
#include <QDir>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>
#include <QUuid>

#include <chrono>
#include <memory>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace DirectSendSelfCheck {
namespace {

const QString kQuestion = u"虚构问题：如何安排一次见面？"_s;
// Searched for as plain text in the encoded profile, which works because it holds no character
// that JSON would escape.
const QString kSentinel = u"VOICE_SAMPLE_SENTINEL"_s;

using selfcheck::expect;

RelationshipProfile voiceProfile() {
    // Built through the JSON form, so that a reply style without feedback
    // and the profile's members must decode as the records define them.
    QJsonObject o = json::toJson(RelationshipProfile{});
    QJsonObject style;
    style.insert(u"samples"_s, kSentinel);
    style.insert(u"preferences"_s, u"VOICE_PREFERENCE_SENTINEL"_s);
    style.insert(u"avoidedExpressions"_s, u"VOICE_AVOID_SENTINEL"_s);
    o.insert(u"replyStyle"_s, style);
    return json::fromJson<RelationshipProfile>(json::parse(json::compact(o)));
}

// Gives an empty string if there is no current conversation or the bytes are not valid UTF-8.
QString profileText(const AppStore& store) {
    const std::optional<Conversation> c = store.current();
    if (!c) return {};
    return text::decodeUtf8(json::compact(json::toJson(c->profile))).value_or(QString());
}

void checkVoice(const QString& resources, const QString& folder, const std::shared_ptr<QSettings>& suite,
                const QStringList& arguments) {
    // A second store on the same folder and settings plays the restarted application; it can know
    // the samples only from what was saved.
    std::unique_ptr<AppStore> reopened = selfcheck::httpFixtureStore(resources, folder, suite, arguments);
    expect(profileText(*reopened).contains(kSentinel), u"Voice samples did not survive save and restart"_s);

    // Each text is 100 characters over its limit: 2600 against 2500, 600 against 500 and 400
    // against 300. The setter must cut them to exactly the limit, neither refusing nor emptying
    // them.
    reopened->replyStyleBinding(ReplyStyle::Field::Samples).set(u"呀"_s.repeated(2600));
    reopened->replyStyleBinding(ReplyStyle::Field::Preferences).set(u"短"_s.repeated(600));
    reopened->replyStyleBinding(ReplyStyle::Field::AvoidedExpressions).set(u"词"_s.repeated(400));
    const std::optional<Conversation> c = reopened->current();
    const bool cut = c && c->profile.replyStyle && text::length(c->profile.replyStyle->samples) == 2500 &&
                     text::length(c->profile.replyStyle->preferences) == 500 &&
                     text::length(c->profile.replyStyle->avoidedExpressions) == 300;
    expect(cut, u"Voice field limits failed"_s);

    // The new conversation becomes the current one, and its profile must not inherit the samples.
    reopened->newConversation();
    expect(!profileText(*reopened).contains(kSentinel), u"Voice samples leaked into a different relationship"_s);

    const KnowledgeLibrary library(resources);
    // Both calls pass the same second argument, so the difference comes from the question: a
    // greeting selects no article, a threat puts the legal safety article first.
    const QList<KnowledgeArticle> greeting = library.selected(u"你好"_s, u"看清关系"_s);
    const QList<KnowledgeArticle> threat = library.selected(u"我被跟踪威胁"_s, u"看清关系"_s);
    expect(greeting.isEmpty() && !threat.isEmpty() && threat.first().id.contains(u"17-中国法律安全"_s),
           u"Greeting or safety knowledge routing failed"_s);
}

}  // namespace

QCoro::Task<void> run(QString resources, QString endpoint, QStringList arguments) {
    // Any other endpoint is refused before storage is created or anything is sent.
    expect(selfcheck::isLoopbackFixture(endpoint), u"Check requires loopback fixture"_s);

    // Declared first, removed last: the stores go before their storage.
    isolated::Suite suite(u"com.vosko.tandril.direct-send."_s + json::uuidText(QUuid::createUuid()));
    isolated::PrivateFolder folder(QDir::tempPath() + u"/Tandril-direct-send-"_s + json::uuidText(QUuid::createUuid()));

    std::unique_ptr<AppStore> store = selfcheck::httpFixtureStore(resources, folder.path(), suite.settings(), arguments);
    const bool natural = arguments.contains(u"--natural-reply-check"_s);
    // Comes before first(), which needs a non-empty list.
    expect(!store->conversations().isEmpty(), u"Single send did not complete directly with one response"_s);
    const QUuid first = store->conversations().first().id;
    if (natural) {
        // Planted before the send, so that the profile is part of what this store saves and
        // checkVoice can look for it after reopening.
        RelationshipProfile profile = voiceProfile();
        store->editConversation(first, [&](Conversation& c) { c.profile = profile; });
    }
    store->setConfiguration(ModelConfiguration{json::named<ModelProvider>(u"local fixture"_s), endpoint, u"synthetic-model"_s});
    store->editConversation(first, [](Conversation& c) {
        c.pendingAttachment = PrivateEvidence{u"SYNTHETIC_ATTACHMENT"_s, 1, 0, {}};
    });

    store->setDraft(kQuestion);
    store->requestAnalysis();
    // The first repeat follows at once, the next after 30 ms, when the request may be under way or
    // already answered. Neither may add an exchange.
    store->requestAnalysis();
    co_await QCoro::sleepFor(30ms);
    store->requestAnalysis();

    // Both conditions are needed, since the reply may already be listed while the store is still
    // busy finishing the request.
    auto finished = [&store]() {
        const std::optional<Conversation> c = store->current();
        return c && c->messages.size() == 2 && !store->isBusy();
    };
    // Sleeps at most 100 times 20 ms, about two seconds. Running out of time raises nothing here;
    // the expectation below then fails.
    for (int sleeps = 0; !finished() && sleeps < 100; ++sleeps) co_await QCoro::sleepFor(20ms);

    {
        const std::optional<Conversation> c = store->current();
        // The last message must be the fixture's reply, and the draft and the attachment must both
        // be gone, as they went out with the question.
        const bool direct = !store->error() && !store->isBusy() && c && c->messages.size() == 2 &&
                            c->messages.last().text == u"SYNTHETIC_REPLY"_s && store->draft().isEmpty() && !c->pendingAttachment;
        expect(direct, u"Single send did not complete directly with one response"_s);
    }

    // Loaded before checkVoice, which edits the profile and adds a conversation in the same
    // folder; after that, first() might be a different conversation.
    const ConversationSnapshot saved = ConversationSnapshot::load(store->historyFilePath());
    if (natural) checkVoice(resources, folder.path(), suite.settings(), arguments);
    expect(!saved.conversations.isEmpty() && saved.conversations.first().messages.size() == 2,
           u"Direct-send conversation not saved"_s);
}

}  // namespace DirectSendSelfCheck
