// Start-up until the window is mapped and until its first complete paint:
// the real program with no history, a 10 MB one (100 relationships of 50
// messages) and a 100 MB one (1,000 of 50), beside the fair limit, a copy of
// the first screen in plain Qt widgets with the same texts, faces and symbols
// and no store (bench_first_screen), for an empty home and for a history's
// first screen. Every program runs as a child under one X server, in turns;
// the time runs from the fork to the MapNotify of its window, and to the
// last damage of at least a tenth of the window's area that the X server
// reports before the window has been still for 1.5 s (a caret blinking or a
// status line changing is smaller). Prints the medians and the ratios, and
// each program's resident memory (VmRSS) once its window has been still, and
// the most it held on the way there (VmHWM).
//
// Three more windows show what any window and any text cost: a bare window,
// the same with one Latin label, and with one Chinese label in the face the
// interface draws in.
//
//   bench_startup [rounds [largest history in MB: 10 or 100]]

#include "BenchHistory.h"
#include "app/TandrilApplication.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>

#include <fcntl.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace Qt::Literals::StringLiterals;
using Clock = std::chrono::steady_clock;

namespace {

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    execv(args[0], args.data());
    _exit(127);
}

struct Times {
    double map = -1;     // seconds from the fork to the MapNotify
    double paint = -1;   // and to the last large damage
    double rssMB = -1;   // resident memory once the window has been still
    double peakMB = -1;  // the most it held on the way (VmHWM)
};

// A line of a process's status in MB ("VmRSS", "VmHWM"), or -1.
double statusMB(pid_t pid, const QByteArray& key) {
    QFile status(u"/proc/"_s + QString::number(pid) + u"/status"_s);
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith(QByteArray(key + ':')))
            return line.mid(key.size() + 1).trimmed().split(' ').first().toDouble() / 1024.0;
    return -1;
}

