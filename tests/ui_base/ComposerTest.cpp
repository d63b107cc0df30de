/*
 * Checks how the message composer turns key presses, input-method events and text set from outside
 * into sends, edit signals and pictures. Most tests build the Composer fixture, which sets text
 * and flags and counts sends, then drive its editor through press and compose and read the text
 * back from the editor or the wrapper. The window test builds its own composer instead, since it
 * needs focus and a competing shortcut. The look test compares a much-used composer with a newly
 * made one after every step.
 */
#include "ui/MessageComposer.h"

#include <QApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QShortcut>
#include <QSignalSpy>
#include <QTest>
#include <QTextCursor>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <functional>

using namespace Qt::Literals::StringLiterals;

namespace {

std::string s(const QString& t) { return t.toStdString(); }

// The send action captures `this`, so a fixture must stay where it was built. Its constructor sets
// the text before a test can attach a spy, so that first setText is never counted as an edit.
struct Composer {
    MessageComposer composer;
    int sends = 0;

    explicit Composer(const QString& text = u"虚构问题"_s, bool canSend = true, bool editable = true) {
        composer.setText(text);
        composer.setEditable(editable);
        composer.setCanSend(canSend);
        composer.setOnSend([this] { ++sends; });
    }
    ComposerTextView* editor() { return composer.editor(); }
    // Calls the key handler directly, so focus, active window and shortcuts play no part. Return
    // and Enter carry "\r" as their text, as real key events do.
    void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier, bool autoRepeat = false) {
        QKeyEvent event(QEvent::KeyPress, key, modifiers, key == Qt::Key_Return || key == Qt::Key_Enter ? u"\r"_s : QString(),
                        autoRepeat);
        editor()->keyPressEvent(&event);
    }
    // An empty pre-edit ends the composition: with a commit string the word enters the text,
    // without one it is dropped. The event goes through sendEvent and so takes Qt's normal route
    // to the editor.
    void compose(const QString& preedit, const QString& commit = {}) {
        QInputMethodEvent event(preedit, {QInputMethodEvent::Attribute(QInputMethodEvent::Cursor, int(preedit.size()), 0)});
        event.setCommitString(commit);
        QCoreApplication::sendEvent(editor(), &event);
    }
};

// Ctrl does not keep Return from sending, with or without the keypad flag, whereas Shift, Alt and
// Meta do. A repeat, a closed send flag or a read-only editor swallows the key: nothing is sent
// and no line break appears. The Shift+Return row also relies on setText leaving the caret at the
// end, since the break lands after the last character.
TEST(ComposerKeys, ReturnSendsOnlyWhenNothingHoldsItBack) {
    struct Case {
        const char* name;
        int key;
        Qt::KeyboardModifiers modifiers;
        bool autoRepeat;
        bool canSend;
        bool editable;
        int sends;
        QString text;  // the editor's text afterwards
    } cases[] = {
        {"Return", Qt::Key_Return, Qt::NoModifier, false, true, true, 1, u"虚构问题"_s},
        {"keypad Enter", Qt::Key_Enter, Qt::KeypadModifier, false, true, true, 1, u"虚构问题"_s},
        {"Enter without keypad flag", Qt::Key_Enter, Qt::NoModifier, false, true, true, 1, u"虚构问题"_s},
        {"Ctrl+Return", Qt::Key_Return, Qt::ControlModifier, false, true, true, 1, u"虚构问题"_s},
        {"Ctrl+keypad Enter", Qt::Key_Enter, Qt::ControlModifier | Qt::KeypadModifier, false, true, true, 1, u"虚构问题"_s},
        {"Shift+Return", Qt::Key_Return, Qt::ShiftModifier, false, true, true, 0, u"虚构问题\n"_s},
        {"Shift+Ctrl+Return", Qt::Key_Return, Qt::ShiftModifier | Qt::ControlModifier, false, true, true, 0, {}},
        {"Alt+Return", Qt::Key_Return, Qt::AltModifier, false, true, true, 0, {}},
        {"Meta+Return", Qt::Key_Return, Qt::MetaModifier, false, true, true, 0, {}},
        {"repeat", Qt::Key_Return, Qt::NoModifier, true, true, true, 0, u"虚构问题"_s},
        {"keypad repeat", Qt::Key_Enter, Qt::KeypadModifier, true, true, true, 0, u"虚构问题"_s},
        {"cannot send", Qt::Key_Return, Qt::NoModifier, false, false, true, 0, u"虚构问题"_s},
        {"read-only", Qt::Key_Return, Qt::NoModifier, false, true, false, 0, u"虚构问题"_s},
        {"read-only Ctrl+Return", Qt::Key_Return, Qt::ControlModifier, false, true, false, 0, u"虚构问题"_s},
    };
    for (const Case& c : cases) {
        Composer f(u"虚构问题"_s, c.canSend, c.editable);
        f.press(c.key, c.modifiers, c.autoRepeat);
        EXPECT_EQ(f.sends, c.sends) << c.name;
        // A row written with {} holds a null string and makes no claim about the text; u""_s would
        // be empty but not null, and would be compared.
        if (!c.text.isNull()) {
            EXPECT_EQ(s(f.editor()->text()), s(c.text)) << c.name;
        }
    }
}

