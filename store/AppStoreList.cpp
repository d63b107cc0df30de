// The store's list of relationships: finding entries, marking what changed,
// replacing and inserting.

#include "store/AppStore.h"

// ---- list bookkeeping ----

qsizetype AppStore::indexOf(const QUuid& id) const {
    for (qsizetype i = 0; i < m_conversations.size(); ++i)
        if (m_conversations[i].id == id) return i;
    return -1;
}

Conversation* AppStore::find(const QUuid& id) {
    completeHistory();  // every edit of an entry comes through here
    qsizetype i = indexOf(id);
    return i < 0 ? nullptr : &m_conversations[i];
}

Conversation* AppStore::currentEntry() { return m_selectedID ? find(*m_selectedID) : nullptr; }

const Conversation* AppStore::currentConversation() const {
    if (!m_selectedID) return nullptr;
    const qsizetype i = indexOf(*m_selectedID);
    return i < 0 ? nullptr : &m_conversations[i];
}

std::optional<Conversation> AppStore::current() const {
    if (!m_selectedID) return std::nullopt;
    qsizetype i = indexOf(*m_selectedID);
    if (i < 0) return std::nullopt;
    return m_conversations[i];
}

void AppStore::touched(const QUuid& id, Parts parts) {
    markChanged(id, parts);
    Q_EMIT conversationChanged(id, parts);
}

void AppStore::markChanged(const QUuid& id, Parts parts) {
    // The encoder cache keeps the draft's piece apart and compares its text.
    if (parts != Parts(Part::Draft)) m_history.changed(id);
}

void AppStore::replaceConversations(const QList<Conversation>& list) {
    finishWrite();  // its pieces may point into what the history file lets go of
    completeHistory();
    m_conversations = list;
    m_history.restart(m_conversations);
    Q_EMIT conversationsChanged();
}

void AppStore::insertConversation(qsizetype at, const Conversation& c) {
    completeHistory();
    m_conversations.insert(at, c);
    m_history.changed(c.id);
    Q_EMIT conversationsChanged();
}

void AppStore::setConversations(const QList<Conversation>& list) { replaceConversations(list); }

void AppStore::editConversation(const QUuid& id, const std::function<void(Conversation&)>& edit) {
    Conversation* c = find(id);
    if (!c) return;
    edit(*c);
    touched(id, allParts);
}
