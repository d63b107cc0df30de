#pragma once

// The errors that reach the user. Each carries a ready-to-show description:
// our own checks throw CoachError with their Chinese text; platform failures
// (files, network, keychain) and cancellation keep their own type so callers
// can tell them apart, and describe themselves through one table of texts.

#include <QString>

#include <exception>

class TandrilError : public std::exception {
public:
    virtual QString description() const = 0;
    const char* what() const noexcept override;

private:
    mutable QByteArray m_what;
};

class CoachError : public TandrilError {
public:
    explicit CoachError(QString message) : m_message(std::move(message)) {}
    const QString& message() const { return m_message; }
    QString description() const override { return m_message; }

private:
    QString m_message;
};

// The JSON decoder's error: a missing key, a null, a wrong type or bytes that
// are no JSON. `detail` names the place for tests; it is never shown.
class DecodingError : public TandrilError {
public:
    enum class Kind { Missing, WrongType, Corrupted };
    DecodingError(Kind kind, QString detail) : m_kind(kind), m_detail(std::move(detail)) {}
    Kind kind() const { return m_kind; }
    const QString& detail() const { return m_detail; }
    QString description() const override;

private:
    Kind m_kind;
    QString m_detail;
};

// A failed file-system call, by errno.
class FileError : public TandrilError {
public:
    FileError(int code, QString path) : m_code(code), m_path(std::move(path)) {}
    int code() const { return m_code; }
    const QString& path() const { return m_path; }
    QString description() const override;

private:
    int m_code;
    QString m_path;
};

// A task that was cancelled.
class CancellationError : public TandrilError {
public:
    QString description() const override;
};

// The description of any error: ours, or what() of a foreign one.
QString describe(const std::exception& e);
// The Chinese description of an errno value.
QString describeErrno(int code);
