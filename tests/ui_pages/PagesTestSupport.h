#pragma once

// A store in a temporary home for the page and panel tests, with the shipped
// resources, scripted file panels, a write seam that counts and can fail, and
// an engine and screenshot reader whose answers the test holds, so busy and
// preparing states can be produced on demand.

#include "support/store/StoreTest.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>

class PagesTest : public StoreHomeTest {
protected:
    void SetUp() override {
        StoreHomeTest::SetUp();
        screenshots->hold = true;
        screenshots->text = u"【截图来源：a.png】\n第一行"_s;
    }
    void TearDown() override {
        StoreHomeTest::TearDown();
        // Rows and dialogs let go of with deleteLater.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    static QString resources() { return shippedResources(); }

    std::unique_ptr<AppStore> makeStore(const QString& resourceFolder = resources()) {
        AppStoreSetup setup;
        setup.resources = resourceFolder;
        setup.storageFolder = folder;
        setup.defaults = settings();
        setup.services = services();
        return std::make_unique<AppStore>(std::move(setup));
    }

    // Starts an analysis against a loopback engine: preparing at once, then
    // busy until the engine answers.
    static void startAnalysis(AppStore& store) {
        store.setConfiguration(ModelConfiguration{json::named<ModelProvider>(u"local"_s), u"http://127.0.0.1:9/v1"_s, u"m"_s});
        store.setDraft(u"她最近回复变慢了，我该怎么接话？"_s);
        store.requestAnalysis();
    }
    void finishAnalysis(AppStore& store) {
        ASSERT_TRUE(engine->last());
        engine->last()->finish(AnalysisResponse{u"好的。"_s, {}});
        ASSERT_TRUE(waitUntil([&] { return !store.isBusy(); }));
    }
};

// The button with this text among the widget's children.
inline QPushButton* buttonNamed(QWidget* root, const QString& text) {
    for (QPushButton* b : root->findChildren<QPushButton*>())
        if (b->text() == text) return b;
    return nullptr;
}
