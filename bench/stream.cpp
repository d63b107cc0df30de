// Streamed answers in the real window (offscreen) over a 10 MB history, from
// tandril-chat-server on loopback sending as fast as the client takes bytes:
//
//   fast      4 MiB of 300-byte events, then the stop: how long until the
//             answer is complete, and how long keys typed during it wait
//             for the window (a key every 400 ms, delivered through a
//             socket as the window system's input is);
//   cancel    the same stream, 取消 clicked once the first text shows: how
//             long until the stream has ended as interrupted;
//   flood     1 GiB of the same events: it must end at the 8 MiB cap with
//             its text; the peak resident memory during it;
//   ordinary  3,000 characters in 1,000 events: the time from sending to the
//             completed answer beside the time its durable writes took;
//   fast-one-paragraph, flood-one-paragraph
//             fast and flood with no blank line in the answer: one paragraph
//             that grows to the whole text.
//
//   bench_stream [fast|cancel|flood|ordinary|fast-one-paragraph|flood-one-paragraph ...]
//   (all when none is named)

#include "BenchHistory.h"
#include "app/TandrilApplication.h"
#include "store/StandardModelServices.h"
#include "store/StorageFiles.h"
#include "ui/MessageComposer.h"
#include "ui/SystemModelSettings.h"

#include <QApplication>
#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QPushButton>
#include <QSettings>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

using namespace Qt::Literals::StringLiterals;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

qint64 nowNs() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// The real durable writer, counting its writes and the time they take.
class TimedWriter final : public storage::FileWriter {
public:
    void writeAtomically(const QString& path, const QByteArray& bytes, mode_t mode) override {
        const auto t = Clock::now();
        m_real.writeAtomically(path, bytes, mode);
        note(t);
    }
    void writePartsAtomically(const QString& path, const QList<QByteArray>& parts, mode_t mode) override {
        const auto t = Clock::now();
        m_real.writePartsAtomically(path, parts, mode);
        note(t);
    }
    // The store's own path: unchanged relationships are copied from the file it keeps.
    std::shared_ptr<const storage::KeptFile> writeRangesAtomically(const QString& path, const QList<storage::WritePart>& parts,
                                                                   mode_t mode) override {
        const auto t = Clock::now();
        auto kept = m_real.writeRangesAtomically(path, parts, mode);
        note(t);
        return kept;
    }
    int writes() const { return m_writes; }
    double ms() const { return m_ns / 1e6; }
    // The slowest one: a key that waits long has usually waited for it.
    double maxMs() const { return m_maxNs / 1e6; }

private:
    void note(Clock::time_point t) {
        const qint64 ns = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t).count();
        m_ns += ns;
        qint64 max = m_maxNs;
        while (ns > max && !m_maxNs.compare_exchange_weak(max, ns)) {
        }
        ++m_writes;
    }
    storage::PosixFileWriter m_real;
    std::atomic<int> m_writes{0};
    std::atomic<qint64> m_ns{0};
    std::atomic<qint64> m_maxNs{0};
};

long statusKB(const char* field) {
    QFile f(u"/proc/self/status"_s);
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field)) return line.mid(qstrlen(field)).trimmed().split(' ').first().toLong();
    return -1;
}

// How the streamed text is broken into paragraphs.
enum class Shape { Paragraphs, OneParagraph };

const char* shapeName(Shape shape) { return shape == Shape::Paragraphs ? "720-character paragraphs" : "one paragraph"; }

// 300 bytes per event; every tenth ends a paragraph, as answers do, unless
// the answer is one paragraph.
QJsonObject floodReply(qint64 bytes, bool withStop, Shape shape = Shape::Paragraphs) {
    const QString sentence = u"她可能只是最近在忙，先别急着下结论，"_s;
    QByteArray piece;
    for (int i = 0; i < 10; ++i) {
        QString content = sentence.repeated(4).left(72) + (i == 9 && shape == Shape::Paragraphs ? u"\n\n"_s : u""_s);
        QByteArray event =
            "data: " +
            QJsonDocument(QJsonObject{{u"choices"_s, QJsonArray{QJsonObject{
                                                         {u"index"_s, 0}, {u"delta"_s, QJsonObject{{u"content"_s, content}}}}}}})
                .toJson(QJsonDocument::Compact);
        // Padded to 300 bytes with a field the reader ignores.
        event += "\nid: " + QByteArray(std::max<qsizetype>(0, 300 - event.size() - 7), 'x') + "\n\n";
        piece += event;
    }
    QJsonObject reply{
        {u"contentType"_s, u"text/event-stream"_s},
        {u"framing"_s, u"chunked"_s},
        {u"flood"_s, QJsonObject{{u"piece"_s, QString::fromUtf8(piece)}, {u"count"_s, qint64(bytes / piece.size())}}}};
    if (withStop)
        reply.insert(u"events"_s, QJsonArray{uR"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"_s, u"[DONE]"_s});
    return reply;
}

