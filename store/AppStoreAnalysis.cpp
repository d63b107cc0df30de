// The analysis road: whether sending is possible, the local status answer,
// the engine gate, the preparation step, and the analysis task with its
// partial answers, completion, failure and rewrite deadline.

#include "store/AppStore.h"

#include "base/CoachError.h"
#include "base/TextRules.h"
#include "records/AppStatusResponder.h"
#include "records/ReplyPresentation.h"
#include "records/TextLimits.h"

using namespace Qt::Literals::StringLiterals;

namespace {

// Takes the draft of the selected conversation to a finished, failed or interrupted answer.
// requestAnalysis either answers a status question locally or passes the engine gate and starts a
// timer-driven preparation, which gathers the evidence and hands over to analyze. analyze saves
// the question with an empty placeholder before runAnalysis awaits the engine; partial texts fill
// that placeholder until complete or fail settles it. Both end in cleanUpAnalysis, which releases
// the busy state. m_preparationID, m_pending and m_activeAnalysisID tie each step to the request
// it began with, so a changed draft or a late timeout cannot act on another one.
constexpr qsizetype rewriteCandidateLimit = 4000;
constexpr qsizetype waitingMemoryLimit = 20;

const QString attachmentOnlyQuestion = u"请帮我分析这些资料，并给出下一步建议。"_s;

ChatMessage* findMessage(Conversation& c, const QUuid& id) {
    for (ChatMessage& m : c.messages)
        if (m.id == id) return &m;
    return nullptr;
}

}  // namespace

// ---- sending ----

std::optional<ChatMessage> AppStore::retryableUser(const Conversation& c) const {
    qsizetype last = -1;
    for (qsizetype i = c.messages.size() - 1; i >= 0; --i)
        if (c.messages[i].role == MessageRole::User) {
            last = i;
            break;
        }
    if (last < 0) return std::nullopt;
    for (qsizetype i = last + 1; i < c.messages.size(); ++i)
        if (c.messages[i].role == MessageRole::Assistant && !c.messages[i].generationState) return std::nullopt;
    return c.messages[last];
}

// A non-blank draft is enough here even with no conversation selected, so requestAnalysis also
// checks currentEntry. With a blank draft there must be a question to retry or an attachment
// waiting.
bool AppStore::canAnalyze() const {
    if (m_isBusy || m_isReading || m_isPreparingAnalysis) return false;
    const qsizetype at = m_selectedID ? indexOf(*m_selectedID) : -1;
    const Conversation* c = at >= 0 ? &m_conversations[at] : nullptr;
    if (c && c->isDemo) return false;
    if (!text::isBlank(m_draft)) return true;
    if (!c) return false;
    return retryableUser(*c).has_value() || c->pendingAttachment.has_value();
}

void AppStore::requestAnalysis() {
    if (!canAnalyze() || !currentEntry()) return;
    if (text::length(m_draft) > limits::questionText) {
        setError(u"输入超过40,000字，请缩短本次问题。"_s);
        return;
    }
    const QString question = text::trimmed(m_draft);
    // A candidate being rewritten is the user's own message, never a
    // question about this program, whatever it says ("你能删除…", say).
    const bool rewrite = m_refinementDraft && *m_refinementDraft == m_draft;
    if (!question.isEmpty() && !rewrite && offerLocalAnswer(question)) return;
    if (!passEngineGate()) return;
    startPreparation();
}

// Returns true when the question was answered here and the engine must not be called. The answer
// is stored without a generationState, so retryableUser treats the question as settled.
bool AppStore::offerLocalAnswer(const QString& question) {
    const auto status = LocalTrainingStatus::load(m_resources + u"/local-training-status.json");
    const auto answer = AppStatusResponder::response(question, m_configuration, true, status);
    if (!answer) return false;
    // The id is copied because the conversation is edited below and then looked up again for the
    // notice.
    const QUuid id = currentEntry()->id;
    cancelPreparation();
    editConversation(id, [&](Conversation& c) {
        ChatMessage asked;
        asked.role = MessageRole::User;
        asked.text = question;
        ChatMessage answered;
        answered.role = MessageRole::Assistant;
        answered.text = *answer;
        c.messages.append(asked);
        c.messages.append(answered);
        c.updatedAt = Instant::now();
    });
    setDraft(QString());
    setError(std::nullopt);
    const Conversation* c = find(id);
    setNotice(c && c->pendingAttachment ? u"已根据本机状态答复；待发送附件仍保留。"_s : u"已根据本机状态答复；未调用模型。"_s);
    save();
    return true;
}

