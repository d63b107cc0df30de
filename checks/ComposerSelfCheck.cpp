/*
 * Drives a message composer with synthetic key and input-method events and counts how often its
 * send action runs. A factory builds the composer inside a hidden host, the widget tree is laid
 * out by hand, and the editor found in it receives the events. The checks form one sequence on the
 * same editor, carrying the send count and the text from each step to the next.
 */
#include "checks/ComposerSelfCheck.h"

#include "base/CoachError.h"
#include "checks/Expect.h"
#include "ui/MessageComposer.h"

#include <QApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QLayout>
#include <QWidget>

#include <algorithm>
#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace ComposerSelfCheck {
namespace {

const QString setUpFailure = u"空输入框未正确显示可编辑区域"_s;

using selfcheck::expect;

// A hidden widget gets its resize events only when shown; lay out every
// level now so that the editor has its real size.
void layOutSubtree(QWidget* widget) {
    if (QLayout* layout = widget->layout()) {
        layout->activate();
        layout->setGeometry(widget->contentsRect());
    }
    // Children come after their parent's layout, because their own layouts need the size it has
    // just given them. Child windows have a geometry of their own and are left out.
    for (QObject* child : widget->children()) {
        if (auto* w = qobject_cast<QWidget*>(child); w && !w->isWindow()) layOutSubtree(w);
    }
}

void pressReturn(ComposerTextView* editor, int key, Qt::KeyboardModifiers modifiers, bool autoRepeat) {
    QKeyEvent event(QEvent::KeyPress, key, modifiers, u"\r"_s, autoRepeat);
    // The handler is called directly, so focus, visibility and event filters play no part.
    editor->keyPressEvent(&event);
}

QWidget* standardComposer(QWidget* host, std::function<void()> onSend) {
    // The host is the parent and therefore owns and deletes the composer.
    auto* composer = new MessageComposer(host);
    composer->setText(QString());
    composer->setEditable(true);
    composer->setCanSend(true);
    composer->setOnSend(std::move(onSend));
    return composer;
}

}  // namespace

ComposerTextView* findEditor(QWidget* view) {
    if (!view) return nullptr;
    if (auto* editor = qobject_cast<ComposerTextView*>(view)) return editor;
    // children() also holds layouts and other objects that are not widgets; the cast skips them.
    for (QObject* child : view->children()) {
        if (auto* widget = qobject_cast<QWidget*>(child)) {
            if (ComposerTextView* found = findEditor(widget)) return found;
        }
    }
    return nullptr;
}

void run() { runWith(standardComposer); }

void runWith(const ComposerFactory& makeComposer) {
    // Widgets need the GUI application; a check started without any makes its own.
    std::unique_ptr<QApplication> ownApplication;
    if (!QCoreApplication::instance()) {
        // QApplication refers to argc and argv for its whole life, so they are static. The
        // application object is declared before the host and so outlives the widgets.
        static int argc = 1;
        static char name[] = "tandril";
        static char* argv[] = {name, nullptr};
        ownApplication = std::make_unique<QApplication>(argc, argv);
    }
    // An existing application without widget support is rejected here, before any widget is
    // created.
    expect(qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr, setUpFailure);

    int sends = 0;
    // Never shown and in no window. The composer sits at the top at the least
    // height it asks for, so an editor without its own minimum height shows.
    QWidget host;
    host.setGeometry(0, 0, 400, 96);
    // A factory that returns null is not handled here: no editor is then found and the expectation
    // below fails.
    if (QWidget* composer = makeComposer(&host, [&sends] { ++sends; })) {
        const int height = std::max(composer->minimumSizeHint().height(), composer->minimumHeight());
        composer->setGeometry(0, 0, host.width(), height);
    }
    layOutSubtree(&host);

    ComposerTextView* editor = findEditor(&host);
    expect(editor && editor->height() >= ComposerTextView::minimumEditorHeight && editor->width() > 0, setUpFailure);

    const QString question = u"虚构问题"_s;
    editor->setPlainText(question);
    // With the cursor at the end, the later Shift+Return puts its line break behind the question,
    // as the comparison expects.
    editor->moveCursor(QTextCursor::End);

    pressReturn(editor, Qt::Key_Return, Qt::NoModifier, false);
    expect(sends == 1 && editor->text() == question, u"回车未发送或错误插入换行"_s);

    pressReturn(editor, Qt::Key_Return, Qt::ShiftModifier, false);
    expect(sends == 1 && editor->text() == question + u"\n"_s, u"Shift回车未保留换行"_s);

    // Keypad Enter arrives with KeypadModifier set, so a handler that insists on no modifiers at
    // all would miss it.
    pressReturn(editor, Qt::Key_Enter, Qt::KeypadModifier, false);
    expect(sends == 2, u"小键盘回车未发送"_s);

    // Neither press may send: the first is an auto-repeat while sending is allowed, the second a
    // fresh press while it is not. The count must stay at 2 for both.
    pressReturn(editor, Qt::Key_Return, Qt::NoModifier, true);
    editor->setCanSend(false);
    pressReturn(editor, Qt::Key_Return, Qt::NoModifier, false);
    expect(sends == 2, u"禁用状态或长按回车重复发送"_s);

    // Sending is allowed again, so if the next Return does not send, the open composition is what
    // stopped it.
    editor->setCanSend(true);
    QInputMethodEvent compose(u"候选"_s, {QInputMethodEvent::Attribute(QInputMethodEvent::Cursor, 2, 0)});
    QCoreApplication::sendEvent(editor, &compose);
    expect(editor->hasMarkedText(), u"未建立输入法组合文本"_s);

    pressReturn(editor, Qt::Key_Return, Qt::NoModifier, false);
    expect(sends == 2, u"输入法选字回车被错误发送"_s);

    editor->unmarkText();
}

}  // namespace ComposerSelfCheck
