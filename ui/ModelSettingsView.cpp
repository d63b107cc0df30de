/*
 * Lets the user choose a model service, edit its address, key and model, and hand them to the
 * store together. Edits go into a working copy, m_configuration, and into m_apiKey; the store gets
 * them in save(), while deleting a key and the account actions take effect at once. Choosing a
 * provider resets that draft in chooseProvider, and the refresh functions then redraw the widgets
 * from the draft and the account service. Slow work runs in coroutines that hold the services
 * themselves and check a lifetime guard before touching the dialog again.
 */
#include "ui/ModelSettingsView.h"

#include "base/CoachError.h"
#include "store/AppStore.h"
#include "ui/Confirmation.h"
#include "ui/Fonts.h"
#include "ui/ModelSettingsServices.h"
#include "ui/Palette.h"
#include "ui/ScreenFit.h"
#include "ui/ViewKit.h"

#include <QBoxLayout>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>

using namespace Qt::Literals::StringLiterals;

namespace {

const QColor errorRed(Qt::red);

QLabel* quietLabel(const QString& text, int size, QWidget* parent) {
    QLabel* l = ViewKit::label(text, size, QFont::Normal, parent);
    l->setWordWrap(true);
    ViewKit::setTextColor(l, Palette::quiet());
    return l;
}

// Starts hidden and empty; refreshErrors is what fills and reveals both lines made with it.
QLabel* errorLabel(QWidget* parent) {
    QLabel* l = ViewKit::selectableLabel(QString(), 12, QFont::Normal, parent);
    ViewKit::setTextColor(l, errorRed);
    l->setVisible(false);
    return l;
}

QString errorText(const std::exception& e) { return describe(e); }

// Runs an account action; the sheet may be gone when it ends.
QCoro::Task<void> runDetached(std::shared_ptr<ModelSettingsServices> keep, QCoro::Task<void> (CodexModelService::*action)()) {
    // `keep` is a by-value parameter, so it lives in the coroutine's frame and holds the services
    // until the action ends. QCoro starts a task at the call and lets it run on when the returned
    // Task is dropped, so callers need not store it.
    co_await (keep->codex().*action)();
}

}  // namespace

// The order here is the order in the provider box. Rows are matched by provider value, not by
// position, so entries can be moved freely.
const QList<ModelSettingsView::ServiceType>& ModelSettingsView::serviceTypes() {
    static const QList<ServiceType> list = {
        {u"Codex / ChatGPT 账号登录"_s, ModelProvider::Codex},
        {u"ChatGPT / OpenAI API"_s, ModelProvider::OpenAI},
        {u"DeepSeek"_s, ModelProvider::DeepSeek},
        {u"本地模型"_s, ModelProvider::Local},
        {u"自定义兼容服务"_s, ModelProvider::Custom},
    };
    return list;
}

const QList<AvailableModel>& ModelSettingsView::builtInOpenAIModels() {
    static const QList<AvailableModel> list = {
        {u"gpt-6.1-sol"_s, u"GPT-6.1 Sol"_s},
        {u"gpt-6-astra"_s, u"GPT-6 Astra"_s},
        {u"gpt-6-luna"_s, u"GPT-6 Luna"_s},
        {u"chat-latest"_s, u"ChatGPT 最新 Instant"_s},
    };
    return list;
}

QString ModelSettingsView::openAIBaseURL() { return u"https://api.openai.com/v1"_s; }
// Follows the store's default configuration, so that default has to remain a DeepSeek one for this
// preset to fit its provider.
QString ModelSettingsView::deepSeekBaseURL() { return AppStore::defaultConfiguration().baseURL; }
QString ModelSettingsView::localBaseURL() { return u"http://127.0.0.1:11434/v1"_s; }

