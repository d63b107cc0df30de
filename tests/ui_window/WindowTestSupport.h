#pragma once

// A store in a temporary home with scripted engines and the settings sheet's
// scripted services, and finding widgets as a user does.

#include "support/store/StoreTest.h"
#include "support/ui/SettingsFakes.h"

#include <QAbstractButton>
#include <QApplication>
#include <QInputMethodEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTest>
#include <QWidget>

#include <deque>
#include <ostream>

// Lets a test name a case by its text.
inline std::ostream& operator<<(std::ostream& os, const QString& s) { return os << s.toStdString(); }

// The store fixture with the window's services.
class WindowTest : public StoreTest {
protected:
    std::shared_ptr<FakeSettingsServices> settingsServices = std::make_shared<FakeSettingsServices>();

    // Answers every message box that opens with the button of this text.
    static QMessageBox* openBox() {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) return box;
        return nullptr;
    }
    static QAbstractButton* buttonOf(QMessageBox* box, const QString& text) {
        for (QAbstractButton* b : box->buttons())
            if (b->text() == text) return b;
        return nullptr;
    }
    // Shows a window and waits until it is the active one, as a window the
    // user opened; call through ASSERT_NO_FATAL_FAILURE.
    static void showActive(QWidget& window) {
        window.show();
        window.activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    }
    // A conversation with one question and one complete answer.
    static Conversation withAnswer(const QString& question, const QString& answer) {
        Conversation c;
        c.messages.append(message(MessageRole::User, question));
        c.messages.append(message(MessageRole::Assistant, answer));
        return c;
    }
};

// Finding widgets as a user does: by what they show or by their accessible
// name, among the visible widgets of every open window.
namespace seen {

inline QString shown(const QWidget* w) {
    if (auto* b = qobject_cast<const QAbstractButton*>(w)) return QString(b->text()).remove(u'&');
    if (auto* l = qobject_cast<const QLabel*>(w)) return l->text();
    return QString();
}

// Every visible widget of type T whose text or accessible name is `name`.
template <typename T = QWidget>
QList<T*> all(const QString& name) {
    QList<T*> found;
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (!top->isVisible()) continue;
        QList<T*> candidates = top->findChildren<T*>();
        if (auto* self = qobject_cast<T*>(top)) candidates.prepend(self);
        for (T* w : candidates)
            if (w->window() == top && w->isVisible() && (w->accessibleName() == name || shown(w) == name)) found.append(w);
    }
    return found;
}

// The visible widgets of that name inside one part of the window.
template <typename T = QWidget>
QList<T*> within(const QWidget* root, const QString& name) {
    QList<T*> found;
    if (!root) return found;
    for (T* w : root->findChildren<T*>())
        if (w->isVisible() && (w->accessibleName() == name || shown(w) == name)) found.append(w);
    return found;
}

// The one visible widget of that name; null (and a failed expectation) when
// there is none or more than one.
template <typename T = QWidget>
T* one(const QString& name) {
    const QList<T*> list = all<T>(name);
    EXPECT_EQ(list.size(), 1) << "widgets named " << name.toStdString();
    return list.size() == 1 ? list.first() : nullptr;
}

// Waits for the widget to appear.
template <typename T = QWidget>
T* await(const QString& name, int ms = 10000) {
    T* found = nullptr;
    waitUntil(
        [&] {
            const QList<T*> list = all<T>(name);
            found = list.size() == 1 ? list.first() : nullptr;
            return found != nullptr;
        },
        ms);
    EXPECT_TRUE(found) << "no widget named " << name.toStdString();
    return found;
}

// The message box the user sees, once it is there.
inline QMessageBox* awaitBox(int ms = 10000) {
    QMessageBox* box = nullptr;
    waitUntil(
        [&] {
            for (QWidget* w : QApplication::topLevelWidgets())
                if (auto* b = qobject_cast<QMessageBox*>(w); b && b->isVisible()) box = b;
            return box != nullptr;
        },
        ms);
    EXPECT_TRUE(box) << "no message box";
    return box;
}

// Types text as an input method commits it (Chinese included) into the
// widget or the text field inside it.
inline void type(QWidget* w, const QString& text) {
    ASSERT_TRUE(w);
    QWidget* target = w;
    if (!qobject_cast<QPlainTextEdit*>(w) && !qobject_cast<QLineEdit*>(w)) {
        if (auto* edit = w->findChild<QPlainTextEdit*>())
            target = edit;
        else if (auto* line = w->findChild<QLineEdit*>())
            target = line;
    }
    target->setFocus(Qt::TabFocusReason);
    QInputMethodEvent commit;
    commit.setCommitString(text);
    QApplication::sendEvent(target, &commit);
}

// Replaces what the field holds, as select-all and typing do.
inline void retype(QWidget* w, const QString& text) {
    ASSERT_TRUE(w);
    w->setFocus(Qt::TabFocusReason);
    QTest::keyClick(w, Qt::Key_A, Qt::ControlModifier);
    type(w, text);
}

}  // namespace seen
