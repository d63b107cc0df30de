#include "ui/WorkspaceView.h"

#include "store/AppStore.h"
#include "ui/ComposerBar.h"
#include "ui/Confirmation.h"
#include "ui/ConversationPane.h"
#include "ui/Fonts.h"
#include "ui/MessageComposer.h"
#include "ui/ModelSettingsServices.h"
#include "ui/ModelSettingsView.h"
#include "ui/Palette.h"
#include "ui/ViewKit.h"
#include "ui/WorkspaceSidebar.h"

#include <QAction>
#include <QBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QTimer>

#include <utility>

using namespace Qt::Literals::StringLiterals;

namespace {

// A banner shows exactly while its store text is there.
void showBanner(Banner* banner, const std::optional<QString>& text) {
    banner->setText(text.value_or(QString()));
    banner->setVisible(text.has_value());
}

// Runs a model status refresh; the store outlives the window.
void refreshStatus(AppStore& store) { store.refreshModelStatus(); }

}  // namespace

WorkspaceView::WorkspaceView(AppStore& store, std::shared_ptr<ModelSettingsServices> settingsServices, bool showProfile,
                             Pages pages, QWidget* parent)
    : QWidget(parent), m_store(store), m_settingsServices(std::move(settingsServices)), m_pages(std::move(pages)) {
    setMinimumSize(smallestSize);
    // Every control that takes the focus shows it, in this window and its sheets.
    ViewKit::showFocusRings();
    setAutoFillBackground(true);
    QPalette p = palette();
    p.setColor(QPalette::Window, Palette::background());
    p.setColor(QPalette::WindowText, Palette::ink());
    setPalette(p);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    m_sidebar = new WorkspaceSidebar(m_store, this);
    row->addWidget(m_sidebar);

    auto* detail = new QVBoxLayout;
    detail->setSpacing(0);
    m_errorBanner = new Banner(QString(), true, this);
    m_noticeBanner = new Banner(QString(), false, this);
    m_errorBanner->setVisible(false);
    m_noticeBanner->setVisible(false);
    m_stack = new QStackedWidget(this);
    m_conversation = new ConversationPane(m_store, m_stack);
    m_conversation->setShowProfile(showProfile);
    m_stack->addWidget(m_conversation);
    m_pageWidgets.insert(u"conversation"_s, m_conversation);
    // A page taller or wider than a small screen leaves room for scrolls
    // inside the window; the conversation's message list gives way first.
    auto* pageArea = new QScrollArea(this);
    pageArea->setObjectName(u"pageArea"_s);
    pageArea->setWidgetResizable(true);
    pageArea->setFrameShape(QFrame::NoFrame);
    pageArea->setFocusPolicy(Qt::NoFocus);
    pageArea->viewport()->setAutoFillBackground(false);
    pageArea->setWidget(m_stack);
    // The window's background shows through, as it did without the area:
    // the area would otherwise fill the page itself.
    m_stack->setAutoFillBackground(false);
    detail->addWidget(m_errorBanner);
    detail->addWidget(pageArea, 1);
    detail->addWidget(m_noticeBanner);
    row->addLayout(detail, 1);

    m_newShortcut = new QAction(this);
    m_newShortcut->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_N));
    m_newShortcut->setShortcutContext(Qt::WindowShortcut);
    connect(m_newShortcut, &QAction::triggered, m_sidebar->newButton(), &QPushButton::click);
    addAction(m_newShortcut);

    connect(m_errorBanner, &Banner::closeRequested, this, [this] { m_store.setError(std::nullopt); });
    connect(m_noticeBanner, &Banner::closeRequested, this, [this] { m_store.setNotice(std::nullopt); });
    connect(&m_store, &AppStore::errorChanged, this, [this] { showBanner(m_errorBanner, m_store.error()); });
    connect(&m_store, &AppStore::noticeChanged, this, [this] { showBanner(m_noticeBanner, m_store.notice()); });
    connect(&m_store, &AppStore::navigationChanged, this, [this] {
        showPage();
        focusTyping();
    });
    // A relationship made or chosen: the next keys are its question.
    connect(&m_store, &AppStore::selectedIDChanged, this, &WorkspaceView::focusTyping);
    connect(&m_store, &AppStore::showSettingsChanged, this, &WorkspaceView::presentSettings);
    connect(&m_store, &AppStore::showDeleteConfirmationChanged, this, &WorkspaceView::presentDeleteConfirmation);
    connect(&m_store, &AppStore::showRestoreConfirmationChanged, this, &WorkspaceView::presentRestoreConfirmation);

    showBanner(m_errorBanner, m_store.error());
    showBanner(m_noticeBanner, m_store.notice());
    showPage();
    // Flags already raised at start (a preview of the settings sheet) open once the window shows.
}

WorkspaceView::~WorkspaceView() = default;

void WorkspaceView::setNewConversationShortcut(bool on) { m_newShortcut->setEnabled(on); }

QString WorkspaceView::pageKind(const QString& navigation) {
    if (navigation == u"knowledge") return u"knowledge"_s;
    if (navigation == u"archive" || navigation == u"privacy") return u"privacy"_s;
    if (navigation == u"about") return u"about"_s;
    return u"conversation"_s;
}

