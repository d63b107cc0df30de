#pragma once

// Throw-away storage for the check modes that drive a real store: a private
// folder made exclusively, a settings suite beside the application's
// settings file, and the guards that remove both on every way out.

#include <QSettings>
#include <QString>

#include <memory>

namespace isolated {

// A folder made new with 0700 (storage::makePrivateFolder, refusing any
// existing path) and removed without following links when the guard goes. A
// folder that could not be made is never removed.
class PrivateFolder {
public:
    explicit PrivateFolder(QString path);
    ~PrivateFolder();
    PrivateFolder(const PrivateFolder&) = delete;
    PrivateFolder& operator=(const PrivateFolder&) = delete;
    const QString& path() const { return m_path; }

private:
    QString m_path;
};

// The INI file of a named settings suite, beside the application's own
// settings file.
QString suitePath(const QString& name);

// A settings suite that is emptied and deleted when the guard goes.
class Suite {
public:
    explicit Suite(const QString& name);
    ~Suite();
    Suite(const Suite&) = delete;
    Suite& operator=(const Suite&) = delete;
    const std::shared_ptr<QSettings>& settings() const { return m_settings; }
    // Empties and deletes the suite now (the guard does it again, harmlessly).
    void remove();

private:
    std::shared_ptr<QSettings> m_settings;
};

}  // namespace isolated
