// tandril-chat-server: plays a script of chat-completions replies on
// 127.0.0.1 for tests of the real executable.
//
//   tandril-chat-server --script FILE [--port N]
//
// The script is {"completions": [reply, ...], "models": reply}; see
// chatserver::Reply::fromJson. The first output line is "LISTENING <port>";
// then one JSON line per request, when its exchange ends (request fields
// plus "ended" and "endedMs"). SIGTERM or SIGINT stops it; open exchanges
// are then logged as ended by the server.

#include "ChatServer.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSocketNotifier>

#include <sys/socket.h>
#include <unistd.h>
#include <csignal>
#include <cstdio>

using namespace Qt::Literals::StringLiterals;

namespace {

int signalPipe[2] = {-1, -1};

void onSignal(int) {
    char b = 1;
    [[maybe_unused]] ssize_t n = ::write(signalPipe[1], &b, 1);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption({u"script"_s, u"Script file (JSON)."_s, u"file"_s});
    parser.addOption({u"port"_s, u"Port on 127.0.0.1 (0 picks one)."_s, u"port"_s, u"0"_s});
    parser.addHelpOption();
    parser.process(app);

    QFile file(parser.value(u"script"_s));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "cannot read the script file\n");
        return 2;
    }
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject()) {
        std::fprintf(stderr, "the script is not a JSON object\n");
        return 2;
    }

    chatserver::ChatServer server;
    const QJsonObject script = doc.object();
    for (const QJsonValue& v : script.value(u"completions"_s).toArray())
        server.enqueueCompletion(chatserver::Reply::fromJson(v.toObject()));
    if (script.value(u"models"_s).isObject()) server.setModels(chatserver::Reply::fromJson(script.value(u"models"_s).toObject()));
    if (!server.listen(quint16(parser.value(u"port"_s).toUInt()))) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1\n");
        return 2;
    }

    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0) return 2;
    QSocketNotifier notifier(signalPipe[0], QSocketNotifier::Read);
    QObject::connect(&notifier, &QSocketNotifier::activated, &app, [&] { app.quit(); });
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    // One line per request, written when its exchange ends, so that it can
    // say how: completed, closed by the client, or ended by the server.
    QObject::connect(&server, &chatserver::ChatServer::exchangeEnded, &app,
                     [](const chatserver::Request& r, const QString& ending, qint64 atMs) {
                         QJsonObject line = r.toJson();
                         line.insert(u"ended"_s, ending);
                         line.insert(u"endedMs"_s, atMs);
                         std::fputs(QJsonDocument(line).toJson(QJsonDocument::Compact).constData(), stdout);
                         std::fputc('\n', stdout);
                         std::fflush(stdout);
                     });
    std::printf("LISTENING %u\n", unsigned(server.port()));
    std::fflush(stdout);
    int status = app.exec();
    server.closeConnections();
    return status;
}
