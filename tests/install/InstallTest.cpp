/*
 * Installs the built tree once into a temporary prefix and checks the result as files on disk, as
 * desktop data and as a running program. The fixture holds the prefix in static members, so its
 * tests share one installed tree and must leave it as they found it. Paths are built from that
 * prefix, and child processes go through run(), whose result keeps standard output and standard
 * error apart. The last test needs no install: it builds small folder trees of its own and asks
 * for the model folder directly.
 */
#include "app/Launcher.h"
#include "install/ProcessRun.h"
#include "model/KnowledgeLibrary.h"
#include "model/OcrModule.h"
#include "support/RunTandril.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QProcess>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

// Where the installed program lies, beside its modules.
const QString kProgramFolder = QStringLiteral(TANDRIL_INSTALL_LIBDIR) + u"/tandril"_s;

// One install per test process, into a prefix of its own.
class Installed : public ::testing::Test {
protected:
    // A failed assertion here only returns from this function, so `installed` stays false and
    // SetUp() then fails each test with the install's own output instead of a string of missing
    // files.
    static void SetUpTestSuite() {
        prefixDir = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(prefixDir->isValid());
        const ProcessRun r = run(QStringLiteral(TANDRIL_CMAKE_COMMAND),
                                 {u"--install"_s, QStringLiteral(TANDRIL_BINARY_DIR), u"--prefix"_s, prefixDir->path()});
        installOutput = r.out + r.err;
        // Both halves are needed: `finished` is false when cmake could not start or crashed, and
        // the exit code tells whether a normal end was a success.
        installed = r.finished && r.exitCode == 0;
    }
    static void TearDownTestSuite() { prefixDir.reset(); }
    void SetUp() override { ASSERT_TRUE(installed) << installOutput.toStdString(); }

    // Resolved through links, because paths are compared as plain strings further down and a
    // temporary folder reached by a link would be spelled two ways. canonicalFilePath() is empty
    // for a path that does not exist, so the folder must still be there.
    static QString prefix() { return QFileInfo(prefixDir->path()).canonicalFilePath(); }
    static QString at(const QString& relative) { return prefix() + u'/' + relative; }

    static inline std::unique_ptr<QTemporaryDir> prefixDir;
    static inline bool installed = false;
    static inline QString installOutput;
};

TEST_F(Installed, LaysOutProgramResourcesAndDesktopFiles) {
    const QFileInfo program(at(u"bin/tandril"_s));
    EXPECT_TRUE(program.isFile() && program.isExecutable());
    for (const QString& file :
         {u"share/tandril/Resources/local-training-status.json"_s, u"share/tandril/Resources/upstream/LICENSE"_s,
          u"share/applications/tandril.desktop"_s, u"share/metainfo/com.tandril.Tandril.metainfo.xml"_s,
          u"share/icons/hicolor/scalable/apps/tandril.svg"_s})
        EXPECT_TRUE(QFileInfo(at(file)).isFile()) << file.toStdString();
    // The installed tree holds every resource the build has, byte for byte.
    const QString built = qEnvironmentVariable("TANDRIL_TEST_RESOURCES");
    // An unset variable reads as an empty string; stop here rather than list some other folder.
    ASSERT_FALSE(built.isEmpty());
    QDir builtDir(built);
    // Paths are kept relative to the built folder so that the same name can be opened in both
    // trees. Only the built side is listed, so an extra installed file does not fail the test.
    const QStringList builtFiles = [&] {
        QStringList out;
        QDirIterator it(built, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) out << builtDir.relativeFilePath(it.next());
        return out;
    }();
    // With an empty list the loop below would compare nothing and pass.
    ASSERT_FALSE(builtFiles.isEmpty());
    for (const QString& file : builtFiles) {
        QFile a(built + u'/' + file), b(at(u"share/tandril/Resources/"_s + file));
        ASSERT_TRUE(a.open(QIODevice::ReadOnly) && b.open(QIODevice::ReadOnly)) << file.toStdString();
        EXPECT_EQ(a.readAll(), b.readAll()) << file.toStdString();
    }
}

TEST_F(Installed, IconsAreSquarePngsOfEachSize) {
    for (int size : {48, 64, 128, 256}) {
        // arg() replaces both %1 markers at once: 48 gives 48x48.
        const QString path = at(u"share/icons/hicolor/%1x%1/apps/tandril.png"_s.arg(size));
        QImageReader reader(path);
        EXPECT_EQ(reader.format(), "png") << path.toStdString();
        EXPECT_EQ(reader.size(), QSize(size, size)) << path.toStdString();
        // Decodes the pixels, so an image with a good header and broken data ends as a null image
        // at the next check.
        const QImage image = reader.read();
        ASSERT_FALSE(image.isNull()) << path.toStdString();
        // Drawn, not blank: the centre is opaque and a corner is transparent.
        EXPECT_EQ(qAlpha(image.pixel(size / 2, size / 2)), 255);
        EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
    }
}

