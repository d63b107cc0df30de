// The store's own writer of the stored form must write exactly the bytes
// QJsonDocument writes: the history file stays byte for byte what it was,
// and the start compares those bytes with the file.

#include "store/StoredForm.h"

#include "support/Messages.h"
#include "support/QtPrint.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Qt::Literals::StringLiterals;

namespace {

// What Qt writes for one value, and what the writer does in its place.
QByteArray qtForm(const QJsonValue& v) { return QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact); }
// The buffer starts with "[" before the writer is called, so the result lines up with Qt's
// one-element array and the call is seen to append after what is there.
QByteArray ownString(const QString& s) {
    QByteArray out("[");
    storedform::appendString(out, s);
    return out + ']';
}
// Same frame as ownString. Values JSON has no number for, NaN and the infinities, go through here
// too, and Qt writes those as null.
QByteArray ownDouble(double d) {
    QByteArray out("[");
    storedform::appendDouble(out, d);
    return out + ']';
}

// Joins the pieces in stored order; without a draft the middle one is empty and head and tail meet
// directly.
QByteArray whole(const storedform::Pieces& p) { return p.head + p.draft + p.tail; }
// The reference bytes. The storage copy is taken here, while encode gets the conversation itself,
// so encode has to apply the same omissions on its own.
QByteArray qtStored(const Conversation& c) { return json::compact(json::toJson(c.storageCopy())); }

TEST(StoredForm, StringsAreEscapedAsQtEscapesThem) {
    QString everyControl;
    // Code units 0x00 to 0x1F, 32 in all. U+0000 is appended as a QChar like the rest, so it lies
    // inside the string and does not end it.
    for (char16_t u = 0; u < 0x20; ++u) everyControl += QChar(u);
    // 0x7F, 0x80, 0x7FF and 0x800 sit on both sides of the steps from one to two and from two to
    // three UTF-8 bytes; U+10000 is the first character that needs a surrogate pair and four
    // bytes.
    const QString cases[] = {
        QString(),
        u""_s,
        u"plain ASCII / with a slash"_s,
        everyControl,
        u"\"quoted\" and \\backslashed\\"_s,
        QString(QChar(0x7F)) + QChar(0x80) + QChar(0x7FF) + QChar(0x800) + QChar(0xFFFF),
        u"中文，标点。"_s,
        QString(QChar(0xFEFF)) + u"开头"_s + QChar(0xFEFF),
        QString(QChar(0x2028)) + QChar(0x2029),
        QString::fromUcs4(U"\U00010000\U0001F600\U0010FFFF"),
        QString(QChar(0xD83D)),                                  // a high surrogate at the end
        QString(QChar(0xD83D)) + u'a',                           // one without its pair
        QString(QChar(0xDE00)) + u"x"_s,                         // a low one alone
        QString(QChar(0xDE00)) + QChar(0xD83D),                  // the pair reversed
        QString(QChar(0xD83D)) + QChar(0xD83D) + QChar(0xDE00),  // a high one, then a pair
        u"长"_s.repeated(5000) + u"\n"_s,
    };
    for (const QString& s : cases) EXPECT_EQ(ownString(s), qtForm(s)) << s.toStdString();
}

TEST(StoredForm, DoublesAreWrittenAsQtWritesThem) {
    // Several values sit at integer limits: 9007199254740993 is 2^53 + 1, which a double cannot
    // hold and which becomes 9007199254740992, and 18446744073709551616 is 2^64, one past the
    // largest unsigned 64-bit integer. 5e-324 is the smallest positive double.
    const double cases[] = {0.0,
                            -0.0,
                            1.0,
                            -1.0,
                            0.1,
                            1.0 / 3.0,
                            1e-7,
                            123456.0,
                            787654321.123456,
                            787654321.5,
                            -787654321.25,
                            1e15,
                            1e16 + 2,
                            9007199254740993.0,
                            1e17,
                            1.8e19,
                            18446744073709551616.0,
                            1e21,
                            1.5e300,
                            -1e-300,
                            5e-324,
                            std::numeric_limits<double>::max(),
                            std::numeric_limits<double>::quiet_NaN(),
                            std::numeric_limits<double>::infinity(),
                            -std::numeric_limits<double>::infinity()};
    // Texts are compared, not numbers, so NaN can be in the table although it never equals itself.
    for (double d : cases) EXPECT_EQ(ownDouble(d), qtForm(QJsonValue(d))) << d;
}

