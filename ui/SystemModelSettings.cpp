/*
 * Builds both model services at construction, falling back to the shared CodexService, and opens
 * links through the desktop.
 */
#include "ui/SystemModelSettings.h"

#include "model/CodexService.h"

#include <QDesktopServices>

SystemModelSettings::SystemModelSettings(EngineSession session, CodexService* codex)
    : m_http(std::move(session)), m_codex(codex ? *codex : CodexService::shared()) {}

void SystemModelSettings::openInBrowser(const QUrl& url) { QDesktopServices::openUrl(url); }
