// The Debian package as a user gets it: built by scripts/package.sh (an
// optimised build of the program alone, in a folder of its own), unpacked
// with dpkg -x into a throw-away root and started from there, with no library
// path: the program finds its resources, modules and models by its own place.

#include "install/ProcessRun.h"
#include "support/RunTandril.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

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

// An X server of its own for the life of the object.
class XServer {
public:
    XServer() {
        m_server.setProgram(u"Xvfb"_s);
        m_server.setArguments({u"-displayfd"_s, u"1"_s, u"-screen"_s, u"0"_s, u"1600x1000x24"_s, u"-nolisten"_s, u"tcp"_s});
        m_server.start();
        QByteArray number;
        while (!number.contains('\n') && m_server.waitForReadyRead(60000)) number += m_server.readAllStandardOutput();
        if (number.contains('\n')) m_display = u':' + QString::fromLatin1(number.trimmed());
    }
    ~XServer() {
        m_server.terminate();
        if (!m_server.waitForFinished(10000)) m_server.kill();
        m_server.waitForFinished(10000);
    }
    bool ready() const { return !m_display.isEmpty(); }
    const QString& display() const { return m_display; }

private:
    QProcess m_server;
    QString m_display;
};

// A window's property of 32-bit items (Xlib hands them out as longs).
std::vector<unsigned long> cardinals(Display* x, Window window, const char* name) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> items;
    if (XGetWindowProperty(x, window, XInternAtom(x, name, False), 0, 1L << 24, False, AnyPropertyType, &type, &format, &count,
                           &after, &data) == Success &&
        data && format == 32) {
        const auto* longs = reinterpret_cast<const unsigned long*>(data);
        items.assign(longs, longs + count);
    }
    if (data) XFree(data);
    return items;
}

// The first top-level window of the process that is shown, or 0 once the
// deadline passes.
Window waitForShownWindowOf(Display* x, qint64 pid, QDeadlineTimer deadline) {
    // A window the program drops between the listing and the reading of its
    // properties is an X error, which by default ends this process.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    while (!deadline.hasExpired()) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        Window found = 0;
        if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) {
            for (unsigned int i = 0; i < count && !found; ++i) {
                XWindowAttributes attributes{};
                const std::vector<unsigned long> owner = cardinals(x, children[i], "_NET_WM_PID");
                if (!owner.empty() && qint64(owner.front()) == pid && XGetWindowAttributes(x, children[i], &attributes) &&
                    attributes.map_state == IsViewable)
                    found = children[i];
            }
            if (children) XFree(children);
        }
        if (found) return found;
        QThread::msleep(50);
    }
    return 0;
}

// One package build and one unpacked root for the whole suite.
class Package : public ::testing::Test {
protected:
    // The README's command, with an apt of the test's own that notes what it
    // was asked to install.
    static void SetUpTestSuite() {
        rootDir = std::make_unique<QTemporaryDir>();
        fakesDir = std::make_unique<QTemporaryDir>();
        if (!rootDir->isValid() || !fakesDir->isValid()) return;
        for (const auto& [name, body] : {std::pair{"apt-get", "printf '%s\\n' \"$*\" >>\"$(dirname \"$0\")/asked\"\n"},
                                         std::pair{"sudo", "exec \"$@\"\n"}}) {
            QFile script(fakesDir->path() + u'/' + QString::fromLatin1(name));
            if (!script.open(QIODevice::WriteOnly)) return;
            script.write(QByteArray("#!/bin/sh\n") + body);
            script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        }
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"PATH"_s, fakesDir->path() + u':' + env.value(u"PATH"_s));
        const ProcessRun built =
            run(u"bash"_s, {QStringLiteral(TANDRIL_SOURCE_DIR) + u"/scripts/package.sh"_s, u"--install"_s}, {}, env);
        setUpOutput = built.out + built.err;
        if (!built.finished || built.exitCode != 0) return;
        deb = built.out.trimmed();
        const ProcessRun unpacked = run(u"dpkg"_s, {u"-x"_s, deb, rootDir->path()});
        setUpOutput += unpacked.out + unpacked.err;
        ready = unpacked.finished && unpacked.exitCode == 0;
    }
    static void TearDownTestSuite() {
        rootDir.reset();
        fakesDir.reset();
    }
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

    static inline std::unique_ptr<QTemporaryDir> rootDir, fakesDir;
    static inline QString deb;
    static inline bool ready = false;
    static inline QString setUpOutput;
};