// Accepts https addresses on the two domains or their subdomains, and gates what openLoginPage
// hands to the browser. The dot put before the domain is essential: "auth.openai.com" ends with
// ".openai.com" and passes, while "notopenai.com" does not. An empty URL is not valid and gives
// false.
bool ModelSettingsView::isTrustedLoginURL(const QUrl& url) {
    if (!url.isValid() || url.scheme() != u"https") return false;
    const QString host = url.host().toLower();
    for (const QString& domain : {u"chatgpt.com"_s, u"openai.com"_s})
        if (host == domain || host.endsWith(u'.' + domain)) return true;
    return false;
}

// m_codex is bound through the member m_services, since the parameter has been moved from by then;
// m_services must therefore be declared before m_codex in the class.
ModelSettingsView::ModelSettingsView(AppStore& store, std::shared_ptr<ModelSettingsServices> services, QWidget* parent)
    : QDialog(parent),
      m_store(store),
      m_services(std::move(services)),
      m_codex(m_services->codex()),
      m_configuration(store.configuration()) {
    setWindowTitle(u"模型设置"_s);
    setWindowModality(Qt::WindowModal);
    // Its footer, with "保存设置", stays on a short screen; the fields scroll.
    setFixedSize(ScreenFit::bounded({600, 650}, ScreenFit::clientRoom(parent ? parent : this)));
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, Palette::background());
    setPalette(p);

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(24, 18, 24, 14);
    header->addWidget(ViewKit::label(u"模型设置"_s, 23, QFont::DemiBold, this));
    header->addStretch(1);
    m_cancel = new QPushButton(u"取消"_s, this);
    // Push buttons in a QDialog are auto-default, so Enter could press this one; switching it off
    // leaves Enter to the save button.
    m_cancel->setAutoDefault(false);
    header->addWidget(m_cancel);
    outer->addLayout(header);
    outer->addWidget(ViewKit::divider(Palette::withOpacity(Palette::ink(), 0.1), this));

    auto* scroll = new QScrollArea(this);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* content = new QWidget(scroll);
    content->setObjectName(u"settingsContent"_s);
    // The selector names this one widget, so the fields inside keep their own backgrounds.
    content->setStyleSheet(u"#settingsContent { background: transparent; }"_s);
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(24, 20, 24, 20);
    column->setSpacing(22);
    column->addWidget(quietLabel(u"选择 API 服务或 ChatGPT 账号登录。保存设置不会发起分析请求。"_s, 12, content));

    m_provider = new QComboBox(content);
    m_provider->setAccessibleName(u"服务类型"_s);
    m_provider->setMinimumHeight(30);
    ViewKit::passWheelToPanel(m_provider);
    // The provider's integer value travels as item data; findData and the change handler both rely
    // on it to get from row to provider and back.
    for (const ServiceType& t : serviceTypes()) m_provider->addItem(t.title, int(t.provider));
    column->addWidget(m_provider);

    // One of the two shows; a hidden one takes no room in the column, so each
    // field keeps its own height and the scroll area scrolls when it must.
    m_accountSection = buildAccountSection();
    m_apiSection = buildApiSection();
    column->addWidget(m_accountSection);
    column->addWidget(m_apiSection);
    // Like the two sections above, this creates widgets that the refresh functions write to
    // without a null check, so all three must be built before the first refresh.
    column->addWidget(buildModelSection());
    m_errorLine = errorLabel(content);
    m_codexErrorLine = errorLabel(content);
    column->addWidget(m_errorLine);
    column->addWidget(m_codexErrorLine);
    column->addStretch(1);
    scroll->setWidget(content);
    outer->addWidget(scroll, 1);
    outer->addWidget(ViewKit::divider(Palette::withOpacity(Palette::ink(), 0.1), this));

    auto* footer = new QHBoxLayout;
    footer->setContentsMargins(24, 14, 24, 18);
    m_footer = quietLabel(QString(), 11, this);
    m_save = new QPushButton(u"保存设置"_s, this);
    m_save->setDefault(true);
    ViewKit::setProminent(m_save);
    footer->addWidget(m_footer, 1, Qt::AlignTop);
    footer->addWidget(m_save, 0, Qt::AlignTop);
    outer->addLayout(footer);

    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_save, &QPushButton::clicked, this, &ModelSettingsView::save);
    connect(m_provider, &QComboBox::currentIndexChanged, this, [this](int index) {
        // currentIndexChanged also fires for changes made by code, which m_applying marks. A
        // negative index means no row is selected, so there is no provider to read.
        if (m_applying || index < 0) return;
        chooseProvider(ModelProvider(m_provider->itemData(index).toInt()));
    });
    // With `this` as the receiver, both connections end with the sheet, even if the account
    // service lives on.
    connect(&m_codex, &CodexModelService::stateChanged, this, &ModelSettingsView::refreshAccount);
    connect(&m_codex, &CodexModelService::availableModelsChanged, this, &ModelSettingsView::accountModelsChanged);

    // The provider the store holds, without running the change handling.
    m_applying = true;
    // Were the handler to run here, chooseProvider would replace the saved address and model with
    // the provider's presets.
    m_provider->setCurrentIndex(m_provider->findData(int(m_configuration.provider.kind())));
    // setText does not emit textEdited, so filling the fields leaves the draft and the key status
    // alone.
    m_baseURL->setText(m_configuration.baseURL);
    m_modelField->setText(m_configuration.model);
    m_applying = false;

    // refreshAll does not read the keychain, so the key status is fetched separately, here and in
    // chooseProvider.
    refreshKeyStatus();
    refreshAll();
    if (isCodex()) runDetached(m_services, &CodexModelService::refreshAccount);
}

