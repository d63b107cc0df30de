/*
 * Declares a dialog that keeps its working state in plain members and shows it through a set of
 * controls. Callers start work through the void action methods, read the state through const
 * getters and reach the widgets through the control getters. Fetching models is a coroutine that
 * works on its own copies of the configuration and key, with a guard tied to the dialog's
 * lifetime. The store and the Codex service are held by reference and must outlive the dialog,
 * while the services object is shared.
 */
#pragma once

// The model settings sheet: the service type, the address and key of an HTTP
// service or the ChatGPT account of the Codex engine, and the model. It edits
// a private copy of the store's configuration; nothing reaches the store
// until "保存设置" succeeds. Deleting a stored key and the account actions
// take effect at once.

#include "base/Lifetime.h"
#include "records/Records.h"

#include <QCoro/QCoroTask>
#include <QDialog>
#include <QList>
#include <QMessageBox>
#include <QPointer>

#include <memory>
#include <optional>

// Used here just by pointer, reference or shared_ptr, so a declaration is enough; code that calls
// through one of them needs its full header.
class AppStore;
class CodexModelService;
class ModelSettingsServices;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

class ModelSettingsView : public QDialog {
    Q_OBJECT

public:
    struct ServiceType {
        QString title;           // the picker's row
        ModelProvider provider;  // the stored value
    };
    static const QList<ServiceType>& serviceTypes();
    static const QList<AvailableModel>& builtInOpenAIModels();
    static QString openAIBaseURL();
    static QString deepSeekBaseURL();
    static QString localBaseURL();
    // https on the ChatGPT or OpenAI domain or one of their subdomains.
    static bool isTrustedLoginURL(const QUrl& url);

    ModelSettingsView(AppStore& store, std::shared_ptr<ModelSettingsServices> services, QWidget* parent = nullptr);
    ~ModelSettingsView() override;

    // ---- view state ----
    const ModelConfiguration& configuration() const { return m_configuration; }
    // Returned by reference: a caller that must keep the value past a later edit, or past the
    // dialog, has to copy it.
    const QString& apiKey() const { return m_apiKey; }
    const std::optional<QString>& error() const { return m_error; }
    bool hasSavedKey() const { return m_hasSavedKey; }
    bool refreshingModels() const { return m_refreshingModels; }
    const QList<AvailableModel>& fetchedModels() const { return m_fetchedModels; }
    bool modelsVerified() const { return m_modelsVerified; }
    // The list the picker offers.
    QList<AvailableModel> models() const;

    // ---- actions (the buttons call these) ----
    void chooseProvider(ModelProvider provider);
    void refreshModels();
    void save();
    void openLoginPage();
    void confirmDeleteKey();
    void confirmLogout();

    // ---- controls ----
    QComboBox* providerPicker() const { return m_provider; }
    QLineEdit* baseURLField() const { return m_baseURL; }
    QLineEdit* keyField() const { return m_key; }
    QLabel* savedKeyBadge() const { return m_savedKeyBadge; }
    QPushButton* deleteKeyButton() const { return m_deleteKey; }
    QComboBox* modelPicker() const { return m_modelPicker; }
    QLineEdit* modelField() const { return m_modelField; }
    QPushButton* refreshModelsButton() const { return m_refreshModels; }
    QLabel* modelCaption() const { return m_modelCaption; }
    QLabel* errorLine() const { return m_errorLine; }
    QLabel* codexErrorLine() const { return m_codexErrorLine; }
    QWidget* apiSection() const { return m_apiSection; }
    QWidget* accountSection() const { return m_accountSection; }
    QLabel* accountStatus() const { return m_accountStatus; }
    QLabel* runtimeMissingNote() const { return m_runtimeMissing; }
    QPushButton* loginButton() const { return m_login; }
    QPushButton* refreshStatusButton() const { return m_refreshStatus; }
    QPushButton* reopenLoginButton() const { return m_reopenLogin; }
    QPushButton* logoutButton() const { return m_logout; }
    QPushButton* saveButton() const { return m_save; }
    QPushButton* cancelButton() const { return m_cancel; }
    QLabel* footerNote() const { return m_footer; }
    // Null until a box is opened and again once that box is destroyed, because m_confirmation
    // clears itself; test it before use.
    QMessageBox* openConfirmation() const { return m_confirmation; }

private:
    QWidget* buildAccountSection();
    QWidget* buildApiSection();
    QWidget* buildModelSection();
    bool isCodex() const;
    void setBaseURL(const QString& url);
    void setModel(const QString& model);
    void baseURLChanged();
    void refreshKeyStatus();
    void deleteKey();
    void accountModelsChanged();
    void refreshAll();
    void refreshAccount();
    void refreshModelSection();
    void refreshErrors();
    void setError(const std::optional<QString>& text);
    // Both arguments are taken by value and so live in the coroutine's frame: edits made in the
    // dialog while it is suspended cannot change the request under way.
    QCoro::Task<void> runRefreshModels(ModelConfiguration captured, QString key);
    // The guard comes in as a parameter so that it outlasts the dialog; after each co_await it has
    // to be tested before a member is touched, as PrivacyDataView::countOnce does.
    QCoro::Task<void> runRefreshModels(LifetimeGuard<ModelSettingsView> self, ModelConfiguration captured, QString key);

    AppStore& m_store;
    // Shared ownership keeps the services alive at least as long as the dialog, even if the caller
    // drops its own pointer.
    std::shared_ptr<ModelSettingsServices> m_services;
    CodexModelService& m_codex;

    ModelConfiguration m_configuration;
    QString m_apiKey;
    std::optional<QString> m_error;
    bool m_hasSavedKey = false;
    bool m_refreshingModels = false;
    QList<AvailableModel> m_fetchedModels;
    bool m_modelsVerified = false;
    bool m_applying = false;

    // The controls start as null, so one read before it is built gives a null pointer and not a
    // stray address.
    QComboBox* m_provider = nullptr;
    QWidget* m_apiSection = nullptr;
    QWidget* m_accountSection = nullptr;
    QLineEdit* m_baseURL = nullptr;
    QLineEdit* m_key = nullptr;
    QLabel* m_savedKeyBadge = nullptr;
    QPushButton* m_deleteKey = nullptr;
    QLabel* m_openAINote = nullptr;
    QComboBox* m_modelPicker = nullptr;
    QLineEdit* m_modelField = nullptr;
    QPushButton* m_refreshModels = nullptr;
    QLabel* m_modelCaption = nullptr;
    QLabel* m_errorLine = nullptr;
    QLabel* m_codexErrorLine = nullptr;
    QLabel* m_accountIcon = nullptr;
    QLabel* m_accountStatus = nullptr;
    QLabel* m_runtimeMissing = nullptr;
    QWidget* m_loggingInRow = nullptr;
    QWidget* m_loggedInRow = nullptr;
    QWidget* m_signedOutRow = nullptr;
    QPushButton* m_login = nullptr;
    QPushButton* m_refreshStatus = nullptr;
    QPushButton* m_reopenLogin = nullptr;
    QPushButton* m_cancelLogin = nullptr;
    QPushButton* m_refreshAccount = nullptr;
    QPushButton* m_logout = nullptr;
    QPushButton* m_save = nullptr;
    QPushButton* m_cancel = nullptr;
    QLabel* m_footer = nullptr;
    QPointer<QMessageBox> m_confirmation;
    // Members go in reverse order of declaration, so a field added below this one would be
    // destroyed while guards still report the dialog as alive. The child widgets go later still,
    // in the base class destructor.
    Lifetime m_lifetime;  // last, so the first member to go
};
