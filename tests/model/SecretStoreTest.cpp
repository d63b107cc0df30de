#include "base/CoachError.h"
#include "model/KeychainModule.h"
#include "model/SecretStore.h"
#include "support/SecretStoreFake.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <csignal>
#include <cstdlib>

using namespace Qt::Literals::StringLiterals;
using Status = SecretBackend::Status;

namespace {

const QString kAddress = u"https://api.example.com/v1"_s;

QString failureText(const std::function<void()>& call) {
    try {
        call();
    } catch (const CoachError& e) {
        return e.message();
    }
    return u"(no failure)"_s;
}

// --- SecretStore over the in-memory keychain ---------------------------------

TEST(SecretStore, SavesTheKeyBytesExactlyAndReplacesThem) {
    FakeSecretBackend::Installed keychain;
    const QString key = u"  sk-密钥 🔑 "_s;  // nothing is trimmed
    SecretStore::save(key, kAddress);
    EXPECT_EQ(keychain->items.value(kAddress), key.toUtf8());
    EXPECT_EQ(SecretStore::read(kAddress), key);
    EXPECT_TRUE(SecretStore::hasKey(kAddress));

    SecretStore::save(u"sk-two"_s, kAddress);
    EXPECT_EQ(keychain->items.size(), 1);
    EXPECT_EQ(SecretStore::read(kAddress), u"sk-two"_s);
}

TEST(SecretStore, EmptyKeyIsRefusedWithoutTouchingTheKeychain) {
    FakeSecretBackend::Installed keychain;
    keychain->items.insert(kAddress, "sk-old");
    EXPECT_EQ(failureText([] { SecretStore::save(QString(), kAddress); }), u"密钥不能为空"_s);
    EXPECT_EQ(keychain->calls, 0);
    EXPECT_EQ(keychain->items.value(kAddress), QByteArray("sk-old"));
}

TEST(SecretStore, AccountIsComparedExactly) {
    FakeSecretBackend::Installed keychain;
    SecretStore::save(u"sk-one"_s, kAddress + u"/"_s);
    EXPECT_EQ(SecretStore::read(kAddress), QString());
    EXPECT_FALSE(SecretStore::hasKey(kAddress));
    EXPECT_EQ(SecretStore::read(kAddress + u"/"_s), u"sk-one"_s);
}

TEST(SecretStore, ReadTellsMissingFromUnreadable) {
    struct Case {
        const char* name;
        SecretBackend::Result answer;
        std::optional<QString> expected;  // none: fails with the read text
    };
    const Case cases[] = {
        {"not found", {Status::NotFound, 0, {}}, QString()},
        {"no service", {Status::Unavailable, 2, {}}, QString()},
        {"key", {Status::Success, 0, "sk-1"}, u"sk-1"_s},
        {"empty data", {Status::Success, 0, {}}, std::nullopt},
        {"not UTF-8", {Status::Success, 0, "\xff\xfe"}, std::nullopt},
        {"other failure", {Status::Failed, 24, {}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSecretBackend::Installed keychain;
        keychain->forced = c.answer;
        if (c.expected) {
            EXPECT_EQ(SecretStore::read(kAddress), *c.expected);
        } else {
            EXPECT_EQ(failureText([] { SecretStore::read(kAddress); }), u"无法读取已保存的密钥"_s);
        }
    }
}

TEST(SecretStore, HasKeyIsTrueOnlyForAKeyReadableWithoutAsking) {
    FakeSecretBackend::Installed keychain;
    keychain->items.insert(u"a"_s, "\xff");  // unreadable data still counts as a key
    keychain->items.insert(u"b"_s, "sk-b");
    keychain->needsPermission.insert(u"b"_s);
    EXPECT_TRUE(SecretStore::hasKey(u"a"_s));
    EXPECT_FALSE(SecretStore::hasKey(u"b"_s));
    EXPECT_FALSE(SecretStore::hasKey(u"c"_s));
    EXPECT_EQ(failureText([] { SecretStore::read(u"a"_s); }), u"无法读取已保存的密钥"_s);

    keychain->forced = SecretBackend::Result{Status::Unavailable, 2, {}};
    EXPECT_FALSE(SecretStore::hasKey(u"a"_s));
}

TEST(SecretStore, SaveAndDeleteFailuresCarryTheStatus) {
    struct Case {
        SecretBackend::Result answer;
        QString saveText;
        QString deleteText;  // empty: delete passes
    };
    const Case cases[] = {
        {{Status::NotFound, 0, {}}, u"保存密钥失败（钥匙串错误 0）"_s, QString()},
        {{Status::Unavailable, 2, {}}, u"保存密钥失败（钥匙串错误 2）"_s, u"删除密钥失败（钥匙串错误 2）"_s},
        {{Status::Failed, 24, {}}, u"保存密钥失败（钥匙串错误 24）"_s, u"删除密钥失败（钥匙串错误 24）"_s},
        {{Status::Failed, -25293, {}}, u"保存密钥失败（钥匙串错误 -25293）"_s, u"删除密钥失败（钥匙串错误 -25293）"_s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.saveText.toStdString());
        FakeSecretBackend::Installed keychain;
        keychain->forced = c.answer;
        EXPECT_EQ(failureText([] { SecretStore::save(u"sk"_s, kAddress); }), c.saveText);
        if (c.deleteText.isEmpty()) {
            EXPECT_NO_THROW(SecretStore::deleteKey(kAddress));
        } else {
            EXPECT_EQ(failureText([] { SecretStore::deleteKey(kAddress); }), c.deleteText);
        }
    }
}

TEST(SecretStore, DeleteRemovesTheKeyAndAMissingKeyIsNoError) {
    FakeSecretBackend::Installed keychain;
    SecretStore::save(u"sk"_s, kAddress);
    SecretStore::deleteKey(kAddress);
    EXPECT_TRUE(keychain->items.isEmpty());
    EXPECT_NO_THROW(SecretStore::deleteKey(kAddress));
}

// Without its module the program still runs: the keychain is as absent as
// on a desktop without a keychain service, with the same texts.
TEST(SecretStore, WithoutTheKeychainModuleNothingIsKeptAndSavingFails) {
    SecretStore::setBackend(keychain::systemBackend(nullptr));
    EXPECT_FALSE(SecretStore::hasKey(kAddress));
    EXPECT_EQ(SecretStore::read(kAddress), QString());
    EXPECT_EQ(failureText([] { SecretStore::save(u"sk"_s, kAddress); }), u"保存密钥失败（钥匙串错误 0）"_s);
    EXPECT_EQ(failureText([] { SecretStore::deleteKey(kAddress); }), u"删除密钥失败（钥匙串错误 0）"_s);
    SecretStore::setBackend(nullptr);
}

// --- The system keychain -------------------------------------------------------
// These run in a child copy of this program, started in a prepared
// environment; the child's tests exist only there (see the end of the file).

struct ChildRun {
    int exitCode = -1;
    QString output;
};

ChildRun runChild(const QString& program, const QStringList& arguments, const QProcessEnvironment& env) {
    QProcess child;
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    child.start(program, arguments);
    ChildRun run;
    if (!child.waitForFinished(60000)) {
        child.kill();
        child.waitForFinished();
        run.output = QString::fromLocal8Bit(child.readAll()) + u"\n(child did not finish)"_s;
        return run;
    }
    run.output = QString::fromLocal8Bit(child.readAll());
    run.exitCode = child.exitStatus() == QProcess::NormalExit ? child.exitCode() : -1;
    return run;
}

// A home, runtime and data folder of its own, and no display: nothing can
// reach the user's keyring or show a prompt.
QProcessEnvironment isolatedEnvironment(const QTemporaryDir& home, const char* mode) {
    auto env = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "GNOME_KEYRING_CONTROL", "SECRET_BACKEND",
                             "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"})
        env.remove(QString::fromLatin1(name));
    env.insert(u"HOME"_s, home.path());
    env.insert(u"XDG_RUNTIME_DIR"_s, home.filePath(u"run"_s));
    env.insert(u"TANDRIL_SECRET_CHILD"_s, QString::fromLatin1(mode));
    QDir(home.path()).mkdir(u"run"_s);
    QFile::setPermissions(home.filePath(u"run"_s), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return env;
}

void expectChildPassed(const ChildRun& run, int tests) {
    EXPECT_EQ(run.exitCode, 0) << run.output.toStdString();
    // A filter that matched nothing would also exit 0.
    EXPECT_TRUE(run.output.contains(u"[  PASSED  ] %1 test"_s.arg(tests))) << run.output.toStdString();
}

TEST(SecretStoreKeychain, WorksAgainstARealSecretService) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const auto env = isolatedEnvironment(home, "keychain");
    // The keyring daemon reads the login password on stdin and creates the
    // login keyring, unlocked, in the temporary home. It is stopped by its
    // process id once the tests are done.
    const QString script =
        u"printf 'tandril-test' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &\n"
        "keyring=$!\n"
        "i=0\n"
        "until dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "
        "org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; do\n"
        "  i=$((i+1)); if [ $i -gt 200 ] || ! kill -0 $keyring 2>/dev/null; then kill $keyring 2>/dev/null; exit 90; fi\n"
        "  sleep 0.05\n"
        "done\n"
        "TANDRIL_KEYRING_PID=$keyring \"$0\" \"$@\"; rc=$?\n"
        "kill -CONT $keyring\n"
        "kill $keyring; wait $keyring\n"
        "exit $rc\n"_s;
    const auto run = runChild(
        u"dbus-run-session"_s,
        {u"--"_s, u"sh"_s, u"-c"_s, script, QCoreApplication::applicationFilePath(), u"--gtest_filter=SecretStoreInService.*"_s},
        env);
    expectChildPassed(run, 6);
}

TEST(SecretStoreKeychain, WithoutASessionBusNothingIsFoundAndNothingWaits) {
    QTemporaryDir home;
    ASSERT_TRUE(home.isValid());
    const auto run = runChild(QCoreApplication::applicationFilePath(), {u"--gtest_filter=SecretStoreWithoutService.*"_s},
                              isolatedEnvironment(home, "nobus"));
    expectChildPassed(run, 1);
}

// --- Tests of the child programs ----------------------------------------------

// How long a call may take where the service answers at once or not at all;
// far below the backend's time limit, so a call that waited it out fails.
constexpr qint64 kPromptMs = 2000;

template <typename Call>
qint64 elapsedMs(Call&& call) {
    QElapsedTimer timer;
    timer.start();
    call();
    return timer.elapsed();
}

int itemCount(const QString& account) {
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    const QByteArray service = SecretStore::service.toUtf8(), name = account.toUtf8();
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(service.constData()));
    g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(name.constData()));
    GError* error = nullptr;
    GList* items = secret_password_searchv_sync(nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
    g_hash_table_unref(attributes);
    if (error) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return -1;
    }
    const int count = static_cast<int>(g_list_length(items));
    g_list_free_full(items, g_object_unref);
    return count;
}

