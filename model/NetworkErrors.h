#pragma once

// Failures of the network layer itself (no connection, time-out, a broken
// transfer). They keep their own type so callers can tell them from the
// engine's own checks, and describe themselves in Chinese.

#include "base/CoachError.h"

#include <QNetworkReply>

class NetworkError : public TandrilError {
public:
    explicit NetworkError(QNetworkReply::NetworkError code) : m_code(code) {}
    QNetworkReply::NetworkError code() const { return m_code; }
    QString description() const override;

private:
    QNetworkReply::NetworkError m_code;
};

// The Chinese description of a network error code.
QString describeNetworkError(QNetworkReply::NetworkError code);
