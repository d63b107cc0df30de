#include "model/CoachClient.h"

#include "CoachClientTestSupport.h"

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;
using namespace enginetest;

namespace {

const QString kUserInfo = u"服务地址无效，不能包含用户名或密码"_s;
const QString kQuery = u"服务地址不能包含查询参数或片段"_s;
const QString kHttpsOnly = u"远程服务只允许 HTTPS；HTTP 仅允许 localhost、127.0.0.1 或 [::1]"_s;

// The endpoint as text, or the error's message prefixed with "!".
QString endpointOf(const QString& baseURL, const QString& model = u"m"_s) {
    try {
        return CoachClient::endpoint(ModelConfiguration{ModelProvider::Custom, baseURL, model}).toString();
    } catch (const CoachError& e) {
        return u"!"_s + e.message();
    }
}

}  // namespace

TEST(CoachClientAddress, EndpointPathJoining) {
    struct Case {
        QString base, expected;
    } cases[] = {
        {u"https://api.example.com/v1"_s, u"https://api.example.com/v1/chat/completions"_s},
        {u"https://api.example.com/v1/"_s, u"https://api.example.com/v1/chat/completions"_s},
        {u"https://api.example.com"_s, u"https://api.example.com/chat/completions"_s},
        {u"https://api.example.com/"_s, u"https://api.example.com/chat/completions"_s},
        {u"https://api.example.com/v1/chat/completions"_s, u"https://api.example.com/v1/chat/completions"_s},
        {u"https://api.example.com/v1/chat/completions/"_s, u"https://api.example.com/v1/chat/completions/"_s},
        {u" \n https://api.example.com:8443/v1\t "_s, u"https://api.example.com:8443/v1/chat/completions"_s},
        {u"http://127.0.0.1:9999/v1"_s, u"http://127.0.0.1:9999/v1/chat/completions"_s},
    };
    for (const Case& c : cases) EXPECT_EQ(endpointOf(c.base), c.expected) << c.base.toStdString();
}

TEST(CoachClientAddress, PlainHttpOnlyToLoopbackSpellingsAsTyped) {
    struct Case {
        QString base;
        bool accepted;
    } cases[] = {
        {u"http://127.0.0.1:9999/v1"_s, true},
        {u"http://localhost:8080"_s, true},
        {u"HTTP://LocalHost:8080/v1"_s, true},
        {u"http://[::1]:8080/v1"_s, true},
        {u"http://[::1]/"_s, true},
        // Other spellings of the same machine, and look-alike names, are remote.
        {u"http://127.0.0.2/v1"_s, false},
        {u"http://127.1/v1"_s, false},
        {u"http://2130706433/v1"_s, false},
        {u"http://[0:0:0:0:0:0:0:1]/v1"_s, false},
        {u"http://localhost.example.com/v1"_s, false},
        {u"http://api.example.com/v1"_s, false},
        {u"ftp://127.0.0.1/v1"_s, false},
        {u"ws://localhost/v1"_s, false},
    };
    for (const Case& c : cases) {
        const QString got = endpointOf(c.base);
        if (c.accepted)
            EXPECT_FALSE(got.startsWith(u'!')) << c.base.toStdString() << " -> " << got.toStdString();
        else
            EXPECT_EQ(got, u"!"_s + kHttpsOnly) << c.base.toStdString();
    }
    // HTTPS is accepted for any host, whatever its spelling.
    EXPECT_FALSE(endpointOf(u"HTTPS://API.EXAMPLE.COM/v1"_s).startsWith(u'!'));
}

TEST(CoachClientAddress, RefusedAddressesAndTheirTexts) {
    struct Case {
        QString base, error;
    } cases[] = {
        {u""_s, kUserInfo},
        {u"   \n"_s, kUserInfo},
        {u"api.example.com/v1"_s, kUserInfo},
        {u"https:///v1"_s, kUserInfo},
        {u"https://user@api.example.com/v1"_s, kUserInfo},
        {u"https://user:secret@api.example.com/v1"_s, kUserInfo},
        {u"https://:secret@api.example.com/v1"_s, kUserInfo},
        {u"https://@api.example.com/v1"_s, kUserInfo},
        {u"https://exa mple.com/v1"_s, kUserInfo},
        {u"https://api.example.com/v1?"_s, kQuery},
        {u"https://api.example.com/v1?key=1"_s, kQuery},
        {u"https://api.example.com/v1#"_s, kQuery},
        {u"https://api.example.com/v1#part"_s, kQuery},
        // User information is judged before the query and the scheme.
        {u"http://user@api.example.com/v1?x"_s, kUserInfo},
        {u"http://api.example.com/v1?x"_s, kQuery},
    };
    for (const Case& c : cases) EXPECT_EQ(endpointOf(c.base), u"!"_s + c.error) << c.base.toStdString();
}