ModelSettingsView::~ModelSettingsView() = default;

QWidget* ModelSettingsView::buildAccountSection() {
    auto* section = new QWidget(this);
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);

    auto* statusRow = new QHBoxLayout;
    m_accountIcon = new QLabel(section);
    m_accountStatus = ViewKit::label(QString(), 14, QFont::Medium, section);
    statusRow->addWidget(m_accountIcon);
    statusRow->addWidget(m_accountStatus, 1);
    column->addLayout(statusRow);
    column->addWidget(quietLabel(
        u"登录官方 ChatGPT 账号，使用账户中可用的 Codex 模型。官方登录页可选择“继续使用 Google”；密码由官方页面处理。"_s, 12,
        section));
    m_runtimeMissing =
        ViewKit::label(u"这台电脑尚未找到官方 Codex 运行时。请先安装官方 Codex 命令行工具。"_s, 12, QFont::Normal, section);
    m_runtimeMissing->setWordWrap(true);
    ViewKit::setTextColor(m_runtimeMissing, errorRed);
    column->addWidget(m_runtimeMissing);

    // Sets the member passed by reference before returning its layout, because the buttons made
    // right after each call use that member as their parent. refreshAccount later shows exactly
    // one of the three rows.
    auto row = [section](QWidget*& holder) {
        holder = new QWidget(section);
        auto* l = new QHBoxLayout(holder);
        l->setContentsMargins(0, 0, 0, 0);
        return l;
    };
    QHBoxLayout* loggingIn = row(m_loggingInRow);
    auto* spinner = new QProgressBar(m_loggingInRow);
    // A range of 0 to 0 turns the bar into a busy indicator, since a sign-in has no measurable
    // progress.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedSize(40, 8);
    m_reopenLogin = new QPushButton(u"重新打开登录页"_s, m_loggingInRow);
    m_cancelLogin = new QPushButton(u"取消登录"_s, m_loggingInRow);
    loggingIn->addWidget(spinner);
    loggingIn->addWidget(m_reopenLogin);
    loggingIn->addWidget(m_cancelLogin);
    loggingIn->addStretch(1);

    QHBoxLayout* loggedIn = row(m_loggedInRow);
    m_refreshAccount = new QPushButton(u"刷新状态与模型"_s, m_loggedInRow);
    m_logout = new QPushButton(u"退出登录"_s, m_loggedInRow);
    ViewKit::setTextColor(m_logout, errorRed);
    loggedIn->addWidget(m_refreshAccount);
    loggedIn->addWidget(m_logout);
    loggedIn->addStretch(1);

    QHBoxLayout* signedOut = row(m_signedOutRow);
    m_login = new QPushButton(u"登录 ChatGPT · 支持 Google"_s, m_signedOutRow);
    m_login->setAutoDefault(false);
    ViewKit::setProminent(m_login);
    m_refreshStatus = new QPushButton(u"刷新状态"_s, m_signedOutRow);
    signedOut->addWidget(m_login);
    signedOut->addWidget(m_refreshStatus);
    signedOut->addStretch(1);

    for (QWidget* w : {m_loggingInRow, m_loggedInRow, m_signedOutRow}) column->addWidget(w);
    for (QPushButton* b : {m_reopenLogin, m_cancelLogin, m_refreshAccount, m_logout, m_refreshStatus}) b->setAutoDefault(false);

    connect(m_reopenLogin, &QPushButton::clicked, this, &ModelSettingsView::openLoginPage);
    connect(m_cancelLogin, &QPushButton::clicked, this, [this] { runDetached(m_services, &CodexModelService::cancelLogin); });
    connect(m_refreshAccount, &QPushButton::clicked, this,
            [this] { runDetached(m_services, &CodexModelService::refreshAccount); });
    connect(m_refreshStatus, &QPushButton::clicked, this,
            [this] { runDetached(m_services, &CodexModelService::refreshAccount); });
    connect(m_logout, &QPushButton::clicked, this, &ModelSettingsView::confirmLogout);
    connect(m_login, &QPushButton::clicked, this, [this] {
        // Sign in, then open the page the runtime gave.
        m_lifetime.run(
            this,
            [](LifetimeGuard<ModelSettingsView> self, std::shared_ptr<ModelSettingsServices> keep) -> QCoro::Task<void> {
                // The guard and the services arrive as parameters and not as captures: parameters
                // are copied into the coroutine's frame, while captures stay in the lambda object,
                // which may be gone once the coroutine has suspended.
                co_await keep->codex().startLogin();
                // The sheet may have been closed during the wait; then the page is not opened.
                if (self) self->openLoginPage();
            },
            m_services);
    });
    return section;
}

