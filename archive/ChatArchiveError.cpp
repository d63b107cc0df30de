/*
 * Gives archive errors their displayed text: a fixed prefix, then the message.
 */
#include "archive/ChatArchiveError.h"

using namespace Qt::Literals::StringLiterals;

QString ChatArchiveError::description() const { return u"聊天资料库："_s + m_message; }
