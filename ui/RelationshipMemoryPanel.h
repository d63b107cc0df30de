#pragma once

// The confirmed memories of the selected relationship with their editor and
// delete confirmation, and the model's memory suggestions to accept or
// dismiss. The editor and the dialog are view state: selecting another
// relationship or hiding the panel resets them.

#include "records/Records.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QUuid>
#include <QWidget>

#include <optional>

class AppStore;
class GrowingTextField;
class QLabel;
#include <QMessageBox>
class QPushButton;
class QVBoxLayout;

class RelationshipMemoryPanel : public QWidget {
    Q_OBJECT

public:
    explicit RelationshipMemoryPanel(AppStore& store, QWidget* parent = nullptr);

    // Busy, preparing, nothing selected or the demo relationship.
    bool cannotEdit() const;
    // The counter's colour past the limit.
    static QColor alertColor();

    bool isEditorShown() const { return m_showEditor; }
    const std::optional<QUuid>& editingID() const { return m_editingID; }
    QLabel* editorTitle() const { return m_editorTitle; }
    GrowingTextField* editor() const { return m_editor; }
    QLabel* counter() const { return m_counter; }
    QPushButton* addButton() const { return m_add; }
    QPushButton* saveButton() const { return m_save; }
    QPushButton* cancelButton() const { return m_cancel; }
    // One widget per row, each with the property "memoryID"; its label shows
    // the text and its two buttons act on it.
    QList<QWidget*> confirmedRows() const { return m_confirmedRows; }
    QList<QWidget*> pendingRows() const { return m_pendingRows; }
    QLabel* emptyConfirmedNote() const { return m_noConfirmed; }
    QLabel* emptyPendingNote() const { return m_noPending; }
    // The open delete confirmation, if any.
    QMessageBox* deleteDialog() const { return m_dialog; }
    const std::optional<RelationshipMemory>& deletion() const { return m_deletion; }

    // Editor closed and empty, no deletion waiting, dialog closed.
    void resetViewState();

protected:
    void hideEvent(QHideEvent* event) override;

private:
    void refreshLists();
    void rebuild(QVBoxLayout* layout, QList<QWidget*>& rows, const QList<RelationshipMemory>& list, bool confirmed);
    void updateEnabled();
    void updateEditor();
    void openEditor(std::optional<QUuid> id, const QString& text);
    void closeEditor();
    void save();
    void confirmDeletion(const RelationshipMemory& memory);

    AppStore& m_store;
    std::optional<QUuid> m_editingID;
    bool m_showEditor = false;
    std::optional<RelationshipMemory> m_deletion;
    QPointer<QMessageBox> m_dialog;

    QList<RelationshipMemory> m_shownConfirmed;
    QList<RelationshipMemory> m_shownPending;
    QList<QWidget*> m_confirmedRows;
    QList<QWidget*> m_pendingRows;
    QVBoxLayout* m_confirmedColumn = nullptr;
    QVBoxLayout* m_pendingColumn = nullptr;
    QLabel* m_noConfirmed = nullptr;
    QLabel* m_noPending = nullptr;
    QPushButton* m_add = nullptr;
    QWidget* m_editorBox = nullptr;
    QLabel* m_editorTitle = nullptr;
    GrowingTextField* m_editor = nullptr;
    QLabel* m_counter = nullptr;
    QPushButton* m_save = nullptr;
    QPushButton* m_cancel = nullptr;
};
