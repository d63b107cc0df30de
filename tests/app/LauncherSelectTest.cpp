/*
 * Feeds fixed argument lists to Launcher::select and compares the mode and switch position it
 * returns with the expected ones. No process is started: the rows are plain data, and one loop
 * runs them all. Rows that differ only in the order or number of arguments pin down which switch
 * wins when several could.
 */
#include "app/Launcher.h"

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;
using Launcher::Mode;

namespace {

// Rows are brace-initialised, so the field order must match the table below.
struct Case {
    QStringList args;
    Mode mode;
    // Index of the winning switch in args, counting the program name as 0; -1 goes with
    // Mode::Application, when no switch is taken.
    qsizetype position;
};

TEST(LauncherSelect, FirstMatchingSwitchOfTheTableWins) {
    // A switch's argument may itself look like a switch: "--import-archive --self-check" gives
    // ImportArchive at 1, but reversed, "--import-archive" has nothing after it and SelfCheck
    // wins.
    const Case cases[] = {
        {{u"tandril"_s}, Mode::Application, -1},
        {{u"tandril"_s, u"--ui-demo"_s}, Mode::Application, -1},
        // Table order, not command-line order.
        {{u"tandril"_s, u"--self-check"_s, u"--composer-check"_s}, Mode::Composer, 2},
        {{u"tandril"_s, u"--usability-check"_s, u"--app-status-check"_s}, Mode::AppStatus, 2},
        {{u"tandril"_s, u"--persistence-check"_s, u"seed"_s, u"/r"_s, u"--refine-check"_s, u"out"_s}, Mode::Refine, 4},
        // Missing arguments: passed over, the scan goes on.
        {{u"tandril"_s, u"--refine-check"_s}, Mode::Application, -1},
        {{u"tandril"_s, u"--upgrade-check"_s, u"memory"_s, u"http://127.0.0.1:1"_s}, Mode::Application, -1},
        {{u"tandril"_s, u"--persistence-check"_s, u"seed"_s}, Mode::Application, -1},
        {{u"tandril"_s, u"--import-archive"_s, u"--self-check"_s}, Mode::ImportArchive, 1},
        {{u"tandril"_s, u"--self-check"_s, u"--import-archive"_s}, Mode::SelfCheck, 1},
        {{u"tandril"_s, u"--refine-check"_s, u"--usability-check"_s}, Mode::Refine, 1},
        // Only the first occurrence counts.
        {{u"tandril"_s, u"--direct-send-check"_s, u"x"_s, u"--direct-send-check"_s}, Mode::DirectSend, 1},
        {{u"tandril"_s, u"a"_s, u"--natural-live-check"_s}, Mode::Application, -1},
        {{u"tandril"_s, u"--upgrade-check"_s, u"m"_s, u"e"_s, u"r"_s}, Mode::Upgrade, 1},
        {{u"tandril"_s, u"--clean-archive"_s, u"--import-archive"_s, u"f"_s}, Mode::CleanArchive, 1},
    };
    for (const Case& c : cases) {
        Launcher::Selection s = Launcher::select(c.args);
        // EXPECT lets later rows run after a mismatch, and the joined arguments tell which row
        // failed.
        EXPECT_EQ(s.mode, c.mode) << c.args.join(u' ').toStdString();
        EXPECT_EQ(s.position, c.position) << c.args.join(u' ').toStdString();
    }
}

}  // namespace
