/*
 * Lets a quit proceed when there is no store or the draft's save succeeds, and otherwise shows a
 * modal alert and cancels the quit.
 */
#include "app/PersistenceAppDelegate.h"

#include "store/AppStore.h"
#include "ui/Confirmation.h"

#include <QMessageBox>
#include <QPushButton>

PersistenceAppDelegate::PersistenceAppDelegate(QObject* parent) : QObject(parent) {}

PersistenceAppDelegate::TerminateReply PersistenceAppDelegate::applicationShouldTerminate() {
    if (!m_store) return TerminateReply::Now;
    if (m_store->flushSavedDraft()) return TerminateReply::Now;
    showUnsavedAlert();
    return TerminateReply::Cancel;
}

void PersistenceAppDelegate::showUnsavedAlert() {
    QMessageBox box(QMessageBox::Warning, alertTitle, alertTitle, QMessageBox::NoButton, m_window);
    box.setTextFormat(Qt::PlainText);
    box.setInformativeText(alertText);
    QPushButton* back = box.addButton(alertButton, QMessageBox::AcceptRole);
    box.setDefaultButton(back);
    Confirmation::fitToText(&box);
    // The only button also serves Escape and closing the box, so each way out just returns to the
    // window.
    box.setEscapeButton(back);
    box.exec();
}
