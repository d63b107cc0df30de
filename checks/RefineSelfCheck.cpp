/*
 * Drives a real store through a question, a rewrite, a cancelled rewrite and a repeated one. Each
 * step starts an action, waits until the store is idle, records an event and checks the message
 * count. Every request adds a question and an answer, so the expected counts run 2, 4, 6, 8, and a
 * step cannot be moved or dropped without changing those after it. The live run uses the signed-in
 * Codex account and stops after the reload check. The fixture run adds a window with screenshots,
 * a deadline and a retry in a reopened store.
 */
#include "checks/RefineSelfCheck.h"

#include "base/CoachError.h"
#include "base/TextRules.h"
#include "checks/IsolatedStorage.h"
#include "checks/SelfCheckSupport.h"
#include "model/CodexService.h"
#include "store/AppStore.h"
#include "store/StandardModelServices.h"
#include "ui/Palette.h"
#include "ui/WorkspaceView.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QCoro/QCoroTimer>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonArray>
#include <QPixmap>
#include <QScreen>
#include <QUuid>
#include <QVBoxLayout>

#include <sys/stat.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>

using namespace Qt::Literals::StringLiterals;
using namespace std::chrono_literals;

namespace RefineSelfCheck {
namespace {

const QString kQuestion = u"虚构场景：对方说今天终于下班了，给我三条自然简短的回复，不邀约。"_s;
const QString kCandidate = u"辛苦啦，今晚好好歇歇"_s;
const QString kRephrase = u"换个自然的说法，保留原意，只给候选回复。"_s;
const QString kShorten = u"再短一点，保留原意，只给简短候选回复。"_s;
const QString kNatural = u"换个自然的说法。"_s;
// One budget for all the phases of a Sequence, not a limit for each. The timeout phase is expected
// to end with a 45-second error, which leaves about 40 seconds for the phases before it.
constexpr qint64 kSequenceLimitMs = 85'000;

using selfcheck::expect;

// The flag decides more than the address: it also selects the store's services, the window, the
// account check and the last two steps.
struct Variant {
    ModelConfiguration configuration;
    bool fixture = false;
};

// The fixture argument wins over the saved configuration, so a fixture run never reads the user's
// own.
Variant chooseVariant(const QStringList& arguments) {
    const qsizetype at = arguments.indexOf(u"--refine-fixture"_s);
    if (at >= 0) {
        // With three arguments and the flag last, at is 2 and 2 + 1 < 3 is false, so the run is
        // refused instead of reading past the list.
        expect(at + 1 < arguments.size(), u"Loopback only: --refine-fixture needs a URL"_s);
        const QString endpoint = arguments.at(at + 1);
        expect(selfcheck::isLoopbackFixture(endpoint), u"Loopback only"_s);
        return {ModelConfiguration{json::named<ModelProvider>(u"local fixture"_s), endpoint, u"synthetic"_s}, true};
    }
    const std::optional<ModelConfiguration> saved = selfcheck::savedCodexConfiguration();
    expect(saved.has_value(), u"Requires existing app model configuration"_s);
    return {*saved, false};
}

// The storage folder may exist from an earlier run, but never as a link
// that would send the history somewhere else.
void refuseLinkedFolder(const QString& folder) {
    struct stat st {};
    // lstat looks at the link itself, where stat would follow it to its target. A folder that does
    // not exist yet makes the call fail and is accepted.
    if (::lstat(QFile::encodeName(folder).constData(), &st) == 0 && S_ISLNK(st.st_mode))
        throw CoachError(u"synthetic-store must be a folder, not a symbolic link"_s);
}

// Called a second time with the same folder and settings for the reopen step, so both stores must
// be built alike.
std::unique_ptr<AppStore> makeStore(const Variant& variant, const QString& resources, const QString& folder,
                                    const std::shared_ptr<QSettings>& settings, const QStringList& arguments) {
    std::unique_ptr<AppStore> store;
    if (variant.fixture) {
        store = selfcheck::httpFixtureStore(resources, folder, settings, arguments);
    } else {
        AppStoreSetup setup;
        setup.resources = resources;
        setup.storageFolder = folder;
        setup.defaults = settings;
        setup.arguments = arguments;
        setup.services.codex = std::make_shared<CodexEngineService>(CodexService::shared());
        store = std::make_unique<AppStore>(std::move(setup));
    }
    store->setConfiguration(variant.configuration);
    return store;
}

// Stops the shared runtime on every way out (a harmless no-op when none ran).
struct CodexShutdown {
    ~CodexShutdown() { CodexService::shared().transport().shutdown(); }
};

QJsonValue orNull(const std::optional<QString>& text) { return text ? QJsonValue(*text) : QJsonValue(QJsonValue::Null); }

double seconds(const QElapsedTimer& clock) { return double(clock.nsecsElapsed()) / 1e9; }

class Sequence {
public:
    // m_folder is computed from m_output, not from the moved parameter. That works because
    // m_output is declared first and is therefore initialised first. The clock for the whole
    // sequence starts here.
    Sequence(AppStore& store, QString output, QString model)
        : m_store(store), m_output(std::move(output)), m_folder(QFileInfo(m_output).absolutePath()), m_model(std::move(model)) {
        m_clock.start();
    }