QJsonObject ordinaryReply() {
    QJsonArray events;
    const QString text = u"先别急着回复，她说周末再说，可能只是还没安排好。"_s.repeated(200);
    for (int i = 0; i < 1000; ++i)
        events.append(QString::fromUtf8(
            QJsonDocument(
                QJsonObject{{u"choices"_s, QJsonArray{QJsonObject{
                                               {u"index"_s, 0}, {u"delta"_s, QJsonObject{{u"content"_s, text.mid(i * 3, 3)}}}}}}})
                .toJson(QJsonDocument::Compact)));
    events.append(uR"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"_s);
    events.append(u"[DONE]"_s);
    return QJsonObject{{u"events"_s, events}};
}

// The chat server as a child process; its memory is its own.
class Server {
public:
    explicit Server(const QJsonObject& reply) {
        m_script = m_dir.filePath(u"script.json"_s);
        QFile f(m_script);
        f.open(QIODevice::WriteOnly);
        f.write(QJsonDocument(QJsonObject{{u"completions"_s, QJsonArray{reply}}}).toJson());
        f.close();
        m_process.start(QStringLiteral(TANDRIL_CHAT_SERVER), {u"--script"_s, m_script});
        if (!m_process.waitForStarted(5000) || !m_process.waitForReadyRead(5000)) return;
        const QByteArray first = m_process.readLine().trimmed();
        if (first.startsWith("LISTENING ")) m_port = first.mid(10).toUInt();
    }
    ~Server() {
        m_process.terminate();
        m_process.waitForFinished(5000);
    }
    QString baseURL() const { return u"http://127.0.0.1:"_s + QString::number(m_port) + u"/v1"_s; }
    bool ok() const { return m_port != 0; }
    // The server's log line of the exchange, once it has ended.
    QJsonObject exchange() {
        for (int i = 0; i < 100 && !m_process.canReadLine(); ++i) m_process.waitForReadyRead(100);
        return QJsonDocument::fromJson(m_process.readLine()).object();
    }

private:
    QTemporaryDir m_dir;
    QString m_script;
    QProcess m_process;
    quint16 m_port = 0;
};

// The window over a temporary home holding the 10 MB history.
struct Window {
    QTemporaryDir dir;
    std::shared_ptr<TimedWriter> writer = std::make_shared<TimedWriter>();
    std::unique_ptr<TandrilApplication> app;
    qsizetype historyBytes = 0;

    explicit Window(const QString& baseURL) {
        const QString folder = dir.path() + u"/Tandril"_s;
        storage::makePrivateFolder(folder);
        {
            QFile f(folder + u"/conversations.json"_s);
            f.open(QIODevice::WriteOnly);
            const QByteArray bytes = bench::historyFile();
            historyBytes = bytes.size();
            f.write(bytes);
        }
        AppStoreSetup setup;
        setup.resources = QStringLiteral(TANDRIL_RESOURCES);
        setup.storageFolder = folder;
        setup.defaults = std::make_shared<QSettings>(dir.path() + u"/settings.conf"_s, QSettings::IniFormat);
        setup.services.http = std::make_shared<CoachClientService>();
        setup.services.writer = writer;
        app = std::make_unique<TandrilApplication>(std::move(setup), std::make_shared<SystemModelSettings>());
        app->window().resize(TandrilApplication::defaultWidth, TandrilApplication::defaultHeight);
        app->window().show();
        if (!QTest::qWaitForWindowExposed(&app->window())) std::printf("window not exposed\n");
        store().setConfiguration({ModelProvider::Local, baseURL, u"bench-model"_s});
        QCoreApplication::processEvents();
    }
    AppStore& store() { return app->store(); }
    ComposerTextView* composer() { return app->window().findChild<ComposerTextView*>(); }
    QPushButton* cancelButton() {
        for (QPushButton* b : app->window().findChildren<QPushButton*>())
            if (b->isVisible() && b->text() == u"取消"_s) return b;
        return nullptr;
    }
    bool answerShows() {
        const Conversation* c = store().currentConversation();
        return c && !c->messages.isEmpty() && c->messages.last().generationState && !c->messages.last().text.isEmpty();
    }
    // Sends a question and runs the event loop until the answer has ended.
    double ask() {
        const auto t = Clock::now();
        store().setDraft(u"她说周末再说，我怎么回？"_s);
        store().requestAnalysis();
        QEventLoop loop;
        auto check = [&] {
            if (!store().isBusy() && !store().isPreparingAnalysis()) loop.quit();
        };
        // Queued: the preparation ends just before the request starts.
        QObject::connect(&store(), &AppStore::isBusyChanged, &loop, check, Qt::QueuedConnection);
        QObject::connect(&store(), &AppStore::isPreparingAnalysisChanged, &loop, check, Qt::QueuedConnection);
        QTimer::singleShot(std::chrono::minutes(10), &loop, &QEventLoop::quit);
        if (store().isBusy() || store().isPreparingAnalysis()) loop.exec();
        return msSince(t);
    }
    QString answerState() {
        const ChatMessage& m = store().currentConversation()->messages.last();
        if (!m.generationState) return u"complete"_s;
        return json::name(*m.generationState);
    }
};