const SecretSchema* testSchema() {
    static const SecretSchema value = {"com.tandril.relationship-coach",
                                       SECRET_SCHEMA_NONE,
                                       {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                       0,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr,
                                       nullptr};
    return &value;
}

// Writes an item the way another program could, with arbitrary bytes.
void storeRawItem(const QString& account, const QByteArray& data) {
    SecretValue* value = secret_value_new(data.constData(), data.size(), "application/octet-stream");
    GError* error = nullptr;
    const QByteArray name = account.toUtf8();
    secret_password_store_binary_sync(testSchema(), SECRET_COLLECTION_DEFAULT, "raw", value, nullptr, &error, "service",
                                      "com.tandril.relationship-coach", "account", name.constData(), nullptr);
    secret_value_unref(value);
    if (error) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
    }
}

class InServiceTest : public ::testing::Test {
public:
    explicit InServiceTest(std::function<void()> body) : m_body(std::move(body)) {}
    void TestBody() override { m_body(); }

private:
    std::function<void()> m_body;
};

void saveReadReplace() {
    const QString address = u"https://api.deepseek.com"_s;
    EXPECT_EQ(SecretStore::read(address), QString());
    EXPECT_FALSE(SecretStore::hasKey(address));

    const QString key = u"  sk-密钥 🔑 "_s;
    SecretStore::save(key, address);
    EXPECT_EQ(SecretStore::read(address), key);
    EXPECT_TRUE(SecretStore::hasKey(address));
    EXPECT_EQ(itemCount(address), 1);

    SecretStore::save(u"sk-second"_s, address);
    EXPECT_EQ(SecretStore::read(address), u"sk-second"_s);
    EXPECT_EQ(itemCount(address), 1);
}

