#pragma once

// The sheet for "编辑后复制": edits a private copy of a candidate's text,
// copies it and, when asked, keeps it as a "像我" rating.

#include <QDialog>

class AppStore;
class QCheckBox;
class QPlainTextEdit;
class QPushButton;

class ReplyCopyEditor : public QDialog {
    Q_OBJECT

public:
    ReplyCopyEditor(AppStore& store, const QString& text, QWidget* parent = nullptr);

    QString editedText() const;
    QPlainTextEdit* textEditor() const { return m_editor; }
    QCheckBox* referenceToggle() const { return m_reference; }
    QPushButton* cancelButton() const { return m_cancel; }
    QPushButton* copyButton() const { return m_copyAndClose; }

    // "复制并关闭": copy as typed, rate when the toggle is on, close.
    void copyAndClose();

private:
    void refreshStates();

    AppStore& m_store;
    QPlainTextEdit* m_editor = nullptr;
    QCheckBox* m_reference = nullptr;
    QPushButton* m_cancel = nullptr;
    QPushButton* m_copyAndClose = nullptr;
};