    // Not owned. With no view set, capture returns without doing anything.
    void setPreview(QWidget* view) { m_preview = view; }

    // Waits for the store to go idle, then records the phase before judging it, so a failed phase
    // still appears in the output. expected is the total message count of the consultation, not
    // the number added.
    QCoro::Task<void> wait(QString label, qsizetype expected, bool allowsTimeout) {
        QElapsedTimer waited;
        waited.start();
        std::optional<double> firstText;
        // Preparation and the request itself are separate states, and either one keeps the phase
        // open.
        while (m_store.isBusy() || m_store.isPreparingAnalysis()) {
            // Taken at the first poll that sees answer text, so it can be about 50 ms late. It
            // stays null if the phase ends before a poll sees any.
            if (!firstText && holdsAnswer(expected)) firstText = seconds(waited);
            if (m_clock.elapsed() > kSequenceLimitMs) {
                // Either state may be the one still running, so both are cancelled before the
                // throw.
                m_store.cancelAnalysis();
                m_store.cancelPreparation();
                throw CoachError(u"Synthetic sequence exceeded 85 seconds"_s);
            }
            co_await QCoro::sleepFor(50ms);
        }

        // A local copy of the consultation, which last points into, so it must live to the end of
        // the function.
        const std::optional<Conversation> c = m_store.current();
        const ChatMessage* last = c && !c->messages.isEmpty() ? &c->messages.last() : nullptr;
        const QJsonObject event{{u"phase"_s, label},
                                {u"seconds"_s, seconds(waited)},
                                {u"firstTextSeconds"_s, firstText ? QJsonValue(*firstText) : QJsonValue(QJsonValue::Null)},
                                {u"messages"_s, c ? qint64(c->messages.size()) : 0},
                                {u"characters"_s, last ? qint64(text::length(last->text)) : 0},
                                {u"state"_s, last && last->generationState ? QJsonValue(json::name(*last->generationState))
                                                                           : QJsonValue(QJsonValue::Null)},
                                {u"error"_s, orNull(m_store.error())}};
        m_events.append(event);
        // The file is rewritten with all events so far after each phase, so a later failure leaves
        // the earlier records in place.
        selfcheck::writeJsonAtomically(m_output,
                                       QJsonObject{{u"synthetic"_s, true}, {u"model"_s, m_model}, {u"events"_s, m_events}});

        const QString line = u"PHASE: "_s + label + u", "_s + QString::number(seconds(waited), 'f', 2) +
                             u" seconds, messages "_s + QString::number(c ? c->messages.size() : 0) + u'\n';
        std::fputs(line.toUtf8().constData(), stdout);
        std::fflush(stdout);

        // allowsTimeout excuses an error but not a wrong count. The timeout phase may end with an
        // error, yet it still needs its 10 messages.
        const bool counted = c && c->messages.size() == expected;
        if (!counted || (!allowsTimeout && m_store.error()))
            throw CoachError(u"Sequence failed: "_s + label + u": "_s + m_store.error().value_or(u"message count"_s));
    }

    QCoro::Task<void> capture(QString name) {
        if (!m_preview) co_return;
        // Let the window catch up with the store's latest state before it is drawn.
        for (int i = 0; i < 3; ++i) {
            QCoreApplication::sendPostedEvents();
            QCoreApplication::processEvents();
        }
        const QPixmap image = m_preview->grab();
        expect(!image.isNull(), u"Preview unavailable"_s);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        if (png.isEmpty()) co_return;
        // The phase name becomes the file name, so "initial" gives initial.png beside the output
        // file.
        storage::PosixFileWriter().writeAtomically(m_folder + u'/' + name + u".png"_s, png, storage::defaultFileMode());
    }

private:
    // The count keeps an earlier answer from being taken for the new one. While the rephrase step
    // expects 4 and the store still holds 2, the last message is the first answer and must not
    // count.
    bool holdsAnswer(qsizetype expected) const {
        const std::optional<Conversation> c = m_store.current();
        return c && c->messages.size() == expected && c->messages.last().role == MessageRole::Assistant &&
               !c->messages.last().text.isEmpty();
    }

