// The baseline of the start-up benchmark: an empty Qt window of the size the
// real window opens with, in a program linked with Qt Widgets alone.

#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QWidget window;
    window.resize(1260, 850);
    window.show();
    return app.exec();
}
