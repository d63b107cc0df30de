/*
 * Builds message boxes from a list of choices and sends every close through one finished handler
 * that runs at most one action. A dynamic property on the box marks it as settled, and whichever
 * sets it first, the handler or dismiss, decides whether an action runs.
 */
#include "ui/Confirmation.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpacerItem>

#include <algorithm>
#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

// Set once the dialog has acted or was dismissed; later closes do nothing.
constexpr char settledKey[] = "tandrilConfirmationSettled";

bool settle(QMessageBox* box) {
    // A property never set reads as an invalid QVariant, whose toBool is false, so a new box
    // counts as open.
    if (box->property(settledKey).toBool()) return false;
    box->setProperty(settledKey, true);
    return true;
}

constexpr int narrowest = 420;
constexpr int widest = 640;

}  // namespace

namespace Confirmation {

QMessageBox* open(QWidget* parent, const QString& title, const QString& message, const QList<Choice>& choices) {
    auto* box = new QMessageBox(QMessageBox::Warning, title, title, QMessageBox::NoButton, parent);
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(message);
    // The message may hold a file name: never read it as markup.
    if (auto* informative = box->findChild<QLabel*>(u"qt_msgbox_informativelabel"_s)) informative->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);

    auto actions = std::make_shared<QList<std::pair<QAbstractButton*, std::function<void()>>>>();
    std::function<void()> rejected;
    for (const Choice& choice : choices) {
        QPushButton* button = box->addButton(choice.text, choice.role);
        button->setAccessibleName(choice.text);
        actions->append({button, choice.action});
        // With several reject choices the last one wins. With none, rejected stays empty and a
        // close without a choice does nothing.
        if (choice.role == QMessageBox::RejectRole) {
            box->setDefaultButton(button);
            box->setEscapeButton(button);
            rejected = choice.action;
        }
    }
    QObject::connect(box, &QDialog::finished, box, [box, actions, rejected] {
        // Settled before the action runs, because the action may lead the owner to call dismiss on
        // this same box.
        if (!settle(box)) return;
        QAbstractButton* clicked = box->clickedButton();
        // Starting from the reject action makes a close that matches no listed button count as a
        // refusal.
        std::function<void()> action = rejected;
        for (const auto& [button, act] : std::as_const(*actions))
            if (button == clicked) action = act;
        if (action) action();
    });
    fitToText(box);
    box->open();
    return box;
}

void dismiss(QMessageBox* box) {
    if (!box) return;
    // Has to come before reject(), which emits finished; the handler would otherwise run the
    // reject action.
    settle(box);
    box->reject();
}

void fitToText(QMessageBox* box) {
    // The message box sizes itself to its title label alone and wraps the
    // message into that width; a spacer row gives it room for two lines.
    auto* grid = qobject_cast<QGridLayout*>(box->layout());
    if (!grid) return;
    const QFontMetrics body(box->font());
    QFont titleFont = QApplication::font("QMdiSubWindowTitleBar");
    titleFont.setBold(true);
    const int title = QFontMetrics(titleFont).horizontalAdvance(box->windowTitle()) + 160;
    int longestLine = 0;
    for (const QString& line : box->informativeText().split(u'\n'))
        longestLine = std::max(longestLine, body.horizontalAdvance(line));
    // Half the longest line plus 140 lets it wrap into about two. A line of 700 pixels with a
    // title value of 300 gives 490; a line of 1200 gives 740, cut to 640.
    const int width = std::clamp(std::max(longestLine / 2 + 140, title), narrowest, widest);
    // The fixed-width item spans all columns in a new row, which forces the grid to at least that
    // width without adding height.
    grid->addItem(new QSpacerItem(width, 0, QSizePolicy::Fixed, QSizePolicy::Minimum), grid->rowCount(), 0, 1,
                  grid->columnCount());
}

}  // namespace Confirmation
