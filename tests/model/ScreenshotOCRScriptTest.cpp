#include "model/ScreenshotOCRText.h"

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;
using screenshot::inTraditionalForm;
using screenshot::inTraditionalScript;
using screenshot::withUnknownCharacters;

namespace {

// The readings below are the neural reader's and Tesseract's of real lines.
TEST(ScreenshotOCRScript, TheOtherReadingGivesOnlyWhatTheReaderCannotWrite) {
    const QString unknown = u"颱說週嗎擔幫"_s;  // not in the reader's alphabet
    const auto known = [&unknown](char32_t c) { return !unknown.contains(QString::fromUcs4(&c, 1)); };
    struct Case {
        QString reading, other, expected;
    } cases[] = {
        {u"别心，保應該會賠的"_s, u"別擔心, 保險應該會賠的"_s, u"別擔心，保險應該會賠的"_s},  // dropped, Simplified form
        {u"這家餐的牛肉真的很好吃"_s, u"這家餐廳的牛肉麵真的很好吃"_s, u"這家餐廳的牛肉麵真的很好吃"_s},  // known, dropped
        {u"调末要不要一起去看電影？"_s, u"週末要不要一起去看電影?"_s, u"週末要不要一起去看電影？"_s},     // misread, unknown
        {u"我媽過年一起回家吃團圆飯"_s, u"我媽說過年一起回家吃團圓飯"_s, u"我媽說過年一起回家吃團圓飯"_s},
        {u"車被人刮了，對方跑了"_s, u"車被人刊了, 對方跑了"_s, u"車被人刮了，對方跑了"_s},  // the other misreads
        {u"會來，别心"_s, u"會來, 別擔心"_s, u"會來，別擔心"_s},  // a comma never stands for a dropped letter
        {u"吧"_s, u"鍋吧"_s, u"鍋吧"_s},
        {u"晚上11:58"_s, u"晚上 11:58"_s, u"晚上11:58"_s},
        {u"18\""_s, u"18\" ("_s, u"18\""_s},  // marks and Latin stay the reader's
        {u"生日快樂！"_s, QString(), u"生日快樂！"_s},
    };
    for (const Case& c : cases)
        EXPECT_EQ(withUnknownCharacters(c.reading, c.other, known), c.expected) << c.reading.toStdString();
}

TEST(ScreenshotOCRScript, TraditionalIsToldFromSimplifiedByTheirOwnForms) {
    struct Case {
        QStringList lines;
        bool traditional;
    } cases[] = {
        {{u"别心，保應該會賠的"_s, u"我媽過年一起回家吃團圆飯"_s}, true},  // as the reader reads Traditional
        // 13 px Traditional text in a desktop window: Simplified forms of half
        // its Traditional ones.
        {{u"你説的那家餐我訂好位子"_s, u"别掩心，我會你虚理好的"_s, u"火锅店的湯頭很濃，下次带你去赠赠"_s,
          u"谢谢你昨天我搬家，改天請你喝咖啡"_s, u"我剛到捷運站，大概十分鐘後到"_s, u"這碗牛肉麵真的很好吃，下次再來"_s,
          u"報告明天早上九點前要交，别忘了"_s},
         true},
        {{u"我们下个月15号去杭州玩两天怎么样？"_s, u"你要是累了就早点休息"_s}, false},
        {{u"今天好冷，出门记得多穿一件外套"_s, u"這個"_s}, false},  // a quoted word in a Simplified chat
        {{u"生日快樂"_s}, false},                                   // one form alone is no evidence
        {{u"12:30"_s, u"Today 8:15 AM"_s}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(inTraditionalScript(c.lines), c.traditional) << c.lines.join(u'|').toStdString();
}

// Lines of 13 px Traditional text as read, the two readings merged: the
// Simplified forms left in them are written in Traditional, and a character
// both scripts write stays as it stands.
TEST(ScreenshotOCRScript, SimplifiedFormsInATraditionalScreenshotAreWrittenInTraditional) {
    std::vector<QString> lines{
        u"谢谢你昨天圭我搬家，改天"_s,  // the other reading misread 幫 too
        u"别詹呎，我會帮你處理好的"_s,          u"林晓"_s,
        u"這碗牛肉麵真的很好吃，下次再來"_s,  // already Traditional
        u"周五以后再说，皇后大道见"_s,        // 周 is Traditional too; 后 as 後 in one word, not in another
        u"Meeting moved to 3pm, 8:15，G1234"_s,
    };
    inTraditionalForm(lines);
    const std::vector<QString> expected{
        u"謝謝你昨天圭我搬家，改天"_s,       u"別詹呎，我會幫你處理好的"_s, u"林曉"_s,
        u"這碗牛肉麵真的很好吃，下次再來"_s, u"周五以後再說，皇后大道見"_s, u"Meeting moved to 3pm, 8:15，G1234"_s,
    };
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].toStdString(), expected[i].toStdString());
}

}  // namespace
