#pragma once

#include <QList>
#include <QString>

#include <functional>

// What either engine returns for one question.
struct AnalysisResponse {
    QString text;               // the whole reply as received, untrimmed
    QList<QString> references;  // titles of the articles quoted in the prompt, in selection order

    bool operator==(const AnalysisResponse&) const = default;
};

// Takes the whole answer text received so far; called on the main thread,
// and the engine waits for it before reading on.
using PartialHandler = std::function<void(const QString&)>;
