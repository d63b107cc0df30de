#pragma once

// The engine self-check: proves, with no network, keychain or stored data,
// that the address rules, knowledge routing and system prompt, the chat
// request and its reply, the HTTP error texts, the model list and screenshot
// text recognition behave as the rest of the program relies on. Every
// request goes to an in-process mock network.

#include <QCoroTask>
#include <QList>
#include <QString>

#include <functional>

namespace EngineSelfCheck {

// Recognises the text of screenshot files (the program passes its OCR).
using Recognizer = std::function<QCoro::Task<QString>(QList<QString> imagePaths)>;

// Returns when every stage passed. The first unmet expectation throws
// CoachError with that stage's text; an unexpected error of a component
// passes through unchanged.
QCoro::Task<void> run(QString resourceFolder, Recognizer recognize);

// The same, as the text of the FAIL line: empty when every stage passed.
QCoro::Task<QString> failure(QString resourceFolder, Recognizer recognize);

// Draws the text-recognition fixture (1200 x 400, black on white) and writes
// it as PNG. Needs a GUI application for its font.
void makeOCRFixture(const QString& path);

}  // namespace EngineSelfCheck