// Input from outside the event loop: another thread writes the moment it
// "types" into a socket that the window's loop watches, as the window
// system's connection is watched.
class OutsideInput {
public:
    OutsideInput() {
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, m_fds);
        m_notifier = std::make_unique<QSocketNotifier>(m_fds[0], QSocketNotifier::Read);
    }
    ~OutsideInput() {
        stop();
        ::close(m_fds[0]);
        ::close(m_fds[1]);
    }
    // Every `period` from now until stopped (or once), runs `act` on the main
    // thread when the loop gets to it; records the wait of each.
    void start(std::chrono::milliseconds delay, std::chrono::milliseconds period, bool once, std::function<void()> act) {
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this, act] {
            qint64 sent = 0;
            while (::recv(m_fds[0], &sent, sizeof sent, MSG_DONTWAIT) == sizeof sent) {
                act();
                m_waits.push_back((nowNs() - sent) / 1e6);
            }
        });
        m_thread = std::thread([this, delay, period, once] {
            std::this_thread::sleep_for(delay);
            while (!m_stop) {
                const qint64 t = nowNs();
                if (::send(m_fds[1], &t, sizeof t, 0) != sizeof t || once) break;
                std::this_thread::sleep_for(period);
            }
        });
    }
    void stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    const std::vector<double>& waits() const { return m_waits; }

private:
    int m_fds[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> m_notifier;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::vector<double> m_waits;
};

void printWaits(const char* what, std::vector<double> waits) {
    if (waits.empty()) {
        std::printf("  %s: none handled\n", what);
        return;
    }
    std::sort(waits.begin(), waits.end());
    std::printf("  %s: %zu handled, median %.1f ms, max %.1f ms\n", what, waits.size(), waits[waits.size() / 2], waits.back());
}

void fast(Shape shape = Shape::Paragraphs) {
    Server server(floodReply(4 << 20, true, shape));
    if (!server.ok()) return void(std::printf("fast: no server\n"));
    Window w(server.baseURL());
    ComposerTextView* composer = w.composer();
    OutsideInput keys;
    bool started = false;
    // Keys from the first text on.
    QObject::connect(&w.store(), &AppStore::conversationChanged, composer, [&] {
        if (started || !w.answerShows()) return;
        started = true;
        keys.start(std::chrono::milliseconds(0), std::chrono::milliseconds(400), false,
                   [&] { QTest::keyClick(composer, Qt::Key_A, Qt::NoModifier); });
    });
    composer->setFocus();
    const double ms = w.ask();
    keys.stop();
    QCoreApplication::processEvents();
    const QJsonObject exchange = server.exchange();
    const ChatMessage& answer = w.store().currentConversation()->messages.last();
    std::printf("fast: 4 MiB stream of 300-byte events in %s, history %.1f MB\n", shapeName(shape), w.historyBytes / 1e6);
    std::printf("  ended %s in %.0f ms (server: %s), answer %lld characters, %d history writes, the slowest %.1f ms\n",
                qPrintable(w.answerState()), ms, qPrintable(exchange.value(u"ended"_s).toString()),
                static_cast<long long>(answer.text.size()), w.writer->writes(), w.writer->maxMs());
    if (w.store().error()) std::printf("  error: %s\n", qPrintable(*w.store().error()));
    printWaits("keys during the stream", keys.waits());
    std::printf("  draft holds %lld typed keys\n", static_cast<long long>(w.store().draft().count(u'a')));
}