    AppStore& m_store;
    QString m_output;
    QString m_folder;
    QString m_model;
    QElapsedTimer m_clock;
    QJsonArray m_events;
    QWidget* m_preview = nullptr;
};

// A copy: the store hands out its consultations by value.
std::optional<ChatMessage> lastMessage(const std::optional<Conversation>& c) {
    if (!c || c->messages.isEmpty()) return std::nullopt;
    return c->messages.last();
}

// The cancel step cancels what it saw running: the first part of the answer
// is in and the request is still open. A rewrite that ended before that is not
// cancelled, and the phase then reports "Cancellation state missing".
constexpr auto kCancelDeadline = 20s;

// Polls more often than wait does, to catch the answer while it is still growing. It returns
// without cancelling once the store is idle, and otherwise cancels at the first text or at the
// deadline.
QCoro::Task<void> cancelWhileAnswering(AppStore& store) {
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        if (store.isBusy()) {
            const std::optional<ChatMessage> last = lastMessage(store.current());
            if (last && last->role == MessageRole::Assistant && !last->text.isEmpty()) break;
        } else if (!store.isPreparingAnalysis()) {
            co_return;
        }
        // No first part in all that time: what runs is cancelled as it is.
        if (clock.elapsed() > std::chrono::milliseconds(kCancelDeadline).count()) break;
        co_await QCoro::sleepFor(10ms);
    }
    // The deadline can end the loop while the store is still preparing, when there may be no
    // analysis task to cancel.
    if (store.hasAnalysisTask()) store.cancelAnalysis();
}

// Loads the history file directly instead of asking the open store, so it proves what was saved
// and not what is in memory.
void checkReload(const AppStore& store) {
    const ConversationSnapshot saved = ConversationSnapshot::load(store.historyFilePath());
    const Conversation* found = nullptr;
    for (const Conversation& c : saved.conversations) {
        if (store.selectedID() && c.id == *store.selectedID()) {
            found = &c;
            break;
        }
    }
    // Four requests, the cancelled one included, make 4 x 2 = 8 messages.
    expect(found && found->messages.size() == 8, u"Sequence not persisted"_s);
    expect(found->isRefiningReply(), u"Refinement route lost on restore"_s);
}

// The layout and the view belong to the window through Qt's parent ownership. The view refers to
// the store, so the window has to be destroyed first.
std::unique_ptr<QWidget> checkWindow(AppStore& store) {
    auto window = std::make_unique<QWidget>();
    window->setWindowTitle(u"Tandril · 虚构改写验收"_s);
    window->setPalette(Palette::lightPalette());
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(new WorkspaceView(store, nullptr, false));
    window->resize(1260, 850);
    // The window's rect starts at 0,0, so its center is half its size, here (629, 424). On a free
    // area of 1920 x 1080 at the origin, the center (959, 539) puts the window at (330, 115).
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        window->move(screen->availableGeometry().center() - window->rect().center());
    window->show();
    window->raise();
    window->activateWindow();
    return window;
}

}  // namespace

