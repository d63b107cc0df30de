#pragma once

// Where the HTTP engine's requests run. Each request gets a fresh manager
// from `makeManager`, or without one the network module's own ephemeral
// network: no cookies, no cache, no credential store, redirects never
// followed. Tests hand in a factory for scripted managers and a short
// time-out.

#include <QNetworkAccessManager>

#include <chrono>
#include <functional>
#include <memory>

struct EngineSession {
    using Factory = std::function<std::unique_ptr<QNetworkAccessManager>()>;

    // The standard session: a fresh ephemeral manager per request, 60 s time-out.
    static EngineSession standard();
    // A manager with the engine's settings; the standard factory returns one.
    static std::unique_ptr<QNetworkAccessManager> ephemeralManager();

    Factory makeManager;
    // No byte for this long ends the transfer with a time-out.
    std::chrono::milliseconds timeout{60000};
};
