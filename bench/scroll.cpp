// A consultation of 5,000 messages in the real window (offscreen), beside a
// plain list of the same texts with every row built:
// - 100 wheel steps (each followed by its repaint) near the newest message
//   and 2/5 and 7/10 of the way up (2,000 and 3,500 messages deep), in both;
// - resident memory after the window opened, after scrolling a page at a
//   time to the first message, and after scrolling back to the last.
// The two lists take turns at each depth, five times; medians.
// Prints the times, the ratios to the plain list and the memory figures.
//
// With "start", it opens the window instead over no history and over one of
// 1,000 relationships of 50 messages (100 MB), each in a process of its own,
// and prints the resident memory once the window has shown and the start's
// work on other threads has settled.
//
//   bench_scroll [messages]
//   bench_scroll start [relationships]

#include "BenchHistory.h"
#include "app/TandrilApplication.h"
#include "app/TandrilWindow.h"
#include "store/StorageFiles.h"
#include "ui/ConversationPane.h"
#include "ui/Fonts.h"
#include "ui/MessageView.h"
#include "ui/SystemModelSettings.h"
#include "ui/WorkspaceView.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string_view>

using namespace Qt::Literals::StringLiterals;
using Clock = std::chrono::steady_clock;

namespace {

double residentMB() {
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / 1e6;
}

void settle() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

// One wheel notch up (positive) or down over the list, and its repaint.
void wheel(QAbstractScrollArea* area, int notches) {
    QWidget* viewport = area->viewport();
    const QPointF at(viewport->width() / 2.0, viewport->height() / 2.0);
    QWheelEvent e(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, 120 * notches), Qt::NoButton, Qt::NoModifier,
                  Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(viewport, &e);
    QCoreApplication::processEvents();
}

double hundredSteps(QAbstractScrollArea* area) {
    const auto t0 = Clock::now();
    for (int i = 0; i < 50; ++i) wheel(area, 1);
    for (int i = 0; i < 50; ++i) wheel(area, -1);
    return std::chrono::duration<double>(Clock::now() - t0).count() * 1e3;
}

// The same texts as plain wrapped labels in one column, all built.
class PlainList : public QScrollArea {
public:
    explicit PlainList(const Conversation& c) {
        setWidgetResizable(true);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        auto* content = new QWidget;
        auto* column = new QVBoxLayout(content);
        column->setContentsMargins(28, 28, 28, 28);
        column->setSpacing(26);
        for (const ChatMessage& m : c.messages) {
            auto* label = new QLabel(m.text, content);
            label->setWordWrap(true);
            label->setTextInteractionFlags(Qt::TextSelectableByMouse);
            label->setFont(Fonts::system(14));
            column->addWidget(label);
        }
        setWidget(content);
    }
};

// Opens the window over a history of that many relationships (none for 0)
// and returns the resident memory once it has shown and settled.
double residentAfterStart(int relationships) {
    QTemporaryDir dir;
    const QString folder = dir.path() + u"/Tandril"_s;
    storage::makePrivateFolder(folder);
    if (relationships > 0) {
        QFile f(folder + u"/conversations.json"_s);
        f.open(QIODevice::WriteOnly);
        f.write(bench::historyFile(relationships));
    }
    AppStoreSetup setup;
    setup.resources = QStringLiteral(TANDRIL_RESOURCES);
    setup.storageFolder = folder;
    setup.defaults = std::make_shared<QSettings>(dir.path() + u"/settings.conf"_s, QSettings::IniFormat);
    malloc_trim(0);
    TandrilApplication application(std::move(setup), std::make_shared<SystemModelSettings>());
    application.window().resize(TandrilApplication::defaultWidth, TandrilApplication::defaultHeight);
    application.window().show();
    if (!QTest::qWaitForWindowExposed(&application.window())) return -1;
    // What other threads still make at start (the encoder's cache) lands meanwhile.
    QTest::qWait(3000);
    settle();
    return residentMB();
}

int startMemory(int relationships) {
    double figures[2] = {0, 0};
    for (int i = 0; i < 2; ++i) {
        int pipeFds[2];
        if (pipe(pipeFds) != 0) return 1;
        const pid_t child = fork();
        if (child == 0) {
            close(pipeFds[0]);
            int argc = 1;
            char name[] = "bench_scroll";
            char* argv[] = {name, nullptr};
            QApplication app(argc, argv);
            TandrilApplication::configure(app);
            const double mb = residentAfterStart(i == 0 ? 0 : relationships);
            if (write(pipeFds[1], &mb, sizeof mb) != sizeof mb) _exit(1);
            _exit(0);
        }
        close(pipeFds[1]);
        if (read(pipeFds[0], &figures[i], sizeof(double)) != sizeof(double)) return 1;
        close(pipeFds[0]);
        waitpid(child, nullptr, 0);
    }
    const double historyMB = double(bench::historyFile(relationships).size()) / 1e6;
    std::printf("resident after start: empty home %.1f MB, %.1f MB of history %.1f MB: %.2f MB per MB of history\n", figures[0],
                historyMB, figures[1], (figures[1] - figures[0]) / historyMB);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    if (argc > 1 && std::string_view(argv[1]) == "start") return startMemory(argc > 2 ? std::atoi(argv[2]) : 1000);
    QApplication app(argc, argv);
    TandrilApplication::configure(app);
    const int count = argc > 1 ? std::atoi(argv[1]) : 5000;

    QTemporaryDir dir;
    const QString folder = dir.path() + u"/Tandril"_s;
    storage::makePrivateFolder(folder);
    const Conversation conversation = bench::history(1, count).first();
    {
        QFile f(folder + u"/conversations.json"_s);
        f.open(QIODevice::WriteOnly);
        f.write(ConversationSnapshot{1, {conversation}, conversation.id}.encode());
    }
    const double before = residentMB();
    AppStoreSetup setup;
    setup.resources = QStringLiteral(TANDRIL_RESOURCES);
    setup.storageFolder = folder;
    setup.defaults = std::make_shared<QSettings>(dir.path() + u"/settings.conf"_s, QSettings::IniFormat);
    TandrilApplication application(std::move(setup), std::make_shared<SystemModelSettings>());
    TandrilWindow& window = application.window();
    window.resize(TandrilApplication::defaultWidth, TandrilApplication::defaultHeight);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) return 1;
    ConversationPane* pane = window.findChild<ConversationPane*>();
    if (!pane) return 1;
    for (int i = 0; i < 1000 && pane->scrollCount() == 0; ++i) QTest::qWait(5);
    settle();
    QScrollArea* list = pane->messageList();
    QScrollBar* bar = list->verticalScrollBar();
    const double opened = residentMB();