// Settings open only for a missing login or key. A refused endpoint shows just the error, and a
// local server needs no key.
bool AppStore::passEngineGate() {
    if (m_configuration.provider == ModelProvider::Codex) {
        if (!m_services.codex || !m_services.codex->isLoggedIn()) {
            setShowSettings(true);
            setError(u"请先在模型设置中登录 ChatGPT。输入内容会保留。"_s);
            return false;
        }
        return true;
    }
    if (m_services.http) {
        try {
            m_services.http->checkEndpoint(m_configuration);
        } catch (const std::exception& e) {
            setError(describe(e));
            return false;
        }
    }
    if (isLocalServer()) return true;
    if (!m_services.http || !m_services.http->hasKey(m_configuration.baseURL)) {
        setShowSettings(true);
        setError(HttpModelService::notConnectedText);
        return false;
    }
    return true;
}

// ---- the preparation step ----

void AppStore::startPreparation() {
    // Must come first: it clears the flag, the note and any earlier request, all of which are set
    // anew below.
    cancelPreparation();
    m_preparationID = QUuid::createUuid();
    // The raw draft is kept beside the trimmed question so that runPreparation can compare it with
    // m_draft exactly. current() must hold a value here, which requestAnalysis has checked.
    m_preparation = Preparation{text::trimmed(m_draft), *current(), m_preparationID, m_draft, m_configuration};
    setPreparingAnalysis(true);
    setError(std::nullopt);
    setPreparationNote(u"正在本机准备相关资料，原文不显示…"_s);
    // Runs at the next turn of the event loop; cancelPreparation stops it.
    m_preparationTimer.start();
}

void AppStore::runPreparation() {
    if (!m_preparation) return;
    // Moved out and reset at once, so a second call finds nothing to do.
    const Preparation p = std::move(*m_preparation);
    m_preparation.reset();
    const bool current = p.token == m_preparationID;

    QList<PrivateEvidence> candidates;
    // A waiting attachment takes precedence. Only an empty question without one reuses the
    // evidence of the message being retried.
    if (p.conversation.pendingAttachment)
        candidates.append(*p.conversation.pendingAttachment);
    else if (p.question.isEmpty())
        if (auto retry = retryableUser(p.conversation); retry && retry->privateEvidence)
            candidates.append(*retry->privateEvidence);
    const std::optional<PrivateEvidence> evidence = PrivateEvidence::combining(candidates);

    // Question and evidence share one limit: 30,000 characters of question with 12,000 of evidence
    // make 42,000 and are refused, though each alone would pass.
    const qsizetype total = text::length(p.question) + (evidence ? text::length(evidence->text) : 0);
    if (total > limits::questionText) {
        if (current) {
            setPreparingAnalysis(false);
            setError(u"本次问题与私密参考合计超过40,000字，请移除过大的附件或缩短问题。"_s);
        }
        return;
    }

    // The local flag named current hides the method, hence this->.
    const std::optional<Conversation> now = this->current();
    const bool stale = !current || m_selectedID != p.conversation.id || m_draft != p.draft || !now ||
                       !(now->profile == p.conversation.profile) || !(m_configuration == p.configuration);
    // A stale preparation is dropped without an error. The flag and note are touched only while
    // the token is still current, since otherwise they belong to a newer request.
    if (stale) {
        if (current) {
            setPreparingAnalysis(false);
            setPreparationNote(std::nullopt);
        }
        return;
    }

    m_pending = PendingRequest{p.conversation.id, p.draft, p.conversation.profile, p.configuration, evidence};
    // The flag must fall before analyze, because canAnalyze refuses while a preparation is
    // running.
    setPreparingAnalysis(false);
    analyze();
}

// ---- analyze ----

