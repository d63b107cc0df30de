// Import of a generated transcript folder of 100,000 messages, set beside the
// bare cost of inserting the same rows with one prepared statement in one
// transaction. The ratio is what the reading, checking and cleaning cost.

#include "archive/ChatArchive.h"
#include "archive/TranscriptReader.h"
#include "archive/WechatBody.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int conversations = 20;
constexpr int perConversation = 5000;
constexpr int perFile = 500;

QString sha256Hex(const QString& s) {
    return QString::fromLatin1(QCryptographicHash::hash(s.toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Mostly plain text, with the envelopes and escapes real exports carry.
QString bodyFor(qint64 n) {
    // Seven bodies in ten are plain text; the endings 7, 8 and 9 give an image envelope, a sender
    // prefix on a line of its own and a link card.
    switch (n % 10) {
        case 7:
            return u"<msg><img aeskey=\"%1\" cdnthumburl=\"3057\" length=\"88\"/></msg>"_s.arg(n);
        case 8:
            return u"wxid_friend%1:\n今天下班后一起去吃火锅吗？第 %1 条"_s.arg(n);
        case 9:
            return u"<msg><appmsg><title>周末计划 %1</title><des>去爬山</des><type>5</type><url>https://example.com/p?id=%1&amp;token=x</url></appmsg></msg>"_s
                .arg(n);
        default:
            return u"第 %1 条消息：今天聊得很开心，下次再约。"_s.arg(n);
    }
}

// The ampersand goes first: done last, it would turn the "&lt;" made from "<" into "&amp;lt;".
QString escaped(QString s) { return s.replace(u"&"_s, u"&amp;"_s).replace(u"<"_s, u"&lt;"_s).replace(u">"_s, u"&gt;"_s); }

struct Corpus {
    QTemporaryDir dir;
    QString source;
    std::vector<ArchiveMessage> rows;
};

Corpus& corpus() {
    // Built on the first call and kept until the program ends, when the temporary folder is
    // removed with it. Callers that measure time must have called it once before their timer
    // starts.
    static std::unique_ptr<Corpus> c = [] {
        auto out = std::make_unique<Corpus>();
        out->source = out->dir.path() + u"/export"_s;
        qint64 id = 0;
        for (int c = 0; c < conversations; ++c) {
            const QString folder = out->source + u"/联系人/对话%1"_s.arg(c, 2, 10, QChar(u'0'));
            QDir().mkpath(folder);
            QFile index(folder + u"/会话索引.md"_s);
            index.open(QIODevice::WriteOnly);
            index.write((u"# 对话%1\n\n会话标识：wxid_c%1\n消息数量：**%2**\n"_s.arg(c).arg(perConversation)).toUtf8());
            // 5000 / 500 gives 10 files a conversation, so 200 files and 100,000 messages in all.
            for (int f = 0; f < perConversation / perFile; ++f) {
                QString text = u"# 聊天记录\n\n"_s;
                for (int i = 0; i < perFile; ++i, ++id) {
                    const QString body = bodyFor(id);
                    // The id is the running number as 24 hex digits; it isn't reset between
                    // conversations, so no two messages share one. The hash is taken over the body
                    // before escaping and quoting.
                    text += u"<!-- wf-message:"_s + u"%1"_s.arg(quint64(id), 24, 16, QChar(u'0')) + u" body-sha256:"_s +
                            sha256Hex(body) + u" -->\n### 2024-03-01 09:30:00 · 小林 · 文本\n\n<!-- wf-body-start -->\n"_s;
                    // Each line gets its own quote mark, since the bodies ending in 8 span two
                    // lines.
                    for (const QString& line : escaped(body).split(u'\n')) text += u"> "_s + line + u'\n';
                    text += u"<!-- wf-body-end -->\n\n"_s;
                }
                QFile file(folder + u"/%1.md"_s.arg(f, 4, 10, QChar(u'0')));
                file.open(QIODevice::WriteOnly);
                file.write(text.toUtf8());
            }
        }
        // The rows the import stores, for the bare insert.
        const QString root = TranscriptReader::resolvedRoot(out->source);
        // Read back through TranscriptReader from the files just written, so that the bare insert
        // gets the bodies as the reader returns them, not as bodyFor made them.
        for (const auto& cf : TranscriptReader::readContactFolders(root))
            for (const QString& file : TranscriptReader::messageFiles(cf.folder))
                for (ArchiveMessage& m : TranscriptReader::readMessageFile(file, root, cf.contact.id))
                    out->rows.push_back(std::move(m));
        return out;
    }();
    return *c;
}

double importOnce(const QString& archiveFolder) {
    QElapsedTimer t;
    t.start();
    const qint64 n = ChatArchive::Sync::importFolder(archiveFolder, corpus().source, {}, [] {});
    // A count other than 20 * 5000 stops the run, so a partial import can't pass for a fast one.
    // The archive folder is the same in each iteration, and the full count is expected every time.
    if (n != qint64(conversations) * perConversation) std::abort();
    return t.nsecsElapsed() / 1e9;
}

double bareInsertOnce(const QString& path) {
    // Removed before the timer starts. With an old file left, CREATE TABLE would fail and the
    // first insert would hit a duplicate id and abort.
    QFile::remove(path);
    QElapsedTimer t;
    t.start();
    sqlite3* db = nullptr;
    sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // The transaction opened here stays open over all the inserts until the COMMIT below, so the
    // cost of syncing to disk isn't paid for each row.
    sqlite3_exec(db,
                 "PRAGMA journal_mode=DELETE; PRAGMA synchronous=FULL; BEGIN IMMEDIATE; "
                 "CREATE TABLE messages(id TEXT PRIMARY KEY,contact TEXT NOT NULL,date TEXT NOT NULL,sender TEXT NOT NULL,"
                 "body TEXT NOT NULL,source TEXT NOT NULL);",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO messages VALUES(?,?,?,?,?,?)", -1, &s, nullptr);
    for (const ArchiveMessage& m : corpus().rows) {
        const QByteArray v[6] = {m.id.toUtf8(),     m.contactID.toUtf8(), m.date.toUtf8(),
                                 m.sender.toUtf8(), m.text.toUtf8(),      m.source.toUtf8()};
        // A statement that has been stepped must be reset before it takes new values; on the first
        // row this does nothing.
        sqlite3_reset(s);
        for (int i = 0; i < 6; ++i) sqlite3_bind_text(s, i + 1, v[i].constData(), int(v[i].size()), SQLITE_TRANSIENT);
        if (sqlite3_step(s) != SQLITE_DONE) std::abort();
    }
    // The statement has to go before sqlite3_close, which refuses to close a connection that still
    // has one.
    sqlite3_finalize(s);
    sqlite3_exec(db, "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return t.nsecsElapsed() / 1e9;
}

void BM_ArchiveImport(benchmark::State& state) {
    // This call also builds the corpus, ahead of the timer in importOnce.
    const QString folder = corpus().dir.path() + u"/archive"_s;
    double bare = 0, imported = 0;
    for (auto _ : state) {
        const double i = importOnce(folder);
        const double b = bareInsertOnce(corpus().dir.path() + u"/bare.sqlite"_s);
        imported += i;
        bare += b;
        // Only the import counts as the iteration's time; the bare insert shows up in the counters
        // alone.
        state.SetIterationTime(i);
    }
    state.counters["messages"] = double(corpus().rows.size());
    state.counters["bare_insert_s"] = benchmark::Counter(bare, benchmark::Counter::kAvgIterations);
    // A ratio of the sums over all iterations: 6 s of importing against 2 s of inserting gives 3.
    state.counters["ratio"] = imported / bare;
    state.counters["msgs_per_s"] = benchmark::Counter(double(corpus().rows.size()) * state.iterations() / imported);
}
BENCHMARK(BM_ArchiveImport)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The cleaner alone over the same bodies.
void BM_CleanBodies(benchmark::State& state) {
    // Made before the loop, so that only the cleaning is timed; 10,000 bodies hold 1000 of each
    // kind.
    std::vector<QString> bodies;
    for (qint64 n = 0; n < 10000; ++n) bodies.push_back(bodyFor(n));
    for (auto _ : state)
        for (const QString& b : bodies) benchmark::DoNotOptimize(WechatBody::clean(b, 0));
    state.SetItemsProcessed(state.iterations() * qint64(bodies.size()));
}
BENCHMARK(BM_CleanBodies)->Unit(benchmark::kMillisecond);

// A body built to make the envelope patterns backtrack: each search gives up
// at its time limit instead of running for minutes.
void BM_CleanHostileBody(benchmark::State& state) {
    // The tags are never closed. Whole 22-character pieces are added until the size is reached, so
    // 10,000 becomes 5 + 455 * 22 = 10,015, and the counter below reports the real size.
    QString body = u"<msg>"_s;
    while (body.size() < state.range(0)) body += u"<location x= y= label "_s;
    for (auto _ : state) benchmark::DoNotOptimize(WechatBody::clean(body, 0));
    state.counters["bytes"] = double(body.size());
}
BENCHMARK(BM_CleanHostileBody)->Arg(10'000)->Arg(100'000)->Arg(900'000)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
