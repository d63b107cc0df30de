#pragma once

// Sets and unsets variables of the test process's environment and puts each
// back as it was when the guard goes, also when a test fails or throws on
// the way: a HOME or PATH left behind would change every later test.

#include <QByteArray>
#include <QtGlobal>

#include <optional>
#include <utility>
#include <vector>

class EnvironmentGuard {
public:
    EnvironmentGuard() = default;
    ~EnvironmentGuard() {
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->second)
                qputenv(it->first.constData(), *it->second);
            else
                qunsetenv(it->first.constData());
        }
    }
    EnvironmentGuard(const EnvironmentGuard&) = delete;
    EnvironmentGuard& operator=(const EnvironmentGuard&) = delete;

    void set(const char* name, const QByteArray& value) {
        save(name);
        qputenv(name, value);
    }
    void unset(const char* name) {
        save(name);
        qunsetenv(name);
    }

private:
    // The value from before the guard's first change of `name`.
    void save(const char* name) {
        for (const auto& saved : m_saved)
            if (saved.first == name) return;
        m_saved.emplace_back(name, qEnvironmentVariableIsSet(name) ? std::optional(qgetenv(name)) : std::nullopt);
    }
    std::vector<std::pair<QByteArray, std::optional<QByteArray>>> m_saved;
};
