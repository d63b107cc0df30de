#pragma once

// Confirmation dialogs that act at most once per decision of the user.
//
// A dialog whose visibility follows a store flag is closed again when its own
// button clears the flag; without care the second close reads the same
// clicked button and the action runs twice. Here the first close settles the
// dialog, and a close by its owner (dismiss) is never read as a choice.

#include <QList>
#include <QMessageBox>
#include <QString>

#include <functional>

namespace Confirmation {

// One button and what it does; an empty action only closes the dialog.
struct Choice {
    QString text;
    QMessageBox::ButtonRole role = QMessageBox::RejectRole;
    std::function<void()> action;
};

// Opens a window-modal warning with the title shown both in the title bar and
// above the message. The reject-role choice is the default and the escape
// button, and also what a close by the window manager means. The dialog
// deletes itself when closed.
QMessageBox* open(QWidget* parent, const QString& title, const QString& message, const QList<Choice>& choices);

// Closes the dialog without acting: its owner's state went away. Safe on null.
void dismiss(QMessageBox* box);

// Widens a message box so its title is not cut and its message reads in one
// or two lines.
void fitToText(QMessageBox* box);

}  // namespace Confirmation
