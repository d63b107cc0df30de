// Start-up until the window is mapped: the real program with a 10 MB history
// (100 relationships of 50 messages) and with none, beside a bare Qt window
// of the same size. Every program runs as a child under one X server, in
// turns, and the time runs from the fork to the MapNotify of its window.
// Prints the medians and the ratios to the bare window.
//
// Two more windows show what any text costs: the bare window with one Latin
// label, and with one Chinese label in the face the interface draws in.

#include "BenchHistory.h"
#include "app/TandrilApplication.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <X11/Xlib.h>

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

// Seconds from the fork until a window of the child is mapped; negative on
// a time-out.
double timeToMap(Display* display, const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    while (XPending(display)) {
        XEvent skipped;
        XNextEvent(display, &skipped);
    }
    const auto start = Clock::now();
    const pid_t child = spawn(argv, env);
    double seconds = -1;
    const int fd = ConnectionNumber(display);
    while (Clock::now() - start < std::chrono::seconds(60)) {
        if (!XPending(display)) {
            fd_set set;
            FD_ZERO(&set);
            FD_SET(fd, &set);
            timeval tv{0, 100000};
            select(fd + 1, &set, nullptr, nullptr, &tv);
            continue;
        }
        XEvent e;
        XNextEvent(display, &e);
        if (e.type == MapNotify) {
            seconds = std::chrono::duration<double>(Clock::now() - start).count();
            break;
        }
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    return seconds;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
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
    XSelectInput(x, DefaultRootWindow(x), SubstructureNotifyMask);
    XFlush(x);

    // Two homes: one with the large history, one with nothing at all.
    auto home = [&](const QString& name, bool withHistory) {
        const QString root = temp.path() + u'/' + name;
        QDir().mkpath(root + u"/data/Tandril"_s);
        QDir().mkpath(root + u"/config"_s);
        if (withHistory) {
            QFile f(root + u"/data/Tandril/conversations.json"_s);
            f.open(QIODevice::WriteOnly);
            f.write(bench::historyFile());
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
    const auto full = home(u"full"_s, true);
    const auto empty = home(u"empty"_s, false);
    const auto bare = home(u"bare"_s, false);
    // The window takes the desktop's family when that has Chinese, and
    // otherwise this one: the face fontconfig picks for sans-serif in Chinese.
    const std::string chinese = TandrilApplication::interfaceFamily(u"sans-serif"_s).toStdString();

    std::vector<double> bareTimes, latinTimes, chineseTimes, emptyTimes, fullTimes;
    for (int round = -1; round < rounds; ++round) {  // round -1 warms the caches
        const double b = timeToMap(x, {TANDRIL_BARE_WINDOW}, bare);
        const double l = timeToMap(x, {TANDRIL_LABEL_WINDOW, "Tandril"}, bare);
        const double c = timeToMap(x, {TANDRIL_LABEL_WINDOW, "看清关系，写好下一句", chinese}, bare);
        const double e = timeToMap(x, {TANDRIL_PROGRAM}, empty);
        QFile::remove(QString::fromStdString(empty[2].substr(5)) + u"/data/Tandril/conversations.json"_s);
        const double f = timeToMap(x, {TANDRIL_PROGRAM}, full);
        if (b < 0 || l < 0 || c < 0 || e < 0 || f < 0) {
            std::fprintf(stderr, "a window was not mapped within 60 s\n");
            break;
        }
        if (round < 0) continue;
        bareTimes.push_back(b);
        latinTimes.push_back(l);
        chineseTimes.push_back(c);
        emptyTimes.push_back(e);
        fullTimes.push_back(f);
    }
    XCloseDisplay(x);
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    if (bareTimes.empty()) return 1;

    const double b = median(bareTimes), e = median(emptyTimes), f = median(fullTimes);
    const double l = median(latinTimes), c = median(chineseTimes);
    std::printf("rounds %zu (medians)\n", bareTimes.size());
    std::printf("bare Qt window          %7.1f ms\n", b * 1e3);
    std::printf("  with one Latin label  %7.1f ms  ratio %.2f\n", l * 1e3, l / b);
    std::printf("  with one Chinese label%7.1f ms  ratio %.2f  (%s)\n", c * 1e3, c / b,
                chinese.empty() ? "no Chinese face" : chinese.c_str());
    std::printf("Tandril, empty history  %7.1f ms  ratio %.2f\n", e * 1e3, e / b);
    std::printf("Tandril, 10 MB history  %7.1f ms  ratio %.2f\n", f * 1e3, f / b);
    return 0;
}
