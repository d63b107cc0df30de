#pragma once

// Fixtures that give every test its own home, settings and storage folder,
// with the store's seams scripted.

#include "support/AsyncTest.h"
#include "support/EnvironmentGuard.h"
#include "support/FileMode.h"
#include "support/Messages.h"
#include "support/QtPrint.h"
#include "support/Resources.h"
#include "support/store/StoreFakes.h"

#include "base/TextRules.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <cstdlib>
#include <deque>
#include <memory>

using namespace Qt::Literals::StringLiterals;

// HOME inside a temporary folder for the test's life, the store keeping its
// files below it, and the scripted seams a store is given.
class StoreHomeTest : public ::testing::Test {
protected:
    QTemporaryDir home;
    QString folder;
    EnvironmentGuard environment;
    std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
    std::shared_ptr<ScriptedPanels> panels = std::make_shared<ScriptedPanels>();
    std::shared_ptr<RecordingClipboard> clipboard = std::make_shared<RecordingClipboard>();
    std::shared_ptr<SwitchableWriter> writer = std::make_shared<SwitchableWriter>();
    std::shared_ptr<ScriptedScreenshots> screenshots = std::make_shared<ScriptedScreenshots>();

    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        environment.set("HOME", QFile::encodeName(home.path()));
        folder = home.path() + u"/data/Tandril";
    }

    std::shared_ptr<QSettings> settings() const {
        return std::make_shared<QSettings>(home.path() + u"/settings.conf", QSettings::IniFormat);
    }

    QString historyPath() const { return folder + u"/conversations.json"; }
    ConversationSnapshot history() const { return ConversationSnapshot::load(historyPath()); }

    // The HTTP engine, file panels, writer and screenshot reader scripted.
    AppStoreServices services() {
        AppStoreServices s;
        s.http = engine;
        s.screenshots = screenshots;
        s.panels = panels;
        s.writer = writer;
        return s;
    }
};

class StoreTest : public StoreHomeTest {
protected:
    void SetUp() override {
        StoreHomeTest::SetUp();
        QDir(home.path()).mkpath(u"tmp"_s);
        environment.set("TMPDIR", QFile::encodeName(home.path() + u"/tmp"));
    }

    // A small resource folder: the status record and no articles, so each
    // store starts quickly (the scripted engine never reads the library).
    QString resources() const {
        const QString dir = home.path() + u"/Resources";
        if (!QFile::exists(dir + u"/local-training-status.json")) {
            QDir().mkpath(dir);
            QFile::copy(shippedResources() + u"/local-training-status.json", dir + u"/local-training-status.json");
        }
        return dir;
    }

    // Every seam scripted: both engines and the clipboard too.
    AppStoreServices services() {
        AppStoreServices s = StoreHomeTest::services();
        s.codex = engine;
        s.clipboard = clipboard;
        return s;
    }

    // A store over the temporary home with the scripted services.
    AppStoreSetup storeSetup(const QStringList& arguments = {}) {
        AppStoreSetup setup;
        setup.resources = resources();
        setup.storageFolder = folder;
        setup.defaults = settings();
        setup.arguments = arguments;
        setup.services = services();
        return setup;
    }

    std::unique_ptr<AppStore> makeStore(const QStringList& arguments = {}) {
        return std::make_unique<AppStore>(storeSetup(arguments));
    }

    QByteArray historyBytes() const {
        QFile f(historyPath());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    // With the mode every save leaves the file in.
    void writeHistory(const QByteArray& bytes) {
        QDir().mkpath(folder);
        QFile f(historyPath());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
        ASSERT_TRUE(f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner));
    }

    // A remote HTTP configuration with a key stored: the gate passes.
    void connectModel(AppStore& store) {
        const ModelConfiguration c{ModelProvider::DeepSeek, u"https://api.example.com/v1"_s, u"chat-model"_s};
        engine->keys.insert(c.baseURL, u"sk-test"_s);
        store.setConfiguration(c);
    }
};
