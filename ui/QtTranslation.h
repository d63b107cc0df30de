#pragma once

// Qt's Simplified Chinese texts as Qt 6 asks for them. The translation
// shipped with Qt 6.4 still files the file panels' kinds of entry ("Folder",
// "Drive", "Unknown") under the context Qt 5 asked in; Qt 6 asks under its
// new icon provider's, and found nothing, a panel showed "Folder" in English.

#include <QTranslator>

class QtTranslation final : public QTranslator {
public:
    using QTranslator::QTranslator;

    QString translate(const char* context, const char* sourceText, const char* disambiguation = nullptr,
                      int n = -1) const override;
};