QWidget* ModelSettingsView::buildApiSection() {
    auto* section = new QWidget(this);
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(18);

    auto* address = new QVBoxLayout;
    address->setSpacing(8);
    address->addWidget(ViewKit::label(u"服务地址"_s, 12, QFont::Medium, section));
    m_baseURL = new QLineEdit(section);
    m_baseURL->setAccessibleName(u"服务地址"_s);
    m_baseURL->setPlaceholderText(u"https://你的服务地址/v1"_s);
    address->addWidget(m_baseURL);
    address->addWidget(quietLabel(u"远程只允许 HTTPS；本地可用 HTTP。"_s, 10, section));
    column->addLayout(address);

    auto* key = new QVBoxLayout;
    key->setSpacing(8);
    auto* keyHeader = new QHBoxLayout;
    keyHeader->addWidget(ViewKit::label(u"API Key"_s, 12, QFont::Medium, section));
    keyHeader->addStretch(1);
    m_savedKeyBadge = ViewKit::label(u"此地址已有密钥"_s, 10, QFont::Normal, section);
    ViewKit::setTextColor(m_savedKeyBadge, Palette::success());
    keyHeader->addWidget(m_savedKeyBadge);
    key->addLayout(keyHeader);
    m_key = new QLineEdit(section);
    m_key->setAccessibleName(u"API Key"_s);
    m_key->setEchoMode(QLineEdit::Password);
    key->addWidget(m_key);
    m_deleteKey = ViewKit::plainButton(u"删除此地址的密钥"_s, {}, section);
    m_deleteKey->setFont(Fonts::system(11));
    m_deleteKey->setAutoDefault(false);
    ViewKit::setTextColor(m_deleteKey, errorRed);
    key->addWidget(m_deleteKey, 0, Qt::AlignLeading);
    key->addWidget(quietLabel(u"密钥按服务地址分别保存在系统钥匙串。"_s, 10, section));
    column->addLayout(key);

    m_openAINote =
        quietLabel(u"API Key 由 OpenAI API 平台提供。ChatGPT 账号登录请选上面的“Codex / ChatGPT 账号登录”。"_s, 12, section);
    column->addWidget(m_openAINote);

    // textEdited reports typing only. The field already holds the text, so the draft is written
    // directly instead of through setBaseURL, whose setText would move the cursor.
    connect(m_baseURL, &QLineEdit::textEdited, this, [this](const QString& text) {
        m_configuration.baseURL = text;
        baseURLChanged();
    });
    // The typed key is kept apart from m_configuration; the two are passed on side by side in
    // save() and refreshModels().
    connect(m_key, &QLineEdit::textEdited, this, [this](const QString& text) { m_apiKey = text; });
    connect(m_deleteKey, &QPushButton::clicked, this, &ModelSettingsView::confirmDeleteKey);
    return section;
}

