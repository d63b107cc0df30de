#include "model/EngineSession.h"

#include <QNetworkCookie>
#include <QNetworkCookieJar>

namespace {

// Cookies are neither stored nor sent.
class NoCookieJar : public QNetworkCookieJar {
public:
    using QNetworkCookieJar::QNetworkCookieJar;
    QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
    bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
};

}  // namespace

EngineSession EngineSession::standard() {
    return EngineSession{&EngineSession::ephemeralManager, std::chrono::milliseconds(60000)};
}

std::unique_ptr<QNetworkAccessManager> EngineSession::ephemeralManager() {
    auto manager = std::make_unique<QNetworkAccessManager>();
    manager->setCookieJar(new NoCookieJar(manager.get()));
    manager->setCache(nullptr);
    manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
    manager->setStrictTransportSecurityEnabled(false);
    manager->setAutoDeleteReplies(false);
    return manager;
}
