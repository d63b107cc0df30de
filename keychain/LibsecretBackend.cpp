// The module behind model/KeychainModule.h: the only code that calls
// libsecret.

#include "model/KeychainModule.h"

#include <libsecret/secret.h>

#include <memory>
#include <optional>

// Each operation runs libsecret's asynchronous call on a private main context
// that this thread iterates until the call ends; a timer on that context
// cancels the call at the time limit, so neither a missing bus, a stalled
// service nor a prompt nobody answers can hold the caller.

namespace {

// The Secret Service over libsecret: schema "com.tandril.relationship-coach",
// attributes service + account, the default collection. Reading, probing
// and removing never unlock a collection, so they wait for no prompt; a
// locked item fails with SECRET_ERROR_IS_LOCKED. Every call ends within the
// time limit; one that does not fails with G_IO_ERROR_TIMED_OUT.
class LibsecretBackend final : public SecretBackend {
public:
    explicit LibsecretBackend(std::chrono::milliseconds timeLimit) : m_timeLimit(timeLimit) {}

    Result store(const QString& account, const QByteArray& data) override;
    Result lookup(const QString& account) override;
    Result probe(const QString& account) override;
    Result remove(const QString& account) override;

private:
    std::chrono::milliseconds m_timeLimit;
};

using Status = SecretBackend::Status;
using Result = SecretBackend::Result;

const SecretSchema* schema() {
    static const SecretSchema value = {SecretBackend::service,
                                       SECRET_SCHEMA_NONE,
                                       {
                                           {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                           {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       },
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

// The attribute table of one account; the strings live as long as the table.
class Attributes {
public:
    explicit Attributes(const QString& account)
        : m_service(SecretBackend::service), m_account(account.toUtf8()), m_table(g_hash_table_new(g_str_hash, g_str_equal)) {
        g_hash_table_insert(m_table, const_cast<char*>("service"), m_service.data());
        g_hash_table_insert(m_table, const_cast<char*>("account"), m_account.data());
    }
    ~Attributes() { g_hash_table_unref(m_table); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
    GHashTable* table() const { return m_table; }

private:
    QByteArray m_service;
    QByteArray m_account;
    GHashTable* m_table;
};

// State shared with the callbacks. Heap-held so that a call abandoned after
// its grace period cannot write into a dead stack frame.
struct CallState {
    GAsyncResult* result = nullptr;
    bool timedOut = false;
    GCancellable* cancellable = g_cancellable_new();
    ~CallState() {
        if (result) g_object_unref(result);
        g_object_unref(cancellable);
    }
};

class BoundedCall {
public:
    explicit BoundedCall(std::chrono::milliseconds limit) : m_limit(limit), m_context(g_main_context_new()) {
        g_main_context_push_thread_default(m_context);
        m_state = new CallState;
    }
    ~BoundedCall() {
        g_main_context_pop_thread_default(m_context);
        g_main_context_unref(m_context);
        if (!m_abandoned) delete m_state;
    }
    BoundedCall(const BoundedCall&) = delete;
    BoundedCall& operator=(const BoundedCall&) = delete;

    GCancellable* cancellable() const { return m_state->cancellable; }
    static void finished(GObject*, GAsyncResult* result, gpointer state) {
        static_cast<CallState*>(state)->result = G_ASYNC_RESULT(g_object_ref(result));
    }
    gpointer callbackData() const { return m_state; }

    // The call's result, or null when it did not end even after cancellation.
    GAsyncResult* wait() {
        const auto limit = static_cast<guint>(m_limit.count());
        GSource* timer = g_timeout_source_new(limit);
        g_source_set_callback(
            timer,
            [](gpointer data) -> gboolean {
                auto* state = static_cast<CallState*>(data);
                state->timedOut = true;
                g_cancellable_cancel(state->cancellable);
                return G_SOURCE_REMOVE;
            },
            m_state, nullptr);
        g_source_attach(timer, m_context);
        // A cancelled call should end at once; after a short grace the caller
        // walks away from it.
        bool expired = false;
        GSource* grace = g_timeout_source_new(limit + 1000);
        g_source_set_callback(
            grace,
            [](gpointer flag) -> gboolean {
                *static_cast<bool*>(flag) = true;
                return G_SOURCE_REMOVE;
            },
            &expired, nullptr);
        g_source_attach(grace, m_context);
        while (!m_state->result && !expired) g_main_context_iteration(m_context, TRUE);
        g_source_destroy(grace);
        g_source_unref(grace);
        g_source_destroy(timer);
        g_source_unref(timer);
        if (!m_state->result) {
            m_abandoned = true;  // the callback may still come; its state stays alive
            return nullptr;
        }
        return m_state->result;
    }
    bool timedOut() const { return m_state->timedOut; }

private:
    std::chrono::milliseconds m_limit;
    GMainContext* m_context;
    CallState* m_state = nullptr;
    bool m_abandoned = false;
};

Result timedOut() { return {Status::Failed, G_IO_ERROR_TIMED_OUT, {}}; }

bool meansNoService(const GError* error) {
    if (error->domain != G_DBUS_ERROR) return false;
    switch (error->code) {
        case G_DBUS_ERROR_SERVICE_UNKNOWN:
        case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
        case G_DBUS_ERROR_NO_SERVER:
        case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
        case G_DBUS_ERROR_SPAWN_FORK_FAILED:
        case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
        case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
        case G_DBUS_ERROR_SPAWN_FAILED:
        case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
        case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
        case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
        case G_DBUS_ERROR_SPAWN_FILE_INVALID:
        case G_DBUS_ERROR_SPAWN_NO_MEMORY:
            return true;
        default:
            return false;
    }
}

Result failure(GError* error, bool timedOutCall) {
    if (timedOutCall) {
        g_clear_error(&error);
        return timedOut();
    }
    Status status = Status::Failed;
    if (meansNoService(error))
        status = Status::Unavailable;
    else if (error && g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT))
        status = Status::NotFound;  // gone between the search and the call
    Result result{status, error ? error->code : 0, {}};
    g_clear_error(&error);
    return result;
}

// A locked item cannot be read or removed without unlocking its collection,
// and unlocking means a prompt: that is a failure here, never "no key".
Result lockedItem() { return {Status::Failed, SECRET_ERROR_IS_LOCKED, {}}; }

bool isLocked(gpointer item) { return SECRET_IS_ITEM(item) && secret_item_get_locked(SECRET_ITEM(item)); }

// The account's items, locked ones included; nothing is unlocked, so the
// service never prompts.
struct Found {
    std::optional<Result> failure;
    GList* items = nullptr;
    Found() = default;
    Found(const Found&) = delete;
    Found& operator=(const Found&) = delete;
    ~Found() { g_list_free_full(items, g_object_unref); }
    bool any() const { return items != nullptr; }
    bool anyLocked() const {
        for (GList* it = items; it; it = it->next)
            if (isLocked(it->data)) return true;
        return false;
    }
    gpointer firstUnlocked() const {
        for (GList* it = items; it; it = it->next)
            if (!isLocked(it->data)) return it->data;
        return nullptr;
    }
};

void search(Found& found, const Attributes& attributes, SecretSearchFlags flags, std::chrono::milliseconds limit) {
    BoundedCall call(limit);
    secret_password_searchv(schema(), attributes.table(), flags, call.cancellable(), &BoundedCall::finished, call.callbackData());
    GAsyncResult* result = call.wait();
    if (!result) {
        found.failure = timedOut();
        return;
    }
    GError* error = nullptr;
    found.items = secret_password_search_finish(result, &error);
    if (error) found.failure = failure(error, call.timedOut());
}

// The session bus, connected within the limit. Without one no service can
// answer; the connection itself is the process-wide shared one.
std::optional<Result> requireSessionBus(std::chrono::milliseconds limit) {
    BoundedCall call(limit);
    g_bus_get(G_BUS_TYPE_SESSION, call.cancellable(), &BoundedCall::finished, call.callbackData());
    GAsyncResult* result = call.wait();
    if (!result) return Result{Status::Unavailable, G_IO_ERROR_TIMED_OUT, {}};
    GError* error = nullptr;
    GDBusConnection* connection = g_bus_get_finish(result, &error);
    if (!connection) {
        Result failed{Status::Unavailable, error ? error->code : 0, {}};
        if (call.timedOut()) failed.code = G_IO_ERROR_TIMED_OUT;
        g_clear_error(&error);
        return failed;
    }
    g_object_unref(connection);
    return std::nullopt;
}

}  // namespace

Result LibsecretBackend::store(const QString& account, const QByteArray& data) {
    if (auto noBus = requireSessionBus(m_timeLimit)) return *noBus;
    Attributes attributes(account);
    SecretValue* value = secret_value_new(data.constData(), data.size(), "text/plain");
    const QByteArray label = QByteArrayLiteral("Tandril ") + account.toUtf8();
    BoundedCall call(m_timeLimit);
    secret_password_storev_binary(schema(), attributes.table(), SECRET_COLLECTION_DEFAULT, label.constData(), value,
                                  call.cancellable(), &BoundedCall::finished, call.callbackData());
    secret_value_unref(value);
    GAsyncResult* result = call.wait();
    if (!result) return timedOut();
    GError* error = nullptr;
    if (!secret_password_store_finish(result, &error)) return failure(error, call.timedOut());
    return {Status::Success, 0, {}};
}

Result LibsecretBackend::lookup(const QString& account) {
    if (auto noBus = requireSessionBus(m_timeLimit)) return *noBus;
    Attributes attributes(account);
    // Not secret_password_lookup: that unlocks a locked collection, and with
    // no one to answer the prompt it reports a kept key as missing.
    Found found;
    search(found, attributes, SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), m_timeLimit);
    if (found.failure) return *found.failure;
    gpointer item = found.firstUnlocked();
    if (!item) return found.any() ? lockedItem() : Result{Status::NotFound, 0, {}};
    SecretValue* value = SECRET_IS_ITEM(item) ? secret_item_get_secret(SECRET_ITEM(item)) : nullptr;
    if (!value) {
        // Another backend, or a secret the search did not load.
        BoundedCall call(m_timeLimit);
        secret_retrievable_retrieve_secret(SECRET_RETRIEVABLE(item), call.cancellable(), &BoundedCall::finished,
                                           call.callbackData());
        GAsyncResult* result = call.wait();
        if (!result) return timedOut();
        GError* error = nullptr;
        value = secret_retrievable_retrieve_secret_finish(SECRET_RETRIEVABLE(item), result, &error);
        if (error) {
            if (value) secret_value_unref(value);
            return failure(error, call.timedOut());
        }
        if (!value) return {Status::Failed, SECRET_ERROR_PROTOCOL, {}};
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    Result read{Status::Success, 0, QByteArray(bytes, static_cast<qsizetype>(length))};
    secret_value_unref(value);
    return read;
}

Result LibsecretBackend::probe(const QString& account) {
    if (auto noBus = requireSessionBus(m_timeLimit)) return *noBus;
    Attributes attributes(account);
    // No unlock and no secrets: looking only, so the service never prompts.
    Found found;
    search(found, attributes, SECRET_SEARCH_ALL, m_timeLimit);
    if (found.failure) return *found.failure;
    if (found.firstUnlocked()) return {Status::Success, 0, {}};
    return found.any() ? lockedItem() : Result{Status::NotFound, 0, {}};
}

Result LibsecretBackend::remove(const QString& account) {
    if (auto noBus = requireSessionBus(m_timeLimit)) return *noBus;
    Attributes attributes(account);
    // libsecret's clear skips locked items and answers "nothing removed",
    // which would read as "no key" while the key stays: look first.
    Found found;
    search(found, attributes, SECRET_SEARCH_ALL, m_timeLimit);
    if (found.failure) return *found.failure;
    if (!found.any()) return {Status::NotFound, 0, {}};
    if (found.anyLocked()) return lockedItem();
    BoundedCall call(m_timeLimit);
    secret_password_clearv(schema(), attributes.table(), call.cancellable(), &BoundedCall::finished, call.callbackData());
    GAsyncResult* result = call.wait();
    if (!result) return timedOut();
    GError* error = nullptr;
    const bool removed = secret_password_clear_finish(result, &error);
    if (error) return failure(error, call.timedOut());
    if (removed) return {Status::Success, 0, {}};
    // Nothing removed, though the items were there a moment ago: either
    // someone else removed them, or the collection was locked meanwhile.
    Found again;
    search(again, attributes, SECRET_SEARCH_ALL, m_timeLimit);
    if (again.failure) return *again.failure;
    if (!again.any()) return {Status::NotFound, 0, {}};
    return again.anyLocked() ? lockedItem() : Result{Status::Failed, SECRET_ERROR_PROTOCOL, {}};
}

namespace {

SecretBackend* makeBackend(std::chrono::milliseconds timeLimit) { return new LibsecretBackend(timeLimit); }

}  // namespace

extern "C" __attribute__((visibility("default"))) const keychain::ModuleTable* tandril_keychain_module() {
    static const keychain::ModuleTable table{keychain::moduleVersion, &makeBackend};
    return &table;
}
