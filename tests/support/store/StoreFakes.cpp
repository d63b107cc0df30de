/*
 * Implements the scripted seams so that a test decides when each asynchronous step ends and how. A
 * held step creates a ScriptedCall, puts it where the test can reach it and awaits its done
 * signal; settling it resumes the coroutine, which then returns or throws what the test has set.
 * Steps that are not held answer from plain fields, and an error field that is set is thrown
 * before anything changes. The writer differs in that it records each write and then passes it to
 * the real one.
 */
#include "support/store/StoreFakes.h"

#include <QCoro/QCoroSignal>
#include <QTimer>

using namespace Qt::Literals::StringLiterals;

void ScriptedEngine::checkEndpoint(const ModelConfiguration&) const {
    if (endpointError) throw CoachError(*endpointError);
}

bool ScriptedEngine::hasKey(const QString& baseURL) {
    ++hasKeyCalls;
    return keys.contains(baseURL);
}

QCoro::Task<bool> ScriptedEngine::hasKeyInBackground(QString baseURL) {
    if (holdKeyProbes) {
        // The local pointer keeps the gate alive across the wait even if the test removes it from
        // the queue.
        auto gate = std::make_shared<ScriptedCall>();
        heldKeyProbes.push_back(gate);
        co_await qCoro(gate.get(), &ScriptedCall::done);
    }
    // Asked after the wait, so a key saved while the probe was held is found, and hasKeyCalls
    // rises only now.
    co_return hasKey(baseURL);
}

QString ScriptedEngine::readKey(const QString& baseURL) {
    if (readKeyError) throw CoachError(*readKeyError);
    // An unknown address gives an empty string, not an error.
    return keys.value(baseURL);
}

void ScriptedEngine::saveKey(const QString& key, const QString& baseURL) {
    if (saveKeyError) throw CoachError(*saveKeyError);
    keys.insert(baseURL, key);
}

void ScriptedEngine::deleteKey(const QString& baseURL) {
    if (deleteKeyError) throw CoachError(*deleteKeyError);
    keys.remove(baseURL);
}

QCoro::Task<QList<AvailableModel>> ScriptedEngine::models(ModelConfiguration configuration, QString key) {
    if (!holdModels) co_return QList<AvailableModel>{};
    auto held = std::make_shared<HeldModels>();
    held->configuration = std::move(configuration);
    held->key = std::move(key);
    // Queued with its arguments filled in, so the test can inspect the request before answering
    // it.
    modelRequests.push_back(held);
    co_await qCoro(held->gate.get(), &ScriptedCall::done);
    // A failure wins over a result if both were set.
    if (held->failure) throw CoachError(*held->failure);
    co_return held->result;
}

// The three account actions only count: the test changes loggedIn or loggingIn itself and calls
// publish to announce it.
QCoro::Task<void> ScriptedEngine::startLogin() {
    ++logins;
    co_return;
}

QCoro::Task<void> ScriptedEngine::cancelLogin() {
    ++cancels;
    co_return;
}

QCoro::Task<void> ScriptedEngine::logout() {
    ++logouts;
    co_return;
}

QCoro::Task<void> ScriptedEngine::refreshAccount() {
    // Counted before the hold, so a refresh still waiting is included.
    ++refreshes;
    if (!holdRefresh) co_return;
    auto gate = std::make_shared<ScriptedCall>();
    heldRefreshes.push_back(gate);
    co_await qCoro(gate.get(), &ScriptedCall::done);
}

QCoro::Task<QList<AvailableModel>> ScriptedEngine::models() { co_return QList<AvailableModel>{}; }

QCoro::Task<AnalysisResponse> ScriptedEngine::analyze(Conversation conversation, ModelConfiguration configuration, QString key,
                                                      const KnowledgeLibrary*, PartialHandler onPartial,
                                                      std::shared_ptr<Cancellation> cancellation) {
    return run(std::move(conversation), std::move(configuration), std::move(key), std::move(onPartial), std::move(cancellation));
}

QCoro::Task<AnalysisResponse> ScriptedEngine::analyze(Conversation conversation, ModelConfiguration configuration,
                                                      const KnowledgeLibrary*, PartialHandler onPartial,
                                                      std::shared_ptr<Cancellation> cancellation) {
    // This overload takes no key, so the recorded call has an empty one.
    return run(std::move(conversation), std::move(configuration), QString(), std::move(onPartial), std::move(cancellation));
}

