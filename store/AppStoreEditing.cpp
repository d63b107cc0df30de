// Profile and reply-style texts, reply feedback, and the relationship's
// confirmed and suggested memories. Every change is saved at once.

#include "store/AppStore.h"

#include "base/TextRules.h"
#include "records/TextLimits.h"

using namespace Qt::Literals::StringLiterals;

namespace {

// Turns edits of the selected relationship into changes of its Conversation entry. Profile and
// style fields are reached through getter and setter pairs in a TextBinding, while feedback and
// memories have a method for each action. An edit looks the entry up with currentEntry(), changes
// it in place and ends in commitEdit(), which marks the changed parts, drops a prepared request
// the edit made stale, and saves. Suggested memories wait in pendingMemories until acceptMemory()
// moves them into the profile or dismissMemory() removes them.
constexpr qsizetype feedbackLimit = 20;
constexpr qsizetype feedbackTextLimit = 300;
// Checked by both addMemory() and acceptMemory(), whose error texts spell out the number 50:
// change them together.
constexpr qsizetype memoryLimit = 50;

// Hands back a reference, so one mapping serves both the getter and the setter of a binding. The
// switch has no default, which lets a compiler warn when a new field is not handled; the last
// field breaks out to the final return so that every path returns something.
QString& profileText(RelationshipProfile& p, ProfileField field) {
    switch (field) {
        case ProfileField::Alias:
            return p.alias;
        case ProfileField::Stage:
            return p.stage;
        case ProfileField::Goal:
            return p.goal;
        case ProfileField::Background:
            return p.background;
        case ProfileField::SelfDescription:
            return p.selfDescription;
        case ProfileField::OtherDescription:
            return p.otherDescription;
        case ProfileField::SpeakerMapping:
            break;
    }
    return p.speakerMapping;
}

QString& styleText(ReplyStyle& s, ReplyStyle::Field field) {
    switch (field) {
        case ReplyStyle::Field::Samples:
            return s.samples;
        case ReplyStyle::Field::Preferences:
            return s.preferences;
        case ReplyStyle::Field::AvoidedExpressions:
            break;
    }
    return s.avoidedExpressions;
}

bool hasText(const QList<RelationshipMemory>& list, const QString& t) {
    return std::any_of(list.cbegin(), list.cend(), [&](const RelationshipMemory& m) { return text::equal(m.text, t); });
}

}  // namespace

// Marking comes before saving, because the history has to know which entry changed before it is
// written. The result is that of save(), so a caller can hold back its success notice when the
// write failed.
bool AppStore::commitEdit(const QUuid& id, Parts parts, Prepared prepared) {
    touched(id, parts);
    if (prepared == Prepared::Stale) cancelPreparation();
    return save();
}

// ---- profile and reply style ----

TextBinding AppStore::profileBinding(ProfileField field) {
    // The binding may outlive the store, so both lambdas test the guard before they touch it. They
    // look up the current entry on each call: the binding follows the selection and does not stay
    // with the relationship that was selected when it was made.
    const auto self = m_lifetime.guard(this);
    return TextBinding{[self, field] {
                           if (!self) return QString();
                           Conversation* c = self->currentEntry();
                           return c ? profileText(c->profile, field) : QString();
                       },
                       [self, field](const QString& value) {
                           if (!self) return;
                           Conversation* c = self->currentEntry();
                           if (!c) return;
                           // No cancellation: the preparation step notices a changed profile itself.
                           profileText(c->profile, field) = value;
                           c->updatedAt = Instant::now();
                           self->commitEdit(c->id, Part::Profile, Prepared::Kept);
                       }};
}

TextBinding AppStore::replyStyleBinding(ReplyStyle::Field field) {
    const auto self = m_lifetime.guard(this);
    return TextBinding{[self, field] {
                           if (!self) return QString();
                           Conversation* c = self->currentEntry();
                           // A relationship without a style reads as empty text; reading does not
                           // create one.
                           if (!c || !c->profile.replyStyle) return QString();
                           return styleText(*c->profile.replyStyle, field);
                       },
                       [self, field](const QString& value) {
                           if (!self) return;
                           Conversation* c = self->currentEntry();
                           if (!c) return;
                           const QUuid id = c->id;
                           // Starts from the stored style, or a blank one at the first edit, so
                           // that setting one field leaves the others and the feedback as they
                           // were.
                           ReplyStyle style = c->profile.replyStyle.value_or(ReplyStyle());
                           styleText(style, field) = text::prefix(value, ReplyStyle::limit(field));
                           c->profile.replyStyle = style;
                           c->updatedAt = Instant::now();
                           self->commitEdit(id, Part::Profile, Prepared::Stale);
                       }};
}

void AppStore::recordReplyFeedback(const QString& value, bool liked) {
    Conversation* c = currentEntry();
    if (!c || c->isDemo) return;
    // Trimmed first and cut second, so leading blanks do not use up the limit. The comparison
    // below sees the cut text: a reply of 350 characters is kept as its first 300, and rating it
    // again finds that entry.
    const QString t = text::prefix(text::trimmed(value), feedbackTextLimit);
    if (t.isEmpty()) return;
    ReplyStyle style = c->profile.replyStyle.value_or(ReplyStyle());
    QList<ReplyFeedback> list;
    // An earlier rating of the same text is left out and the new one goes to the end. A reply
    // first liked and then disliked therefore has one entry, the dislike, and counts as the
    // newest.
    for (const ReplyFeedback& f : style.feedback.value_or(QList<ReplyFeedback>()))
        if (!text::equal(f.text, t)) list.append(f);
    ReplyFeedback added;
    added.text = t;
    added.liked = liked;
    list.append(added);
    // The oldest entries are at the front: with 21 in the list, mid(1) drops the first and keeps
    // the latest 20.
    if (list.size() > feedbackLimit) list = list.mid(list.size() - feedbackLimit);
    style.feedback = list;
    c->profile.replyStyle = style;
    if (commitEdit(c->id, Part::Feedback, Prepared::Stale))
        setNotice(u"已记录当前关系的口吻反馈。可在“背景与口吻”查看或删除。"_s);
}

