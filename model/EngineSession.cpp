#include "model/EngineSession.h"

#include "model/HttpModule.h"

EngineSession EngineSession::standard() {
    // No factory: the network module's own ephemeral network.
    return EngineSession{{}, std::chrono::milliseconds(60000)};
}

std::unique_ptr<QNetworkAccessManager> EngineSession::ephemeralManager() {
    return std::unique_ptr<QNetworkAccessManager>(http::requireModule().ephemeralManager());
}
