#pragma once

// What the model settings sheet talks to besides the store: the same engine
// interfaces the store uses (the keychain and model list of an HTTP service,
// the Codex account) and the browser. The system implementation
// (SystemModelSettings.h) wraps the store's real adapters; tests give the
// store's scripted engine.

#include "store/ModelServices.h"

#include <QUrl>

class ModelSettingsServices {
public:
    virtual ~ModelSettingsServices() = default;
    virtual HttpModelService& http() = 0;
    virtual CodexModelService& codex() = 0;
    // Opens a checked address in the desktop's browser.
    virtual void openInBrowser(const QUrl& url) = 0;
};
