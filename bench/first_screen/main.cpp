// The fair limit of the start-up benchmark: Tandril's first screen built of
// plain Qt widgets, with the same texts, faces, symbols and sizes, and no
// store: the sidebar with its relationship rows, the conversation header,
// the status line, the newest message (or the empty state's starters) and
// the composer. Linked with Qt Widgets alone.
//
//   bench_first_screen SYMBOLS_FOLDER [FAMILY [SCREEN_FILE]]
//
// The screen file holds what the history shows first, one item a line:
// "row<TAB>name<TAB>goal" for a sidebar row, "title<TAB>text" for the
// header, "user<TAB>text" or "assistant<TAB>text" for a message ("\n" as
// "\\n"). Without it the screen is that of an empty home.

#include <QApplication>
#include <QBoxLayout>
#include <QFile>
#include <QFrame>
#include <QIcon>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QToolButton>

using namespace Qt::Literals::StringLiterals;

namespace {

// Set once at the top of main, before the first symbol() call reads it. Without a folder argument
// it stays empty, so "plus" resolves to "/plus.svg".
QString symbols;

QIcon symbol(const QString& name) { return QIcon(symbols + u"/"_s + name + u".svg"_s); }

// Copies the application font at each call, so a family set in main reaches only text made after
// that. Sizes are in pixels, not points, which keeps them independent of the screen's logical DPI.
QFont font(int px, QFont::Weight weight = QFont::Normal) {
    QFont f = QApplication::font();
    f.setPixelSize(px);
    f.setWeight(weight);
    return f;
}

// QLabel draws its text with the WindowText role, so the colour goes into a copy of the palette
// that is then set back. The parent owns the label; callers only have to place it in a layout.
QLabel* label(const QString& text, int px, QFont::Weight weight, const QColor& color, QWidget* parent) {
    auto* l = new QLabel(text, parent);
    l->setFont(font(px, weight));
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, color);
    l->setPalette(p);
    return l;
}

QLabel* icon(const QString& name, int px, QWidget* parent) {
    auto* l = new QLabel(parent);
    l->setPixmap(symbol(name).pixmap(px, px));
    return l;
}