void AppStore::analyze() {
    const std::optional<Conversation> cur = current();
    if (!canAnalyze() || !cur || !m_pending || m_pending->id != cur->id || m_pending->draft != m_draft ||
        !(m_pending->profile == cur->profile) || !(m_pending->configuration == m_configuration)) {
        cancelPreparation();
        setError(u"问题或关系已经变更，请重新点击生成建议。"_s);
        return;
    }

    // Changes are made on a copy and put in place in one edit further down.
    Conversation copy = *cur;
    AnalysisJob job;
    // The job takes its own evidence and configuration because cancelPreparation below resets
    // m_pending.
    job.evidence = m_pending->evidence;
    job.configuration = m_pending->configuration;
    job.sentAttachment = copy.pendingAttachment;
    job.conversationID = copy.id;
    QString question = text::trimmed(m_draft);

    bool resent = false;
    if (question.isEmpty()) {
        if (auto retry = retryableUser(copy)) {
            // A retry updates the evidence of the existing message instead of adding a second copy
            // of the question.
            if (ChatMessage* m = findMessage(copy, retry->id)) m->privateEvidence = job.evidence;
            resent = true;
        } else {
            question = attachmentOnlyQuestion;
        }
    }
    if (!resent) {
        ChatMessage asked;
        asked.role = MessageRole::User;
        asked.text = question;
        asked.privateEvidence = job.evidence;
        // The mark holds only if the draft is unchanged since refineReply wrote it; an edited
        // draft goes out as an ordinary question.
        if (m_refinementDraft && *m_refinementDraft == m_draft) asked.isReplyRefinement = true;
        copy.messages.append(asked);
    }
    m_refinementDraft.reset();
    for (qsizetype i = copy.messages.size() - 1; i >= 0; --i)
        if (copy.messages[i].role == MessageRole::User) {
            job.sourceQuestion = copy.messages[i];
            break;
        }
    // The question now lives in a message, so the saved draft, m_draft and the m_drafts entry are
    // all emptied.
    copy.savedDraft.reset();
    cancelPreparation();

    ChatMessage placeholder;
    placeholder.role = MessageRole::Assistant;
    placeholder.generationState = GenerationState::Generating;
    job.placeholder = placeholder;
    // Taken before the placeholder is appended, so the engine receives a conversation without the
    // empty assistant message.
    job.sent = copy;
    job.rewrite = copy.isRefiningReply();

    m_lastAnswerReading.reset();
    editConversation(copy.id, [&](Conversation& c) {
        c = copy;
        c.messages.append(placeholder);
    });
    setDraft(QString());
    m_drafts[copy.id] = QString();

    // Nothing is sent unless the question is on record. On failure the placeholder becomes Failed,
    // which leaves the question retryable, and no cleanup is needed because the busy state is not
    // yet set.
    if (!save()) {
        editConversation(copy.id, [&](Conversation& c) {
            if (ChatMessage* m = findMessage(c, placeholder.id)) m->generationState = GenerationState::Failed;
        });
        return;
    }

    setBusy(true);
    setError(std::nullopt);
    setAnalysisStartedAt(QDateTime::currentDateTimeUtc());
    setAnalysisIsRefinement(job.rewrite);
    m_analysisTimedOut = false;
    m_activeAnalysisID = placeholder.id;
    m_analysisCancellation = std::make_shared<Cancellation>();
    runAnalysis(std::move(job), m_analysisCancellation);
}

// The arguments are passed by value because the coroutine outlives the caller's frame once it
// suspends.
QCoro::Task<void> AppStore::runAnalysis(AnalysisJob job, std::shared_ptr<Cancellation> cancellation) {
    return m_lifetime.run(this, &AppStore::runAnalysis, std::move(job), std::move(cancellation));
}