void AppStore::removeReplyFeedback(const QUuid& id) {
    Conversation* c = currentEntry();
    if (!c) return;
    // Both the style and its feedback list are optional, and each must be present before the list
    // can be searched.
    if (c->profile.replyStyle && c->profile.replyStyle->feedback)
        c->profile.replyStyle->feedback->removeIf([&](const ReplyFeedback& f) { return f.id == id; });
    commitEdit(c->id, Part::Feedback, Prepared::Stale);
}

// ---- memories ----

std::optional<QString> AppStore::validMemoryText(const QString& value) {
    const QString t = text::trimmed(value);
    const qsizetype n = text::length(t);
    if (n < 1 || n > limits::memoryText) {
        setError(u"每条关系记忆请填写1–120字。"_s);
        return std::nullopt;
    }
    return t;
}

void AppStore::addMemory(const QString& value) {
    const auto t = validMemoryText(value);
    if (!t) return;
    Conversation* c = currentEntry();
    if (!c || c->isDemo) return;
    const QList<RelationshipMemory> confirmed = c->profile.memories.value_or(QList<RelationshipMemory>());
    // Asked before the limit, so that repeating a known text in a full list says it is already
    // remembered and does not ask for old entries to be removed.
    if (hasText(confirmed, *t)) {
        setNotice(u"这条信息已经记住。"_s);
        return;
    }
    // With 49 entries one more still fits; with 50 the text is refused and nothing is changed or
    // saved.
    if (confirmed.size() >= memoryLimit) {
        setError(u"当前关系最多保留50条记忆，请先整理旧条目。"_s);
        return;
    }
    RelationshipMemory m;
    m.text = *t;
    m.kind = u"fact"_s;
    QList<RelationshipMemory> list = confirmed;
    list.append(m);
    c->profile.memories = list;
    commitEdit(c->id, Part::Memories, Prepared::Stale);
}

void AppStore::updateMemory(const QUuid& id, const QString& value) {
    const auto t = validMemoryText(value);
    if (!t) return;
    Conversation* c = currentEntry();
    if (!c || !c->profile.memories) return;
    auto& list = *c->profile.memories;
    auto it = std::find_if(list.begin(), list.end(), [&](const RelationshipMemory& m) { return m.id == id; });
    if (it == list.end()) return;
    // The entry keeps its id and its place in the list, and the count stays the same, so the limit
    // needs no check here. The source quote belonged to the earlier wording and goes with it.
    it->text = *t;
    it->kind = u"correction"_s;
    it->sourceQuote.reset();
    commitEdit(c->id, Part::Memories, Prepared::Stale);
}

void AppStore::deleteMemory(const QUuid& id) {
    Conversation* c = currentEntry();
    if (!c) return;
    if (c->profile.memories) c->profile.memories->removeIf([&](const RelationshipMemory& m) { return m.id == id; });
    commitEdit(c->id, Part::Memories, Prepared::Stale);
}

void AppStore::acceptMemory(const QUuid& id) {
    Conversation* c = currentEntry();
    if (!c || !c->pendingMemories) return;
    const auto& waiting = *c->pendingMemories;
    auto it = std::find_if(waiting.cbegin(), waiting.cend(), [&](const RelationshipMemory& m) { return m.id == id; });
    if (it == waiting.cend()) return;
    // A copy, so the steps below do not depend on an iterator into the list that removeIf()
    // changes.
    const RelationshipMemory suggestion = *it;
    QList<RelationshipMemory> confirmed = c->profile.memories.value_or(QList<RelationshipMemory>());
    // A text that is already confirmed is not added twice, but the suggestion still leaves the
    // pending list below.
    if (!hasText(confirmed, suggestion.text)) {
        // Returns before the removal: with a full list the suggestion stays pending and can be
        // accepted once there is room.
        if (confirmed.size() >= memoryLimit) {
            setError(u"当前关系最多保留50条记忆，请先整理旧条目。"_s);
            return;
        }
        confirmed.append(suggestion);
        c->profile.memories = confirmed;
    }
    // The removal shares one commit with the addition above, so a single save covers both sides of
    // the move.
    c->pendingMemories->removeIf([&](const RelationshipMemory& m) { return m.id == id; });
    if (commitEdit(c->id, Part::Memories, Prepared::Stale)) setNotice(u"已确认并保存这条关系记忆，之后的咨询会参考它。"_s);
}

void AppStore::dismissMemory(const QUuid& id) {
    Conversation* c = currentEntry();
    if (!c) return;
    if (c->pendingMemories) c->pendingMemories->removeIf([&](const RelationshipMemory& m) { return m.id == id; });
    // Only the pending list changes, not the profile's confirmed memories, so a prepared request
    // is kept.
    commitEdit(c->id, Part::Memories, Prepared::Kept);
}