TEST(ComposerKeys, OtherKeysStillType) {
    Composer f(u""_s);
    QTest::keyClicks(f.editor(), u"ab"_s);
    f.press(Qt::Key_Return, Qt::ShiftModifier);
    QTest::keyClicks(f.editor(), u"c"_s);
    EXPECT_EQ(s(f.composer.text()), "ab\nc");
    EXPECT_EQ(f.sends, 0);
}

TEST(ComposerKeys, HeldReturnSendsOnce) {
    Composer f;
    f.press(Qt::Key_Return);
    for (int i = 0; i < 5; ++i) f.press(Qt::Key_Return, Qt::NoModifier, true);
    EXPECT_EQ(f.sends, 1);
    EXPECT_EQ(s(f.editor()->text()), "虚构问题");
}

TEST(ComposerKeys, WrapperKeepsEditorFlagToEditableAndCanSend) {
    struct Case {
        // The editor's flag is the AND of the other two, so just one of the four combinations may
        // send.
        bool editable, canSend, editorCanSend;
    } cases[] = {{true, true, true}, {true, false, false}, {false, true, false}, {false, false, false}};
    for (const Case& c : cases) {
        Composer f(u"x"_s, c.canSend, c.editable);
        EXPECT_EQ(f.editor()->canSend(), c.editorCanSend) << c.editable << c.canSend;
        EXPECT_EQ(f.editor()->isReadOnly(), !c.editable);
    }
    // Flags follow later changes in either order.
    Composer f(u"x"_s, false, false);
    // The wrapper has to remember this while the editor is read-only, because setEditable(true)
    // alone must open sending below.
    f.composer.setCanSend(true);
    EXPECT_FALSE(f.editor()->canSend());
    f.composer.setEditable(true);
    EXPECT_TRUE(f.editor()->canSend());
    f.press(Qt::Key_Return);
    EXPECT_EQ(f.sends, 1);
}

TEST(ComposerKeys, NewEditorCannotSendUntilTold) {
    ComposerTextView editor;
    EXPECT_FALSE(editor.canSend());
    QKeyEvent event(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier, u"\r"_s);
    editor.keyPressEvent(&event);  // the do-nothing send action
    // Shows that Return is swallowed when sending is off, not passed on as a line break.
    EXPECT_EQ(s(editor.text()), "");
}

