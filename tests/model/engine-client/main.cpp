// tandril-engine-client: the HTTP engine's three kinds of request against
// one service, in a process of its own, so that a test can give each run
// its own proxy variables.
//
//   tandril-engine-client --base URL [--trust PEM] [--timeout MS]
//
// One JSON line per request, in this order: {"kind": "models", "ids": [..]}
// then "streamed" and "plain" with {"text": ..}; a failed one has {"error":
// the text the user sees} instead.

#include "base/CoachError.h"
#include "model/CoachClient.h"
#include "model/HttpModule.h"
#include "model/KnowledgeLibrary.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <QCoroTask>

#include <cstdio>

using namespace Qt::Literals::StringLiterals;

extern "C" const char* tandril_module_folder() { return TANDRIL_BUILD_FOLDER; }

namespace {

void print(QJsonObject line) {
    std::puts(QJsonDocument(line).toJson(QJsonDocument::Compact).constData());
    std::fflush(stdout);
}

QCoro::Task<void> runAll(QString base, EngineSession session) {
    const ModelConfiguration configuration{ModelProvider::Local, base, u"fixture-model"_s};
    const QString key = u"sk-row"_s;
    const KnowledgeLibrary library(u"/nonexistent-tandril-fixture"_s);
    Conversation conversation;
    ChatMessage question;
    question.role = MessageRole::User;
    question.text = u"问"_s;
    conversation.messages = {question};
    try {
        QJsonArray ids;
        for (const AvailableModel& m : co_await CoachClient::models(configuration, key, session)) ids.append(m.id);
        print({{u"kind"_s, u"models"_s}, {u"ids"_s, ids}});
    } catch (const TandrilError& e) {
        print({{u"kind"_s, u"models"_s}, {u"error"_s, e.description()}});
    }
    for (bool streamed : {true, false}) {
        const QString kind = streamed ? u"streamed"_s : u"plain"_s;
        try {
            PartialHandler onPartial;
            if (streamed) onPartial = [](const QString&) {};
            const AnalysisResponse r =
                co_await CoachClient::analyze(conversation, configuration, key, library, session, onPartial);
            print({{u"kind"_s, kind}, {u"text"_s, r.text}});
        } catch (const TandrilError& e) {
            print({{u"kind"_s, kind}, {u"error"_s, e.description()}});
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.addOption({u"base"_s, u"Service address."_s, u"url"_s});
    parser.addOption({u"trust"_s, u"Certificates to trust instead of the system's."_s, u"pem"_s});
    parser.addOption({u"timeout"_s, u"Time limit of each request in ms."_s, u"ms"_s, u"60000"_s});
    parser.process(app);
    if (parser.isSet(u"trust"_s)) http::requireModule().trustCertificates(parser.value(u"trust"_s));
    EngineSession session = EngineSession::standard();
    session.timeout = std::chrono::milliseconds(parser.value(u"timeout"_s).toInt());
    auto task = runAll(parser.value(u"base"_s), session);
    // Queued: when every request fails before its first wait, the task is
    // over before the loop runs.
    QCoro::connect(std::move(task), &app,
                   [&app] { QMetaObject::invokeMethod(&app, &QCoreApplication::quit, Qt::QueuedConnection); });
    return app.exec();
}
