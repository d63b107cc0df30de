/*
 * Looks texts up normally first; only an empty result for the file icon provider's context is
 * retried under QFileDialog.
 */
#include "ui/QtTranslation.h"

#include <cstring>

QString QtTranslation::translate(const char* context, const char* sourceText, const char* disambiguation, int n) const {
    QString text = QTranslator::translate(context, sourceText, disambiguation, n);
    if (text.isEmpty() && context && std::strcmp(context, "QAbstractFileIconProvider") == 0)
        text = QTranslator::translate("QFileDialog", sourceText, disambiguation, n);
    return text;
}