void accountIsExact() {
    SecretStore::save(u"sk-slash"_s, kAddress + u"/"_s);
    EXPECT_EQ(SecretStore::read(kAddress), QString());
    EXPECT_FALSE(SecretStore::hasKey(kAddress));
    EXPECT_EQ(SecretStore::read(kAddress + u"/"_s), u"sk-slash"_s);
}

void deleteRemoves() {
    const QString address = u"http://127.0.0.1:11434/v1"_s;
    SecretStore::save(u"sk-local"_s, address);
    SecretStore::deleteKey(address);
    EXPECT_EQ(SecretStore::read(address), QString());
    EXPECT_FALSE(SecretStore::hasKey(address));
    EXPECT_EQ(itemCount(address), 0);
    EXPECT_NO_THROW(SecretStore::deleteKey(address));
    EXPECT_NO_THROW(SecretStore::deleteKey(u"https://never.example"_s));
}

void unreadableItems() {
    const std::pair<const char*, QByteArray> cases[] = {{"empty", QByteArray()}, {"not UTF-8", QByteArray("\xff\xfe\x80")}};
    for (const auto& [name, data] : cases) {
        SCOPED_TRACE(name);
        const QString address = u"https://raw.example/"_s + QString::fromLatin1(name);
        storeRawItem(address, data);
        EXPECT_EQ(failureText([&] { SecretStore::read(address); }), u"无法读取已保存的密钥"_s);
        EXPECT_TRUE(SecretStore::hasKey(address));
    }
}

