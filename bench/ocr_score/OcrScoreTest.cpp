#include "OcrScore.h"

#include <gtest/gtest.h>

#include <ostream>

using namespace Qt::Literals::StringLiterals;
using ocrscore::score;

namespace {

struct Expect {
    bool found, paired;
    size_t errors;
};

struct Case {
    const char* name;
    QStringList expected, recognised;
    std::vector<Expect> lines;
    size_t extra;
};

// gtest names the case it runs by this, not by the struct's raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class Scoring : public testing::TestWithParam<Case> {};

TEST_P(Scoring, PairsLinesAndCountsErrors) {
    const Case& c = GetParam();
    const ocrscore::ImageScore s = score(c.expected, c.recognised);
    ASSERT_EQ(s.lines.size(), c.lines.size());
    for (size_t i = 0; i < c.lines.size(); ++i) {
        SCOPED_TRACE(c.expected[static_cast<qsizetype>(i)].toStdString());
        EXPECT_EQ(s.lines[i].found, c.lines[i].found);
        EXPECT_EQ(s.lines[i].paired, c.lines[i].paired);
        EXPECT_EQ(s.lines[i].errors, c.lines[i].errors);
    }
    EXPECT_EQ(s.extraCharacters, c.extra);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Scoring,
    testing::Values(
        Case{"Exact",
             {u"小雨"_s, u"今天晚上一起吃饭吗？"_s},
             {u"小雨"_s, u"今天晚上一起吃饭吗？"_s},
             {{true, true, 0}, {true, true, 0}},
             0},
        // Half-width for full-width punctuation and spaces added or dropped are no errors.
        Case{"WidthAndSpaces", {u"Good morning！今天的会"_s}, {u"Goodmorning! 今 天的会"_s}, {{true, true, 0}}, 0},
        // A time read on the same line as the message beside it.
        Case{"TwoLinesReadAsOne",
             {u"好的，我会准时到"_s, u"21:05"_s},
             {u"好的，我会准时到 21:05"_s},
             {{true, true, 0}, {true, true, 0}},
             0},
        // A line cut in two where an emoji stood.
        Case{"OneLineReadAsTwo", {u"今天好开心我们周末见"_s}, {u"今天好开心"_s, u"我们周末见"_s}, {{true, true, 0}}, 0},
        // The same text twice on screen, read once: one of them is missed.
        Case{"RepeatedLineReadOnce", {u"收到！"_s, u"收到！"_s}, {u"收到!"_s}, {{true, true, 0}, {false, false, 3}}, 0},
        // A short line does not take its characters from a longer one.
        Case{"ShortLineDoesNotSteal", {u"好"_s, u"好的，没问题"_s}, {u"好的，没问题"_s}, {{false, false, 1}, {true, true, 0}}, 0},
        // A fifth of the characters wrong is found; more is not, though it still pairs.
        Case{"FoundThreshold",
             {u"我明天早上八点的飞机"_s, u"周末我妈想让你来家里"_s},
             {u"我明天旱上八点的飞杌"_s, u"周未我妈想让你來家裹"_s},
             {{true, true, 2}, {false, true, 3}},
             0},
        // More than half wrong pairs with nothing and counts in full; the
        // recognised text it would have taken is extra.
        Case{"MostlyWrongIsMissed", {u"周六见面吗"_s}, {u"周八"_s}, {{false, false, 5}}, 2},
        // Output that no shown line accounts for is extra.
        Case{"ExtraOutput", {u"晚安"_s}, {u"@@ 晚安"_s, u"|||"_s}, {{true, true, 0}}, 5},
        Case{"NothingRecognised", {u"晚安"_s}, {}, {{false, false, 2}}, 0}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
