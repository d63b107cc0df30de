/*
 * Sends one invented question to the Codex engine and saves the answer as JSON. Control runs in
 * one line: read the saved configuration, refresh the account, analyze, write. Each step throws if
 * it cannot go on, so the output is written only after an answer has come back.
 */
#include "checks/NaturalReplyLiveCheck.h"

#include "base/CoachError.h"
#include "checks/SelfCheckSupport.h"
#include "model/CodexService.h"
#include "model/KnowledgeLibrary.h"

#include <QJsonObject>

#include <cstdio>

using namespace Qt::Literals::StringLiterals;

namespace NaturalReplyLiveCheck {
namespace {

const QString kQuestion = u"虚构场景：我们在互相了解，对方刚说‘今天忙了一天，终于下班了’。帮我回一下，不邀约，不端着。"_s;

Conversation fixtureConversation() {
    RelationshipProfile profile;
    profile.alias = u"虚构对象"_s;
    profile.stage = u"认识与了解"_s;
    profile.goal = u"写好回复"_s;
    profile.speakerMapping = u"未确认；请勿猜测聊天双方身份"_s;
    ReplyStyle style;
    // The sample replies are separated by line breaks, one message per line.
    style.samples = u"好呀\n那就周六\n这家我也想去\n行 我晚点找你\n哈哈 你这么一说还真是"_s;
    style.preferences = u"短句，不用表情，不要书面语"_s;
    style.avoidedExpressions = u"我理解你的感受，谢谢你的坦诚"_s;
    profile.replyStyle = style;

    ChatMessage question;
    question.role = MessageRole::User;
    question.text = kQuestion;

    Conversation c;
    c.profile = profile;
    c.messages.append(question);
    return c;
}

// The runtime child is stopped on every way out once the account was asked for.
struct ShutdownGuard {
    ~ShutdownGuard() { CodexService::shared().transport().shutdown(); }
};

}  // namespace

QCoro::Task<void> run(QString resources, QString output) {
    const std::optional<ModelConfiguration> configuration = selfcheck::savedCodexConfiguration();
    if (!configuration) throw CoachError(u"Live sample requires the existing ChatGPT configuration; no paid API fallback"_s);

    CodexService& codex = CodexService::shared();
    // Declared before the refresh, so a missing login or a failed analysis also shuts the runtime
    // down.
    const ShutdownGuard stop;
    QCoro::Task<void> refresh = codex.account().refreshAccount();
    co_await refresh;
    // The login state is read only after the refresh has completed.
    if (!codex.account().isLoggedIn()) throw CoachError(u"Existing app account is unavailable; no login changes made"_s);

    const KnowledgeLibrary library(resources);
    QCoro::Task<AnalysisResponse> analysis = codex.turn().analyze(fixtureConversation(), *configuration, &library);
    const AnalysisResponse response = co_await analysis;

    // The model is the configured one, not a name taken from the reply.
    const QJsonObject sample{
        {u"model"_s, configuration->model}, {u"question"_s, kQuestion}, {u"reply"_s, response.text}, {u"synthetic"_s, true}};
    selfcheck::writeJsonAtomically(output, sample);
    // Reached only after the write succeeded, since a write error throws.
    std::fputs("LIVE SAMPLE: saved synthetic response; semantic review required\n", stdout);
    std::fflush(stdout);
}

}  // namespace NaturalReplyLiveCheck