// A service that has stopped answering holds no call past the time limit.
void stalledServiceTimesOut() {
    const QString address = u"https://stalled.example"_s;
    SecretStore::save(u"sk-stalled"_s, address);
    const pid_t keyring = static_cast<pid_t>(qEnvironmentVariableIntValue("TANDRIL_KEYRING_PID"));
    ASSERT_GT(keyring, 0);
    SecretStore::setBackend(keychain::systemBackend(keychain::module(), std::chrono::milliseconds(300)));
    ASSERT_EQ(::kill(keyring, SIGSTOP), 0);

    bool has = true;
    QString found = u"?"_s, saveFailure, deleteFailure;
    // The limit, plus the backend's grace for a cancelled call, plus slack.
    constexpr qint64 bound = 300 + 1000 + 500;
    EXPECT_LT(elapsedMs([&] { has = SecretStore::hasKey(address); }), bound);
    EXPECT_LT(elapsedMs([&] { found = failureText([&] { SecretStore::read(address); }); }), bound);
    EXPECT_LT(elapsedMs([&] { saveFailure = failureText([&] { SecretStore::save(u"sk-new"_s, address); }); }), bound);
    EXPECT_LT(elapsedMs([&] { deleteFailure = failureText([&] { SecretStore::deleteKey(address); }); }), bound);

    ::kill(keyring, SIGCONT);
    SecretStore::setBackend(nullptr);
    EXPECT_FALSE(has);
    // A service that may hold the key but does not answer is not "no key".
    EXPECT_EQ(found, u"无法读取已保存的密钥"_s);
    EXPECT_EQ(saveFailure, u"保存密钥失败（钥匙串错误 %1）"_s.arg(G_IO_ERROR_TIMED_OUT));
    EXPECT_EQ(deleteFailure, u"删除密钥失败（钥匙串错误 %1）"_s.arg(G_IO_ERROR_TIMED_OUT));
    // Once it answers again, so does the store. (Requests already sent may
    // still be carried out then; a timed-out save or delete is safe to repeat.)
    EXPECT_NO_THROW(SecretStore::deleteKey(address));
    EXPECT_EQ(SecretStore::read(address), QString());
}

