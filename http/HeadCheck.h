#pragma once

// What the network module checks itself in a reply's heads, line by line as
// libcurl hands them over: the heads' size, interim ones included, and that
// every Content-Length of a head is digits only and one value (libcurl takes
// "+5", "5x" and the last of two lengths).

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>

namespace http {

class HeadCheck {
public:
    // All heads of one reply together; real ones stay far below.
    static constexpr qsizetype maxHeadBytes = 64 * 1024;

    enum class Verdict { Fine, Malformed, TooBig };

    // One line, its line end included.
    Verdict take(QByteArrayView line);

    // The media type of the current head, lower case, without parameters.
    const QString& mimeType() const { return m_mimeType; }
    // The current head's Content-Length, when it had one.
    const std::optional<QByteArray>& length() const { return m_length; }

private:
    qsizetype m_bytes = 0;
    std::optional<QByteArray> m_length;
    QString m_mimeType;
};

}  // namespace http