TEST_F(Installed, DesktopEntryNamesTheProgramIconAndWindowClass) {
    // A desktop entry is close enough to an INI file for QSettings to read its group and keys. A
    // missing key gives an empty string and so fails its comparison.
    QSettings entry(at(u"share/applications/tandril.desktop"_s), QSettings::IniFormat);
    entry.beginGroup(u"Desktop Entry"_s);
    EXPECT_EQ(entry.value(u"Name"_s).toString(), u"Tandril"_s);
    EXPECT_EQ(entry.value(u"Exec"_s).toString(), u"tandril"_s);
    EXPECT_EQ(entry.value(u"Icon"_s).toString(), u"tandril"_s);
    EXPECT_EQ(entry.value(u"StartupWMClass"_s).toString(), u"tandril"_s);
    EXPECT_EQ(entry.value(u"Type"_s).toString(), u"Application"_s);
    const QString comment = entry.value(u"Comment"_s).toString();
    // One Han character is enough, and an empty comment fails because any_of over nothing is
    // false. QSettings splits an unquoted value at commas, and toString() of several parts is
    // empty, so a comma in the entry's text would fail here too.
    EXPECT_TRUE(std::any_of(comment.begin(), comment.end(), [](QChar c) { return c.script() == QChar::Script_Han; }))
        << comment.toStdString();
}

TEST_F(Installed, ValidatorsAcceptTheDesktopFiles) {
    const QString appstream = QStandardPaths::findExecutable(u"appstreamcli"_s);
    const QString desktop = QStandardPaths::findExecutable(u"desktop-file-validate"_s);
    // Either tool missing skips the whole test, so neither file is validated alone.
    if (appstream.isEmpty() || desktop.isEmpty())
        GTEST_SKIP() << "appstreamcli or desktop-file-validate missing (scripts/install-deps.sh)";
    const ProcessRun meta =
        run(appstream, {u"validate"_s, u"--no-net"_s, at(u"share/metainfo/com.tandril.Tandril.metainfo.xml"_s)});
    EXPECT_TRUE(meta.finished && meta.exitCode == 0) << meta.both();
    const ProcessRun entry = run(desktop, {at(u"share/applications/tandril.desktop"_s)});
    EXPECT_TRUE(entry.finished && entry.exitCode == 0) << entry.both();
    // Hints are fine, errors and warnings are not.
    const QString said = entry.out + entry.err;
    // The exit status alone does not rule out warnings, so the text of both streams is searched as
    // well.
    EXPECT_FALSE(said.contains(u"error:"_s) || said.contains(u"warning:"_s)) << entry.both();
}

TEST_F(Installed, InstalledProgramRunsFromAnotherFolder) {
    QTemporaryDir elsewhere;
    ASSERT_TRUE(elsewhere.isValid());
    // The working directory is an empty folder outside the prefix, so nothing can be found by a
    // path relative to it.
    const ProcessRun r = run(at(u"bin/tandril"_s), {u"--composer-check"_s}, elsewhere.path());
    ASSERT_TRUE(r.finished) << r.both();
    EXPECT_EQ(r.exitCode, 0) << r.both();
    EXPECT_EQ(r.out.toStdString(),
              "PASS: Return send, Shift-Return newline, keypad Enter, repeat/disabled guard, marked-text protection.\n")
        << r.err.toStdString();
}

// The recogniser's engine and the keychain are modules of their own, loaded
// on first use from one folder by one loader: the installed program finds
// the installed recogniser, and without it the self-check's screenshot
// stage fails. The keychain's module lies beside it.
TEST_F(Installed, InstalledProgramFindsTheInstalledModules) {
    const QString folder = at(QStringLiteral(TANDRIL_INSTALL_LIBDIR) + u"/tandril/"_s);
    EXPECT_TRUE(QFileInfo(folder + u"libtandril-keychain.so"_s).isFile());
    const QString module = folder + u"libtandril-ocr.so"_s;
    ASSERT_TRUE(QFileInfo(module).isFile()) << module.toStdString();
    // Each call makes a new home, so the second run cannot reuse what the first left there. run()
    // returns only after the process has ended, so the home outlives it.
    const auto selfCheck = [&] {
        PrivateHome home;
        return run(at(u"bin/tandril"_s), {u"--self-check"_s}, home.path(),
                   environmentWithPath(home, fakeRuntimeFolder() + u":/usr/bin:/bin"_s));
    };
    const ProcessRun with = selfCheck();
    ASSERT_TRUE(with.finished) << with.both();
    EXPECT_EQ(with.exitCode, 0) << with.both();
    EXPECT_TRUE(with.out.startsWith(u"PASS: "_s) && with.out.contains(u"OCR"_s)) << with.both();

    const QString aside = module + u".aside"_s;
    ASSERT_TRUE(QFile::rename(module, aside));
    const ProcessRun without = selfCheck();
    // Put back before the result is looked at: a failed ASSERT leaves the test at once, and the
    // other tests share this prefix.
    ASSERT_TRUE(QFile::rename(aside, module));
    ASSERT_TRUE(without.finished) << without.both();
    // Status 1 after a normal end: a missing module has to be reported as a failed check, not end
    // in a crash.
    EXPECT_EQ(without.exitCode, 1) << without.both();
    EXPECT_TRUE(without.err.startsWith(u"FAIL: "_s) && without.err.contains(u"无法完成文字识别"_s)) << without.both();
}

