#pragma once

// Small helpers shared by the check modes that drive the store.

#include "checks/Expect.h"
#include "store/AppStore.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <memory>

namespace selfcheck {

// The command line the stores below are made for; the launcher gives it.
void setCommandLine(QStringList arguments);

// A store on the storage its command line chooses: with a check switch on the
// command line that is the isolated folder and settings suite.
// No engine, panel or recogniser is attached, so nothing can reach a model.
std::unique_ptr<AppStore> isolatedStore(const QString& resources);

// A store on the given folder and settings, as passed; `writer` replaces the
// atomic writer when given (tests).
std::unique_ptr<AppStore> storeOn(const QString& resources, const QString& folder, const std::shared_ptr<QSettings>& settings,
                                  std::shared_ptr<storage::FileWriter> writer = {});

// The whole file; throws FileError when it cannot be read.
QByteArray readFile(const QString& path);
// Replaces the file's bytes in place; throws FileError.
void overwriteFile(const QString& path, const QByteArray& bytes);

// Proves that a file can be made and removed in the folder (a fixture whose
// outcome a refusing folder would fake); throws CoachError naming the reason.
void requireWritableFolder(const QString& folder);

// Permission bits (07777) of a file; throws FileError.
unsigned permissionBits(const QString& path);

// A store on a fixture folder and settings suite that reaches models only
// through the HTTP engine (the fixture server on the loopback address).
std::unique_ptr<AppStore> httpFixtureStore(const QString& resources, const QString& folder,
                                           const std::shared_ptr<QSettings>& settings, const QStringList& arguments);

// Sets or clears the ext4 immutable flag of a file (never through a link).
// Throws FileError with the system's reason.
void setImmutable(const QString& path, bool on);

// Whether a fixture address names the IPv4 loopback address exactly as
// typed (the loopback name, ::1 and rewritten spellings such as "127.1" are
// refused), so that check questions never reach a real service.
bool isLoopbackFixture(const QString& endpoint);

// The model configuration the user saved in the application (its own
// settings file, read only), when it decodes and selects the Codex engine.
std::optional<ModelConfiguration> savedCodexConfiguration();

// Replaces the file at `path` as a whole with the object as indented JSON
// (keys sorted); throws FileError.
void writeJsonAtomically(const QString& path, const QJsonObject& object);

}  // namespace selfcheck
