// The real program under a real window manager (openbox) beside a panel that
// reserves an edge of the screen, as a user first meets it: the window's
// frame, title bar included, opens inside the work area the panel leaves,
// and "hello world" typed the moment the window is active lands in the
// composer and makes nothing.

#include "XServer.h"
#include "support/AsyncTest.h"
#include "support/RunTandril.h"

#include <gtest/gtest.h>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRect>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cmath>
#include <optional>
#include <ostream>
#include <vector>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int panelHeight = 40;

struct Desk {
    int width;
    int height;
    double scale;
    bool panelOnTop;
};

std::string nameOf(const Desk& d) {
    return std::to_string(d.width) + "x" + std::to_string(d.height) + "_at_" + std::to_string(int(std::lround(d.scale * 100))) +
           (d.panelOnTop ? "_panel_top" : "_panel_bottom");
}
void PrintTo(const Desk& d, std::ostream* os) { *os << nameOf(d); }
std::string text(const std::optional<QRect>& r) {
    if (!r) return "(none)";
    return std::to_string(r->x()) + ',' + std::to_string(r->y()) + ' ' + std::to_string(r->width()) + 'x' +
           std::to_string(r->height());
}

// A connection to the display and the few properties the test reads.
class X {
public:
    explicit X(const QString& display) : m_x(XOpenDisplay(display.toLatin1().constData())) {}
    ~X() {
        if (m_x) XCloseDisplay(m_x);
    }
    X(const X&) = delete;
    X& operator=(const X&) = delete;
    Display* operator*() const { return m_x; }
    bool ok() const { return m_x != nullptr; }
    Atom atom(const char* name) const { return XInternAtom(m_x, name, False); }
    Window root() const { return DefaultRootWindow(m_x); }

    // The 32-bit values of a property, empty when it is not set.
    std::vector<unsigned long> cardinals(Window w, const char* name, Atom type = XA_CARDINAL) const {
        std::vector<unsigned long> values;
        Atom actual = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(m_x, w, atom(name), 0, 64, False, type, &actual, &format, &count, &after, &data) == Success &&
            data && format == 32) {
            const auto* longs = reinterpret_cast<const unsigned long*>(data);
            values.assign(longs, longs + count);
        }
        if (data) XFree(data);
        return values;
    }

    // The first work area the window manager announces.
    std::optional<QRect> workArea() const {
        const auto area = cardinals(root(), "_NET_WORKAREA");
        if (area.size() < 4) return std::nullopt;
        return QRect(int(area[0]), int(area[1]), int(area[2]), int(area[3]));
    }

    // The managed window of that process, once the window manager lists it.
    std::optional<Window> clientOf(qint64 pid) const {
        for (unsigned long w : cardinals(root(), "_NET_CLIENT_LIST", XA_WINDOW)) {
            const auto owner = cardinals(Window(w), "_NET_WM_PID");
            if (!owner.empty() && qint64(owner.front()) == pid) return Window(w);
        }
        return std::nullopt;
    }

    // The window with the frame the window manager draws around it, on the
    // root's coordinates; none until the manager has said how wide the frame is.
    std::optional<QRect> frameOf(Window client) const {
        const auto extents = cardinals(client, "_NET_FRAME_EXTENTS");
        if (extents.size() != 4) return std::nullopt;
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(m_x, client, &attributes) || attributes.map_state != IsViewable) return std::nullopt;
        int x = 0, y = 0;
        Window child = 0;
        if (!XTranslateCoordinates(m_x, client, root(), 0, 0, &x, &y, &child)) return std::nullopt;
        const int left = int(extents[0]), right = int(extents[1]), top = int(extents[2]), bottom = int(extents[3]);
        return QRect(x - left, y - top, attributes.width + left + right, attributes.height + top + bottom);
    }

    bool isActive(Window client) const {
        const auto active = cardinals(root(), "_NET_ACTIVE_WINDOW", XA_WINDOW);
        return !active.empty() && Window(active.front()) == client;
    }

