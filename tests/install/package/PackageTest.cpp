// The Debian package as a user gets it: built by scripts/package.sh (an
// optimised build of the program alone, in a folder of its own), unpacked
// with dpkg -x into a throw-away root and started from there, with no library
// path: the program finds its resources, modules and models by its own place.

#include "install/ProcessRun.h"
#include "model/OcrModule.h"
#include "support/RunTandril.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <memory>
#include <set>
#include <string>

using namespace Qt::Literals::StringLiterals;

namespace {

// The names of the files opened in a folder while it is watched.
class OpenWatch {
public:
    explicit OpenWatch(const QString& folder) : m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (m_fd >= 0) m_watch = inotify_add_watch(m_fd, QFile::encodeName(folder).constData(), IN_OPEN);
    }
    ~OpenWatch() {
        if (m_fd >= 0) close(m_fd);
    }
    bool isValid() const { return m_fd >= 0 && m_watch >= 0; }
    // What was opened up to now (the kernel queued the events as they came).
    std::set<std::string> opened() {
        alignas(inotify_event) char buffer[16384];
        for (ssize_t n; (n = read(m_fd, buffer, sizeof buffer)) > 0;)
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0) m_opened.insert(event->name);
                at += ssize_t(sizeof(inotify_event) + event->len);
            }
        return m_opened;
    }

private:
    int m_fd;
    int m_watch = -1;
    std::set<std::string> m_opened;
};

// One package build and one unpacked root for the whole suite.
class Package : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        const ProcessRun built = run(u"bash"_s, {QStringLiteral(TANDRIL_SOURCE_DIR) + u"/scripts/package.sh"_s});
        setUpOutput = built.out + built.err;
        if (!built.finished || built.exitCode != 0) return;
        deb = built.out.trimmed().section(u'\n', -1);
        rootDir = std::make_unique<QTemporaryDir>();
        if (!rootDir->isValid()) return;
        const ProcessRun unpacked = run(u"dpkg"_s, {u"-x"_s, deb, rootDir->path()});
        setUpOutput += unpacked.out + unpacked.err;
        ready = unpacked.finished && unpacked.exitCode == 0;
    }
    static void TearDownTestSuite() { rootDir.reset(); }
    void SetUp() override { ASSERT_TRUE(ready) << setUpOutput.toStdString(); }

    static QString root() { return QFileInfo(rootDir->path()).canonicalFilePath(); }
    static QString at(const QString& relative) { return root() + u'/' + relative; }
    static QString field(const QString& name) { return run(u"dpkg-deb"_s, {u"-f"_s, deb, name}).out.trimmed(); }

    static ProcessRun runUnpacked(const QStringList& args, const PrivateHome& home) {
        QProcessEnvironment env = environmentWithPath(home, fakeRuntimeFolder() + u":/usr/bin:/bin"_s);
        env.remove(u"LD_LIBRARY_PATH"_s);
        // From a folder of its own: nothing is found through the working directory.
        return run(at(u"usr/bin/tandril"_s), args, home.path(), env);
    }

    static inline std::unique_ptr<QTemporaryDir> rootDir;
    static inline QString deb;
    static inline bool ready = false;
    static inline QString setUpOutput;
};

const QString kLibDir = QStringLiteral(TANDRIL_PACKAGE_LIBDIR);