// The box and the text field edit the same m_configuration.model. Typing updates the draft and
// then the box; picking a row goes through setModel, which also updates the field.
QWidget* ModelSettingsView::buildModelSection() {
    auto* section = new QWidget(this);
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    auto* header = new QHBoxLayout;
    header->addWidget(ViewKit::label(u"模型"_s, 12, QFont::Medium, section));
    header->addStretch(1);
    m_refreshModels = new QPushButton(section);
    m_refreshModels->setFont(Fonts::system(11));
    m_refreshModels->setAutoDefault(false);
    header->addWidget(m_refreshModels);
    column->addLayout(header);
    m_modelPicker = new QComboBox(section);
    ViewKit::passWheelToPanel(m_modelPicker);
    m_modelPicker->setAccessibleName(u"选择模型"_s);
    column->addWidget(m_modelPicker);
    m_modelField = new QLineEdit(section);
    m_modelField->setAccessibleName(u"模型名称"_s);
    m_modelField->setPlaceholderText(u"也可填写模型名称"_s);
    column->addWidget(m_modelField);
    m_modelCaption = quietLabel(QString(), 10, section);
    column->addWidget(m_modelCaption);

    connect(m_refreshModels, &QPushButton::clicked, this, &ModelSettingsView::refreshModels);
    connect(m_modelField, &QLineEdit::textEdited, this, [this](const QString& text) {
        m_configuration.model = text;
        refreshModelSection();
    });
    // activated fires only when the user picks a row, so refilling the box from code does not come
    // back here as a choice.
    connect(m_modelPicker, &QComboBox::activated, this,
            [this](int index) { setModel(m_modelPicker->itemData(index).toString()); });
    return section;
}

bool ModelSettingsView::isCodex() const { return m_configuration.provider == ModelProvider::Codex; }

// Codex lists come from the account alone. Elsewhere a fetched list wins over the built-in one,
// and a provider with neither, such as DeepSeek before a fetch, gets an empty list, which hides
// the box and leaves the text field.
QList<AvailableModel> ModelSettingsView::models() const {
    if (isCodex()) return m_codex.availableModels();
    if (!m_fetchedModels.isEmpty()) return m_fetchedModels;
    if (m_configuration.provider == ModelProvider::OpenAI) return builtInOpenAIModels();
    return {};
}

