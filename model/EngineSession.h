#pragma once

// How the HTTP engine's requests run: each in a fresh libcurl transfer of the
// network module (no cookies, no cache, no credential store, redirects never
// followed). Tests shorten the time-out.

#include <chrono>

struct EngineSession {
    // The standard session: 60 s time-out.
    static EngineSession standard() { return EngineSession{}; }

    // No byte for this long ends the transfer with a time-out.
    std::chrono::milliseconds timeout{60000};
};
