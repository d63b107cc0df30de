#pragma once

// The store's open and save panels as Qt's own file dialogs (never the
// desktop's native ones, whose texts and layout we cannot set): the store's
// message stands in full above the files, and each panel opens in the folder
// last used for the same kind of file, or in the home folder.

#include "store/StoreSeams.h"

#include <QHash>
#include <QPointer>
#include <QWidget>

class QFileDialog;

class SystemFilePanels final : public FilePanels {
public:
    // Panels are modal over this window (none: application-modal).
    void setParentWindow(QWidget* window) { m_parent = window; }

    QList<QString> chooseToOpen(const OpenPanelRequest& request) override;
    std::optional<QString> chooseToSave(const SavePanelRequest& request) override;

    // The name filters of a list of kinds, e.g. "JSON (*.json)".
    static QStringList nameFilters(const QList<FileKind>& kinds);

private:
    // Runs the dialog with the message shown and the kind's folder; the
    // chosen paths, empty when cancelled.
    QStringList run(QFileDialog& dialog, const QString& message, const QString& kind);
    QString startFolder(const QString& kind) const;

    QPointer<QWidget> m_parent;
    // Kind of file -> the folder the panel showed when the user last chose.
    QHash<QString, QString> m_lastFolders;
};
