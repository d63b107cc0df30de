/*
 * Writes plain text to the system clipboard, checking first that the running application is a
 * QGuiApplication, which QGuiApplication::clipboard() needs.
 */
#include "store/StoreSeams.h"

#include <QClipboard>
#include <QGuiApplication>

void SystemClipboard::setText(const QString& text) {
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return;
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(text);
}
