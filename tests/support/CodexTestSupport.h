#pragma once

// Helpers for the Codex service tests: the fake runtime on PATH with its
// script and log, failure text, and (through CodexServiceProbe) a look at the
// service's turn state as its own self-check has.

#include "model/CodexServiceProbe.h"

#include "support/AsyncTest.h"
#include "support/EnvironmentGuard.h"
#include "support/QtPrint.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>
#include "base/CoachError.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

namespace codextest {

using namespace Qt::Literals::StringLiterals;

inline QString failureOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const asynctest::WatchdogExpired&) {
        return u"<timed out>"_s;
    } catch (const std::exception& e) {
        return describe(e);
    }
    return {};
}

inline int childProcessCount() {
    const QString self = QString::number(::getpid());
    int count = 0;
    QDirIterator it(u"/proc"_s, QDir::Dirs | QDir::NoDotAndDotDot);
    while (it.hasNext()) {
        it.next();
        bool numeric = false;
        it.fileName().toInt(&numeric);
        if (!numeric) continue;
        QFile stat(it.filePath() + u"/stat"_s);
        if (!stat.open(QIODevice::ReadOnly)) continue;
        const QByteArray line = stat.readAll();
        // pid (comm) state ppid ...; comm may hold spaces, so read after the last ')'.
        const qsizetype close = line.lastIndexOf(')');
        if (close < 0) continue;
        const QList<QByteArray> fields = line.mid(close + 2).split(' ');
        if (fields.size() > 1 && QString::fromLatin1(fields[1]) == self) ++count;
    }
    return count;
}

// The fake runtime first on PATH for the life of the object, with a private
// home folder (not yet created) holding its script and log.
class FakeCodex {
public:
    FakeCodex();
    ~FakeCodex();

    static QString binFolder();
    const QString& root() const { return m_rootPath; }
    const QString& home() const { return m_home; }

    // Writes the script into the home (creating the home 0755), or beside the
    // wrapper after wrapForAnyHome().
    void setScript(const QJsonObject& script);
    // For a service whose home the test does not choose: a wrapper named
    // `codex` first on PATH passes the script and log paths to the fake.
    void wrapForAnyHome();
    // Every log entry of every launch, in order.
    QList<QJsonObject> log() const;
    // The "argv" entries, one per launch.
    QList<QJsonObject> launches() const;
    // Requests (messages with method and id) received, optionally of one method.
    QList<QJsonObject> requests(const QString& method = {}) const;
    // Every message received (requests, notifications, answers to runtime requests).
    QList<QJsonObject> received() const;

private:
    QString scriptPath() const { return m_wrapped ? m_rootPath + u"/script.json"_s : m_home + u"/fake-codex-script.json"_s; }
    QString logPath() const { return m_wrapped ? m_rootPath + u"/log.jsonl"_s : m_home + u"/fake-codex-log.jsonl"_s; }

    QTemporaryDir m_root;
    QString m_rootPath;
    QString m_home;
    bool m_wrapped = false;
    QByteArray m_savedPath;
    EnvironmentGuard m_environment;
};

inline FakeCodex::FakeCodex() {
    m_rootPath = m_root.path();
    m_home = m_rootPath + u"/home"_s;
    m_savedPath = qgetenv("PATH");
    m_environment.set("PATH", QFile::encodeName(binFolder()) + ':' + m_savedPath);
}

inline FakeCodex::~FakeCodex() = default;

inline QString FakeCodex::binFolder() { return QString::fromUtf8(TANDRIL_BINARY_DIR) + u"/tools/fake-codex/bin"_s; }

inline void FakeCodex::setScript(const QJsonObject& script) {
    if (!m_wrapped) {
        QDir().mkpath(m_home);
        ::chmod(QFile::encodeName(m_home).constData(), 0755);
    }
    QFile f(scriptPath());
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) throw std::runtime_error("cannot write the fake script");
    f.write(QJsonDocument(script).toJson());
}

inline QList<QJsonObject> FakeCodex::log() const {
    QList<QJsonObject> entries;
    QFile f(logPath());
    if (!f.open(QIODevice::ReadOnly)) return entries;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.isEmpty()) continue;
        entries.append(QJsonDocument::fromJson(line).object());
    }
    return entries;
}

inline void FakeCodex::wrapForAnyHome() {
    m_wrapped = true;
    const QString bin = m_rootPath + u"/bin"_s;
    QDir().mkpath(bin);
    QFile wrapper(bin + u"/codex"_s);
    if (!wrapper.open(QIODevice::WriteOnly)) throw std::runtime_error("cannot write the wrapper");
    const QString text = u"#!/bin/sh\nTANDRIL_FAKE_CODEX_SCRIPT='"_s + scriptPath() + u"' TANDRIL_FAKE_CODEX_LOG='"_s +
                         logPath() + u"' exec '"_s + binFolder() + u"/codex' \"$@\"\n"_s;
    wrapper.write(text.toUtf8());
    wrapper.close();
    ::chmod(QFile::encodeName(bin + u"/codex"_s).constData(), 0755);
    m_environment.set("PATH", QFile::encodeName(bin) + ':' + m_savedPath);
}

inline QList<QJsonObject> FakeCodex::launches() const {
    QList<QJsonObject> out;
    for (const QJsonObject& e : log())
        if (e.contains(u"argv"_s)) out.append(e);
    return out;
}

inline QList<QJsonObject> FakeCodex::received() const {
    QList<QJsonObject> out;
    for (const QJsonObject& e : log())
        if (e.contains(u"in"_s)) out.append(e.value(u"in"_s).toObject());
    return out;
}

inline QList<QJsonObject> FakeCodex::requests(const QString& method) const {
    QList<QJsonObject> out;
    for (const QJsonObject& m : received()) {
        if (!m.contains(u"id"_s) || !m.value(u"method"_s).isString()) continue;
        if (!method.isEmpty() && m.value(u"method"_s).toString() != method) continue;
        out.append(m);
    }
    return out;
}

inline QJsonObject reply(const QJsonObject& result) { return QJsonObject{{u"result"_s, result}}; }
inline QJsonObject errorReply() {
    return QJsonObject{{u"error"_s, QJsonObject{{u"code"_s, -32600}, {u"message"_s, u"scripted failure"_s}}}};
}
inline QJsonObject silentReply() { return QJsonObject{{u"silent"_s, true}}; }
inline QJsonObject send(const QJsonObject& message, int delayMs = 0) {
    return QJsonObject{{u"delayMs"_s, delayMs}, {u"send"_s, message}};
}
inline QJsonObject notification(const QString& method, const QJsonObject& params) {
    return QJsonObject{{u"method"_s, method}, {u"params"_s, params}};
}

// A test with the fake runtime on PATH and one service in its home. The
// service goes at the end, and no child process may outlive it.
class FakeRuntimeTest : public ::testing::Test {
protected:
    CodexService& makeService() {
        service = std::make_unique<CodexService>(fake.home());
        service->account().setBrowserOpener([this](const QUrl& url) {
            openedPages.append(url);
            return true;
        });
        return *service;
    }
    void TearDown() override {
        service.reset();
        drainEvents();
        EXPECT_TRUE(waitUntil([] { return childProcessCount() == 0; }, std::chrono::seconds(5)))
            << "a child process outlived its service";
    }

    FakeCodex fake;
    std::unique_ptr<CodexService> service;
    QList<QUrl> openedPages;
};

}  // namespace codextest