const QString kLibDir = QStringLiteral(TANDRIL_PACKAGE_LIBDIR);
// What the tree's git says the package's version is: the commits and the
// commit after the program's own version, so each commit builds a newer one.
QString versionOfTheTree() {
    const QString source = QStringLiteral(TANDRIL_SOURCE_DIR);
    const ProcessRun count = run(u"git"_s, {u"-C"_s, source, u"rev-list"_s, u"--count"_s, u"HEAD"_s});
    const ProcessRun commit = run(u"git"_s, {u"-C"_s, source, u"rev-parse"_s, u"--short=8"_s, u"HEAD"_s});
    if (!count.finished || count.exitCode != 0 || !commit.finished || commit.exitCode != 0)
        return QStringLiteral(TANDRIL_VERSION);
    return QStringLiteral(TANDRIL_VERSION) + u"+git"_s + count.out.trimmed() + u'.' + commit.out.trimmed();
}

// Every program and module the package holds.
const QString kElves[] = {u"usr/bin/tandril"_s, kLibDir + u"/tandril/tandril-main"_s, kLibDir + u"/tandril/libtandril-ocr.so"_s,
                          kLibDir + u"/tandril/libtandril-keychain.so"_s, kLibDir + u"/tandril/libtandril-http.so"_s};

// The command printed the package's path alone and handed that file to apt.
TEST_F(Package, TheCommandInstallsThePackageItBuilt) {
    EXPECT_TRUE(deb.startsWith(QStringLiteral(TANDRIL_SOURCE_DIR) + u"/build/package/tandril_"_s) && deb.endsWith(u".deb"_s))
        << deb.toStdString();
    QFile asked(fakesDir->path() + u"/asked"_s);
    ASSERT_TRUE(asked.open(QIODevice::ReadOnly));
    EXPECT_EQ(QString::fromUtf8(asked.readAll()), u"install -y "_s + deb + u'\n');
}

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
        kLibDir + u"/tandril/tandril-main"_s,
        kLibDir + u"/tandril/libtandril-ocr.so"_s,
        kLibDir + u"/tandril/libtandril-keychain.so"_s,
        kLibDir + u"/tandril/libtandril-http.so"_s,
        u"usr/share/applications/tandril.desktop"_s,
        u"usr/share/metainfo/com.tandril.Tandril.metainfo.xml"_s,
        u"usr/share/man/man1/tandril.1.gz"_s,
        u"usr/share/doc/tandril/changelog.gz"_s,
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
    for (const QString& elf : kElves) {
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
    EXPECT_EQ(field(u"Version"_s), versionOfTheTree());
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

// What Debian's own checker says of the package: no error, and none of the
// warnings that once stood (each of these tags was reported).
TEST_F(Package, LintianFindsNoError) {
    const ProcessRun lint = run(u"lintian"_s, {u"--no-tag-display-limit"_s, deb});
    ASSERT_TRUE(lint.finished) << lint.both();
    const QStringList lines = lint.out.split(u'\n', Qt::SkipEmptyParts);
    for (const QString& line : lines) {
        SCOPED_TRACE(line.toStdString());
        EXPECT_FALSE(line.startsWith(u"E: "_s));
        for (const QString& tag :
             {u"no-manual-page"_s, u"no-changelog"_s, u"statically-linked-binary"_s, u"library-not-linked-against-libc"_s,
              u"hardening-no-relro"_s, u"hardening-no-bindnow"_s, u"hardening-no-fortify-functions"_s, u"copyright-"_s})
            EXPECT_FALSE(line.contains(tag));
    }
    EXPECT_EQ(lint.exitCode, 0) << lint.both();
}

// Each binary as Debian's hardening makes it: its relocations read-only and
// bound at start, the stack protector in, libc linked (the launcher
// dynamically, so that it gets libc's security updates); the programs
// position independent and calling the checked string functions. (The
// modules' own calls are copies of sizes known only at run time, which
// _FORTIFY_SOURCE leaves as they are.)
TEST_F(Package, EveryBinaryIsHardenedAndLinksTheSystemsLibc) {
    for (const QString& elf : kElves) {
        SCOPED_TRACE(elf.toStdString());
        const ProcessRun header =
            run(u"readelf"_s, {u"--file-header"_s, u"--program-headers"_s, u"--dynamic"_s, u"--wide"_s, at(elf)});
        ASSERT_TRUE(header.finished && header.exitCode == 0) << header.both();
        EXPECT_TRUE(header.out.contains(u"DYN ("_s)) << header.both();
        EXPECT_TRUE(header.out.contains(u"GNU_RELRO"_s)) << header.both();
        EXPECT_TRUE(header.out.contains(u"BIND_NOW"_s) || header.out.contains(QRegularExpression(u"FLAGS_1.*\\bNOW\\b"_s)))
            << header.both();
        EXPECT_TRUE(header.out.contains(u"Shared library: [libc.so.6]"_s)) << header.both();

        const ProcessRun symbols = run(u"readelf"_s, {u"--dyn-syms"_s, u"--wide"_s, at(elf)});
        ASSERT_TRUE(symbols.finished && symbols.exitCode == 0) << symbols.both();
        QStringList undefined;  // the names it takes from its libraries, without their versions
        static const QRegularExpression imported(u"\\sUND\\s+([^@\\s]+)"_s);
        for (const QString& line : symbols.out.split(u'\n'))
            if (const QRegularExpressionMatch m = imported.match(line); m.hasMatch()) undefined << m.captured(1);
        ASSERT_FALSE(undefined.isEmpty()) << symbols.out.left(2000).toStdString();
        EXPECT_TRUE(undefined.contains(u"__stack_chk_fail"_s));
        if (!elf.endsWith(u".so"_s)) {
            EXPECT_TRUE(header.out.contains(u"INTERP"_s)) << header.both();
            EXPECT_TRUE(std::any_of(undefined.begin(), undefined.end(), [](const QString& s) {
                return s.endsWith(u"_chk"_s) && s != u"__stack_chk_fail"_s;
            })) << undefined.join(u' ').toStdString();
        }
    }
}

// What a desktop and a user find: the AppStream tree valid as installed, the
// manual page and the changelog, and `tandril` alone on PATH.
TEST_F(Package, DesktopDataManualAndChangelogAndOneCommandOnPath) {
    const ProcessRun tree = run(u"appstreamcli"_s, {u"validate-tree"_s, u"--no-net"_s, root()});
    ASSERT_TRUE(tree.finished) << tree.both();
    EXPECT_EQ(tree.exitCode, 0) << tree.both();

    const auto unzipped = [&](const QString& relative) {
        const ProcessRun r = run(u"gzip"_s, {u"--decompress"_s, u"--stdout"_s, at(relative)});
        EXPECT_TRUE(r.finished && r.exitCode == 0) << r.both();
        return r.out;
    };
    EXPECT_TRUE(unzipped(u"usr/share/man/man1/tandril.1.gz"_s).startsWith(u".TH TANDRIL 1 "_s));
    const QString changelog = unzipped(u"usr/share/doc/tandril/changelog.gz"_s);
    EXPECT_TRUE(changelog.startsWith(u"tandril ("_s + field(u"Version"_s) + u") "_s)) << changelog.toStdString();
    const ProcessRun manual = run(u"man"_s, {u"--warnings"_s, u"--local-file"_s, at(u"usr/share/man/man1/tandril.1.gz"_s)});
    EXPECT_TRUE(manual.finished && manual.exitCode == 0 && manual.err.isEmpty()) << manual.both();
    EXPECT_TRUE(manual.out.contains(u"--self-check"_s) || manual.out.contains(u"self-check"_s)) << manual.both();

    QStringList onPath;
    for (const QString& folder : {u"usr/bin"_s, u"usr/sbin"_s, u"usr/games"_s, u"bin"_s, u"sbin"_s})
        for (const QString& name : QDir(at(folder)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System))
            onPath << folder + u'/' + name;
    EXPECT_EQ(onPath, QStringList{u"usr/bin/tandril"_s});
}

// Started as from a terminal with no display at all the window cannot open:
// a Chinese sentence and status 1, not Qt's abort and its advice to
// reinstall. A display that is named but not there says which. The check
// modes need none.
TEST_F(Package, WithoutADisplayTheWindowSaysSoAndTheChecksStillRun) {
    struct Case {
        const char* name;
        QStringList args;
        QString display;  // DISPLAY, when set
        int status;
        QString said;  // on standard error, or the PASS line's start on standard output
    };
    const Case cases[] = {
        {"no display", {}, QString(), 1, u"Tandril 无法启动：没有可用的图形显示。"_s},
        {"a display nobody serves", {}, u":97531"_s, 1, u"Tandril 无法启动：无法打开图形显示（DISPLAY=:97531）。"_s},
        {"a check mode", {u"--composer-check"_s}, QString(), 0, u"PASS: Return send"_s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PrivateHome home;
        QProcessEnvironment env = environmentWithPath(home, u"/usr/bin:/bin"_s);
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "LD_LIBRARY_PATH"})
            env.remove(QString::fromLatin1(name));
        if (!c.display.isEmpty()) env.insert(u"DISPLAY"_s, c.display);
        QProcess p;
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(home.path());
        p.start(at(u"usr/bin/tandril"_s), c.args);
        ASSERT_TRUE(p.waitForStarted(10000));
        ASSERT_TRUE(p.waitForFinished(120000));
        const QString out = QString::fromUtf8(p.readAllStandardOutput()), err = QString::fromUtf8(p.readAllStandardError());
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << err.toStdString();
        EXPECT_EQ(p.exitCode(), c.status) << err.toStdString();
        EXPECT_TRUE((c.status == 0 ? out : err).contains(c.said)) << out.toStdString() << err.toStdString();
        EXPECT_FALSE(err.contains(u"Reinstalling"_s)) << err.toStdString();
    }
}

