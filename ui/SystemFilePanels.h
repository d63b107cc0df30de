#pragma once

// The store's open and save panels as the desktop's file dialogs.

#include "store/StoreSeams.h"

#include <QPointer>
#include <QWidget>

class SystemFilePanels final : public FilePanels {
public:
    // Panels are modal over this window (none: application-modal).
    void setParentWindow(QWidget* window) { m_parent = window; }

    QList<QString> chooseToOpen(const OpenPanelRequest& request) override;
    std::optional<QString> chooseToSave(const SavePanelRequest& request) override;

    // The name filters of a list of kinds, e.g. "JSON (*.json)".
    static QStringList nameFilters(const QList<FileKind>& kinds);

private:
    QPointer<QWidget> m_parent;
};