// Both analyze overloads end here. The call is recorded first, then waits for the test, a
// cancellation or the automatic reply, whichever settles it first.
QCoro::Task<AnalysisResponse> ScriptedEngine::run(Conversation conversation, ModelConfiguration configuration, QString key,
                                                  PartialHandler onPartial, std::shared_ptr<Cancellation> cancellation) {
    auto call = std::make_shared<ScriptedCall>();
    call->conversation = std::move(conversation);
    call->configuration = std::move(configuration);
    call->key = std::move(key);
    call->onPartial = std::move(onPartial);
    calls.push_back(call);
    if (cancellation)
        QObject::connect(cancellation.get(), &Cancellation::cancelled, call.get(), [c = call.get()] {
            c->cancelled = true;
            c->settle();
        });
    if (autoResponse) {
        // Deferred to the event loop, so the reply arrives after the coroutine has begun to wait,
        // as a real one would. Both automatic fields are read when the timer fires, not when the
        // call is made, and the reply is copied so later calls can use it again.
        QTimer::singleShot(0, call.get(), [this, c = call.get()] {
            for (const QString& p : autoPartials.value_or(QList<QString>())) c->partial(p);
            c->finish(*autoResponse);
        });
    }
    // The signal is emitted once at most, so awaiting a call that is already settled would never
    // resume.
    if (!call->settled) co_await qCoro(call.get(), &ScriptedCall::done);
    // Cancellation is tested first because a cancelled call may have no response to return.
    if (call->cancelled) throw CancellationError();
    if (call->failure) std::rethrow_exception(call->failure);
    co_return *call->response;
}

QList<QString> ScriptedPanels::chooseToOpen(const OpenPanelRequest& request) {
    openRequests.append(request);
    // With no answer queued, nothing is chosen; the request has been kept all the same.
    if (openAnswers.empty()) return {};
    QList<QString> a = openAnswers.front();
    openAnswers.pop_front();
    return a;
}

std::optional<QString> ScriptedPanels::chooseToSave(const SavePanelRequest& request) {
    saveRequests.append(request);
    if (saveAnswers.empty()) return std::nullopt;
    // A queued answer may itself be nullopt, which puts a declined save between two accepted ones.
    auto a = saveAnswers.front();
    saveAnswers.pop_front();
    return a;
}

// Runs before the real write, so a refused write leaves the file as it was and is not recorded.
// With failingName "conversations.json", a write to /h/data/conversations.json fails while one to
// /h/data/other.json goes through.
void SwitchableWriter::admit(const QString& path, const QByteArray& whole) {
    if (failing && (!failingName || QFileInfo(path).fileName() == *failingName)) throw FileError(failCode, path);
    ++writes;
    paths.append(path);
    written.append({path, whole});
}

void SwitchableWriter::writeAtomically(const QString& path, const QByteArray& bytes, mode_t mode) {
    admit(path, bytes);
    real.writeAtomically(path, bytes, mode);
}

void SwitchableWriter::writePartsAtomically(const QString& path, const QList<QByteArray>& parts, mode_t mode) {
    // Joined for the record only; the real writer still gets the separate parts.
    QByteArray whole;
    for (const QByteArray& p : parts) whole += p;
    admit(path, whole);
    real.writePartsAtomically(path, parts, mode);
}

std::shared_ptr<const storage::KeptFile> SwitchableWriter::writeRangesAtomically(const QString& path,
                                                                                 const QList<storage::WritePart>& parts,
                                                                                 mode_t mode) {
    QByteArray whole;
    for (const storage::WritePart& p : parts) whole += storage::bytesOf(p);
    admit(path, whole);
    return real.writeRangesAtomically(path, parts, mode);
}

QCoro::Task<QString> ScriptedScreenshots::recognize(QList<QString> paths) {
    requests.append(paths);
    if (hold) {
        gate = std::make_shared<ScriptedCall>();
        // A second held call replaces the gate member, so each coroutine keeps its own pointer to
        // the gate it awaits.
        auto g = gate;
        co_await qCoro(g.get(), &ScriptedCall::done);
    }
    // Error and text are read after the wait, so the test can set them while recognition is held.
    if (error) throw CoachError(*error);
    QString result = text;  // a copy: co_return would move from the member
    co_return result;
}

namespace {
const QList<QString> schemes = {u"file"_s, u"http"_s, u"https"_s, u"mailto"_s};
}

OpenedUrls::OpenedUrls() {
    // Handlers are registered for the whole process and by slot name, so renaming open would break
    // them. A scheme outside the list is not caught.
    for (const QString& scheme : schemes) QDesktopServices::setUrlHandler(scheme, this, "open");
}

OpenedUrls::~OpenedUrls() {
    // Leaves no handler for these schemes rather than an earlier one, so two of these objects
    // should not overlap.
    for (const QString& scheme : schemes) QDesktopServices::unsetUrlHandler(scheme);
}