QCoro::Task<void> run(QString resources, QString output, QStringList arguments) {
    const Variant variant = chooseVariant(arguments);
    const QString folder = QFileInfo(output).absolutePath() + u"/synthetic-store"_s;
    refuseLinkedFolder(folder);

    // Declared in this order so that they go in reverse: the window before
    // the stores it shows, the stores before their settings suite, and the
    // runtime child last.
    const CodexShutdown stopRuntime;
    isolated::Suite suite(u"com.vosko.tandril.refine-check."_s + json::uuidText(QUuid::createUuid()));
    std::unique_ptr<AppStore> store = makeStore(variant, resources, folder, suite.settings(), arguments);
    std::unique_ptr<AppStore> reopened;
    std::unique_ptr<QWidget> window;

    // Only the live run needs an account. It is checked before the consultation is created, so a
    // missing login adds nothing to the history.
    if (!variant.fixture) {
        CodexAccount& account = CodexService::shared().account();
        QCoro::Task<void> refresh = account.refreshAccount();
        co_await refresh;
        expect(account.isLoggedIn(), u"App account unavailable"_s);
    }

    // The folder may hold consultations from an earlier run. A new one makes the message counts
    // start from zero.
    store->newConversation();
    store->profileBinding(ProfileField::Goal).set(u"写好回复"_s);

    if (variant.fixture) window = checkWindow(*store);
    // The sequence clock starts here, once the window is up.
    Sequence sequence(*store, output, variant.configuration.model);
    sequence.setPreview(window.get());

    // The second request comes while the first is under way and must be ignored. If both ran, the
    // count would be 4 instead of 2.
    store->setDraft(kQuestion);
    store->requestAnalysis();
    store->requestAnalysis();
    QCoro::Task<void> step = sequence.wait(u"initial"_s, 2, false);
    co_await step;
    step = sequence.capture(u"initial"_s);
    co_await step;

    // Doubled for the same reason: the phase must end with 4 messages, not 6.
    store->refineReply(kCandidate, kRephrase);
    store->refineReply(kCandidate, kRephrase);
    // Taken before the wait, to show the window while the rewrite is pending.
    step = sequence.capture(u"waiting"_s);
    co_await step;
    step = sequence.wait(u"rephrase"_s, 4, false);
    co_await step;
    {
        const std::optional<ChatMessage> last = lastMessage(store->current());
        // A rewrite of a single sentence must not go through article selection, so its answer
        // carries no references.
        expect(last && last->references.isEmpty(), u"Single-sentence rewrite still runs full knowledge analysis"_s);
    }
    step = sequence.capture(u"rephrase"_s);
    co_await step;

    store->refineReply(kCandidate, kShorten);
    step = cancelWhileAnswering(*store);
    co_await step;
    // A cancelled rewrite still leaves its question and an answer, hence 6. Cancelling must not
    // set the store's error either, since this phase allows none.
    step = sequence.wait(u"cancel"_s, 6, false);
    co_await step;
    {
        const std::optional<ChatMessage> last = lastMessage(store->current());
        // The state must be Interrupted. Failed is what the deadline step expects, so the two
        // endings stay distinct.
        expect(last && last->generationState == GenerationState::Interrupted, u"Cancellation state missing"_s);
    }

    // The same rewrite again, which shows that a cancellation leaves the store able to take a new
    // request.
    store->refineReply(kCandidate, kShorten);
    step = sequence.wait(u"shorten_after_cancel"_s, 8, false);
    co_await step;
    step = sequence.capture(u"shorten"_s);
    co_await step;

    checkReload(*store);
    if (!variant.fixture) co_return;

    // This rewrite is expected to run into the deadline, so the wait below accepts an error but
    // still wants the question and the failed answer, 10 messages in all.
    store->refineReply(kCandidate, kNatural);
    step = sequence.wait(u"timeout"_s, 10, true);
    co_await step;
    {
        const std::optional<ChatMessage> last = lastMessage(store->current());
        // The error must name the 45 seconds, so a failure for another reason, such as a refused
        // connection, does not pass as the deadline.
        const bool stopped =
            store->error() && store->error()->contains(u"45秒"_s) && last && last->generationState == GenerationState::Failed;
        expect(stopped, u"Rewrite deadline did not stop busy state"_s);
    }

    reopened = makeStore(variant, resources, folder, suite.settings(), arguments);
    // No draft is set and no rewrite is asked for, so this request has to pick up the question
    // that failed before the reopen.
    reopened->requestAnalysis();
    while (reopened->isBusy() || reopened->isPreparingAnalysis()) co_await QCoro::sleepFor(50ms);
    {
        const std::optional<Conversation> c = reopened->current();
        const std::optional<ChatMessage> last = lastMessage(c);
        // The retry may add only an answer: 10 + 1 = 11. A repeated question would make it 12. The
        // new answer must have no generation state left, and no references, which shows that it
        // still ran as a rewrite.
        const bool retried =
            !reopened->error() && c && c->messages.size() == 11 && last && !last->generationState && last->references.isEmpty();
        expect(retried, u"Timeout retry after reopen failed or duplicated user message"_s);
    }
    std::fputs("PASS: deadline and reopened retry\n", stdout);
    std::fflush(stdout);
}

}  // namespace RefineSelfCheck