// Under X11 the window carries its own icon (_NET_WM_ICON), so the task bar
// shows it whatever the icon theme holds.
TEST_F(Package, TheWindowCarriesItsIconOnX11) {
    XServer server;
    ASSERT_TRUE(server.ready()) << "Xvfb did not start (scripts/install-deps.sh installs xvfb)";
    PrivateHome home;
    QProcessEnvironment env = environmentWithPath(home, u"/usr/bin:/bin"_s);
    env.remove(u"QT_QPA_PLATFORM"_s);
    env.remove(u"WAYLAND_DISPLAY"_s);
    env.insert(u"DISPLAY"_s, server.display());
    QProcess p;
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(home.path());
    p.start(at(u"usr/bin/tandril"_s), {});
    ASSERT_TRUE(p.waitForStarted(10000));
    const auto ended = qScopeGuard([&p] {
        p.kill();
        p.waitForFinished(10000);
    });

    Display* x = XOpenDisplay(server.display().toLatin1().constData());
    ASSERT_NE(x, nullptr);
    const auto closed = qScopeGuard([x] { XCloseDisplay(x); });
    // The program's window once it is shown: the icon is set before it maps.
    const Window window = waitForShownWindowOf(x, p.processId(), QDeadlineTimer(120000));
    ASSERT_NE(window, Window(0)) << p.readAllStandardError().toStdString();
    const std::vector<unsigned long> icon = cardinals(x, window, "_NET_WM_ICON");
    // Images as width, height, then width × height ARGB pixels; one at least
    // 32 pixels wide, not all of it transparent.
    bool drawn = false;
    for (size_t at = 0; at + 2 <= icon.size();) {
        const unsigned long w = icon[at], h = icon[at + 1];
        if (w == 0 || h == 0 || at + 2 + w * h > icon.size()) break;
        if (w >= 32)
            drawn = drawn || std::any_of(icon.begin() + long(at + 2), icon.begin() + long(at + 2 + w * h),
                                         [](unsigned long argb) { return (argb >> 24) != 0; });
        at += 2 + w * h;
    }
    EXPECT_TRUE(drawn) << icon.size() << " cardinals in _NET_WM_ICON";
}

}  // namespace