// Sets no text colour: that comes from the ButtonText role of the palette around it, white in the
// sidebar. An empty iconName gives a button of text alone. Callers connect nothing to it, so a
// click has no effect.
QPushButton* button(const QString& text, const QString& iconName, int px, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    if (!iconName.isEmpty()) b->setIcon(symbol(iconName));
    b->setFont(font(px));
    b->setFlat(true);
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    // Read before QApplication is made, since that removes the options it recognises from argc and
    // argv. The positions therefore count the raw command line, and Qt's own options have to come
    // after all three arguments.
    symbols = argc > 1 ? QString::fromUtf8(argv[1]) : QString();
    const QString family = argc > 2 ? QString::fromUtf8(argv[2]) : QString();
    const QString screenFile = argc > 3 ? QString::fromUtf8(argv[3]) : QString();
    QApplication app(argc, argv);
    // Has to precede the first font() call, which copies the application font as it then is.
    if (!family.isEmpty()) {
        QFont f = QApplication::font();
        f.setFamilies({family});
        QApplication::setFont(f);
    }
    struct Row {
        QString name, goal;
    };
    QList<Row> rows;
    // Stays when the screen file has no title line; with several, the last one wins.
    QString title = u"新关系"_s;
    // The flag is true for the user's messages and false for the assistant's; file order is screen
    // order.
    QList<std::pair<bool, QString>> messages;
    // The name is tested first, so an empty one is never opened. A file that can't be opened gives
    // the empty screen as well, without a message.
    if (QFile f(screenFile); !screenFile.isEmpty() && f.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : f.readAll().split('\n')) {
            // Lines are split before "\\n" becomes a real line break, so a break inside a text
            // can't end its item. "row<TAB>Ann<TAB>be calm" gives three parts and is kept; the
            // empty piece after a final newline gives one part and matches nothing. An extra tab
            // in a text changes the count, and the line is dropped.
            const QStringList parts = QString::fromUtf8(line).replace(u"\\n"_s, u"\n"_s).split(u'\t');
            if (parts.size() == 3 && parts[0] == u"row") rows.append({parts[1], parts[2]});
            if (parts.size() == 2 && parts[0] == u"title") title = parts[1];
            if (parts.size() == 2 && (parts[0] == u"user" || parts[0] == u"assistant"))
                messages.append({parts[0] == u"user", parts[1]});
        }
    }
    const QColor white(255, 255, 255), ink = QColor::fromRgbF(0.16f, 0.13f, 0.20f), quiet = QColor::fromRgbF(0.43f, 0.39f, 0.48f),
                                       accent = QColor::fromRgbF(0.43f, 0.26f, 0.61f);

    // Made after app on the stack, so it is destroyed before it, together with the child widgets
    // it owns.
    QWidget window;
    window.resize(1260, 850);
    QPalette wp = window.palette();
    wp.setColor(QPalette::Window, QColor::fromRgbF(0.96f, 0.95f, 0.98f));
    wp.setColor(QPalette::WindowText, ink);
    window.setPalette(wp);
    window.setAutoFillBackground(true);
    auto* row = new QHBoxLayout(&window);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);

    auto* sidebar = new QWidget(&window);
    // Of the opening width of 1260, this leaves 1028 for the conversation side, which is added
    // last with the stretch.
    sidebar->setFixedWidth(232);
    QPalette sp = sidebar->palette();
    sp.setColor(QPalette::Window, QColor::fromRgbF(0.19f, 0.13f, 0.25f));
    sp.setColor(QPalette::WindowText, white);
    sp.setColor(QPalette::ButtonText, white);
    sidebar->setPalette(sp);
    // A child widget paints its palette's Window colour only with this on; otherwise the light
    // window would show through.
    sidebar->setAutoFillBackground(true);
    auto* side = new QVBoxLayout(sidebar);
    side->setContentsMargins(18, 20, 18, 20);
    side->setSpacing(22);
    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(11);
    titleRow->addWidget(icon(u"quote.bubble"_s, 28, sidebar));
    auto* titles = new QVBoxLayout;
    titles->setSpacing(3);
    titles->addWidget(label(u"Tandril"_s, 23, QFont::DemiBold, white, sidebar));
    titles->addWidget(label(u"看清关系，写好下一句"_s, 11, QFont::Normal, white, sidebar));
    titleRow->addLayout(titles, 1);
    side->addLayout(titleRow);
    side->addWidget(button(u"新建关系"_s, u"plus"_s, 13, sidebar));
    side->addWidget(label(u"关系与会话"_s, 12, QFont::Medium, white, sidebar));
    auto* list = new QScrollArea(sidebar);
    list->setFrameShape(QFrame::NoFrame);
    // Lets the content follow the viewport's width instead of keeping its size hint.
    list->setWidgetResizable(true);
    auto* listContent = new QWidget(list);
    auto* listColumn = new QVBoxLayout(listContent);
    listColumn->setContentsMargins(0, 0, 0, 0);
    listColumn->setSpacing(5);
    for (const Row& r : rows) {
        auto* line = new QHBoxLayout;
        // The sidebar's margins leave 196 of its 232 pixels. These margins, the 17 pixel symbol
        // and the spacing of 10 take 49 more, so a row's texts have at most 147.
        line->setContentsMargins(11, 11, 11, 11);
        line->setSpacing(10);
        line->addWidget(icon(u"person.crop.circle"_s, 17, listContent));
        auto* texts = new QVBoxLayout;
        texts->setSpacing(4);
        texts->addWidget(label(r.name, 13, QFont::Medium, white, listContent));
        texts->addWidget(label(r.goal, 11, QFont::Normal, white, listContent));
        line->addLayout(texts, 1);
        listColumn->addLayout(line);
    }
    // Takes the spare height, so that a few rows stay together at the top.
    listColumn->addStretch(1);
    list->setWidget(listContent);
    // Must follow setWidget, which turns the background fill on for the widget it receives. With
    // both fills off, the sidebar's own background shows behind the rows.
    list->viewport()->setAutoFillBackground(false);
    listContent->setAutoFillBackground(false);
    // The list takes the spare height, which holds the divider and the page buttons at the bottom.
    side->addWidget(list, 1);
    auto* divider = new QFrame(sidebar);
    divider->setFrameShape(QFrame::HLine);
    side->addWidget(divider);
    auto* pages = new QVBoxLayout;
    pages->setSpacing(8);
    pages->addWidget(button(u"隐私与资料"_s, u"lock.shield"_s, 13, sidebar));
    pages->addWidget(button(u"关系知识库"_s, u"books.vertical"_s, 13, sidebar));
    pages->addWidget(button(u"模型设置"_s, u"slider.horizontal.3"_s, 13, sidebar));
    pages->addWidget(button(u"关于Tandril"_s, u"info.circle"_s, 13, sidebar));
    side->addLayout(pages);
    side->addWidget(button(u"咨询与草稿已自动保存到本机"_s, u"lock.shield"_s, 11, sidebar));
    row->addWidget(sidebar);

    // A layout is no widget, so the widgets placed in it are given the window as their parent.
    auto* detail = new QVBoxLayout;
    detail->setSpacing(0);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(26, 22, 26, 12);
    auto* headerTitles = new QVBoxLayout;
    headerTitles->setSpacing(4);
    headerTitles->addWidget(label(title, 18, QFont::DemiBold, ink, &window));
    headerTitles->addWidget(label(u"咨询与草稿已自动保存到本机"_s, 11, QFont::Normal, quiet, &window));
    header->addLayout(headerTitles);
    header->addStretch(1);
    for (const QString& name : {u"square.and.arrow.up"_s, u"trash"_s}) {
        auto* b = new QToolButton(&window);
        b->setIcon(symbol(name));
        b->setAutoRaise(true);
        header->addWidget(b);
    }
    header->addWidget(button(u"背景与口吻"_s, u"sidebar.right"_s, 13, &window));
    detail->addLayout(header);
    auto* status = new QHBoxLayout;
    status->setContentsMargins(26, 0, 26, 16);
    status->addWidget(label(u"尚未连接模型 · 请先设置"_s, 11, QFont::Normal, quiet, &window));
    status->addStretch(1);
    status->addWidget(button(u"连接 / 模型设置"_s, QString(), 11, &window));
    detail->addLayout(status);

    auto* work = new QScrollArea(&window);
    work->setFrameShape(QFrame::NoFrame);
    work->setWidgetResizable(true);
    auto* content = new QWidget(work);
    auto* column = new QVBoxLayout(content);
    // Decided by messages alone: a file with only rows and a title still shows the starters, under
    // that title.
    if (messages.isEmpty()) {
        column->setContentsMargins(36, 32, 36, 32);
        column->setSpacing(18);
        column->addWidget(icon(u"bubble.left.and.text.bubble.right"_s, 35, content));
        column->addWidget(label(u"描述问题，\n我帮你分析和拟回复。"_s, 27, QFont::DemiBold, ink, content));
        column->addWidget(label(u"直接说最近发生的事，或选一个问题开始。\n在“背景与口吻”补充自己的表达习惯，让拟回复更像你。"_s,
                                14, QFont::Normal, quiet, content));
        // The alignment keeps the button at its own width; without it the column would be free to
        // stretch it across.
        column->addWidget(new QPushButton(u"看看示例"_s, content), 0, Qt::AlignLeading);
        for (const QString& s : {u"这句话怎么回"_s, u"还要继续投入吗"_s, u"想修复一次冲突"_s}) {
            QPushButton* b = button(s, u"arrow.up.left"_s, 14, content);
            // One width for all three, whatever the length of their texts.
            b->setFixedWidth(310);
            column->addWidget(b, 0, Qt::AlignLeading);
        }
    } else {
        column->setContentsMargins(28, 28, 28, 28);
        column->setSpacing(26);
        for (const auto& [user, text] : messages) {
            auto* head = new QHBoxLayout;
            head->setSpacing(8);
            head->addWidget(icon(user ? u"person.crop.circle"_s : u"quote.bubble"_s, 15, content));
            head->addWidget(label(user ? u"我的问题"_s : u"Tandril的建议"_s, 12, QFont::DemiBold, accent, content));
            head->addStretch(1);
            // Comes after the stretch, so the copy button sits at the right edge, and only on
            // answers.
            if (!user) {
                auto* copy = new QToolButton(content);
                copy->setIcon(symbol(u"doc.on.doc"_s));
                copy->setAutoRaise(true);
                head->addWidget(copy);
            }
            column->addLayout(head);
            QLabel* body = label(text, 14, QFont::Normal, ink, content);
            // Without wrapping, a long paragraph would set the column's minimum width and make the
            // area scroll sideways.
            body->setWordWrap(true);
            body->setTextInteractionFlags(Qt::TextSelectableByMouse);
            column->addWidget(body);
        }
    }
    // Serves both branches: spare height goes below the content, not between its items.
    column->addStretch(1);
    work->setWidget(content);
    // The only stretch in this column, so a taller window enlarges the messages first.
    detail->addWidget(work, 1);

    auto* composer = new QVBoxLayout;
    composer->setContentsMargins(26, 14, 26, 14);
    composer->setSpacing(8);
    composer->addWidget(label(u"你想问什么？"_s, 13, QFont::DemiBold, ink, &window));
    auto* edit = new QPlainTextEdit(&window);
    edit->setMinimumHeight(96);
    edit->setFont(font(14));
    composer->addWidget(edit);
    auto* actions = new QHBoxLayout;
    actions->addWidget(button(u"导入截图"_s, u"photo"_s, 13, &window));
    actions->addWidget(button(u"导入文字"_s, QString(), 13, &window));
    actions->addWidget(label(u"回车发送 · Shift＋回车换行"_s, 11, QFont::Normal, quiet, &window));
    actions->addStretch(1);
    // A fixed text, not tied to the editor: it reads 0 whatever is typed.
    actions->addWidget(label(u"0 / 40,000"_s, 11, QFont::Normal, quiet, &window));
    actions->addWidget(new QPushButton(u"生成建议"_s, &window));
    composer->addLayout(actions);
    composer->addWidget(label(u"截图在本机识字，文字作为隐藏附件；原图不发送。"_s, 10, QFont::Normal, quiet, &window));
    detail->addLayout(composer);
    row->addLayout(detail, 1);

    // Shown only once the whole tree is built, so the first paint already covers the complete
    // screen.
    window.show();
    return app.exec();
}