// Last: the keyring stays locked for the rest of the run.
void lockedKeyringNeverPrompts() {
    const QString address = u"https://locked.example"_s;
    SecretStore::save(u"sk-locked"_s, address);
    ASSERT_TRUE(SecretStore::hasKey(address));

    GError* error = nullptr;
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
    ASSERT_TRUE(service) << (error ? error->message : "");
    SecretCollection* collection =
        secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
    ASSERT_TRUE(collection) << (error ? error->message : "");
    GList* objects = g_list_append(nullptr, collection);
    secret_service_lock_sync(service, objects, nullptr, nullptr, &error);
    g_list_free(objects);
    g_object_unref(collection);
    g_object_unref(service);
    ASSERT_FALSE(error) << error->message;

    bool has = true;
    EXPECT_LT(elapsedMs([&] { has = SecretStore::hasKey(address); }), kPromptMs);
    EXPECT_FALSE(has);

    // Reading or deleting a locked key would need the prompt that unlocks the
    // collection. Neither waits for one, and neither passes the key off as
    // missing: a remote question must not ask for a key the user has, and
    // the settings sheet must not call a kept key removed. A long limit, so
    // a call that waited for the prompt shows in the time it took.
    SecretStore::setBackend(keychain::systemBackend(keychain::module(), std::chrono::seconds(30)));
    constexpr qint64 noPromptMs = 10000;
    QString readFailure, deleteFailure;
    EXPECT_LT(elapsedMs([&] { readFailure = failureText([&] { SecretStore::read(address); }); }), noPromptMs);
    EXPECT_LT(elapsedMs([&] { deleteFailure = failureText([&] { SecretStore::deleteKey(address); }); }), noPromptMs);
    SecretStore::setBackend(nullptr);
    EXPECT_EQ(readFailure, u"无法读取已保存的密钥"_s);
    EXPECT_EQ(deleteFailure, u"删除密钥失败（钥匙串错误 %1）"_s.arg(int(SECRET_ERROR_IS_LOCKED)));
    EXPECT_EQ(itemCount(address), 1);
    // An address with no item at all is still simply missing.
    EXPECT_EQ(SecretStore::read(u"https://never-saved.example"_s), QString());
    EXPECT_NO_THROW(SecretStore::deleteKey(u"https://never-saved.example"_s));
}

void withoutService() {
    // The answers below are libsecret's, not those of a missing module.
    ASSERT_NE(keychain::module(), nullptr);
    QString found = u"?"_s;
    bool has = true;
    QString saveFailure, deleteFailure;
    EXPECT_LT(elapsedMs([&] { found = SecretStore::read(kAddress); }), kPromptMs);
    EXPECT_LT(elapsedMs([&] { has = SecretStore::hasKey(kAddress); }), kPromptMs);
    EXPECT_LT(elapsedMs([&] { saveFailure = failureText([] { SecretStore::save(u"sk"_s, kAddress); }); }), kPromptMs);
    EXPECT_LT(elapsedMs([&] { deleteFailure = failureText([] { SecretStore::deleteKey(kAddress); }); }), kPromptMs);
    EXPECT_EQ(found, QString());
    EXPECT_FALSE(has);
    EXPECT_TRUE(saveFailure.startsWith(u"保存密钥失败（钥匙串错误 "_s) && saveFailure.endsWith(u"）"_s))
        << saveFailure.toStdString();
    EXPECT_TRUE(deleteFailure.startsWith(u"删除密钥失败（钥匙串错误 "_s) && deleteFailure.endsWith(u"）"_s))
        << deleteFailure.toStdString();
}

// The child programs' tests are registered only inside the child, so an
// ordinary run neither lists nor skips them.
void registerChild(const char* suite, const char* name, void (*body)()) {
    ::testing::RegisterTest(suite, name, nullptr, nullptr, __FILE__, __LINE__,
                            [body]() -> ::testing::Test* { return new InServiceTest(body); });
}

const bool childTestsRegistered = [] {
    const char* mode = std::getenv("TANDRIL_SECRET_CHILD");
    if (!mode) return false;
    if (std::string_view(mode) == "keychain") {
        registerChild("SecretStoreInService", "SaveReadReplace", saveReadReplace);
        registerChild("SecretStoreInService", "AccountIsExact", accountIsExact);
        registerChild("SecretStoreInService", "DeleteRemoves", deleteRemoves);
        registerChild("SecretStoreInService", "UnreadableItems", unreadableItems);
        registerChild("SecretStoreInService", "StalledServiceTimesOut", stalledServiceTimesOut);
        registerChild("SecretStoreInService", "LockedKeyringNeverPrompts", lockedKeyringNeverPrompts);
    } else if (std::string_view(mode) == "nobus") {
        registerChild("SecretStoreWithoutService", "NothingFoundNothingWaits", withoutService);
    }
    return true;
}();

}  // namespace