QString WorkspaceView::pageTitle(const QString& kind) {
    if (kind == u"knowledge") return u"关系知识库"_s;
    if (kind == u"privacy") return u"隐私与资料"_s;
    if (kind == u"about") return u"关于Tandril"_s;
    return QString();
}

QWidget* WorkspaceView::currentPage() const { return m_stack->currentWidget(); }

void WorkspaceView::showPage() {
    const QString kind = pageKind(m_store.navigation());
    QWidget* page = m_pageWidgets.value(kind);
    if (!page) {
        const PageFactory& factory = kind == u"knowledge" ? m_pages.knowledge
                                     : kind == u"privacy" ? m_pages.privacy
                                                          : m_pages.about;
        if (factory) page = factory(m_store, m_stack);
        if (!page) {
            // Until the page exists: its title alone.
            page = new QWidget(m_stack);
            auto* column = new QVBoxLayout(page);
            column->setContentsMargins(36, 32, 36, 32);
            column->addWidget(ViewKit::label(pageTitle(kind), 23, QFont::DemiBold, page));
            column->addStretch(1);
        }
        page->setObjectName(kind + u"Page");
        m_stack->addWidget(page);
        m_pageWidgets.insert(kind, page);
    }
    m_pageKind = kind;
    m_stack->setCurrentWidget(page);
}

void WorkspaceView::focusTyping() {
    if (!m_appeared) return;
    if (m_pageKind == u"conversation")
        m_conversation->composer()->composer()->setFocus(Qt::OtherFocusReason);
    else
        currentPage()->setFocus(Qt::OtherFocusReason);
}

bool WorkspaceView::event(QEvent* event) {
    // The status line is first read once the first frame is drawn: the
    // reading loads the keychain's library and asks the secret service on a
    // worker, which on a busy machine takes the processor and the dynamic
    // loader from the frame the user waits for.
    if (event->type() == QEvent::Paint && std::exchange(m_statusAwaitsPaint, false))
        QTimer::singleShot(0, this, [this] { refreshStatus(m_store); });
    return QWidget::event(event);
}

void WorkspaceView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (m_appeared) return;
    m_appeared = true;
    m_statusAwaitsPaint = true;
    // Left to itself the window would give the focus to the first control
    // in the chain, the "新建关系" button, where a typed space presses it.
    focusTyping();
    if (m_store.showSettings()) presentSettings();
    if (m_store.showDeleteConfirmation()) presentDeleteConfirmation();
    if (m_store.showRestoreConfirmation()) presentRestoreConfirmation();
}

void WorkspaceView::presentSettings() {
    if (!m_store.showSettings()) {
        // Closed because the flag dropped: this close is the one dismissal.
        if (QPointer<ModelSettingsView> sheet = std::exchange(m_settings, nullptr)) {
            sheet->reject();
            refreshStatus(m_store);
        }
        return;
    }
    if (m_settings || !m_settingsServices) return;
    m_settings = new ModelSettingsView(m_store, m_settingsServices, this);
    m_settings->setAttribute(Qt::WA_DeleteOnClose);
    connect(m_settings, &QDialog::finished, this, [this, sheet = m_settings.data()] {
        if (m_settings != sheet) return;
        m_settings.clear();
        m_store.setShowSettings(false);
        // Dismissed by any means: the status line is read again, once.
        refreshStatus(m_store);
    });
    m_settings->open();
}

void WorkspaceView::presentDeleteConfirmation() {
    if (!m_store.showDeleteConfirmation()) {
        Confirmation::dismiss(m_deleteDialog);
        m_deleteDialog.clear();
        return;
    }
    if (m_deleteDialog) return;
    m_deleteDialog =
        Confirmation::open(this, u"删除这个关系和会话？"_s,
                           u"会从本机记录中删除当前对象的档案和对话，无法撤销。此前导出的文件和恢复前备份不会一并删除。"_s,
                           {{u"删除"_s, QMessageBox::DestructiveRole,
                             [this] {
                                 m_deleteDialog.clear();
                                 m_store.setShowDeleteConfirmation(false);
                                 m_store.deleteCurrent();
                             }},
                            {u"取消"_s, QMessageBox::RejectRole, [this] {
                                 m_deleteDialog.clear();
                                 m_store.setShowDeleteConfirmation(false);
                             }}});
}

void WorkspaceView::presentRestoreConfirmation() {
    if (!m_store.showRestoreConfirmation()) {
        Confirmation::dismiss(m_restoreDialog);
        m_restoreDialog.clear();
        return;
    }
    if (m_restoreDialog) return;
    m_restoreDialog = Confirmation::open(this, u"恢复完整备份？"_s, m_store.restoreSummary(),
                                         {{u"备份当前记录并恢复"_s, QMessageBox::DestructiveRole,
                                           [this] {
                                               m_restoreDialog.clear();
                                               m_store.confirmRestoreBackup();
                                               m_store.setShowRestoreConfirmation(false);
                                           }},
                                          {u"取消"_s, QMessageBox::RejectRole, [this] {
                                               m_restoreDialog.clear();
                                               m_store.cancelRestoreBackup();
                                           }}});
}