TEST_F(Package, EverythingLiesUnderUsrWithTheProgramsFiles) {
    QDirIterator it(root(), QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    int entries = 0;
    while (it.hasNext()) {
        const QString relative = QDir(root()).relativeFilePath(it.next());
        ++entries;
        EXPECT_TRUE(relative == u"usr"_s || (relative.startsWith(u"usr/"_s) && !relative.startsWith(u"usr/local"_s)))
            << relative.toStdString();
    }
    EXPECT_GT(entries, 30);

    const QString files[] = {
        u"usr/bin/tandril"_s,
        u"usr/bin/tandril-main"_s,
        kLibDir + u"/tandril/libtandril-ocr.so"_s,
        kLibDir + u"/tandril/libtandril-keychain.so"_s,
        kLibDir + u"/tandril/libtandril-http.so"_s,
        u"usr/share/applications/tandril.desktop"_s,
        u"usr/share/metainfo/tandril.metainfo.xml"_s,
        u"usr/share/icons/hicolor/scalable/apps/tandril.svg"_s,
        u"usr/share/icons/hicolor/256x256/apps/tandril.png"_s,
        u"usr/share/tandril/Resources/local-training-status.json"_s,
        u"usr/share/tandril/Resources/upstream/LICENSE"_s,
        u"usr/share/tandril/ocr-models/LICENSE"_s,
        u"usr/share/tandril/ocr-models/NOTICE"_s,
        u"usr/share/doc/tandril/copyright"_s,
    };
    for (const QString& file : files) EXPECT_TRUE(QFileInfo(at(file)).isFile()) << file.toStdString();

    // The models are the set-up's, byte for byte, with the Apache notice beside them.
    const QDir models(QStringLiteral(TANDRIL_OCR_MODELS));
    const QStringList modelFiles = models.entryList({u"*.onnx"_s, u"keys.txt"_s}, QDir::Files);
    EXPECT_TRUE(modelFiles.contains(u"detect.onnx"_s) && modelFiles.contains(u"keys.txt"_s))
        << modelFiles.join(u' ').toStdString();
    for (const QString& name : modelFiles) {
        QFile set(models.filePath(name)), packaged(at(u"usr/share/tandril/ocr-models/"_s + name));
        ASSERT_TRUE(set.open(QIODevice::ReadOnly)) << name.toStdString();
        ASSERT_TRUE(packaged.open(QIODevice::ReadOnly)) << name.toStdString();
        EXPECT_TRUE(set.readAll() == packaged.readAll()) << name.toStdString();
    }
    QFile license(at(u"usr/share/tandril/ocr-models/LICENSE"_s));
    ASSERT_TRUE(license.open(QIODevice::ReadOnly));
    const QByteArray licenseText = license.readAll();
    EXPECT_TRUE(licenseText.contains("Apache License") && licenseText.contains("Version 2.0, January 2004"));
}

// A run path left from the build would send the installed program to the
// build machine's folders for its libraries.
TEST_F(Package, NoProgramOrModuleCarriesARunPath) {
    const QString elves[] = {u"usr/bin/tandril-main"_s, kLibDir + u"/tandril/libtandril-ocr.so"_s,
                             kLibDir + u"/tandril/libtandril-keychain.so"_s, kLibDir + u"/tandril/libtandril-http.so"_s};
    for (const QString& elf : elves) {
        const ProcessRun dynamic = run(u"readelf"_s, {u"--dynamic"_s, at(elf)});
        ASSERT_TRUE(dynamic.finished && dynamic.exitCode == 0) << dynamic.both();
        EXPECT_TRUE(dynamic.out.contains(u"(NEEDED)"_s)) << elf.toStdString();
        EXPECT_FALSE(dynamic.out.contains(u"RPATH"_s) || dynamic.out.contains(u"RUNPATH"_s)) << dynamic.both();
    }
}

// What apt reads: the libraries of the program and of the modules it loads
// by hand, and the run-time data no library names.
TEST_F(Package, ControlNamesTheLibrariesAndTheRuntimeData) {
    EXPECT_EQ(field(u"Package"_s), u"tandril"_s);
    EXPECT_EQ(field(u"Version"_s), QStringLiteral(TANDRIL_VERSION));
    EXPECT_EQ(field(u"Architecture"_s), run(u"dpkg"_s, {u"--print-architecture"_s}).out.trimmed());
    EXPECT_EQ(field(u"Recommends"_s), u"gnome-keyring"_s);
    EXPECT_FALSE(field(u"Maintainer"_s).isEmpty());

    QStringList names;  // each alternative's package name, without its version
    for (const QString& item : field(u"Depends"_s).split(u',', Qt::SkipEmptyParts))
        names << item.trimmed().section(u' ', 0, 0) +
                     (item.contains(u'|') ? u" | "_s + item.section(u'|', 1).trimmed() : QString());
    const char* const wanted[] = {// run-time data and plugins
                                  "fonts-noto-cjk | fonts-wqy-microhei", "qt6-translations-l10n", "qt6-qpa-plugins",
                                  "qt6-wayland", "qt6-image-formats-plugins", "tesseract-ocr-chi-sim", "tesseract-ocr-chi-tra",
                                  "tesseract-ocr-script-hans", "tesseract-ocr-eng", "ca-certificates",
                                  // the window, linked
                                  "libqt6widgets6", "libqt6svg6", "libicu72", "libsqlite3-0",
                                  // the modules: recognition, keychain, network
                                  "libtesseract5", "libheif1", "libopencv-dnn406", "libsecret-1-0", "libqt6network6"};
    for (const char* name : wanted)
        EXPECT_TRUE(names.contains(QString::fromUtf8(name))) << name << " in " << names.join(u", "_s).toStdString();
}

TEST_F(Package, UnpackedProgramFindsItsOwnResourcesAndModels) {
    EXPECT_EQ(ocr::modelFolder(at(u"usr/bin"_s)), at(u"usr/share/tandril/ocr-models"_s));
    PrivateHome home;
    const ProcessRun r = runUnpacked({u"--app-status-check"_s}, home);
    ASSERT_TRUE(r.finished) << r.both();
    EXPECT_EQ(r.exitCode, 0) << r.both();
    EXPECT_TRUE(r.out.startsWith(u"PASS: local app-status routing"_s)) << r.both();
}

// The self-check reads a screenshot with the program's own recogniser: the
// unpacked module, reading with the unpacked models; without the module
// there is no recognition at all.
TEST_F(Package, UnpackedProgramReadsAScreenshotWithItsOwnModuleAndModels) {
    OpenWatch watch(at(u"usr/share/tandril/ocr-models"_s));
    ASSERT_TRUE(watch.isValid());
    {
        PrivateHome home;
        const ProcessRun r = runUnpacked({u"--self-check"_s}, home);
        ASSERT_TRUE(r.finished) << r.both();
        EXPECT_EQ(r.exitCode, 0) << r.both();
        EXPECT_TRUE(r.out.startsWith(u"PASS: "_s) && r.out.contains(u"OCR"_s)) << r.both();
    }
    const std::set<std::string> opened = watch.opened();
    EXPECT_TRUE(opened.count("detect.onnx") && opened.count("keys.txt")) << opened.size() << " files opened";
    EXPECT_TRUE(std::any_of(opened.begin(), opened.end(), [](const std::string& f) { return f.starts_with("read-"); }));

    const QString module = at(kLibDir + u"/tandril/libtandril-ocr.so"_s);
    const QString aside = module + u".aside"_s;
    ASSERT_TRUE(QFile::rename(module, aside));
    PrivateHome home;
    const ProcessRun without = runUnpacked({u"--self-check"_s}, home);
    ASSERT_TRUE(QFile::rename(aside, module));
    ASSERT_TRUE(without.finished) << without.both();
    EXPECT_EQ(without.exitCode, 1) << without.both();
    EXPECT_TRUE(without.err.startsWith(u"FAIL: "_s) && without.err.contains(u"无法完成文字识别"_s)) << without.both();
}

}  // namespace