void cancel() {
    Server server(floodReply(4 << 20, true));
    if (!server.ok()) return void(std::printf("cancel: no server\n"));
    Window w(server.baseURL());
    OutsideInput click;
    std::optional<Clock::time_point> clicked;
    bool started = false;
    QObject::connect(&w.store(), &AppStore::conversationChanged, w.composer(), [&] {
        if (started || !w.answerShows()) return;
        started = true;
        click.start(std::chrono::milliseconds(300), std::chrono::milliseconds(0), true, [&] {
            if (QPushButton* b = w.cancelButton()) {
                clicked = Clock::now();
                QTest::mouseClick(b, Qt::LeftButton);
            }
        });
    });
    w.ask();
    const double afterClick = clicked ? msSince(*clicked) : -1;
    click.stop();
    const QJsonObject exchange = server.exchange();
    std::printf("cancel: 取消 clicked 300 ms into the 4 MiB stream\n");
    printWaits("click waited for the window", click.waits());
    std::printf("  %d history writes, %.1f ms each\n", w.writer->writes(), w.writer->ms() / std::max(1, w.writer->writes()));
    std::printf("  the stream ended %s, %.1f ms after the click was taken (server: %s after %.1f MB)\n",
                qPrintable(w.answerState()), afterClick, qPrintable(exchange.value(u"ended"_s).toString()),
                exchange.value(u"sentBytes"_s).toDouble() / 1e6);
}

void flood(Shape shape = Shape::Paragraphs) {
    Server server(floodReply(qint64(1) << 30, false, shape));
    if (!server.ok()) return void(std::printf("flood: no server\n"));
    Window w(server.baseURL());
    // The peak from here on.
    {
        QFile clear(u"/proc/self/clear_refs"_s);
        if (clear.open(QIODevice::WriteOnly)) clear.write("5");
    }
    const long before = statusKB("VmHWM:");
    const double ms = w.ask();
    const long peak = statusKB("VmHWM:");
    const QJsonObject exchange = server.exchange();
    std::printf("flood: 1 GiB stream in %s\n", shapeName(shape));
    std::printf("  ended %s in %.0f ms (server: %s after %.1f MB)\n", qPrintable(w.answerState()), ms,
                qPrintable(exchange.value(u"ended"_s).toString()), exchange.value(u"sentBytes"_s).toDouble() / 1e6);
    std::printf("  error: %s\n", qPrintable(w.store().error().value_or(u"(none)"_s)));
    std::printf("  resident memory: %.1f MB before, peak %.1f MB\n", before / 1024.0, peak / 1024.0);
}

void ordinary() {
    Server server(ordinaryReply());
    if (!server.ok()) return void(std::printf("ordinary: no server\n"));
    Window w(server.baseURL());
    const int writesBefore = w.writer->writes();
    const double writeMsBefore = w.writer->ms();
    const double ms = w.ask();
    const int writes = w.writer->writes() - writesBefore;
    const double writeMs = w.writer->ms() - writeMsBefore;
    std::printf("ordinary: 3,000 characters in 1,000 events\n");
    std::printf("  ended %s in %.1f ms; %d history writes took %.1f ms; ratio %.2f\n", qPrintable(w.answerState()), ms, writes,
                writeMs, ms / writeMs);
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TandrilApplication::configure(app);
    QStringList runs = app.arguments().mid(1);
    if (runs.isEmpty())
        runs = {u"fast"_s, u"cancel"_s, u"flood"_s, u"ordinary"_s, u"fast-one-paragraph"_s, u"flood-one-paragraph"_s};
    for (const QString& run : runs) {
        if (run == u"fast") fast();
        if (run == u"cancel") cancel();
        if (run == u"flood") flood();
        if (run == u"ordinary") ordinary();
        if (run == u"fast-one-paragraph") fast(Shape::OneParagraph);
        if (run == u"flood-one-paragraph") flood(Shape::OneParagraph);
        std::fflush(stdout);
    }
    return 0;
}