// Times a child's start-up; negative times on a time-out.
Times timeToShow(Display* display, int damageEvent, const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    while (XPending(display)) {
        XEvent skipped;
        XNextEvent(display, &skipped);
    }
    const auto start = Clock::now();
    const pid_t child = spawn(argv, env);
    Times times;
    long area = 0;
    auto lastLarge = Clock::now();
    const int fd = ConnectionNumber(display);
    while (Clock::now() - start < std::chrono::seconds(60)) {
        if (times.map >= 0 && Clock::now() - lastLarge > std::chrono::milliseconds(1500)) break;
        if (!XPending(display)) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(fd, &set);
            timeval tv{0, 20000};
            select(fd + 1, &set, nullptr, nullptr, &tv);
            continue;
        }
        XEvent e;
        XNextEvent(display, &e);
        const double now = std::chrono::duration<double>(Clock::now() - start).count();
        if (e.type == MapNotify && times.map < 0) {
            times.map = now;
            lastLarge = Clock::now();
            XWindowAttributes attributes;
            XGetWindowAttributes(display, e.xmap.window, &attributes);
            area = long(attributes.width) * attributes.height;
            XDamageCreate(display, e.xmap.window, XDamageReportRawRectangles);
            XFlush(display);
        } else if (e.type == damageEvent + XDamageNotify) {
            const auto& d = reinterpret_cast<const XDamageNotifyEvent&>(e);
            if (long(d.area.width) * d.area.height * 10 >= area) {
                times.paint = now;
                lastLarge = Clock::now();
            }
        }
    }
    times.rssMB = statusMB(child, "VmRSS");
    times.peakMB = statusMB(child, "VmHWM");
    // The damage object goes with the child's window.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    XSync(display, True);
    if (times.map < 0) times.paint = -1;
    return times;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
    const int largest = argc > 2 ? std::atoi(argv[2]) : 100;
    QTemporaryDir temp;
    const std::string display = ":" + std::to_string(100 + getpid() % 800);
    const pid_t server = spawn({"/usr/bin/Xvfb", display, "-screen", "0", "1600x1000x24", "-nolisten", "tcp"}, {});
    Display* x = nullptr;
    for (int i = 0; i < 100 && !x; ++i) {
        usleep(100000);
        x = XOpenDisplay(display.c_str());
    }
    if (!x) {
        std::fprintf(stderr, "no X server\n");
        kill(server, SIGTERM);
        return 1;
    }
    int damageEvent = 0, damageError = 0;
    if (!XDamageQueryExtension(x, &damageEvent, &damageError)) {
        std::fprintf(stderr, "no damage extension\n");
        kill(server, SIGTERM);
        return 1;
    }
    XSelectInput(x, DefaultRootWindow(x), SubstructureNotifyMask);
    XFlush(x);

    // Homes with a history of that many relationships of 50 messages, or none.
    auto home = [&](const QString& name, int relationships) {
        const QString root = temp.path() + u'/' + name;
        QDir().mkpath(root + u"/data/Tandril"_s);
        QDir().mkpath(root + u"/config"_s);
        if (relationships > 0) {
            QFile f(root + u"/data/Tandril/conversations.json"_s);
            f.open(QIODevice::WriteOnly);
            f.write(bench::historyFile(relationships));
            f.setPermissions(QFile::ReadOwner | QFile::WriteOwner);
        }
        const std::string r = root.toStdString();
        return std::vector<std::string>{"DISPLAY=" + display,
                                        "QT_QPA_PLATFORM=xcb",
                                        "HOME=" + r,
                                        "XDG_DATA_HOME=" + r + "/data",
                                        "XDG_CONFIG_HOME=" + r + "/config",
                                        "XDG_RUNTIME_DIR=" + r,
                                        "DBUS_SESSION_BUS_ADDRESS=unix:path=" + r + "/no-bus"};
    };
    const auto empty = home(u"empty"_s, 0);
    const auto ten = home(u"ten"_s, 100);
    const auto hundred = largest >= 100 ? home(u"hundred"_s, 1000) : std::vector<std::string>{};
    const auto bare = home(u"bare"_s, 0);
    // The window takes the desktop's family when that has Chinese, and
    // otherwise this one: the face fontconfig picks for sans-serif in Chinese.
    const std::string chinese = TandrilApplication::interfaceFamily(u"sans-serif"_s).toStdString();
    // What a history's first screen shows: the first rows of the sidebar,
    // the selected relationship's name and its newest message.
    const std::string screen = temp.path().toStdString() + "/screen.txt";
    {
        const QList<Conversation> list = bench::history(12);
        QByteArray lines;
        for (const Conversation& c : list) lines += "row\t" + c.profile.alias.toUtf8() + '\t' + c.profile.goal.toUtf8() + '\n';
        lines += "title\t" + list.first().profile.alias.toUtf8() + '\n';
        const ChatMessage& newest = list.first().messages.last();
        lines += (newest.role == MessageRole::User ? "user\t" : "assistant\t") + newest.text.toUtf8().replace("\n", "\\n") + '\n';
        QFile f(QString::fromStdString(screen));
        f.open(QIODevice::WriteOnly);
        f.write(lines);
    }
    const std::vector<std::string> plainEmpty{TANDRIL_FIRST_SCREEN, TANDRIL_SYMBOLS, chinese};
    const std::vector<std::string> plainHistory{TANDRIL_FIRST_SCREEN, TANDRIL_SYMBOLS, chinese, screen};

    struct Case {
        const char* name;
        std::vector<std::string> argv;
        const std::vector<std::string>* env;
        std::vector<double> map, paint, rss, peak;
    };
    std::vector<Case> cases{
        {"bare Qt window", {TANDRIL_BARE_WINDOW}, &bare, {}, {}, {}, {}},
        {"  with one Latin label", {TANDRIL_LABEL_WINDOW, "Tandril"}, &bare, {}, {}, {}, {}},
        {"  with one Chinese label", {TANDRIL_LABEL_WINDOW, "看清关系，写好下一句", chinese}, &bare, {}, {}, {}, {}},
        {"plain first screen, empty", plainEmpty, &bare, {}, {}, {}, {}},
        {"plain first screen, history", plainHistory, &bare, {}, {}, {}, {}},
        {"Tandril, empty home", {TANDRIL_PROGRAM}, &empty, {}, {}, {}, {}},
        {"Tandril, 10 MB history", {TANDRIL_PROGRAM}, &ten, {}, {}, {}, {}},
    };
    if (!hundred.empty()) cases.push_back({"Tandril, 100 MB history", {TANDRIL_PROGRAM}, &hundred, {}, {}, {}, {}});
    for (int round = -1; round < rounds; ++round) {  // round -1 warms the caches
        for (Case& c : cases) {
            const Times t = timeToShow(x, damageEvent, c.argv, *c.env);
            if (c.env == &empty)
                QFile::remove(QString::fromStdString(empty[2].substr(5)) + u"/data/Tandril/conversations.json"_s);
            if (t.map < 0 || t.paint < 0) {
                std::fprintf(stderr, "%s: no window mapped and painted within 60 s\n", c.name);
                XCloseDisplay(x);
                kill(server, SIGTERM);
                return 1;
            }
            if (round < 0) continue;
            c.map.push_back(t.map);
            c.paint.push_back(t.paint);
            c.rss.push_back(t.rssMB);
            c.peak.push_back(t.peakMB);
        }
    }
    XCloseDisplay(x);
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);

    std::printf(
        "rounds %d (medians; map / first complete paint; ratios to the plain first screen%s; resident MB once still, and its "
        "peak)\n",
        rounds, chinese.empty() ? ", no Chinese face" : "");
    const double emptyMap = median(cases[3].map), emptyPaint = median(cases[3].paint);
    const double historyMap = median(cases[4].map), historyPaint = median(cases[4].paint);
    for (const Case& c : cases) {
        const double m = median(c.map), p = median(c.paint);
        const bool real = c.argv.front() == TANDRIL_PROGRAM;
        const bool isEmpty = c.env == &empty;
        std::printf("%-30s %7.1f / %7.1f ms  %6.1f MB (peak %6.1f)", c.name, m * 1e3, p * 1e3, median(c.rss), median(c.peak));
        if (real)
            std::printf("   ratio %.2f / %.2f", m / (isEmpty ? emptyMap : historyMap), p / (isEmpty ? emptyPaint : historyPaint));
        std::printf("\n");
    }
    return 0;
}