private:
    Display* m_x;
};

// A dock reserving `panelHeight` pixels at the top or bottom edge, as a
// desktop's panel does, for the life of the object: a client of its own.
class Panel {
public:
    Panel(const QString& display, const Desk& desk) : m_x(display) {
        if (!m_x.ok()) return;
        const int y = desk.panelOnTop ? 0 : desk.height - panelHeight;
        m_window = XCreateSimpleWindow(*m_x, m_x.root(), 0, y, unsigned(desk.width), panelHeight, 0, 0, 0x303030);
        const Atom dock = m_x.atom("_NET_WM_WINDOW_TYPE_DOCK");
        XChangeProperty(*m_x, m_window, m_x.atom("_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(&dock), 1);
        // left, right, top, bottom; then the start and end of each along its edge.
        long strut[12] = {};
        if (desk.panelOnTop) {
            strut[2] = panelHeight;
            strut[9] = desk.width - 1;
        } else {
            strut[3] = panelHeight;
            strut[11] = desk.width - 1;
        }
        XChangeProperty(*m_x, m_window, m_x.atom("_NET_WM_STRUT"), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(strut), 4);
        XChangeProperty(*m_x, m_window, m_x.atom("_NET_WM_STRUT_PARTIAL"), XA_CARDINAL, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(strut), 12);
        mapped();
    }
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;

    // Whether the window manager has mapped the panel; asks it (again) while
    // not: a window manager still starting can miss the first request.
    bool mapped() const {
        if (!m_x.ok()) return false;
        XWindowAttributes attributes;
        if (XGetWindowAttributes(*m_x, m_window, &attributes) && attributes.map_state == IsViewable) return true;
        XMapWindow(*m_x, m_window);
        XSync(*m_x, False);
        return false;
    }

private:
    X m_x;
    Window m_window = 0;
};

// A process ended at the end of the test, asked first as a user's session asks.
class Child {
public:
    Child(const QString& program, const QStringList& arguments, const QProcessEnvironment& env) {
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(program, arguments);
    }
    ~Child() {
        if (m_process.state() == QProcess::NotRunning) return;
        m_process.terminate();
        if (!m_process.waitForFinished(60000)) m_process.kill();
        m_process.waitForFinished(10000);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    QProcess& process() { return m_process; }

private:
    QProcess m_process;
};

class WindowManagerTest : public ::testing::TestWithParam<Desk> {
protected:
    PrivateHome home;

    QProcessEnvironment environment(const QString& display) const {
        QProcessEnvironment env = home.environment();
        env.insert(u"DISPLAY"_s, display);
        env.insert(u"QT_QPA_PLATFORM"_s, u"xcb"_s);
        env.insert(u"QT_SCALE_FACTOR"_s, QString::number(GetParam().scale));
        for (const QString& other :
             {u"QT_SCREEN_SCALE_FACTORS"_s, u"QT_AUTO_SCREEN_SCALE_FACTOR"_s, u"QT_ENABLE_HIGHDPI_SCALING"_s})
            env.remove(other);
        // libxkbcommon-x11 gives strndup a name without a closing NUL, as
        // strndup allows; the strict string check would stop the program there.
        if (QString asan = env.value(u"ASAN_OPTIONS"_s); !asan.isEmpty())
            env.insert(u"ASAN_OPTIONS"_s, asan.replace(u"strict_string_checks=1"_s, u"strict_string_checks=0"_s));
        return env;
    }

    // The relationships on disk and the selected one's saved draft.
    struct History {
        qsizetype relationships = 0;
        QString draft;
    };
    History history() const {
        QFile file(home.dataHome() + u"/Tandril/conversations.json"_s);
        if (!file.open(QIODevice::ReadOnly)) return {};
        const QJsonObject top = QJsonDocument::fromJson(file.readAll()).object();
        const QJsonArray list = top.value(u"conversations"_s).toArray();
        History h{list.size(), {}};
        for (const QJsonValue& c : list)
            if (c.toObject().value(u"id"_s) == top.value(u"selectedID"_s))
                h.draft = c.toObject().value(u"savedDraft"_s).toString();
        return h;
    }
};

TEST_P(WindowManagerTest, TheFrameOpensInsideTheWorkAreaAndTypingAtOnceGoesToTheComposer) {
    const Desk desk = GetParam();
    XServer server(desk.width, desk.height);
    ASSERT_TRUE(server.ready()) << "Xvfb did not start (scripts/install-deps.sh installs xvfb)";
    X x(server.display());
    ASSERT_TRUE(x.ok());
    const QProcessEnvironment env = environment(server.display());

    Child openbox(u"openbox"_s, {u"--sm-disable"_s}, env);
    ASSERT_TRUE(openbox.process().waitForStarted(30000)) << "openbox did not start (scripts/install-deps.sh installs it)";
    // Its work area is announced once it has started: a dock mapped earlier
    // can be missed as it takes over the screen.
    ASSERT_TRUE(waitUntil([&] { return x.workArea().has_value(); }, 60000)) << "openbox does not manage the screen";
    const Panel panel(server.display(), desk);
    const QRect work(0, desk.panelOnTop ? panelHeight : 0, desk.width, desk.height - panelHeight);
    ASSERT_TRUE(waitUntil([&] { return panel.mapped() && x.workArea() == work; }, 60000))
        << "the panel's strut is not in the work area: " << text(x.workArea());

    Child tandril(tandrilExecutable(), {}, env);
    ASSERT_TRUE(tandril.process().waitForStarted(30000));
    const qint64 pid = tandril.process().processId();
    std::optional<Window> client;
    ASSERT_TRUE(waitUntil(
        [&] {
            client = x.clientOf(pid);
            return client.has_value();
        },
        120000))
        << "no window: " << tandril.process().readAll().toStdString();

    // Framed: the frame as the window manager drew it, once it fits.
    std::optional<QRect> frame;
    const auto fits = [&] {
        frame = x.frameOf(*client);
        return frame && work.contains(*frame);
    };
    EXPECT_TRUE(waitUntil(fits, 60000)) << "the frame " << text(frame) << " leaves the work area " << text(work);

    // The first keys, typed the moment the window has the focus.
    ASSERT_TRUE(waitUntil([&] { return x.isActive(*client); }, 60000)) << "the window is never active";
    const qsizetype before = std::max<qsizetype>(1, history().relationships);
    QProcess typing;
    typing.setProcessEnvironment(env);
    typing.start(u"xdotool"_s, {u"type"_s, u"--delay"_s, u"30"_s, u"hello world"_s});
    ASSERT_TRUE(typing.waitForStarted(30000)) << "xdotool did not start (scripts/install-deps.sh installs it)";
    ASSERT_TRUE(typing.waitForFinished(60000));
    EXPECT_TRUE(waitUntil([&] { return history().draft == u"hello world"; }, 60000))
        << "the draft on disk: " << history().draft.toStdString();
    EXPECT_EQ(history().relationships, before) << "a typed key made a relationship";
    EXPECT_TRUE(fits()) << "the frame " << text(frame) << " left the work area " << text(work);
}

INSTANTIATE_TEST_SUITE_P(Desks, WindowManagerTest,
                         ::testing::Values(Desk{1366, 768, 1.0, false}, Desk{1366, 768, 1.25, false}, Desk{1366, 768, 1.5, false},
                                           Desk{1280, 720, 1.0, false}, Desk{1920, 1080, 1.5, false}, Desk{1366, 768, 1.0, true},
                                           Desk{1280, 800, 1.25, true}),
                         [](const ::testing::TestParamInfo<Desk>& info) { return nameOf(info.param); });

}  // namespace
