#pragma once

// The reader of one chat-completions reply sent as server-sent events. The
// engine feeds it the body one byte at a time; every event that changes the
// reply hands back the whole text so far. Failures are CoachError.

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <optional>

class ChatCompletionStream {
public:
    // One byte of the body. Returns the whole text when this byte ended an
    // event that changed it.
    std::optional<QString> append(unsigned char byte);
    // After the last byte: the complete reply text, or the reason it is not.
    QString finish() const;
    // Absent, empty and "stop" pass; every other reason is a truncation.
    static void validateFinishReason(const std::optional<QString>& reason);

    bool isDone() const { return m_isDone; }
    const QString& text() const { return m_text; }
    const std::optional<QString>& finishReason() const { return m_finishReason; }

private:
    std::optional<QString> endLine();
    std::optional<QString> dispatch();

    QByteArray m_line;
    QList<QByteArray> m_dataLines;  // valid UTF-8
    QByteArray m_eventType;
    bool m_previousWasCR = false;
    bool m_firstLine = true;
    std::optional<QString> m_finishReason;
    bool m_isDone = false;
    QString m_text;
};