void ModelSettingsView::chooseProvider(ModelProvider provider) {
    // Everything tied to the previous provider goes first, so that a key typed for one service is
    // not carried over to another.
    m_apiKey.clear();
    m_key->clear();
    m_error.reset();
    m_fetchedModels.clear();
    m_modelsVerified = false;
    // Set before the address and model, because the refreshes those setters trigger ask isCodex()
    // and models().
    m_configuration.provider = provider;
    // Keeps setCurrentIndex from calling back into this function when the box shows another
    // provider.
    m_applying = true;
    m_provider->setCurrentIndex(m_provider->findData(int(provider)));
    m_applying = false;
    // Custom has no branch, so it starts from the address and model in place: coming from
    // DeepSeek, those are its address and "deepseek-chat". An empty model, as for Codex and Local,
    // lets the first entry of the next list that arrives be taken.
    if (provider == ModelProvider::Codex) {
        setBaseURL(QString());
        setModel(QString());
        runDetached(m_services, &CodexModelService::refreshAccount);
    } else if (provider == ModelProvider::OpenAI) {
        setBaseURL(openAIBaseURL());
        setModel(u"gpt-6.1-sol"_s);
    } else if (provider == ModelProvider::DeepSeek) {
        setBaseURL(deepSeekBaseURL());
        setModel(u"deepseek-chat"_s);
    } else if (provider == ModelProvider::Local) {
        setBaseURL(localBaseURL());
        setModel(QString());
    }
    // Needed even after setBaseURL, which returns early for an unchanged address and then leaves
    // the key status as it was for the previous provider.
    refreshKeyStatus();
    refreshAll();
}

void ModelSettingsView::setBaseURL(const QString& url) {
    // An unchanged address also keeps the typed key, as baseURLChanged is what clears it.
    if (m_configuration.baseURL == url) return;
    m_configuration.baseURL = url;
    m_baseURL->setText(url);
    baseURLChanged();
}

void ModelSettingsView::setModel(const QString& model) {
    m_configuration.model = model;
    // setText moves the cursor to the end and drops the undo history, so it is skipped when the
    // field already agrees.
    if (m_modelField->text() != model) m_modelField->setText(model);
    refreshModelSection();
}

// Keys are stored per address, so one typed for the old address does not belong to the new one.
// This runs at each edit, so the saved-key badge follows the address as it is typed.
void ModelSettingsView::baseURLChanged() {
    m_apiKey.clear();
    m_key->clear();
    refreshKeyStatus();
}

void ModelSettingsView::refreshKeyStatus() {
    bool has = false;
    if (!isCodex()) {
        try {
            // Only whether a key exists is kept; its text is dropped at once. For Codex the
            // keychain is not asked and the answer stays false.
            has = !m_services->http().readKey(m_configuration.baseURL).isEmpty();
        } catch (...) {
            // An unreadable keychain counts as no key here.
        }
    }
    m_hasSavedKey = has;
    m_savedKeyBadge->setVisible(has);
    m_deleteKey->setVisible(has);
    m_key->setPlaceholderText(has ? u"留空保留已存密钥"_s : u"本地模型通常可留空"_s);
}

void ModelSettingsView::confirmDeleteKey() {
    // m_confirmation is shared with confirmLogout, so a confirmation still held is dismissed
    // before another takes its place.
    Confirmation::dismiss(m_confirmation);
    m_confirmation = Confirmation::open(
        this, u"删除已保存的 API Key？"_s, QString(),
        {{u"删除密钥"_s, QMessageBox::DestructiveRole, [this] { deleteKey(); }}, {u"取消"_s, QMessageBox::RejectRole, {}}});
}

void ModelSettingsView::deleteKey() {
    try {
        // Takes effect immediately, so cancelling the sheet later does not bring the key back. If
        // it throws, the lines below are skipped, and the badge and delete button stay as they
        // were beside the error.
        m_services->http().deleteKey(m_configuration.baseURL);
        m_apiKey.clear();
        m_key->clear();
        m_hasSavedKey = false;
        m_savedKeyBadge->setVisible(false);
        m_deleteKey->setVisible(false);
        m_key->setPlaceholderText(u"本地模型通常可留空"_s);
    } catch (const std::exception& e) {
        setError(errorText(e));
    }
}

void ModelSettingsView::confirmLogout() {
    Confirmation::dismiss(m_confirmation);
    // The logout starts from the destructive button, independently of save(), and runs detached,
    // so closing the sheet does not stop it.
    m_confirmation = Confirmation::open(
        this, u"退出Tandril中的 ChatGPT 登录？"_s, u"将清除Tandril自己的登录状态，不影响主 Codex 或 ChatGPT 应用。"_s,
        {{u"退出登录"_s, QMessageBox::DestructiveRole, [this] { runDetached(m_services, &CodexModelService::logout); }},
         {u"取消"_s, QMessageBox::RejectRole, {}}});
}

