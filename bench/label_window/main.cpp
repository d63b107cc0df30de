// The second baseline of the start-up benchmark: the bare window with one
// line of text, in the family given or Qt's default. Before any window with
// text can map, Qt fills its font database, opens a face and shapes the
// line; this shows what that alone costs beside the bare window.
//
//   bench_label_window TEXT [FAMILY]

#include <QApplication>
#include <QLabel>
#include <QWidget>

int main(int argc, char** argv) {
    const QString text = argc > 1 ? QString::fromUtf8(argv[1]) : QString();
    const QString family = argc > 2 ? QString::fromUtf8(argv[2]) : QString();
    QApplication app(argc, argv);
    QWidget window;
    window.resize(1260, 850);
    auto* label = new QLabel(text, &window);
    if (!family.isEmpty()) {
        QFont font = label->font();
        font.setFamilies({family});
        label->setFont(font);
    }
    label->move(24, 24);
    window.show();
    return app.exec();
}
