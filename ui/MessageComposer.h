#pragma once

// The multi-line question editor: plain text, sends on Return, keeps
// Shift+Return for line breaks, leaves Return to an input-method composition
// in progress and ignores key repeats.

#include <QPlainTextEdit>
#include <QString>
#include <QWidget>

#include <functional>

class QDropEvent;
class QInputMethodEvent;
class QKeyEvent;
class QMimeData;

// The editor itself. Its own `canSend` is what Return obeys; the wrapper keeps
// it equal to (editable and canSend).
class ComposerTextView : public QPlainTextEdit {
    Q_OBJECT

public:
    static constexpr int minimumEditorHeight = 96;

    explicit ComposerTextView(QWidget* parent = nullptr);

    bool canSend() const { return m_canSend; }
    void setCanSend(bool canSend) { m_canSend = canSend; }
    void setOnSend(std::function<void()> onSend);

    // Runs each delivery of the user's input that may edit the text (a key,
    // an input-method event, a paste or a drop) inside `wrap`; the default
    // runs it as it is.
    using Delivery = std::function<void(const std::function<void()>& deliver)>;
    void setDelivery(Delivery wrap);

    // The pending pre-edit string of an input-method composition, as the last
    // input-method event left it; empty when no composition is open.
    const QString& markedText() const { return m_markedText; }
    bool hasMarkedText() const { return !m_markedText.isEmpty(); }
    // Ends an open composition: the input method drops it and the editor
    // shows no pre-edit text any more.
    void unmarkText();

    // The whole text, line breaks as "\n", every other character as typed.
    QString text() const;
    // Replaces the whole text (ending any composition) and puts the caret at
    // the end.
    void replaceText(const QString& text);

    // Public so that the composer check can hand events straight to it.
    void keyPressEvent(QKeyEvent* event) override;

protected:
    bool event(QEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    void insertFromMimeData(const QMimeData* source) override;
    void dropEvent(QDropEvent* event) override;

private:
    static bool isReturnKey(int key);
    static bool passesReturnOn(Qt::KeyboardModifiers modifiers);

    bool m_canSend = false;
    std::function<void()> m_onSend = [] {};
    Delivery m_delivery = [](const std::function<void()>& deliver) { deliver(); };
    QString m_markedText;
};

// The composer as other views use it: one editor bound to a text. Edits are
// reported through textEdited with the whole text; setText from outside
// replaces the editor's text without echoing it back.
class MessageComposer : public QWidget {
    Q_OBJECT

public:
    explicit MessageComposer(QWidget* parent = nullptr);

    ComposerTextView* editor() const { return m_editor; }

    QString text() const { return m_editor->text(); }
    // Applies the bound text. Equal text leaves text, caret and composition
    // untouched, so an echo of the user's own typing never moves the caret.
    void setText(const QString& text);

    bool isEditable() const { return m_editable; }
    void setEditable(bool editable);
    bool canSend() const { return m_canSend; }
    void setCanSend(bool canSend);
    void setOnSend(std::function<void()> onSend);
    void setDelivery(ComposerTextView::Delivery wrap) { m_editor->setDelivery(std::move(wrap)); }

Q_SIGNALS:
    // Every edit by the user, with the editor's whole text, as soon as the
    // document holds it: before the editor lays it out.
    void textEdited(const QString& text);

private:
    void applySendState();

    ComposerTextView* m_editor = nullptr;
    bool m_editable = true;
    bool m_canSend = false;
    bool m_applying = false;
    QString m_lastText;
};
