#pragma once

// A store in a temporary home with scripted engines, plus scripted services
// for the model settings sheet.

#include "store/StoreTestSupport.h"
#include "ui/ModelSettingsServices.h"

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

class FakeCodexAccount final : public CodexAccount {
    Q_OBJECT
public:
    bool loggedIn = false;
    bool loggingIn = false;
    QString statusText = QStringLiteral("尚未登录");
    std::optional<QString> error;
    QList<AvailableModel> models;
    QUrl login;
    bool runtime = true;
    int refreshes = 0, logins = 0, cancels = 0, logouts = 0;

    bool isLoggedIn() const override { return loggedIn; }
    bool isLoggingIn() const override { return loggingIn; }
    QString status() const override { return statusText; }
    std::optional<QString> lastError() const override { return error; }
    QList<AvailableModel> availableModels() const override { return models; }
    QUrl loginURL() const override { return login; }
    bool runtimeAvailable() const override { return runtime; }

    QCoro::Task<void> refreshAccount() override {
        ++refreshes;
        co_return;
    }
    QCoro::Task<void> startLogin() override {
        ++logins;
        co_return;
    }
    QCoro::Task<void> cancelLogin() override {
        ++cancels;
        co_return;
    }
    QCoro::Task<void> logout() override {
        ++logouts;
        co_return;
    }

    void publishModels(QList<AvailableModel> list) {
        models = std::move(list);
        Q_EMIT availableModelsChanged();
    }
    void publish() { Q_EMIT stateChanged(); }
};

// One model-list request the test answers by hand.
struct HeldModels {
    ModelConfiguration configuration;
    QString key;
    std::shared_ptr<ScriptedCall> gate = std::make_shared<ScriptedCall>();
    QList<AvailableModel> result;
    std::optional<QString> failure;
    void answer(QList<AvailableModel> r) {
        result = std::move(r);
        gate->settle();
    }
    void fail(const QString& text) {
        failure = text;
        gate->settle();
    }
};

class FakeSettingsServices final : public ModelSettingsServices {
public:
    QHash<QString, QString> keys;
    std::optional<QString> readError;
    std::optional<QString> deleteError;
    std::deque<std::shared_ptr<HeldModels>> requests;
    QList<QUrl> opened;
    FakeCodexAccount account;

    QString readKey(const QString& baseURL) override {
        if (readError) throw CoachError(*readError);
        return keys.value(baseURL);
    }
    void deleteKey(const QString& baseURL) override {
        if (deleteError) throw CoachError(*deleteError);
        keys.remove(baseURL);
    }
    QCoro::Task<QList<AvailableModel>> models(ModelConfiguration configuration, QString apiKey) override {
        auto held = std::make_shared<HeldModels>();
        held->configuration = configuration;
        held->key = apiKey;
        requests.push_back(held);
        co_await qCoro(held->gate.get(), &ScriptedCall::done);
        if (held->failure) throw CoachError(*held->failure);
        co_return held->result;
    }
    CodexAccount& codex() override { return account; }
    void openInBrowser(const QUrl& url) override { opened.append(url); }
};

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
