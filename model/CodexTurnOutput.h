#pragma once

// The agent-message text of one Codex turn, gathered from streamed deltas and
// completed items. Once any message is completed as the final answer, only
// final answers make up the reply; commentary drops out.

#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QSet>
#include <QString>

struct CodexTurnOutput {
    QList<QString> order;           // item ids in the order first seen
    QHash<QString, QString> texts;  // item id -> text so far
    QSet<QString> completed;        // later deltas for these are ignored
    QSet<QString> finalItems;       // completed with phase "final_answer"

    void append(const QString& delta, const QString& itemID);
    // Takes an "agentMessage" item with text "id" and "text"; anything else changes nothing.
    void complete(const QJsonObject& item);
    QString text() const;

    bool isEmpty() const { return order.isEmpty() && texts.isEmpty() && completed.isEmpty() && finalItems.isEmpty(); }
};