TEST(CoachClientAddress, BlankModelNameComesFirst) {
    EXPECT_EQ(endpointOf(u"https://api.example.com/v1"_s, u" \n "_s), u"!请填写模型名称"_s);
    EXPECT_EQ(endpointOf(u"not an address"_s, QString()), u"!请填写模型名称"_s);
}

TEST(CoachClientAddress, KeyIsNeededOnlyForRemoteHosts) {
    struct Case {
        QString address, key;
        bool needed;
    } cases[] = {
        {u"http://127.0.0.1:9999/v1"_s, u""_s, false},
        {u"http://LOCALHOST/v1"_s, u""_s, false},
        {u"http://[::1]:1/v1"_s, u""_s, false},
        {u"https://api.example.com/v1"_s, u"   \n"_s, true},
        {u"https://api.example.com/v1"_s, u""_s, true},
        {u"https://127.1/v1"_s, u""_s, true},
        {u"https://api.example.com/v1"_s, u" sk-1 "_s, false},
    };
    for (const Case& c : cases) {
        QString got = coachErrorOf([&] { CoachClient::requireKeyIfNeeded(c.key, c.address); });
        EXPECT_EQ(got, c.needed ? u"远程模型需要填写 API 密钥"_s : u"<no error>"_s) << c.address.toStdString();
    }
}

TEST(CoachClientAddress, KeysThatWouldSplitAHeaderAreRefused) {
    for (const QString& key :
         {u"sk-1\r\nX-Injected: 1"_s, u"sk\n"_s, u"sk\t1"_s, QString(u"sk"_s + QChar(0x7F)), QString(u"s"_s + QChar(0))})
        EXPECT_EQ(coachErrorOf([&] { CoachClient::requireSendableKey(key); }), u"API 密钥含有换行或控制字符，请检查后重新填写"_s);
    // Everything else is sent exactly as given, spaces and non-ASCII included.
    for (const QString& key : {u" sk-1 "_s, u"密钥"_s, u"sk-~!@#"_s})
        EXPECT_EQ(coachErrorOf([&] { CoachClient::requireSendableKey(key); }), u"<no error>"_s);
}

TEST(CoachClientAddress, StatusTexts) {
    struct Case {
        std::optional<int> status;
        QString error;
    } cases[] = {
        {200, u"<no error>"_s},
        {204, u"<no error>"_s},
        {299, u"<no error>"_s},
        {std::nullopt, u"模型服务未返回有效响应"_s},
        {401, u"API 密钥无效或没有权限（401）"_s},
        {429, u"模型服务请求过多或额度不足（429），请稍后再试"_s},
        {500, u"模型服务请求失败（HTTP 500）"_s},
        {301, u"模型服务请求失败（HTTP 301）"_s},
        {199, u"模型服务请求失败（HTTP 199）"_s},
        {300, u"模型服务请求失败（HTTP 300）"_s},
    };
    for (const Case& c : cases)
        EXPECT_EQ(coachErrorOf([&] { CoachClient::validate(c.status); }), c.error) << c.status.value_or(-1);
}

TEST(CoachClientAddress, ModelListAddress) {
    struct Case {
        QString base, expected;
    } cases[] = {
        {u"https://api.example.com/v1"_s, u"https://api.example.com/v1/models"_s},
        {u"https://api.example.com/v1/"_s, u"https://api.example.com/v1/models"_s},
        {u"https://api.example.com/v1/chat/completions"_s, u"https://api.example.com/v1/models"_s},
        {u"https://api.example.com/v1/chat/completions/"_s, u"https://api.example.com/v1/models"_s},
        {u"https://api.example.com"_s, u"https://api.example.com/models"_s},
        {u"https://api.example.com/chat/completions"_s, u"https://api.example.com/models"_s},
    };
    for (const Case& c : cases) {
        QUrl base = CoachClient::trustedBaseURL(ModelConfiguration{json::named<ModelProvider>(u"x"_s), c.base, u"m"_s});
        EXPECT_EQ(CoachClient::modelsURL(base).toString(), c.expected) << c.base.toStdString();
    }
}
