#pragma once

// The direct-send check: against a loopback chat-completions fixture on
// 127.0.0.1, one send of a question with a pending attachment gives exactly
// one exchange, repeated sends add nothing, the attachment goes out and is
// released, the draft is cleared and the answer is saved. With
// --natural-reply-check on the command line it also proves that reply-style
// samples survive a restart, are cut to their limits and stay with their
// relationship, and that greetings and threats route to the right articles.
// Everything runs in a private folder and settings suite removed at the end.

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

namespace DirectSendSelfCheck {

// Throws CoachError with the failure text, or passes on an error of the
// history reader or the JSON coders.
QCoro::Task<void> run(QString resources, QString endpoint, QStringList arguments);

}  // namespace DirectSendSelfCheck