void ModelSettingsView::accountModelsChanged() {
    // Fills in a model only where none is chosen, so a user's choice survives a new list. The
    // provider is tested because this signal can arrive while an API service is selected, whose
    // model must not come from the account.
    if (isCodex() && m_configuration.model.isEmpty()) {
        const QList<AvailableModel> list = m_codex.availableModels();
        if (!list.isEmpty()) setModel(list.first().id);
    }
    refreshModelSection();
}

void ModelSettingsView::refreshModels() {
    // One fetch at a time. The flag also drives the button's text and disabled state, and is
    // lowered by the coroutine once its wait is over.
    if (m_refreshingModels) return;
    m_refreshingModels = true;
    m_error.reset();
    refreshModelSection();
    refreshErrors();
    // The draft and the key are passed by value, so edits made during the wait do not alter the
    // running request.
    runRefreshModels(m_configuration, m_apiKey);
}

// Hands the work to the overload below through m_lifetime, which supplies the guard as its first
// argument.
QCoro::Task<void> ModelSettingsView::runRefreshModels(ModelConfiguration captured, QString key) {
    return m_lifetime.run(this, &ModelSettingsView::runRefreshModels, std::move(captured), std::move(key));
}

QCoro::Task<void> ModelSettingsView::runRefreshModels(LifetimeGuard<ModelSettingsView> self, ModelConfiguration captured,
                                                      QString key) {
    // A copy in the coroutine's frame, because m_services goes away with the sheet while the
    // request may still be waiting.
    const std::shared_ptr<ModelSettingsServices> services = m_services;
    std::optional<QString> failure;
    QList<AvailableModel> result;
    // A typed key wins over the stored one. The key may stay empty and the request is still made;
    // a failed keychain read, however, skips the request and becomes the error shown.
    if (key.isEmpty()) {
        try {
            key = services->http().readKey(captured.baseURL);
        } catch (const std::exception& e) {
            failure = errorText(e);
        }
    }
    if (!failure) {
        try {
            result = co_await services->http().models(captured, key);
        } catch (const std::exception& e) {
            failure = errorText(e);
        }
    }
    // From the wait up to this test only locals are used; members may be touched again once the
    // sheet is known to exist.
    if (!self) co_return;
    // Lowered before the outcome is sorted out, so that a failure or an outdated result also gives
    // the button back.
    m_refreshingModels = false;
    if (failure) {
        setError(failure);
    } else if (m_configuration.provider == captured.provider && m_configuration.baseURL == captured.baseURL) {
        // Reached only if provider and address still match the request. A list asked for DeepSeek
        // that arrives after a switch to Local is dropped without an error.
        m_fetchedModels = result;
        m_modelsVerified = true;
        if (m_configuration.model.isEmpty() && !result.isEmpty()) setModel(result.first().id);
    }
    refreshModelSection();
}

void ModelSettingsView::save() {
    try {
        // If the store throws, the sheet stays open with the draft intact and the error shown;
        // accept() is reached only after a successful save.
        m_store.saveConfiguration(m_configuration, m_apiKey);
    } catch (const std::exception& e) {
        setError(errorText(e));
        return;
    }
    accept();
}

void ModelSettingsView::openLoginPage() {
    const QUrl url = m_codex.loginURL();
    // Does nothing if there is no login address yet or it fails the test; both the finished
    // sign-in and the reopen button come through here.
    if (isTrustedLoginURL(url)) m_services->openInBrowser(url);
}

void ModelSettingsView::setError(const std::optional<QString>& text) {
    m_error = text;
    refreshErrors();
}