    // Pages up (as the Page Up key scrolls) until the view of message
    // `index` is built and at the top.
    const auto reach = [&](qsizetype index) {
        const QUuid id = conversation.messages.at(index).id;
        for (int i = 0; i < 1000000; ++i) {
            MessageView* v = pane->messageView(id);
            if (v && v->y() >= bar->value()) return true;
            bar->triggerAction(QAbstractSlider::SliderPageStepSub);
            QCoreApplication::processEvents();
        }
        return false;
    };
    // On to the first message, then back to the newest, a page at a time.
    const auto t0 = Clock::now();
    if (!reach(0)) return 1;
    settle();
    const double atFirst = residentMB();
    while (bar->value() < bar->maximum()) {
        bar->triggerAction(QAbstractSlider::SliderPageStepAdd);
        QCoreApplication::processEvents();
    }
    settle();
    const double roundTrip = std::chrono::duration<double>(Clock::now() - t0).count();
    const double back = residentMB();
    const qsizetype viewsAtEnd = pane->messageViews().size();

    // The plain list, as wide as the window's message list.
    const double plainBefore = residentMB();
    PlainList plain(conversation);
    plain.resize(list->size());
    plain.show();
    if (!QTest::qWaitForWindowExposed(&plain)) return 1;
    settle();
    const double plainBuilt = residentMB();

    // At each depth the two take turns, five times each; medians.
    struct Depth {
        int deep;
        double tandril = 0;
        double plain = 0;
    };
    // For 5,000 messages: the newest, 2,000 and 3,500 deep.
    QList<Depth> depths{{0}, {count * 2 / 5}, {count * 7 / 10}};
    const auto median = [](QList<double> v) {
        std::sort(v.begin(), v.end());
        return v.at(v.size() / 2);
    };
    for (Depth& d : depths) {
        if (d.deep >= count) continue;
        if (!reach(count - 1 - d.deep)) return 1;
        QWidget* row = plain.widget()->layout()->itemAt(count - 1 - d.deep)->widget();
        plain.verticalScrollBar()->setValue(row->y());
        settle();
        QList<double> t, p;
        for (int turn = 0; turn < 5; ++turn) {
            t.append(hundredSteps(list));
            p.append(hundredSteps(&plain));
        }
        d.tandril = median(t);
        d.plain = median(p);
    }

    std::printf("%d messages, %.1f MB of history\n", count, double(QFile(folder + u"/conversations.json"_s).size()) / 1e6);
    std::printf("100 wheel steps        Tandril      plain list   ratio\n");
    for (const Depth& d : depths)
        if (d.tandril > 0)
            std::printf("  %4d messages deep  %8.1f ms  %8.1f ms   %.2f\n", d.deep, d.tandril, d.plain, d.tandril / d.plain);
    std::printf(
        "resident memory: before the window %.1f MB, opened %.1f MB, at the first message %.1f MB, "
        "back at the last %.1f MB (ratio to opened %.2f; %lld views built; the round trip %.1f s)\n",
        before, opened, atFirst, back, back / opened, static_cast<long long>(viewsAtEnd), roundTrip);
    std::printf("the plain list with every row built: %.1f MB more\n", plainBuilt - plainBefore);
    return 0;
}
