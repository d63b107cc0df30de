// The product's folders form layers: a folder includes only its own headers
// and those of the layers below it. An include that points up (or sideways,
// between two folders of one layer) ties two layers into one and is caught
// here, where the next engineer first looks.

#include <QDirIterator>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// Lower numbers are lower layers. The network, keychain and recognition
// modules are loaded by the model layer and sit above it, beside each other.
const QHash<QString, int>& layers() {
    static const QHash<QString, int> table{
        {u"base"_s, 0}, {u"records"_s, 1}, {u"model"_s, 2}, {u"archive"_s, 2}, {u"http"_s, 3}, {u"keychain"_s, 3},
        {u"ocr"_s, 3},  {u"store"_s, 4},   {u"ui"_s, 5},    {u"checks"_s, 6},  {u"app"_s, 7},
    };
    return table;
}

struct Include {
    QString file;
    int line;
    QString target;
};

QList<Include> includesUnder(const QString& folder) {
    static const QRegularExpression quoted(uR"re(^\s*#\s*include\s+"([^"]+)")re"_s, QRegularExpression::MultilineOption);
    QList<Include> found;
    QDirIterator files(QStringLiteral(TANDRIL_SOURCE_DIR) + u'/' + folder, {u"*.cpp"_s, u"*.h"_s}, QDir::Files,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            ADD_FAILURE() << "cannot read " << path.toStdString();
            continue;
        }
        const QString text = QString::fromUtf8(file.readAll());
        for (auto m = quoted.globalMatch(text); m.hasNext();) {
            const auto match = m.next();
            found.append({path.mid(qsizetype(sizeof TANDRIL_SOURCE_DIR)), int(text.left(match.capturedStart()).count(u'\n') + 1),
                          match.captured(1)});
        }
    }
    return found;
}

TEST(FolderLayers, NoFolderIncludesALayerAboveItOrBesideIt) {
    QStringList wrong;
    int crossings = 0;
    for (auto it = layers().cbegin(); it != layers().cend(); ++it) {
        const QString& folder = it.key();
        for (const Include& include : includesUnder(folder)) {
            const qsizetype slash = include.target.indexOf(u'/');
            if (slash < 0) continue;  // a header beside the file
            const QString to = include.target.left(slash);
            if (to == folder || !layers().contains(to)) continue;
            ++crossings;
            if (layers().value(to) >= it.value())
                wrong.append(u"%1:%2 includes %3"_s.arg(include.file).arg(include.line).arg(include.target));
        }
    }
    EXPECT_GT(crossings, 100);  // the scan saw the tree's includes between folders
    EXPECT_TRUE(wrong.isEmpty()) << wrong.join(u"\n"_s).toStdString();
}

// Every product folder at the top of the tree has its place in the table, so a
// new folder cannot slip past the check.
TEST(FolderLayers, EveryProductFolderHasItsLayer) {
    QStringList missing;
    const QDir root(QStringLiteral(TANDRIL_SOURCE_DIR));
    static const QStringList notProduct{u"bench"_s, u"build"_s,     u"cmake"_s,   u"dist"_s,  u"docs"_s,
                                        u"fuzz"_s,  u"resources"_s, u"scripts"_s, u"tests"_s, u"tools"_s};
    for (const QString& name : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (name.startsWith(u'.') || name.startsWith(u"build"_s) || notProduct.contains(name)) continue;
        if (!layers().contains(name)) missing.append(name);
    }
    EXPECT_TRUE(missing.isEmpty()) << "folders with no layer: " << missing.join(u", "_s).toStdString();
}

}  // namespace
