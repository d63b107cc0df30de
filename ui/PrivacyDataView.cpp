/*
 * Lays out a scrolling page of text sections and buttons over the store's archive, save and backup
 * functions. The buttons call the store directly, except the refresh button, which starts a
 * counting coroutine that also runs when the page is shown. Store signals lead back to three small
 * methods that reread the store and update the labels and buttons. The page keeps no copy of that
 * state, so each of these methods can be called at any time after construction.
 */
#include "ui/PrivacyDataView.h"

#include "store/AppStore.h"
#include "ui/Fonts.h"
#include "ui/PageParts.h"
#include "ui/Palette.h"
#include "ui/ViewKit.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace {

QLabel* quietNote(const QString& text, QWidget* parent) { return ViewKit::wrappedLabel(text, 12, Palette::quiet(), parent); }

// Hands back two things: the section widget as the result and its column through out. The margins
// are zero because the page column already supplies the outer margin and the gaps between
// sections.
QWidget* section(QWidget* parent, int spacing, QVBoxLayout** out) {
    auto* w = new QWidget(parent);
    auto* column = new QVBoxLayout(w);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(spacing);
    *out = column;
    return w;
}

// The row belongs to nobody until the caller passes it to addLayout. The stretch at the end keeps
// both buttons at the leading edge at their natural width.
QHBoxLayout* buttonRow(QPushButton* a, QPushButton* b) {
    auto* row = new QHBoxLayout;
    row->setSpacing(12);
    row->addWidget(a, 0, Qt::AlignVCenter);
    row->addWidget(b, 0, Qt::AlignVCenter);
    row->addStretch(1);
    return row;
}

QPushButton* button(const QString& text, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    // Inside a dialog a push button is auto-default and Enter could press it; this switches that
    // off wherever the page is placed.
    b->setAutoDefault(false);
    return b;
}

}  // namespace

// The store is used by reference long after construction, so it must outlive the page.
PrivacyDataView::PrivacyDataView(AppStore& store, QWidget* parent) : QScrollArea(parent), m_store(store) {
    setObjectName(u"privacyDataView"_s);
    // Lets the page follow the viewport's width, so that the wrapped labels reflow and the
    // column's maximum takes effect; otherwise the page would keep its own size.
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);

    const auto [page, content, column] = PageParts::boundedColumn(760, 32, 24);

    // Header
    QVBoxLayout* rows = nullptr;
    // Each call to section points rows at a new column, so a block must add all its rows before
    // the next block begins.
    QWidget* header = section(content, 9, &rows);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(8);
    auto* shield = new QLabel(header);
    shield->setPixmap(ViewKit::symbol(u"lock.shield", Palette::ink()).pixmap(24, 24));
    titleRow->addWidget(shield);
    titleRow->addWidget(ViewKit::wrappedLabel(u"隐私与资料"_s, 23, QFont::DemiBold, header), 1);
    rows->addLayout(titleRow);
    rows->addWidget(
        ViewKit::wrappedLabel(u"聊天资料只供后台参考，这里不展示联系人、聊天原文或消息样例。"_s, 14, Palette::quiet(), header));
    column->addWidget(header);
    column->addWidget(ViewKit::divider(content));

    // Imported material
    QWidget* imported = section(content, 12, &rows);
    rows->addWidget(ViewKit::wrappedLabel(u"已导入资料"_s, 17, QFont::DemiBold, imported));
    m_stats = ViewKit::selectableLabel(store.archiveStatsText(), 14, QFont::Normal, imported, ViewKit::Reach::Tab);
    m_stats->setObjectName(u"archiveStats"_s);
    rows->addWidget(m_stats);
    rows->addWidget(quietNote(u"导入资料保存在这台电脑，与咨询历史分开。导入不会自动发送，也不会修改原文件。"_s, imported));
    m_import = button(u"管理导入"_s, imported);
    m_refresh = button(u"刷新数量"_s, imported);
    rows->addLayout(buttonRow(m_import, m_refresh));
    column->addWidget(imported);
    column->addWidget(ViewKit::divider(content));

    // Learning
    QWidget* learning = section(content, 10, &rows);
    rows->addWidget(ViewKit::wrappedLabel(u"经验学习"_s, 17, QFont::DemiBold, learning));
    rows->addWidget(quietNote(u"已停止逐次检索原始聊天。导入资料保留在本机，尚未完成经验学习或模型训练。"_s, learning));
    column->addWidget(learning);
    column->addWidget(ViewKit::divider(content));

    // Consultation history
    QWidget* history = section(content, 12, &rows);
    rows->addWidget(ViewKit::wrappedLabel(u"咨询历史"_s, 17, QFont::DemiBold, history));
    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(6);
    m_statusIcon = new QLabel(history);
    m_statusIcon->setPixmap(ViewKit::symbol(u"lock.shield", Palette::ink()).pixmap(14, 14));
    statusRow->addWidget(m_statusIcon);
    // Left empty here; showSaveState fills it at the end of the constructor.
    m_status = ViewKit::wrappedLabel(QString(), 14, QFont::Normal, history);
    m_status->setObjectName(u"saveStatus"_s);
    statusRow->addWidget(m_status, 1);
    rows->addLayout(statusRow);
    rows->addWidget(quietNote(
        u"咨询、模型回答、关系背景、口吻反馈、记忆和未发送草稿自动保存在这台电脑，退出或重启后恢复。后台聊天参考原文不写入咨询历史，原始图片不保存。主动导入的待发送文字附件会随草稿保存。删除关系需确认；导出的文件需自行删除。"_s,
        history));
    m_retry = button(u"重试保存"_s, history);
    rows->addWidget(m_retry, 0, Qt::AlignLeading);
    column->addWidget(history);
    column->addWidget(ViewKit::divider(content));

    // Full backup
    QWidget* backup = section(content, 12, &rows);
    rows->addWidget(ViewKit::wrappedLabel(u"完整备份与恢复"_s, 17, QFont::DemiBold, backup));
    rows->addWidget(quietNote(
        u"备份包含全部关系的咨询、草稿、口吻与反馈、已确认及待确认记忆、待发文字附件；不含账号密钥、登录状态和原始聊天资料库。"_s,
        backup));
    rows->addWidget(quietNote(
        u"备份文件含私密内容，请妥善保管。恢复会替换当前记录；确认后会先备份这台电脑的旧记录，再恢复所选文件。"_s, backup));
    m_export = button(u"导出完整备份"_s, backup);
    m_restore = button(u"从备份恢复…"_s, backup);
    rows->addLayout(buttonRow(m_export, m_restore));
    column->addWidget(backup);
    // Takes up spare height below the last section, so the sections stay together at the top of a
    // tall window.
    column->addStretch(1);
    // The scroll area takes ownership of the page, which was created without a parent.
    setWidget(page);

    connect(m_import, &QPushButton::clicked, this, [this] { m_store.importArchiveFolder(); });
    connect(m_refresh, &QPushButton::clicked, this, &PrivacyDataView::refreshCounts);
    connect(m_retry, &QPushButton::clicked, this, [this] { m_store.flushSavedDraft(); });
    connect(m_export, &QPushButton::clicked, this, [this] { m_store.exportBackup(); });
    connect(m_restore, &QPushButton::clicked, this, [this] { m_store.prepareRestoreBackup(); });

    connect(&store, &AppStore::archiveStatsTextChanged, this, &PrivacyDataView::showStats);
    connect(&store, &AppStore::saveFailureChanged, this, &PrivacyDataView::showSaveState);
    connect(&store, &AppStore::isBusyChanged, this, &PrivacyDataView::updateEnabled);
    connect(&store, &AppStore::isPreparingAnalysisChanged, this, &PrivacyDataView::updateEnabled);
    connect(&store, &AppStore::isReadingChanged, this, &PrivacyDataView::updateEnabled);
    // The signals report only later changes, so the present state is applied once by hand. Both
    // calls use labels and buttons made above and must stay after them.
    showSaveState();
    updateEnabled();
}