TEST(ComposerComposition, ReturnDuringCompositionNeverSendsThenSendsAfterIt) {
    Composer f;
    f.compose(u"候选"_s);
    ASSERT_TRUE(f.editor()->hasMarkedText());
    EXPECT_EQ(s(f.editor()->markedText()), "候选");
    // These three forms all send when nothing is being composed, so the open pre-edit is what
    // stops them.
    f.press(Qt::Key_Return);
    f.press(Qt::Key_Enter, Qt::KeypadModifier);
    f.press(Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(f.sends, 0);
    // No line break went into the text under the composition either.
    EXPECT_EQ(s(f.editor()->text()), "虚构问题");

    // The input method commits: the pre-edit ends, the text takes the word.
    f.compose(QString(), u"候选"_s);
    EXPECT_FALSE(f.editor()->hasMarkedText());
    EXPECT_EQ(s(f.composer.text()), "虚构问题候选");
    f.press(Qt::Key_Return);
    EXPECT_EQ(f.sends, 1);
}

TEST(ComposerComposition, EmptyPreeditEndsComposition) {
    Composer f;
    f.compose(u"hou"_s);
    // A new pre-edit replaces the last one: the marked text becomes "候", not "hou候".
    f.compose(u"候"_s);
    EXPECT_EQ(s(f.editor()->markedText()), "候");
    // With no commit string this cancels the composition, and the text keeps its original four
    // characters.
    f.compose(QString());
    EXPECT_FALSE(f.editor()->hasMarkedText());
    EXPECT_EQ(s(f.editor()->text()), "虚构问题");
}

TEST(ComposerBinding, EditsReportTheWholeTextOnce) {
    Composer f(u"你好"_s);
    QSignalSpy edited(&f.composer, &MessageComposer::textEdited);
    f.editor()->moveCursor(QTextCursor::End);
    QTest::keyClicks(f.editor(), u"ab"_s);
    ASSERT_EQ(edited.count(), 2);
    EXPECT_EQ(s(edited.at(0).at(0).toString()), "你好a");
    EXPECT_EQ(s(edited.at(1).at(0).toString()), "你好ab");
    // A composition that only changes the pre-edit is no edit; its commit is.
    f.compose(u"shi"_s);
    EXPECT_EQ(edited.count(), 2);
    f.compose(QString(), u"是"_s);
    ASSERT_EQ(edited.count(), 3);
    EXPECT_EQ(s(edited.at(2).at(0).toString()), "你好ab是");
    // Non-breaking spaces and line breaks reach the binding as typed.
    f.editor()->insertPlainText(u"\u00a0x"_s);
    f.press(Qt::Key_Return, Qt::ShiftModifier);
    // QTextDocument::toPlainText turns U+00A0 into an ordinary space, so text reported straight
    // from it would fail here.
    EXPECT_EQ(s(edited.last().at(0).toString()), s(u"你好ab是\u00a0x\n"_s));
}

TEST(ComposerBinding, SetTextReplacesWithoutEchoAndKeepsTheCaretOnEqualText) {
    Composer f(u"原来"_s);
    QSignalSpy edited(&f.composer, &MessageComposer::textEdited);
    f.composer.setText(u"换成新的草稿"_s);
    EXPECT_EQ(edited.count(), 0);
    EXPECT_EQ(s(f.editor()->text()), "换成新的草稿");
    EXPECT_EQ(f.editor()->textCursor().position(), 6);

    // The store echoing the user's own edit must not move the caret.
    QTextCursor caret = f.editor()->textCursor();
    caret.setPosition(2);
    // textCursor() returns a copy, so moving it has no effect on the editor until it is set back.
    f.editor()->setTextCursor(caret);
    f.composer.setText(u"换成新的草稿"_s);
    EXPECT_EQ(f.editor()->textCursor().position(), 2);

    // After an outside change the next edit reports the new text, not the old one.
    f.composer.setText(QString());
    QTest::keyClicks(f.editor(), u"z"_s);
    ASSERT_EQ(edited.count(), 1);
    EXPECT_EQ(s(edited.at(0).at(0).toString()), "z");
}

// The pre-edit is dropped, not committed: "候选" is nowhere in the result and the caret stands after
// the seven new characters. The final Return shows that key handling has left the composition too;
// otherwise it would be swallowed.
TEST(ComposerBinding, SetTextDuringCompositionEndsIt) {
    Composer f(u"旧"_s);
    f.compose(u"候选"_s);
    QSignalSpy edited(&f.composer, &MessageComposer::textEdited);
    f.composer.setText(u"清空后的新文本"_s);
    EXPECT_FALSE(f.editor()->hasMarkedText());
    EXPECT_EQ(s(f.editor()->text()), "清空后的新文本");
    EXPECT_EQ(f.editor()->textCursor().position(), 7);
    EXPECT_EQ(edited.count(), 0);
    f.press(Qt::Key_Return);
    EXPECT_EQ(f.sends, 1);
}

// The new text is compared with the committed text, which leaves the pre-edit out, so "旧" counts
// as equal while "候选" is still being composed. Replacing it anyway would cut the user off in
// mid-word.
TEST(ComposerBinding, EqualTextDuringCompositionLeavesItOpen) {
    Composer f(u"旧"_s);
    f.compose(u"候选"_s);
    f.composer.setText(u"旧"_s);
    EXPECT_TRUE(f.editor()->hasMarkedText());
}

// Ctrl+Return is also the send button's window shortcut; in the editor the
// editor's own rules must decide, so a composition or a repeat never sends.
TEST(ComposerWindow, CtrlReturnInTheEditorIsNotTakenByAWindowShortcut) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* composer = new MessageComposer(&window);
    layout->addWidget(composer);
    int sends = 0, shortcuts = 0;
    composer->setText(u"问题"_s);
    composer->setCanSend(true);
    composer->setOnSend([&sends] { ++sends; });
    auto* shortcut = new QShortcut(QKeySequence(Qt::ControlModifier | Qt::Key_Return), &window);
    QObject::connect(shortcut, &QShortcut::activated, [&shortcuts] { ++shortcuts; });
    window.show();
    window.activateWindow();
    // A window shortcut fires only in the active window, so without this the zero count below
    // would prove nothing.
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    composer->editor()->setFocus();
    ASSERT_TRUE(composer->editor()->hasFocus());

    // Enters through the window, so the shortcut gets its chance at the key, which a direct call
    // to keyPressEvent would bypass.
    QTest::keyClick(window.windowHandle(), Qt::Key_Return, Qt::ControlModifier);
    EXPECT_EQ(sends, 1);
    EXPECT_EQ(shortcuts, 0);

    // Shift+Ctrl+Return is not the editor's: it goes on as usual.
    QTest::keyClick(window.windowHandle(), Qt::Key_Return, Qt::ControlModifier | Qt::ShiftModifier);
    EXPECT_EQ(sends, 1);
}

