#include "ui/ViewKit.h"

#include <QImage>
#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

#include <memory>

using namespace Qt::Literals::StringLiterals;

namespace {

// Pixels of the rendered widget close to `color`.
int pixelsNear(QWidget& widget, const QColor& color) {
    widget.ensurePolished();
    widget.resize(widget.sizeHint());
    const QImage image = widget.grab().toImage();
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - color.red()) < 40 && std::abs(c.green() - color.green()) < 40 &&
                std::abs(c.blue() - color.blue()) < 40)
                ++n;
        }
    return n;
}

// The text colour holds in the window in front and behind; a disabled label
// or button still reads as disabled.
TEST(ViewKit, TextColourShowsWhileEnabledAndYieldsToTheDisabledColour) {
    const QColor red(220, 0, 0);
    std::unique_ptr<QWidget> widgets[] = {std::make_unique<QLabel>(u"删除密钥"_s), std::make_unique<QPushButton>(u"删除密钥"_s)};
    for (const std::unique_ptr<QWidget>& w : widgets) {
        SCOPED_TRACE(w->metaObject()->className());
        const QPalette before = w->palette();
        ViewKit::setTextColor(w.get(), red);
        for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive})
            for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
                EXPECT_EQ(w->palette().color(group, role), red);
        for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
            EXPECT_EQ(w->palette().color(QPalette::Disabled, role), before.color(QPalette::Disabled, role));

        EXPECT_GT(pixelsNear(*w, red), 0);
        w->setEnabled(false);
        EXPECT_EQ(pixelsNear(*w, red), 0);
    }
}

// A page's text is reached by Tab and shows a text cursor; a card's or an
// error line's only by a click into it.
TEST(ViewKit, SelectableLabelIsReachedAsAsked) {
    std::unique_ptr<QLabel> byClick(ViewKit::selectableLabel(u"文字"_s, 12));
    std::unique_ptr<QLabel> byTab(ViewKit::selectableLabel(u"文字"_s, 12, QFont::Normal, nullptr, ViewKit::Reach::Tab));
    for (QLabel* l : {byClick.get(), byTab.get()}) {
        EXPECT_TRUE(l->wordWrap());
        EXPECT_EQ(l->textFormat(), Qt::PlainText);
        EXPECT_TRUE(l->textInteractionFlags().testFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard));
    }
    EXPECT_EQ(byClick->focusPolicy(), Qt::ClickFocus);
    EXPECT_EQ(byTab->focusPolicy(), Qt::StrongFocus);
    EXPECT_EQ(byTab->cursor().shape(), Qt::IBeamCursor);
}

}  // namespace
