#pragma once

// The exact PASS lines of the check modes that the app suite runs more than once.

#include <QString>

inline const QString appStatusPass = QStringLiteral(
    "PASS: local app-status routing, source boundaries, isolated storage, retained attachment; no model request.\n");
inline const QString composerPass =
    QStringLiteral("PASS: Return send, Shift-Return newline, keypad Enter, repeat/disabled guard, marked-text protection.\n");
