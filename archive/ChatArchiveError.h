#pragma once

#include "base/CoachError.h"

// The archive's own error: one case, `invalid`, with a Chinese message.
class ChatArchiveError : public TandrilError {
public:
    enum class Case { invalid };

    explicit ChatArchiveError(QString message) : m_message(std::move(message)) {}
    static ChatArchiveError invalid(QString message) { return ChatArchiveError(std::move(message)); }

    Case errorCase() const { return Case::invalid; }
    const QString& message() const { return m_message; }
    QString description() const override;

private:
    QString m_message;
};