QCoro::Task<void> AppStore::runAnalysis(LifetimeGuard<AppStore> self, AnalysisJob job,
                                        std::shared_ptr<Cancellation> cancellation) {
    if (job.rewrite) {
        const QUuid placeholderID = job.placeholder.id;
        // Drops the handler of an earlier rewrite, which would otherwise stay connected beside the
        // new one.
        m_watchdog.disconnect();
        connect(&m_watchdog, &QTimer::timeout, this, [this, placeholderID] {
            if (m_activeAnalysisID != placeholderID || !m_analysisCancellation) return;
            // Set before cancelling so that fail can tell the deadline from a stop by the user.
            m_analysisTimedOut = true;
            m_analysisCancellation->cancel();
        });
        m_watchdog.setTimerType(Qt::PreciseTimer);
        m_watchdog.start(m_rewriteDeadlineMs);
    }

    std::optional<AnalysisResponse> response;
    std::exception_ptr failure;
    try {
        PartialHandler onPartial = [self, job](const QString& text) {
            if (self) self->handlePartial(job, text);
        };
        if (job.configuration.provider == ModelProvider::Codex) {
            // The local shared pointer keeps the engine alive across the await, even if the
            // service is replaced meanwhile.
            const std::shared_ptr<CodexModelService> engine = m_services.codex;
            if (!engine) throw CoachError(u"请先在模型设置中登录 ChatGPT。输入内容会保留。"_s);
            response = co_await engine->analyze(job.sent, job.configuration, &library(), onPartial, cancellation);
        } else {
            const std::shared_ptr<HttpModelService> engine = m_services.http;
            if (!engine) throw CoachError(HttpModelService::notConnectedText);
            const QString key = engine->readKey(job.configuration.baseURL);
            response = co_await engine->analyze(job.sent, job.configuration, key, &library(), onPartial, cancellation);
        }
    } catch (...) {
        // Kept for later, because the guard has to be tested before any member is touched.
        failure = std::current_exception();
    }
    // The store may have been destroyed during the await; from here on members are used directly.
    if (!self) co_return;

    try {
        if (failure) std::rethrow_exception(failure);
        // An answer that arrives after cancellation is discarded and handled as a cancellation.
        if (cancellation->isCancelled()) throw CancellationError();
        complete(job, *response);
    } catch (const std::exception& e) {
        try {
            fail(job, e, cancellation->isCancelled());
        } catch (...) {
            // Even if reporting the failure throws, the busy state must be released, or no further
            // analysis could start.
            cleanUpAnalysis();
        }
    } catch (...) {
        cleanUpAnalysis();
    }
}

// The text replaces what is shown rather than extending it, so each partial must carry the answer
// so far. Once the placeholder has left Generating, late partials are ignored, and an unchanged
// text causes no save.
void AppStore::handlePartial(const AnalysisJob& job, const QString& text) {
    Conversation* c = find(job.conversationID);
    if (!c) return;
    ChatMessage* placeholder = findMessage(*c, job.placeholder.id);
    if (!placeholder || placeholder->generationState != GenerationState::Generating) return;
    QString shown = ReplyPresentation::visiblePartial(text);
    if (job.evidence) shown = job.evidence->protectingPartialDisplay(shown, job.sourceQuestion.text);
    if (placeholder->text == shown) return;
    placeholder->text = shown;
    saveWhileRedrawing(c->id, Part::Messages);
}

// The answer's save is written on the write thread while the views lay the
// new text out; the scope's end waits for it, so the turn ends with the text
// on disk and nothing paints it or runs after it before that.
void AppStore::saveWhileRedrawing(const QUuid& id, Parts parts) {
    EditSaveScope writing(*this);
    markChanged(id, parts);  // before the encoding
    startScopedSave();
    Q_EMIT conversationChanged(id, parts);
}

// If the conversation or placeholder is gone, the answer is dropped and only the cleanup runs.
void AppStore::complete(const AnalysisJob& job, const AnalysisResponse& response) {
    Conversation* c = find(job.conversationID);
    ChatMessage* placeholder = c ? findMessage(*c, job.placeholder.id) : nullptr;
    if (!placeholder) {
        cleanUpAnalysis();
        return;
    }
    const ReplyPresentation presentation =
        ReplyPresentation::parse(response.text, job.sourceQuestion.visibleText(), job.sourceQuestion.id);
    QString shown = presentation.visibleText;
    if (job.evidence) shown = job.evidence->protectingDisplay(shown, job.sourceQuestion.text);
    m_lastAnswerReading = AnswerReading{placeholder->id, job.sourceQuestion.visibleText(), presentation};
    // Cleared in the stored reading only; the local presentation still supplies the suggestions
    // below.
    m_lastAnswerReading->presentation.memorySuggestions.clear();
    placeholder->text = shown;
    placeholder->references = response.references;
    // An empty state marks the answer as finished, which also stops retryableUser from offering
    // the question.
    placeholder->generationState.reset();
    // An attachment exchanged while the engine was working differs from the one sent and stays
    // waiting.
    if (c->pendingAttachment == job.sentAttachment) c->pendingAttachment.reset();

    if (!job.evidence && !job.rewrite) {
        QList<RelationshipMemory> waiting = c->pendingMemories.value_or(QList<RelationshipMemory>());
        const QList<RelationshipMemory> confirmed = c->profile.memories.value_or(QList<RelationshipMemory>());
        auto known = [](const QList<RelationshipMemory>& list, const QString& t) {
            return std::any_of(list.cbegin(), list.cend(), [&](const RelationshipMemory& m) { return text::equal(m.text, t); });
        };
        // waiting grows inside the loop, so duplicates within one answer are caught as well.
        for (const RelationshipMemory& s : presentation.memorySuggestions)
            if (!known(confirmed, s.text) && !known(waiting, s.text)) waiting.append(s);
        // Keeps the newest entries: 18 waiting plus 5 new make 23, and mid(3) drops the three
        // oldest.
        if (waiting.size() > waitingMemoryLimit) waiting = waiting.mid(waiting.size() - waitingMemoryLimit);
        c->pendingMemories = waiting;
    }
    c->updatedAt = Instant::now();
    saveWhileRedrawing(c->id, Part::Messages | Part::Attachment | Part::Memories);
    if (job.rewrite) setNotice(u"改写完成，结果已显示在会话下方。"_s);
    cleanUpAnalysis();
}

