#include "app/Launcher.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

using namespace Qt::Literals::StringLiterals;

namespace Launcher {
namespace {

struct Row {
    Mode mode;
    const char16_t* name;
    int arguments;
};

// Table order decides which switch wins.
constexpr Row positionalRows[] = {
    {Mode::Refine, u"--refine-check", 1},        {Mode::Upgrade, u"--upgrade-check", 3},
    {Mode::NaturalLive, u"--natural-live-check", 1}, {Mode::DirectSend, u"--direct-send-check", 1},
    {Mode::Persistence, u"--persistence-check", 2},
};
constexpr Row plainRows[] = {
    {Mode::Composer, u"--composer-check", 0},
    {Mode::AppStatus, u"--app-status-check", 0},
    {Mode::Usability, u"--usability-check", 0},
    {Mode::CleanArchive, u"--clean-archive", 0},
};

}  // namespace

Selection select(const QStringList& args) {
    for (const Row& row : positionalRows) {
        qsizetype i = args.indexOf(QString::fromUtf16(row.name));
        if (i >= 0 && i + row.arguments < args.size()) return {row.mode, i};
    }
    for (const Row& row : plainRows) {
        qsizetype i = args.indexOf(QString::fromUtf16(row.name));
        if (i >= 0) return {row.mode, i};
    }
    qsizetype i = args.indexOf(u"--import-archive"_s);
    if (i >= 0 && i + 1 < args.size()) return {Mode::ImportArchive, i};
    i = args.indexOf(u"--self-check"_s);
    if (i >= 0) return {Mode::SelfCheck, i};
    return {};
}

QString bundleResourceFolder() {
    QString exeDir = QCoreApplication::applicationDirPath();
    const QString candidates[] = {exeDir + u"/Resources"_s, exeDir + u"/../share/tandril/Resources"_s};
    for (const QString& candidate : candidates) {
        QFileInfo info(candidate);
        if (info.isDir()) return info.canonicalFilePath();
    }
    return {};
}

QString checkResourceRoot() {
    QString bundled = bundleResourceFolder();
    return bundled.isEmpty() ? QDir::current().absoluteFilePath(u"Resources"_s) : bundled;
}

}  // namespace Launcher