TEST_F(Installed, ResourcesResolveFromTheProgramsOwnFolder) {
    // What the installed program finds from its folder: no Resources beside
    // it, so the shared data folder of its prefix.
    const QString programFolder = at(kProgramFolder);
    ASSERT_TRUE(QFileInfo(programFolder + u"/tandril-main"_s).isExecutable());
    // A Resources folder here would mean the lookup below no longer shows that the shared data
    // folder is used.
    ASSERT_FALSE(QFileInfo::exists(programFolder + u"/Resources"_s));
    const QString resolved = Launcher::bundleResourceFolder(programFolder);
    EXPECT_EQ(resolved, at(u"share/tandril/Resources"_s));

    const KnowledgeLibrary installedLibrary(resolved);
    const KnowledgeLibrary builtLibrary(qEnvironmentVariable("TANDRIL_TEST_RESOURCES"));
    // Two libraries that both loaded nothing would compare equal, so the built one must hold
    // articles first.
    ASSERT_FALSE(builtLibrary.articles().isEmpty());
    EXPECT_EQ(installedLibrary.articles(), builtLibrary.articles());

    // A folder with neither layout has no bundled resources.
    QTemporaryDir bare;
    // Makes the program folder alone, with no share/tandril in the prefix above it.
    QDir(bare.path()).mkpath(kProgramFolder);
    EXPECT_TRUE(Launcher::bundleResourceFolder(bare.path() + u'/' + kProgramFolder).isEmpty());
}

// The recognition models: beside an installed program's data, else where the
// set-up puts them for a source build. Only a folder counts.
TEST(ModelFolder, BesideTheProgramElseTheSetUpsFolder) {
    const QString fallback = QStringLiteral(TANDRIL_OCR_MODELS);
    QTemporaryDir prefix;
    ASSERT_TRUE(prefix.isValid());
    const QString top = QFileInfo(prefix.path()).canonicalFilePath();
    const QDir dir(top);
    // Three prefixes with the same program folder: one has the models folder, one lacks it, and
    // one has a plain file under that name.
    ASSERT_TRUE(dir.mkpath(u"with/"_s + kProgramFolder) && dir.mkpath(u"with/share/tandril/ocr-models"_s));
    ASSERT_TRUE(dir.mkpath(u"without/"_s + kProgramFolder) && dir.mkpath(u"without/share/tandril"_s));
    ASSERT_TRUE(dir.mkpath(u"file/"_s + kProgramFolder) && dir.mkpath(u"file/share/tandril"_s));
    QFile notAFolder(top + u"/file/share/tandril/ocr-models"_s);
    // Opening for writing already creates the file; its content does not matter.
    ASSERT_TRUE(notAFolder.open(QIODevice::WriteOnly));
    // The case through this link expects the path under /with, so modelFolder() has to return the
    // resolved path and not the one it was given.
    ASSERT_TRUE(QFile::link(top + u"/with"_s, top + u"/linked"_s));
    struct Case {
        const char* name;
        QString programFolder;
        QString expected;
    };
    const Case cases[] = {
        {"installed", top + u"/with/"_s + kProgramFolder, top + u"/with/share/tandril/ocr-models"_s},
        {"through a link to the prefix", top + u"/linked/"_s + kProgramFolder, top + u"/with/share/tandril/ocr-models"_s},
        {"no models in the prefix", top + u"/without/"_s + kProgramFolder, fallback},
        {"a file where the folder would be", top + u"/file/"_s + kProgramFolder, fallback},
        {"no program folder", QString(), fallback},
    };
    for (const Case& c : cases) {
        // Adds the case's name to a failure message, since the comparison below is the same line
        // for all the cases.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ocr::modelFolder(c.programFolder), c.expected);
    }
}

}  // namespace
