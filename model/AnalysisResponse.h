#pragma once

#include <QList>
#include <QString>

// What either engine returns for one question.
struct AnalysisResponse {
    QString text;               // the whole reply as received, untrimmed
    QList<QString> references;  // titles of the articles quoted in the prompt, in selection order

    bool operator==(const AnalysisResponse&) const = default;
};
