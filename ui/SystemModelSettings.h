#pragma once

// The settings sheet's services as the application runs them: the store's
// HTTP adapter over SecretStore and CoachClient, the Codex adapter over a
// CodexService and the desktop's browser.

#include "ui/ModelSettingsServices.h"

#include "model/EngineSession.h"
#include "store/StandardModelServices.h"

class CodexService;

class SystemModelSettings final : public ModelSettingsServices {
public:
    // The account of the run's shared CodexService unless another is given.
    explicit SystemModelSettings(EngineSession session = EngineSession::standard(), CodexService* codex = nullptr);

    HttpModelService& http() override { return m_http; }
    CodexModelService& codex() override { return m_codex; }
    void openInBrowser(const QUrl& url) override;

private:
    CoachClientService m_http;
    CodexEngineService m_codex;
};
