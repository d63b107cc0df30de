#pragma once

// The history the benchmarks measure against: relationships of 50 messages
// (or as many as asked) of about 2 KB each, so 10 relationships make about
// 1 MB.

#include "records/Records.h"

namespace bench {

inline QList<Conversation> history(int relationships = 100, int messages = 50) {
    using namespace Qt::Literals::StringLiterals;
    const QString line = u"她说周末也许有空，但没有给出具体时间。我想知道该不该再约一次，"_s.repeated(20);
    QList<Conversation> list;
    list.reserve(relationships);
    for (int i = 0; i < relationships; ++i) {
        Conversation c;
        c.profile.alias = u"关系"_s + QString::number(i);
        for (int m = 0; m < messages; ++m) {
            ChatMessage message;
            message.role = m % 2 ? MessageRole::Assistant : MessageRole::User;
            message.text = line + QString::number(m);
            c.messages.append(message);
        }
        list.append(c);
    }
    return list;
}

// The same as the bytes of a history file, the first relationship selected.
inline QByteArray historyFile(int relationships = 100, int messages = 50) {
    ConversationSnapshot s;
    s.conversations = history(relationships, messages);
    s.selectedID = s.conversations.first().id;
    return s.encode();
}

}  // namespace bench
