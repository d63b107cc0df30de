/*
 * Builds a turn's reply from message items, keeping them in the order first seen whichever of
 * delta or completion comes first.
 */
#include "model/CodexTurnOutput.h"

using namespace Qt::Literals::StringLiterals;

void CodexTurnOutput::append(const QString& delta, const QString& itemID) {
    if (completed.contains(itemID)) return;
    if (!texts.contains(itemID)) order.append(itemID);
    texts[itemID] += delta;
}

void CodexTurnOutput::complete(const QJsonObject& item) {
    const QJsonValue type = item.value(u"type"_s);
    const QJsonValue text = item.value(u"text"_s);
    const QJsonValue id = item.value(u"id"_s);
    if (!type.isString() || type.toString() != u"agentMessage"_s || !text.isString() || !id.isString()) return;
    const QString itemID = id.toString();
    if (!texts.contains(itemID)) order.append(itemID);
    // The completed text replaces the streamed one: deltas "Hel" and "lo" followed by a completed
    // "Hello!" give "Hello!".
    texts[itemID] = text.toString();
    completed.insert(itemID);
    const QJsonValue phase = item.value(u"phase"_s);
    if (phase.isString() && phase.toString() == u"final_answer"_s) finalItems.insert(itemID);
}

QString CodexTurnOutput::text() const {
    QStringList parts;
    for (const QString& id : order) {
        // With items a and b, both show until b completes as final; then a is skipped, though its
        // text is kept.
        if (!finalItems.isEmpty() && !finalItems.contains(id)) continue;
        const QString t = texts.value(id);
        if (!t.isEmpty()) parts.append(t);
    }
    return parts.join(u"\n\n"_s);
}