// Each paragraph keeps its shaped text between layouts; whatever happened
// to the editor, it must look like a fresh one holding the same text.
TEST(ComposerLook, KeptShapingLooksLikeAFreshLayout) {
    const QSize size(520, 320);
    Composer worked{QString()};
    worked.composer.resize(size);
    worked.editor()->setCursorWidth(0);  // no caret to blink between the two pictures
    // Key_unknown with the character as the event's text types any script without needing a key
    // code for it.
    auto type = [&](const QString& text) {
        for (QChar c : text) {
            QKeyEvent key(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
            QCoreApplication::sendEvent(worked.editor(), &key);
        }
    };
    worked.composer.show();
    // Compares the two composers pixel by pixel. Font and size are copied afresh on each call
    // because later steps change them, and processEvents lets pending layout and painting finish
    // before the pictures are taken.
    auto looksFresh = [&] {
        Composer fresh{QString()};
        fresh.editor()->setCursorWidth(0);
        fresh.editor()->setFont(worked.editor()->font());
        fresh.composer.resize(worked.composer.size());
        fresh.composer.show();
        fresh.composer.setText(worked.editor()->text());
        QCoreApplication::processEvents();
        return worked.composer.grab().toImage() == fresh.composer.grab().toImage();
    };
    QString paragraph;
    // Every fifth piece is "ab, " and the others "草木": 8 × 4 + 32 × 2 = 96 characters of mixed
    // script, enough to wrap at this width.
    for (int i = 0; i < 40; ++i) paragraph += i % 5 ? u"草木"_s : u"ab, "_s;
    struct Step {
        const char* name;
        std::function<void()> run;
    } steps[] = {
        {"a long paragraph", [&] { worked.composer.setText(paragraph); }},
        {"typing at its end", [&] { type(u"xyz草"_s); }},
        {"typing in its middle",
         [&] {
             QTextCursor caret = worked.editor()->textCursor();
             // Position 7 lies just after "ab, 草木草", so the typing splits a pair inside the
             // paragraph.
             caret.setPosition(7);
             worked.editor()->setTextCursor(caret);
             type(u"W木"_s);
         }},
        {"a committed composition",
         [&] {
             worked.compose(u"ni"_s);
             worked.compose(QString(), u"你"_s);
         }},
        {"a second paragraph",
         [&] {
             worked.editor()->moveCursor(QTextCursor::End);
             worked.press(Qt::Key_Return, Qt::ShiftModifier);
             type(u"第二段 text"_s);
         }},
        {"a larger font",
         [&] {
             QFont f = worked.editor()->font();
             f.setPixelSize(20);
             worked.editor()->setFont(f);
         }},
        {"a bold font",
         [&] {
             QFont f = worked.editor()->font();
             f.setWeight(QFont::Bold);
             worked.editor()->setFont(f);
         }},
        {"a narrower editor", [&] { worked.composer.resize(300, size.height()); }},
        {"an undo", [&] { worked.editor()->undo(); }},
        {"the text replaced", [&] { worked.composer.setText(paragraph.left(30)); }},
    };
    // The steps build on one another in the same editor, so their order matters: the undo, for
    // one, runs under a font and width that earlier steps changed.
    for (const Step& step : steps) {
        step.run();
        EXPECT_TRUE(looksFresh()) << step.name;
    }
}

TEST(ComposerLook, EditorKeepsItsMinimumHeight) {
    Composer f;
    // Measured on the wrapper, so a layout that let the editor be squeezed would show here too.
    EXPECT_GE(f.composer.minimumSizeHint().height(), ComposerTextView::minimumEditorHeight);
    EXPECT_EQ(f.editor()->font().pixelSize(), 14);
    EXPECT_EQ(s(f.editor()->accessibleName()), "你的问题");
}

}  // namespace