// Whole consultations, every optional present and absent, private material
// as the storage copy leaves it.
TEST(StoredForm, ConsultationsAreTheStorageCopyAsQtWritesIt) {
    Conversation full;
    full.profile.alias = u"小林 \"A\""_s;
    ReplyFeedback fb;
    fb.text = u"好呀\n"_s;
    fb.liked = true;
    full.profile.replyStyle = ReplyStyle{u"样本"_s, u"偏好"_s, u"少用"_s, QList<ReplyFeedback>{fb}};
    RelationshipMemory confirmed;
    confirmed.text = u"虚构确认事实"_s;
    confirmed.kind = u"fact"_s;
    confirmed.sourceMessageID = QUuid::createUuid();
    confirmed.sourceQuote = u"原话"_s;
    full.profile.memories = QList<RelationshipMemory>{confirmed};
    // Marked excerpt text, private evidence and, in the answer below, a memory block are what the
    // storage copy has to deal with. The expected bytes come from that copy, so the test does not
    // spell out what remains.
    ChatMessage q = message(MessageRole::User, u"问【本机聊天资料节选：秘密【节选结束】题"_s);
    q.privateEvidence = PrivateEvidence{u"资料"_s, 1, 0, {u"私人"_s}};
    // Set to false here, to true on the third message and left untouched on the second, so the
    // three cases are told apart.
    q.isReplyRefinement = false;
    ChatMessage a = message(MessageRole::Assistant, u"答\n<tdr-memory>{\"items\":[]}</tdr-memory>"_s);
    a.references = {u"文章甲"_s, u"文章乙"_s};
    a.generationState = GenerationState::Interrupted;
    ChatMessage other = message(MessageRole::Other, u"别的"_s);
    other.generationState = GenerationState::Other;
    other.isReplyRefinement = true;
    full.messages = {q, a, other};
    full.savedDraft = QChar(0xFEFF) + u"草稿\t"_s;
    full.pendingAttachment = PrivateEvidence{u"待发"_s, 2, 3, {u"一行"_s, u"两行"_s}};
    RelationshipMemory waiting;
    waiting.text = u"待确认"_s;
    full.pendingMemories = QList<RelationshipMemory>{waiting};
    full.isDemo = true;
    full.updatedAt = Instant{-12.5};

    // Present but empty, unlike Conversation(), where the test sets neither the style nor the
    // list.
    Conversation bare;
    bare.profile.replyStyle = ReplyStyle{};
    bare.profile.memories = QList<RelationshipMemory>{};
    Conversation emptyDraft;
    // The optional holds a null string, so a draft exists. Its piece must therefore not be empty,
    // even though its text is.
    emptyDraft.savedDraft = QString();
    Conversation nullID;
    nullID.id = QUuid();
    nullID.messages = {message(MessageRole::User, QString())};

    const struct {
        const char* what;
        Conversation c;
    } cases[] = {
        {"every field", full},          {"nothing optional", Conversation()}, {"empty optional lists", bare},
        {"an empty draft", emptyDraft}, {"a null id, an empty text", nullID},
    };
    // Both sides encode the same object, so the random id made above cannot cause a difference.
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        const storedform::Pieces p = storedform::encode(k.c);
        EXPECT_EQ(QString::fromUtf8(whole(p)), QString::fromUtf8(qtStored(k.c)));
        // The draft alone is its own piece.
        EXPECT_EQ(p.draft.isEmpty(), !k.c.savedDraft.has_value());
        // Only the reference loses its draft; encodeAroundDraft still gets the conversation that
        // has one. Head and tail must join into complete JSON by themselves, so whatever the draft
        // needs, its separating comma included, may not be left in either.
        Conversation without = k.c;
        without.savedDraft.reset();
        EXPECT_EQ(storedform::encodeAroundDraft(k.c).head + storedform::encodeAroundDraft(k.c).tail, qtStored(without));
    }
}

}  // namespace
