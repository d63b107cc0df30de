#include "ui/SystemFilePanels.h"

#include "ui/ScreenFit.h"

#include <QBoxLayout>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QGridLayout>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QLabel>
#include <QLocale>
#include <QTreeView>

#include <algorithm>

using namespace Qt::Literals::StringLiterals;

namespace {

QStringList patterns(FileKind kind) {
    switch (kind) {
        case FileKind::PlainText:
        case FileKind::Utf8PlainText:
            return {u"*.txt"_s, u"*.md"_s, u"*.text"_s};
        case FileKind::CommaSeparatedText:
            return {u"*.csv"_s};
        case FileKind::Json:
            return {u"*.json"_s};
        case FileKind::Png:
            return {u"*.png"_s};
        case FileKind::Jpeg:
            return {u"*.jpg"_s, u"*.jpeg"_s};
        case FileKind::Heic:
            return {u"*.heic"_s, u"*.heif"_s};
        case FileKind::Tiff:
            return {u"*.tif"_s, u"*.tiff"_s};
    }
    return {};
}

// One key per kind of choice: a folder, or files of these kinds. Opening and
// saving the same kind share it (a backup and its restore).
QString kindKey(bool folders, const QList<FileKind>& kinds) {
    if (folders) return u"folder"_s;
    QStringList parts;
    for (FileKind k : kinds) parts.append(QString::number(int(k)));
    parts.sort();
    parts.removeDuplicates();
    return parts.join(u',');
}

// The message above the dialog's own rows, wrapped to the dialog's width.
void showMessage(QFileDialog& dialog, const QString& message) {
    if (message.isEmpty()) return;
    auto* label = new QLabel(&dialog);
    label->setObjectName(u"panelMessage"_s);
    label->setTextFormat(Qt::PlainText);
    label->setText(message);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setContentsMargins(0, 0, 0, 6);
    auto* grid = qobject_cast<QGridLayout*>(dialog.layout());
    if (!grid) {
        // Another layout than Qt's grid: the message still heads the dialog.
        if (auto* box = qobject_cast<QBoxLayout*>(dialog.layout())) box->insertWidget(0, label);
        return;
    }
    struct Placed {
        QLayoutItem* item;
        int row, column, rowSpan, columnSpan;
    };
    QList<Placed> placed;
    for (int i = grid->count() - 1; i >= 0; --i) {
        Placed p{nullptr, 0, 0, 0, 0};
        grid->getItemPosition(i, &p.row, &p.column, &p.rowSpan, &p.columnSpan);
        p.item = grid->takeAt(i);
        placed.append(p);
    }
    const int columns = std::max(1, grid->columnCount());
    for (const Placed& p : placed) grid->addItem(p.item, p.row + 1, p.column, p.rowSpan, p.columnSpan);
    grid->addWidget(label, 0, 0, 1, columns);
}

// The list's columns as wide as the header and the entries they show, each
// time a folder's entries come in (Qt sizes them for English samples, and
// cut the Chinese kinds and dates), and the panel widened for them as far as
// the screen allows.
void fitColumns(QFileDialog& dialog) {
    auto* view = dialog.findChild<QTreeView*>(u"treeView"_s);
    auto* model = dialog.findChild<QFileSystemModel*>();
    if (!view || !model) return;
    const auto fit = [&dialog, view] {
        QHeaderView* header = view->header();
        int total = 0;
        for (int c = 0; c < header->count(); ++c) {
            if (header->isSectionHidden(c)) continue;
            const int wanted =
                std::max(header->sectionSizeHint(c), static_cast<const QAbstractItemView*>(view)->sizeHintForColumn(c));
            // The name column keeps Qt's generous width when its names are shorter.
            if (c > 0 || header->sectionSize(c) < wanted) header->resizeSection(c, wanted);
            total += header->sectionSize(c);
        }
        const int missing = total - view->viewport()->width();
        if (missing <= 0) return;
        const QSize room = ScreenFit::clientRoom(&dialog);
        dialog.resize(std::min(dialog.width() + missing, room.width()), dialog.height());
    };
    QObject::connect(model, &QFileSystemModel::directoryLoaded, &dialog, fit, Qt::QueuedConnection);
}

// Qt's list writes the files' dates in the system's locale whatever the
// application's is ("18 Dec 2026 06:29:41" under C.UTF-8 in a Chinese
// panel): written here in the dialog's own.
class LocalDates final : public QIdentityProxyModel {
public:
    LocalDates(const QLocale& locale, QObject* parent) : QIdentityProxyModel(parent), m_locale(locale) {}

    QVariant data(const QModelIndex& index, int role) const override {
        if (role == Qt::DisplayRole && index.column() == dateColumn)
            if (const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel()))
                return m_locale.toString(files->lastModified(mapToSource(index)), QLocale::ShortFormat);
        return QIdentityProxyModel::data(index, role);
    }

private:
    static constexpr int dateColumn = 3;
    QLocale m_locale;
};

}  // namespace

QStringList SystemFilePanels::nameFilters(const QList<FileKind>& kinds) {
    QStringList all;
    for (FileKind k : kinds)
        for (const QString& p : patterns(k))
            if (!all.contains(p)) all.append(p);
    if (all.isEmpty()) return {};
    return {u"支持的文件 ("_s + all.join(u' ') + u')'};
}

QString SystemFilePanels::startFolder(const QString& kind) const {
    const QString last = m_lastFolders.value(kind);
    if (!last.isEmpty() && QFileInfo(last).isDir()) return last;
    return QDir::homePath();
}

QStringList SystemFilePanels::run(QFileDialog& dialog, const QString& message, const QString& kind) {
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setProxyModel(new LocalDates(dialog.locale(), &dialog));
    showMessage(dialog, message);
    // Qt's own first size shows only a corner of the list.
    dialog.resize(ScreenFit::bounded({860, 560}, ScreenFit::clientRoom(m_parent ? m_parent.data() : &dialog)));
    fitColumns(dialog);
    if (dialog.exec() != QDialog::Accepted) return {};
    const QStringList chosen = dialog.selectedFiles();
    if (!chosen.isEmpty()) m_lastFolders.insert(kind, dialog.directory().absolutePath());
    return chosen;
}

QList<QString> SystemFilePanels::chooseToOpen(const OpenPanelRequest& request) {
    QFileDialog dialog(m_parent);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    const QString kind = kindKey(request.folders, request.kinds);
    dialog.setDirectory(startFolder(kind));
    if (request.folders) {
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly, true);
    } else {
        dialog.setFileMode(request.multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
        const QStringList filters = nameFilters(request.kinds);
        if (!filters.isEmpty()) dialog.setNameFilters(filters);
    }
    return run(dialog, request.message, kind);
}

std::optional<QString> SystemFilePanels::chooseToSave(const SavePanelRequest& request) {
    QFileDialog dialog(m_parent);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    const QString kind = kindKey(false, request.kinds);
    dialog.setDirectory(startFolder(kind));
    const QStringList filters = nameFilters(request.kinds);
    if (!filters.isEmpty()) dialog.setNameFilters(filters);
    // A name typed without an extension gets its kind's, as a panel for one
    // file type gives it: the open panel's filter would hide it otherwise.
    QString suffix = QFileInfo(request.suggestedName).suffix();
    if (suffix.isEmpty() && !request.kinds.isEmpty()) suffix = patterns(request.kinds.first()).first().mid(2);
    dialog.setDefaultSuffix(suffix);
    dialog.selectFile(request.suggestedName);
    const QStringList files = run(dialog, request.message, kind);
    if (files.isEmpty()) return std::nullopt;
    return files.first();
}