void AppStore::fail(const AnalysisJob& job, const std::exception& e, bool cancelled) {
    // The deadline also cancels, so it is ruled out first; a timeout ends as Failed, a user's stop
    // as Interrupted. Text already received stays in the placeholder.
    const bool interrupted = !m_analysisTimedOut && (cancelled || dynamic_cast<const CancellationError*>(&e));
    if (Conversation* c = find(job.conversationID))
        if (ChatMessage* placeholder = findMessage(*c, job.placeholder.id)) {
            placeholder->generationState = interrupted ? GenerationState::Interrupted : GenerationState::Failed;
            touched(c->id, Part::Messages);
            save();
        }
    if (m_analysisTimedOut)
        setError(u"改写等待超过45秒，已停止等待。原候选和已收到的内容已保留，可点击生成建议重试。"_s);
    else if (interrupted)
        setNotice(u"已停止等待，已显示的内容标为未完成。问题与待发附件已保留，可重新生成；服务方可能仍在处理原请求。"_s);
    else
        setError(u"生成未完成，问题与待发附件已保留。"_s + describe(e));
    cleanUpAnalysis();
}

// Common end of a started analysis. Resetting the cancellation drops only the store's share; the
// coroutine holds its own.
void AppStore::cleanUpAnalysis() {
    m_watchdog.stop();
    setBusy(false);
    m_analysisCancellation.reset();
    setAnalysisStartedAt(std::nullopt);
    m_activeAnalysisID.reset();
}

// Only asks for the stop. The busy state lasts until the engine call returns and runAnalysis
// reaches fail.
void AppStore::cancelAnalysis() {
    if (m_analysisCancellation) m_analysisCancellation->cancel();
}

// ---- rewrite, progress ----

void AppStore::refineReply(const QString& candidate, const QString& instruction) {
    if (m_isBusy || m_isPreparingAnalysis || m_isReading) return;
    if (const Conversation* c = currentEntry(); c && c->isDemo) return;
    if (!text::isBlank(m_draft)) {
        setError(u"输入框还有草稿，请先处理草稿，再改写候选。"_s);
        return;
    }
    // Only the candidate is cut: one of 5,000 characters goes in as its first 4,000, after the
    // full instruction.
    setDraft(instruction + u"保留事实和原意，只给改好的一条，不加解释：\n" + text::prefix(candidate, rewriteCandidateLimit));
    // Must follow setDraft, since the rewrite is recognised by comparing this copy with the draft.
    // If the request is refused, both remain and a later attempt still counts as a rewrite.
    m_refinementDraft = m_draft;
    requestAnalysis();
}

QString AppStore::analysisProgress(const QDateTime& now) const {
    if (m_isPreparingAnalysis) return m_preparationNote.value_or(u"正在准备…"_s);
    qint64 seconds = 0;
    // Whole seconds, rounded down: 12,900 ms shows 12. A clock set back gives 0 rather than a
    // negative wait.
    if (m_analysisStartedAt) seconds = std::max<qint64>(0, m_analysisStartedAt->msecsTo(now) / 1000);
    if (m_analysisIsRefinement) return u"正在改写候选 · 已等待"_s + QString::number(seconds) + u"秒，最多45秒 · 结果显示在下方";
    return u"正在等待模型回复 · "_s + QString::number(seconds) + u"秒";
}

void AppStore::cancelPreparation() {
    m_preparationTimer.stop();
    m_preparation.reset();
    // A fresh token makes any preparation already taken out by runPreparation count as outdated.
    m_preparationID = QUuid::createUuid();
    setPreparingAnalysis(false);
    m_pending.reset();
    setPreparationNote(std::nullopt);
}
