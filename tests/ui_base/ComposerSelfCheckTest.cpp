/*
 * Proves that the composer self-check accepts a working editor and rejects broken ones with the
 * expected message. composerWith makes a factory for a FaultyEditor, runWith tries out what that
 * factory builds, and failureOf turns the outcome into a string: the message of the CoachError
 * thrown, or "passed". A fault changes one behaviour and leaves the rest to ComposerTextView, so a
 * wrong row points at one check. The last tests cover factories that yield no usable editor and
 * the search for one.
 */
#include "base/CoachError.h"
#include "checks/ComposerSelfCheck.h"
#include "ui/MessageComposer.h"

#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QVBoxLayout>

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// An editor with one fault of the kind the check exists to catch.
enum class Fault {
    None,
    NoMinimumHeight,
    ReturnFallsThrough,
    ShiftReturnSends,
    KeypadEnterIgnored,
    RepeatSends,
    IgnoresOwnCanSend,
    SendsDuringComposition,
    ForgetsComposition,
};

// Falls back to the base class wherever the chosen fault does not apply. It keeps its own copy of
// the send action because the faulty branches call it directly, past the base class's checks.
class FaultyEditor : public ComposerTextView {
public:
    FaultyEditor(Fault fault, std::function<void()> send, QWidget* parent)
        : ComposerTextView(parent), m_fault(fault), m_send(std::move(send)) {
        setOnSend(m_send);
        setCanSend(true);
        if (fault == Fault::NoMinimumHeight) setMinimumSize(0, 0);
    }

    void keyPressEvent(QKeyEvent* e) override {
        const bool isReturn = e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter;
        switch (m_fault) {
            case Fault::ReturnFallsThrough:
                if (isReturn && !(e->modifiers() & Qt::ShiftModifier)) {
                    // Skips ComposerTextView and hands the key to the plain editor as well, so one
                    // Return both sends and breaks the line.
                    m_send();
                    QPlainTextEdit::keyPressEvent(e);
                    return;
                }
                break;
            case Fault::ShiftReturnSends:
                // Goes on to the base class instead of returning, so the extra send is the only
                // difference.
                if (isReturn && (e->modifiers() & Qt::ShiftModifier)) m_send();
                break;
            case Fault::KeypadEnterIgnored:
                if (e->key() == Qt::Key_Enter) return;
                break;
            case Fault::RepeatSends:
                if (isReturn && e->isAutoRepeat()) {
                    m_send();
                    return;
                }
                break;
            case Fault::IgnoresOwnCanSend:
                // Looks only at the wrapper's flag, which stayed true.
                if (isReturn && e->modifiers() == Qt::NoModifier && !canSend() && !hasMarkedText()) {
                    // Reached only while the editor's own flag is off; otherwise the base class
                    // handles the key, and nothing is sent twice.
                    m_send();
                    return;
                }
                break;
            case Fault::SendsDuringComposition:
                if (isReturn && hasMarkedText()) {
                    m_send();
                    return;
                }
                break;
            default:
                break;
        }
        ComposerTextView::keyPressEvent(e);
    }

protected:
    void inputMethodEvent(QInputMethodEvent* e) override {
        // The plain editor still takes the pre-edit, but ComposerTextView's handler never runs and
        // cannot record the composition.
        if (m_fault == Fault::ForgetsComposition)
            QPlainTextEdit::inputMethodEvent(e);
        else
            ComposerTextView::inputMethodEvent(e);
    }

private:
    Fault m_fault;
    std::function<void()> m_send;
};

// The fault is captured by value because the factory runs after this function has returned. The
// editor sits one level down, so the check has to search for it; the host owns the box and the box
// owns the editor.
ComposerSelfCheck::ComposerFactory composerWith(Fault fault) {
    return [fault](QWidget* host, std::function<void()> onSend) -> QWidget* {
        auto* box = new QWidget(host);
        auto* layout = new QVBoxLayout(box);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(new FaultyEditor(fault, std::move(onSend), box));
        return box;
    };
}

std::string failureOf(const ComposerSelfCheck::ComposerFactory& factory) {
    try {
        ComposerSelfCheck::runWith(factory);
    } catch (const CoachError& e) {
        return e.message().toStdString();
    }
    return "passed";
}

TEST(ComposerSelfCheck, PassesOnTheRealComposer) { EXPECT_NO_THROW(ComposerSelfCheck::run()); }

TEST(ComposerSelfCheck, PassesOnAnEditorWithoutFaults) { EXPECT_EQ(failureOf(composerWith(Fault::None)), "passed"); }

TEST(ComposerSelfCheck, EachFaultFailsWithItsOwnMessage) {
    struct Case {
        Fault fault;
        const char* message;
    } cases[] = {
        {Fault::NoMinimumHeight, "空输入框未正确显示可编辑区域"}, {Fault::ReturnFallsThrough, "回车未发送或错误插入换行"},
        {Fault::ShiftReturnSends, "Shift回车未保留换行"},         {Fault::KeypadEnterIgnored, "小键盘回车未发送"},
        {Fault::RepeatSends, "禁用状态或长按回车重复发送"},       {Fault::IgnoresOwnCanSend, "禁用状态或长按回车重复发送"},
        {Fault::ForgetsComposition, "未建立输入法组合文本"},      {Fault::SendsDuringComposition, "输入法选字回车被错误发送"},
    };
    // RepeatSends (5) and IgnoresOwnCanSend (6) expect the same message, so the fault's number is
    // printed to tell their rows apart.
    for (const Case& c : cases) EXPECT_EQ(failureOf(composerWith(c.fault)), c.message) << int(c.fault);
}

TEST(ComposerSelfCheck, NoEditorFailsAtSetUp) {
    EXPECT_EQ(failureOf([](QWidget* host, std::function<void()>) { return new QPlainTextEdit(host); }),
              "空输入框未正确显示可编辑区域");
    EXPECT_EQ(failureOf([](QWidget*, std::function<void()>) { return nullptr; }), "空输入框未正确显示可编辑区域");
}

// `deep` wins over `shallow` although it is nested further down: the whole subtree of `first` is
// searched before the next child. The starting widget itself counts as a match.
TEST(ComposerSelfCheck, FindEditorSearchesDepthFirstInChildOrder) {
    QWidget root;
    auto* first = new QWidget(&root);
    auto* nested = new QWidget(first);
    auto* deep = new ComposerTextView(nested);
    auto* shallow = new ComposerTextView(&root);
    EXPECT_EQ(ComposerSelfCheck::findEditor(&root), deep);
    EXPECT_EQ(ComposerSelfCheck::findEditor(shallow), shallow);
    EXPECT_EQ(ComposerSelfCheck::findEditor(nested), deep);
    QWidget empty;
    new QPlainTextEdit(&empty);
    EXPECT_EQ(ComposerSelfCheck::findEditor(&empty), nullptr);
    EXPECT_EQ(ComposerSelfCheck::findEditor(nullptr), nullptr);
}

}  // namespace
