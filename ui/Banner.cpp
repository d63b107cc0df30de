/*
 * Draws a tinted strip with an icon, a message and a close button, in an error or a success colour
 * fixed at construction. Closing only emits closeRequested: the banner neither hides nor deletes
 * itself, so its owner has to react.
 */
#include "ui/Banner.h"

#include "ui/Fonts.h"
#include "ui/Palette.h"
#include "ui/Symbols.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QToolButton>

using namespace Qt::Literals::StringLiterals;

namespace {

// The desktop's red for a faint error background.
const QColor& systemRed() {
    static const QColor c = QColor::fromRgbF(1.0f, 0.23f, 0.19f);
    return c;
}

}  // namespace

QColor Banner::errorColor() { return QColor::fromRgbF(0.58f, 0.18f, 0.16f); }

Banner::Banner(const QString& text, bool isError, QWidget* parent) : QWidget(parent), m_isError(isError) {
    const QColor foreground = isError ? errorColor() : Palette::success();
    // Takes the full width, but Maximum keeps the layout from making it taller than its content
    // asks for.
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Maximum);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(20, 11, 20, 11);
    row->setSpacing(10);
    row->setAlignment(Qt::AlignTop);

    auto* icon = new QLabel(this);
    icon->setFixedSize(15, 15);
    // Rendered for the label's pixel ratio, so the icon stays sharp on a high-density screen.
    icon->setPixmap(Symbols::icon(isError ? u"exclamationmark.circle" : u"checkmark.circle", foreground)
                        .pixmap(icon->size(), icon->devicePixelRatioF()));
    row->addWidget(icon, 0, Qt::AlignTop);

    m_text = new QLabel(text, this);
    m_text->setObjectName(u"bannerText"_s);
    // Keeps angle brackets in a message as characters; automatic detection could render them as
    // markup.
    m_text->setTextFormat(Qt::PlainText);
    m_text->setWordWrap(true);
    m_text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_text->setFont(Fonts::system(12));
    QPalette p = m_text->palette();
    // Both text roles get the colour, so the message keeps it whichever one the label paints with.
    p.setColor(QPalette::WindowText, foreground);
    p.setColor(QPalette::Text, foreground);
    m_text->setPalette(p);
    row->addWidget(m_text, 1, Qt::AlignTop);

    m_close = new QToolButton(this);
    m_close->setObjectName(u"bannerClose"_s);
    m_close->setAutoRaise(true);
    m_close->setIcon(Symbols::icon(u"xmark", foreground));
    m_close->setIconSize(QSize(11, 11));
    m_close->setAccessibleName(u"关闭提示"_s);
    m_close->setToolTip(u"关闭提示"_s);
    m_close->setCursor(Qt::PointingHandCursor);
    connect(m_close, &QToolButton::clicked, this, &Banner::closeRequested);
    row->addWidget(m_close, 0, Qt::AlignTop);
}

QString Banner::text() const { return m_text->text(); }

void Banner::setText(const QString& text) { m_text->setText(text); }

void Banner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // At 7 percent opacity the parent's background still shows through.
    painter.fillRect(rect(), Palette::withOpacity(m_isError ? systemRed() : Palette::success(), 0.07));
}
