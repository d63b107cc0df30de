// Qt's own texts (context menus, message-box buttons, file panels) are loaded
// in Chinese at start by the same function the application uses, and a
// missing translation leaves them in English without stopping anything.

#include "app/TandrilApplication.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTranslator>

#include <gtest/gtest.h>

#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

// Checks Qt's own widgets with and without the translator that start-up installs. The QApplication
// outlives each test, and a translator left on it would change the language of the next one, so it
// is removed both before and after.
class TranslationTest : public ::testing::Test {
protected:
    void SetUp() override { removeTranslation(); }
    void TearDown() override { removeTranslation(); }

    static QApplication& app() { return *qobject_cast<QApplication*>(QCoreApplication::instance()); }
    // The translator is found by object name among the application's direct children. Deleting it
    // also uninstalls it, and deleting null when there is none does nothing.
    static void removeTranslation() { delete app().findChild<QTranslator*>(u"qtTranslation"_s, Qt::FindDirectChildrenOnly); }

    // A shown text without its mnemonic ("(&C)" or "&") and its shortcut.
    static QString bare(QString text) {
        // "复制(&C)" followed by a tab and "Ctrl+C" becomes "复制", and "&Copy" becomes "Copy". The
        // bracketed mnemonic has to go before the lone "&": the other way round, "(C)" would stay
        // behind and count as a Latin letter.
        text = text.section(u'\t', 0, 0);
        text.remove(QRegularExpression(u"\\(&.\\)"_s));
        text.remove(u'&');
        return text.trimmed();
    }
    static bool hasLatinLetter(const QString& text) { return text.contains(QRegularExpression(u"[A-Za-z]"_s)); }
    // Builds a new menu on each call, so the texts are in the language installed at that moment.
    // The caller owns a standard context menu, hence the unique_ptr; a field of neither type gives
    // an empty list.
    static QStringList menuTexts(QWidget& field) {
        std::unique_ptr<QMenu> menu;
        if (auto* line = qobject_cast<QLineEdit*>(&field)) menu.reset(line->createStandardContextMenu());
        if (auto* text = qobject_cast<QPlainTextEdit*>(&field)) menu.reset(text->createStandardContextMenu());
        QStringList out;
        if (!menu) return out;
        for (const QAction* a : menu->actions())
            if (!a->isSeparator()) out.append(bare(a->text()));
        return out;
    }
};

TEST_F(TranslationTest, StartUpLoadsQtChineseForMenusButtonsAndPanels) {
    TandrilApplication::configure(app());
    ASSERT_NE(app().findChild<QTranslator*>(u"qtTranslation"_s, Qt::FindDirectChildrenOnly), nullptr)
        << "qtbase_zh_CN missing: scripts/install-deps.sh installs qt6-translations-l10n";

    QLineEdit line;
    QPlainTextEdit text;
    for (QWidget* field : {static_cast<QWidget*>(&line), static_cast<QWidget*>(&text)}) {
        const QStringList entries = menuTexts(*field);
        // Without a minimum, an empty menu would pass the loop below unchecked.
        ASSERT_GE(entries.size(), 7) << field->metaObject()->className();
        for (const QString& entry : entries) {
            EXPECT_FALSE(entry.isEmpty());
            EXPECT_FALSE(hasLatinLetter(entry)) << entry.toStdString();
        }
        // Having no Latin letters doesn't prove the words are right, so four well-known entries
        // are compared exactly.
        for (const QString& expected : {u"复制"_s, u"粘贴"_s, u"剪切"_s, u"全选"_s})
            EXPECT_TRUE(entries.contains(expected)) << expected.toStdString() << " in " << entries.join(u' ').toStdString();
    }

    QMessageBox box;
    box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel | QMessageBox::Yes | QMessageBox::No);
    for (const QAbstractButton* b : box.buttons()) EXPECT_FALSE(hasLatinLetter(bare(b->text()))) << b->text().toStdString();
    EXPECT_EQ(box.button(QMessageBox::Cancel)->text(), u"取消"_s);

    QFileDialog panel;
    // A native panel has no Qt child widgets to search; Qt's own dialog does.
    panel.setOption(QFileDialog::DontUseNativeDialog);
    for (QFileDialog::AcceptMode mode : {QFileDialog::AcceptOpen, QFileDialog::AcceptSave}) {
        // Opening and saving use different titles and button texts, so both modes are checked.
        panel.setAcceptMode(mode);
        EXPECT_FALSE(hasLatinLetter(panel.windowTitle())) << panel.windowTitle().toStdString();
        for (const QLabel* l : panel.findChildren<QLabel*>())
            EXPECT_FALSE(hasLatinLetter(bare(l->text()))) << l->text().toStdString();
        for (const QAbstractButton* b : panel.findChild<QDialogButtonBox*>()->buttons())
            EXPECT_FALSE(hasLatinLetter(bare(b->text()))) << b->text().toStdString();
        // Buttons that show just an icon carry their words in the tooltip.
        for (const QAbstractButton* b : panel.findChildren<QAbstractButton*>())
            EXPECT_FALSE(hasLatinLetter(b->toolTip())) << b->toolTip().toStdString();
    }

    // A second start-up call installs nothing twice.
    EXPECT_TRUE(TandrilApplication::loadQtTranslation(app()));
    // The call above returns true because the translation is in place, not because it added one:
    // there is still a single translator.
    EXPECT_EQ(app().findChildren<QTranslator*>(u"qtTranslation"_s, Qt::FindDirectChildrenOnly).size(), 1);
}

TEST_F(TranslationTest, MissingTranslationKeepsQtEnglishAndTheProgramGoesOn) {
    const QTemporaryDir empty;
    ASSERT_TRUE(empty.isValid());
    // The folder holds no translation file, so loading fails and reports it by returning false.
    EXPECT_FALSE(TandrilApplication::loadQtTranslation(app(), empty.path()));
    EXPECT_EQ(app().findChild<QTranslator*>(u"qtTranslation"_s, Qt::FindDirectChildrenOnly), nullptr);
    QLineEdit line;
    EXPECT_TRUE(menuTexts(line).contains(u"Copy"_s)) << menuTexts(line).join(u' ').toStdString();

    // Found later (the package installed meanwhile), it loads.
    EXPECT_TRUE(TandrilApplication::loadQtTranslation(app()));
    // The field was made while Qt was still in English; its menu is built anew, so it shows the
    // translation without the field being recreated.
    EXPECT_TRUE(menuTexts(line).contains(u"复制"_s));
}

}  // namespace
