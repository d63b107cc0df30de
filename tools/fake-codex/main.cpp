// A stand-in Codex runtime for tests: newline-delimited JSON-RPC on standard
// input and output, answering from a per-test script.
//
// Script: $TANDRIL_FAKE_CODEX_SCRIPT, else <CODEX_HOME>/fake-codex-script.json
// (the client passes only a few variables on, so the file beside the home is
// the usual way). Log: <CODEX_HOME>/fake-codex-log.jsonl, one JSON object a
// line: first {"argv", "env", "cwd"}, then {"in": message} for every line read
// (a line that is not JSON is logged as {"inRaw": text}).
//
// Script form:
//   {"onInitialized": [action...],
//    "methods": {"<method>": [reply...]}}      replies are used in turn, the last one repeats
// reply:  {"before": [action...], "result": {...} | "error": any | "silent": true | "exit": code,
//          "after": [action...]}
// action: {"delayMs": n, "send": {...}} | {"delayMs": n, "raw": "text"} | {"delayMs": n, "exit": code}
// Actions of one list run in order, each delayMs after the previous one.
// {"launches": [script...]} gives each launch in the same home its own script
// (the last one repeats).
// Like the real runtime, its messages carry no "jsonrpc" member.

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcessEnvironment>
#include <QSocketNotifier>
#include <QTimer>

#include <unistd.h>
#include <cerrno>
#include <cstdlib>

using namespace Qt::Literals::StringLiterals;

namespace {

QFile* logFile = nullptr;
QJsonObject script;
QHash<QString, int> replyCounts;
QJsonObject features;
QJsonValue webSearch;

void writeAll(const QByteArray& bytes) {
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(1, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0) {
            if (errno == EINTR) continue;
            std::_Exit(3);
        }
        done += n;
    }
}

void log(const QJsonObject& entry) {
    if (!logFile) return;
    logFile->write(QJsonDocument(entry).toJson(QJsonDocument::Compact) + '\n');
    logFile->flush();
}

void send(const QJsonObject& message) { writeAll(QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n'); }

void runActions(QJsonArray actions, qsizetype index) {
    if (index >= actions.size()) return;
    const QJsonObject action = actions.at(index).toObject();
    const int delay = action.value(u"delayMs"_s).toInt(0);
    auto step = [actions, index, action] {
        if (action.contains(u"send"_s)) send(action.value(u"send"_s).toObject());
        if (action.contains(u"raw"_s)) writeAll(action.value(u"raw"_s).toString().toUtf8());
        if (action.contains(u"exit"_s)) {
            if (logFile) logFile->flush();
            std::_Exit(action.value(u"exit"_s).toInt());
        }
        runActions(actions, index + 1);
    };
    if (delay <= 0) {
        step();
    } else {
        QTimer::singleShot(delay, step);
    }
}

QJsonObject defaultResult(const QString& method, bool* known) {
    *known = true;
    if (method == u"initialize"_s) return {{u"userAgent"_s, u"fake-codex"_s}, {u"platformFamily"_s, u"unix"_s}};
    if (method == u"account/read"_s) return {{u"account"_s, QJsonValue::Null}, {u"requiresOpenaiAuth"_s, true}};
    if (method == u"config/read"_s) {
        QJsonObject config{{u"features"_s, features}};
        if (!webSearch.isUndefined()) config.insert(u"web_search"_s, webSearch);
        return {{u"config"_s, config}};
    }
    if (method == u"model/list"_s) return {{u"data"_s, QJsonArray()}, {u"nextCursor"_s, QJsonValue::Null}};
    if (method == u"thread/start"_s) return {{u"thread"_s, QJsonObject{{u"id"_s, u"thread-1"_s}}}};
    if (method == u"turn/start"_s) return {{u"turn"_s, QJsonObject{{u"id"_s, u"turn-1"_s}, {u"status"_s, u"inProgress"_s}}}};
    if (method == u"account/logout"_s || method == u"account/login/cancel"_s || method == u"turn/interrupt"_s) return {};
    *known = false;
    return {};
}

void answer(const QJsonValue& id, const QString& method) {
    const QJsonArray replies = script.value(u"methods"_s).toObject().value(method).toArray();
    if (replies.isEmpty()) {
        bool known = false;
        const QJsonObject result = defaultResult(method, &known);
        if (known) {
            send({{u"id"_s, id}, {u"result"_s, result}});
        } else {
            const QString text = u"Invalid request: unknown variant `"_s + method + u"`"_s;
            send({{u"error"_s, QJsonObject{{u"code"_s, -32600}, {u"message"_s, text}}}, {u"id"_s, id}});
        }
        return;
    }
    const int n = replyCounts.value(method);
    replyCounts[method] = n + 1;
    const QJsonObject reply = replies.at(std::min<qsizetype>(n, replies.size() - 1)).toObject();

    // "before" actions run first, then the answer, then "after"; delays chain.
    QJsonArray actions = reply.value(u"before"_s).toArray();
    if (reply.contains(u"exit"_s)) {
        actions.append(QJsonObject{{u"exit"_s, reply.value(u"exit"_s)}});
    } else if (!reply.value(u"silent"_s).toBool()) {
        QJsonObject response{{u"id"_s, id}};
        if (reply.contains(u"error"_s)) {
            response.insert(u"error"_s, reply.value(u"error"_s));
        } else {
            response.insert(u"result"_s, reply.value(u"result"_s));
        }
        actions.append(QJsonObject{{u"delayMs"_s, reply.value(u"responseDelayMs"_s).toInt(0)}, {u"send"_s, response}});
    }
    for (const QJsonValue& a : reply.value(u"after"_s).toArray()) actions.append(a);
    runActions(actions, 0);
}

void handleLine(const QByteArray& line) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        log({{u"inRaw"_s, QString::fromUtf8(line)}});
        return;
    }
    const QJsonObject message = doc.object();
    log({{u"in"_s, message}});
    const QJsonValue method = message.value(u"method"_s);
    if (!method.isString()) return;  // an answer to a request of ours
    if (message.contains(u"id"_s)) {
        answer(message.value(u"id"_s), method.toString());
    } else if (method.toString() == u"initialized"_s) {
        runActions(script.value(u"onInitialized"_s).toArray(), 0);
    }
}

