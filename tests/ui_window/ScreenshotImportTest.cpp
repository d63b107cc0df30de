// Screenshot import through the real window and the real decoding, with the
// recogniser faked: what reaches the model is what the user picked.

#include "ChatServer.h"
#include "WindowTestSupport.h"
#include "app/TandrilApplication.h"
#include "model/ScreenshotOCR.h"
#include "store/StandardModelServices.h"
#include "support/SecretStoreFake.h"

#include <QFile>
#include <QImage>
#include <QLabel>
#include <QTest>

#include <atomic>

namespace {

// Reads each picture as its size, so the request shows which picture it came from.
class SizeReader final : public TextRecognizer {
public:
    // The counter is shared because the factory builds the recognisers: the test never holds one,
    // so it reads the count through its own handle.
    explicit SizeReader(std::shared_ptr<std::atomic_int> seen) : m_seen(std::move(seen)) {}
    QStringList lines(const QImage& image) override {
        ++*m_seen;
        return {u"picture-%1x%2"_s.arg(image.width()).arg(image.height())};
    }

private:
    std::shared_ptr<std::atomic_int> m_seen;
};

// Runs the whole application against a loopback chat server, with SizeReader as the one faked step
// of the import. A test queues a file as the open panel's answer, clicks as a user would, then
// checks three places: the recogniser's count, the saved conversation, and the body of the request
// the server received.
class ScreenshotImportTest : public WindowTest {
protected:
    FakeSecretBackend::Installed keychain;
    chatserver::ChatServer server;
    std::unique_ptr<TandrilApplication> app;
    std::shared_ptr<std::atomic_int> pictures = std::make_shared<std::atomic_int>(0);

    void SetUp() override {
        WindowTest::SetUp();
        ASSERT_TRUE(server.listen());
        // The lambda captures a copy of the shared pointer, not the fixture, so a recogniser still
        // has a valid counter whatever its lifetime.
        ScreenshotOCR::setRecognizerFactory([seen = pictures] { return std::make_unique<SizeReader>(seen); });
        AppStoreSetup setup = storeSetup();
        setup.services.http = std::make_shared<CoachClientService>();
        setup.services.screenshots = std::make_shared<ScreenshotOCRReader>();
        app = std::make_unique<TandrilApplication>(std::move(setup), settingsServices);
        app->store().setConfiguration({ModelProvider::Local, server.baseURL(), u"local-model"_s});
        // A fatal assertion inside a helper returns from that helper alone; the wrapper ends SetUp
        // as well.
        ASSERT_NO_FATAL_FAILURE(showActive(app->window()));
    }
    void TearDown() override {
        // The application goes first, while its factory and the temporary home are still there.
        // The factory is static state, so it is cleared to keep SizeReader out of later tests.
        app.reset();
        ScreenshotOCR::setRecognizerFactory(nullptr);
        WindowTest::TearDown();
    }

    static void click(QAbstractButton* b) {
        ASSERT_TRUE(b);
        ASSERT_TRUE(b->isEnabled()) << b->text();
        QTest::mouseClick(b, Qt::LeftButton);
        drainEvents();
    }
    // The size is the picture's identity: one saved as {90, 40} is read as "picture-90x40", so
    // each test picture needs a size of its own.
    QString picture(const QString& name, QSize size) const {
        QImage image(size, QImage::Format_RGB32);
        image.fill(QColor(30, 30, 30));
        const QString path = home.path() + u"/"_s + name;
        EXPECT_TRUE(image.save(path, "PNG"));
        return path;
    }
    // Reads the saved history, not the store's memory. A history that can't be read counts as no
    // selection, which lets waitUntil poll this while nothing usable is saved yet.
    std::optional<Conversation> selectedOnDisk() const {
        try {
            const ConversationSnapshot s = history();
            for (const Conversation& c : s.conversations)
                if (s.selectedID && c.id == *s.selectedID) return c;
        } catch (...) {
        }
        return std::nullopt;
    }
};

TEST_F(ScreenshotImportTest, AnSvgNamedLikeAScreenshotIsRefusedAndWhatItNamesIsNeverRead) {
    // The secret and the SVG around it share the size 71x37, so either one being read would show
    // as the same "picture-71x37".
    const QString secret = picture(u"secret.png"_s, {71, 37});
    const QString disguised = home.path() + u"/chat-shot.png"_s;
    {
        QFile svg(disguised);
        ASSERT_TRUE(svg.open(QIODevice::WriteOnly));
        svg.write(
            "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"71\" "
            "height=\"37\"><image xlink:href=\"" +
            QFile::encodeName(secret) + "\" width=\"71\" height=\"37\"/></svg>");
    }
    click(seen::one<QAbstractButton>(u"新建关系"_s));
    // The later selectedOnDisk()-> calls dereference without a check and rely on this wait.
    ASSERT_TRUE(waitUntil([&] { return selectedOnDisk().has_value(); }));

    panels->openAnswers.push_back({disguised});
    click(seen::one<QAbstractButton>(u"导入截图"_s));
    EXPECT_TRUE(seen::await<QLabel>(u"无法读取图片 chat-shot.png，请使用 PNG、JPEG 或 HEIC"_s));
    // The count is meaningful only once reading has ended; a zero before that could just be early.
    ASSERT_TRUE(waitUntil([&] { return !app->store().isReading(); }));
    EXPECT_EQ(pictures->load(), 0);
    EXPECT_FALSE(selectedOnDisk()->pendingAttachment.has_value());

    // A real screenshot after it goes the whole way, so the refusal above is
    // the decoding's and not a road that carries nothing.
    panels->openAnswers.push_back({picture(u"real.png"_s, {90, 40})});
    click(seen::one<QAbstractButton>(u"导入截图"_s));
    ASSERT_TRUE(waitUntil([&] { return selectedOnDisk()->pendingAttachment.has_value(); }));
    server.enqueueCompletion(chatserver::Reply::events(
        {chatserver::deltaPayload(u"先问问她的想法。"_s), chatserver::finishPayload(u"stop"_s), "[DONE]"}, 10));
    QWidget* frame = seen::all(u"你的问题"_s).value(0);
    ASSERT_TRUE(frame);
    seen::type(frame->findChild<QPlainTextEdit*>(), u"她这是什么意思？"_s);
    click(seen::one<QAbstractButton>(u"生成建议"_s));
    // The request arrives before its answer is finished, so both are awaited.
    ASSERT_TRUE(waitUntil([&] { return server.requests().size() == 1 && !app->store().isBusy(); }));
    const QByteArray body = server.requests().first().body;
    EXPECT_TRUE(body.contains("picture-90x40"));
    EXPECT_FALSE(body.contains("picture-71x37"));
    // One in total: the real picture added one and the SVG still none.
    EXPECT_EQ(pictures->load(), 1);
}

}  // namespace