void PrivacyDataView::showStats() {
    // Runs on the store's signal and again after a count, often with the same text; skipping that
    // case leaves the label, and a selection in it, alone.
    if (m_stats->text() != m_store.archiveStatsText()) m_stats->setText(m_store.archiveStatsText());
}

void PrivacyDataView::showSaveState() {
    const bool failed = m_store.saveFailure().has_value();
    m_status->setText(ViewKit::saveStatusText(failed));
    m_statusIcon->setPixmap(ViewKit::symbol(u"lock.shield", failed ? Palette::quiet() : Palette::ink()).pixmap(14, 14));
    // Retrying is offered only while a save failure stands; the button goes away when the store
    // clears it.
    m_retry->setVisible(failed);
}

// Reading blocks only the backup pair: with isReading alone true, import and refresh stay enabled
// while export and restore are disabled. Being busy or preparing an analysis disables all four.
// The retry button is not governed here.
void PrivacyDataView::updateEnabled() {
    const bool analysing = m_store.isBusy() || m_store.isPreparingAnalysis();
    m_import->setEnabled(!analysing);
    m_refresh->setEnabled(!analysing);
    m_export->setEnabled(!analysing && !m_store.isReading());
    m_restore->setEnabled(!analysing && !m_store.isReading());
}

void PrivacyDataView::refreshCounts() {
    countOnce();  // not kept: it ends on its own and checks the page is still there
}

// Passes the overload below to the lifetime object, which supplies the guard argument.
QCoro::Task<void> PrivacyDataView::countOnce() { return m_lifetime.run(this, &PrivacyDataView::countOnce); }

QCoro::Task<void> PrivacyDataView::countOnce(LifetimeGuard<PrivacyDataView> self) {
    // Taken before the first suspension, while m_store can still be reached; after the await the
    // page may be gone and its members with it.
    const auto store = m_store.lifetimeGuard();
    try {
        co_await store->refreshArchiveStats();
    } catch (...) {
        // Counting reports its own failure in the statistics line.
    }
    // Either object may have been destroyed during the count, and showStats needs both. A failed
    // count also gets this far, so countsRefreshed means that counting has ended, not that it
    // succeeded.
    if (!self || !store) co_return;
    showStats();
    Q_EMIT countsRefreshed();
}

void PrivacyDataView::showEvent(QShowEvent* event) {
    QScrollArea::showEvent(event);
    // A window coming back from the task bar is no new visit to the page.
    if (!event->spontaneous()) refreshCounts();
}
