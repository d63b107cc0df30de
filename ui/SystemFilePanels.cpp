#include "ui/SystemFilePanels.h"

#include <QFileDialog>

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

}  // namespace

QStringList SystemFilePanels::nameFilters(const QList<FileKind>& kinds) {
    QStringList all;
    for (FileKind k : kinds)
        for (const QString& p : patterns(k))
            if (!all.contains(p)) all.append(p);
    if (all.isEmpty()) return {};
    return {u"支持的文件 ("_s + all.join(u' ') + u')'};
}

QList<QString> SystemFilePanels::chooseToOpen(const OpenPanelRequest& request) {
    QFileDialog dialog(m_parent, request.message);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    if (request.folders) {
        dialog.setFileMode(QFileDialog::Directory);
        dialog.setOption(QFileDialog::ShowDirsOnly, true);
    } else {
        dialog.setFileMode(request.multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
        const QStringList filters = nameFilters(request.kinds);
        if (!filters.isEmpty()) dialog.setNameFilters(filters);
    }
    if (dialog.exec() != QDialog::Accepted) return {};
    return dialog.selectedFiles();
}

std::optional<QString> SystemFilePanels::chooseToSave(const SavePanelRequest& request) {
    QFileDialog dialog(m_parent, request.message);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    const QStringList filters = nameFilters(request.kinds);
    if (!filters.isEmpty()) dialog.setNameFilters(filters);
    dialog.selectFile(request.suggestedName);
    if (dialog.exec() != QDialog::Accepted) return std::nullopt;
    const QStringList files = dialog.selectedFiles();
    if (files.isEmpty()) return std::nullopt;
    return files.first();
}
