#pragma once

// The model settings sheet's services for tests: the store's scripted engine
// (model lists held for the test to answer) and a browser that keeps every
// address.

#include "support/store/StoreFakes.h"
#include "ui/ModelSettingsServices.h"

#include <QUrl>

class FakeSettingsServices final : public ModelSettingsServices {
public:
    ScriptedEngine engine;
    QList<QUrl> opened;

    FakeSettingsServices() { engine.holdModels = true; }

    HttpModelService& http() override { return engine; }
    CodexModelService& codex() override { return engine; }
    void openInBrowser(const QUrl& url) override { opened.append(url); }
};