// Redraws the sheet from the draft and the account service, apart from the saved-key badge, which
// refreshKeyStatus sets.
void ModelSettingsView::refreshAll() {
    const bool codex = isCodex();
    m_accountSection->setVisible(codex);
    m_apiSection->setVisible(!codex);
    m_openAINote->setVisible(m_configuration.provider == ModelProvider::OpenAI);
    m_footer->setText(codex ? u"分析使用该 ChatGPT/Codex 账号额度。\n登录状态独立保存在Tandril中。"_s
                            : u"回车或点击生成建议直接发送。\nAPI 费用与 ChatGPT 订阅分别计算。"_s);
    refreshAccount();
    refreshModelSection();
    refreshErrors();
}

void ModelSettingsView::refreshAccount() {
    const bool in = m_codex.isLoggedIn();
    const bool loggingIn = m_codex.isLoggingIn();
    m_accountStatus->setText(m_codex.status());
    ViewKit::setTextColor(m_accountStatus, in ? Palette::success() : Palette::ink());
    m_accountIcon->setPixmap(
        ViewKit::symbol(in ? u"checkmark.shield" : u"person.crop.circle", in ? Palette::success() : Palette::ink())
            .pixmap(16, 16));
    const bool runtime = m_codex.runtimeAvailable();
    m_runtimeMissing->setVisible(!runtime);
    // The three conditions exclude each other and cover every case, so exactly one row shows. A
    // running sign-in comes first: with both flags true, only the signing-in row is visible.
    m_loggingInRow->setVisible(loggingIn);
    m_loggedInRow->setVisible(!loggingIn && in);
    m_signedOutRow->setVisible(!loggingIn && !in);
    // Reopening needs an address, so the button stays disabled as long as the service has none.
    m_reopenLogin->setEnabled(!m_codex.loginURL().isEmpty());
    m_login->setEnabled(runtime);
    // The account's last error is read along with its state, so a state change also brings the
    // error line up to date.
    refreshErrors();
}

void ModelSettingsView::refreshModelSection() {
    const bool codex = isCodex();
    m_refreshModels->setVisible(!codex);
    m_refreshModels->setText(m_refreshingModels ? u"读取中…"_s : u"读取此账户可用模型"_s);
    m_refreshModels->setEnabled(!m_refreshingModels);

    const QList<AvailableModel> list = models();
    m_modelPicker->setVisible(!list.isEmpty());
    // Emptying and refilling the box changes its index several times; blocking its signals keeps
    // these steps from looking like choices.
    m_modelPicker->blockSignals(true);
    m_modelPicker->clear();
    const QString& model = m_configuration.model;
    bool known = false;
    for (const AvailableModel& m : list) known = known || m.id == model;
    // A model that is not in the list gets a row of its own at the top, so the box shows what is
    // really set. With "my-model" and the four built-in entries there are five rows, the first
    // being "my-model". An empty model gets the prompt row, whose data is empty as well, so
    // findData below can select it.
    if (!list.isEmpty() && !known) m_modelPicker->addItem(model.isEmpty() ? u"请选择模型"_s : model, model);
    for (const AvailableModel& m : list) m_modelPicker->addItem(m.title, m.id);
    m_modelPicker->setCurrentIndex(m_modelPicker->findData(model));
    m_modelPicker->blockSignals(false);

    if (codex)
        m_modelCaption->setText(u"登录后从官方运行时读取模型；实际权限和额度以账号为准。"_s);
    else if (m_modelsVerified)
        m_modelCaption->setText(u"已从所选服务读取模型目录，实际调用权限以账户为准。"_s);
    else
        m_modelCaption->setText(u"候选来自公开模型目录；填写密钥后可读取该账户的模型。"_s);
}

// Two separate lines: m_error for the sheet's own failures, and the account service's last error,
// which is held back while another provider is selected.
void ModelSettingsView::refreshErrors() {
    m_errorLine->setVisible(m_error.has_value());
    m_errorLine->setText(m_error.value_or(QString()));
    const std::optional<QString> codexError = m_codex.lastError();
    const bool showCodex = isCodex() && codexError.has_value();
    m_codexErrorLine->setVisible(showCodex);
    // The optional is read only when showCodex has established that it holds a value; otherwise
    // the hidden line is emptied.
    m_codexErrorLine->setText(showCodex ? *codexError : QString());
}
