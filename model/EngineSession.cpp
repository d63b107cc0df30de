#include "model/EngineSession.h"

#include "model/HttpModule.h"

EngineSession EngineSession::standard() {
    return EngineSession{&EngineSession::ephemeralManager, std::chrono::milliseconds(60000)};
}

std::unique_ptr<QNetworkAccessManager> EngineSession::ephemeralManager() {
    return std::unique_ptr<QNetworkAccessManager>(http::requireModule().ephemeralManager());
}