void readOverrides(const QStringList& args) {
    for (qsizetype i = 0; i + 1 < args.size(); ++i) {
        if (args[i] != u"-c"_s) continue;
        const QString o = args[i + 1];
        const qsizetype eq = o.indexOf(u'=');
        if (eq < 0) continue;
        const QString key = o.left(eq);
        const QString value = o.mid(eq + 1);
        if (key.startsWith(u"features."_s)) {
            if (value == u"true"_s || value == u"false"_s) features.insert(key.mid(9), value == u"true"_s);
        } else if (key == u"web_search"_s) {
            webSearch = value.startsWith(u'"') && value.endsWith(u'"') ? value.mid(1, value.size() - 2) : value;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString home = env.value(u"CODEX_HOME"_s);

    QString logPath = env.value(u"TANDRIL_FAKE_CODEX_LOG"_s);
    if (logPath.isEmpty() && !home.isEmpty()) logPath = home + u"/fake-codex-log.jsonl"_s;
    if (!logPath.isEmpty()) {
        logFile = new QFile(logPath);
        if (!logFile->open(QIODevice::Append)) {
            delete logFile;
            logFile = nullptr;
        }
    }
    QJsonObject envObject;
    for (const QString& key : env.keys()) envObject.insert(key, env.value(key));
    QJsonArray argvArray;
    for (const QString& a : args) argvArray.append(a);
    log({{u"argv"_s, argvArray}, {u"env"_s, envObject}, {u"cwd"_s, QDir::currentPath()}});

    QString scriptPath = env.value(u"TANDRIL_FAKE_CODEX_SCRIPT"_s);
    if (scriptPath.isEmpty() && !home.isEmpty()) scriptPath = home + u"/fake-codex-script.json"_s;
    QFile scriptFile(scriptPath);
    if (!scriptPath.isEmpty() && scriptFile.open(QIODevice::ReadOnly))
        script = QJsonDocument::fromJson(scriptFile.readAll()).object();
    // A script may differ per launch: "launches": [script of the first, of the second, ...].
    if (script.value(u"launches"_s).isArray() && !home.isEmpty()) {
        QFile counter(home + u"/fake-codex-launches"_s);
        int launch = 0;
        if (counter.open(QIODevice::ReadOnly)) launch = counter.readAll().trimmed().toInt();
        counter.close();
        if (counter.open(QIODevice::WriteOnly | QIODevice::Truncate)) counter.write(QByteArray::number(launch + 1));
        const QJsonArray launches = script.value(u"launches"_s).toArray();
        script = launches.isEmpty() ? QJsonObject() : launches.at(std::min<qsizetype>(launch, launches.size() - 1)).toObject();
    }

    readOverrides(args);
    if (args.isEmpty() || args.last() != u"app-server"_s) return 2;

    QByteArray buffer;
    QSocketNotifier notifier(0, QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, [&buffer, &notifier] {
        char chunk[65536];
        const ssize_t n = ::read(0, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) return;
        if (n <= 0) {
            notifier.setEnabled(false);
            QCoreApplication::exit(0);
            return;
        }
        buffer.append(chunk, n);
        for (;;) {
            const qsizetype end = buffer.indexOf('\n');
            if (end < 0) break;
            const QByteArray line = buffer.left(end);
            buffer.remove(0, end + 1);
            handleLine(line);
        }
    });
    const int code = app.exec();
    delete logFile;
    return code;
}
