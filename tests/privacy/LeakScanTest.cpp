// The scanner itself: a scan that missed a spelling would let every privacy
// check below pass on files that do hold the secret.

#include "LeakScan.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QStringEncoder>
#include <QTemporaryDir>

#include "support/QtPrint.h"

#include <gtest/gtest.h>

using namespace Qt::Literals::StringLiterals;

namespace {

// Chosen so the spellings differ: two non-ASCII characters whose hex digits include letters, a
// slash, and 19 bytes in UTF-8, enough for a Base64 core at each offset.
const QString needle = u"私钥/Key-9 secret"_s;

// Returns void because ASSERT_TRUE needs it; a failed open leaves only this helper, not the
// calling test. The file is closed on return, so the bytes are on disk before a scan reads them.
void write(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

QByteArray encoded(QStringConverter::Encoding encoding, const QString& text) {
    QStringEncoder encoder(encoding);
    return encoder.encode(text);
}

TEST(LeakScan, FindsEverySpellingAWriterCouldUseAndNothingElse) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The Base64 rows below add two bytes around these 19, making 21, so no padding appears. Zero,
    // one or two of them come first, which puts the text at each offset within a group.
    const QByteArray utf8 = needle.toUtf8();
    // Spelled out by hand, not through the scanner's own encoders.
    const QList<std::pair<QString, QByteArray>> planted{
        {u"utf8.txt"_s, utf8},
        {u"json-slash.json"_s, QByteArray("\xe7\xa7\x81\xe9\x92\xa5\\/Key-9 secret")},
        {u"json-u-lower.json"_s, QByteArray("\\u79c1\\u94a5/Key-9 secret")},
        {u"json-u-upper.json"_s, QByteArray("\\u79C1\\u94A5/Key-9 secret")},
        {u"json-u-slash.json"_s, QByteArray("\\u79c1\\u94a5\\/Key-9 secret")},
        {u"json-every.json"_s,
         QByteArray("\\u79c1\\u94a5\\u002f\\u004b\\u0065\\u0079\\u002d\\u0039\\u0020\\u0073\\u0065\\u0063\\u0072\\u0065\\u0074")},
        {u"utf16le.bin"_s, encoded(QStringConverter::Utf16LE, needle)},
        {u"utf16be.bin"_s, encoded(QStringConverter::Utf16BE, needle)},
        {u"base64-0.ini"_s, QByteArray(utf8 + "!!").toBase64()},
        {u"base64-1.ini"_s, QByteArray("#" + utf8 + "!").toBase64()},
        {u"base64-2.ini"_s, QByteArray("##" + utf8).toBase64()},
        {u".hidden/deep/file"_s, utf8},
    };
    // The surrounding words prove that a match may sit in the middle of a file. "head " is five
    // bytes long, so the UTF-16 text also starts at an odd position.
    for (const auto& [name, bytes] : planted) write(dir.path() + u'/' + name, QByteArray("head " + bytes + " tail"));
    // Near misses must not count.
    write(dir.path() + u"/other.txt"_s, u"私钥/Key-8 secret 私钥/Key-9 secre"_s.toUtf8());
    write(dir.path() + u"/utf16-other.bin"_s, "x" + encoded(QStringConverter::Utf16LE, u"私钥/Key-8 secret"_s));

    const QMap<QString, QStringList> found = leakscan::find(dir.path(), needle);
    for (const auto& [name, bytes] : planted) EXPECT_TRUE(found.contains(name)) << name.toStdString();
    EXPECT_FALSE(found.contains(u"other.txt"_s));
    EXPECT_FALSE(found.contains(u"utf16-other.bin"_s));
    // Together with the loop above, equal sizes mean that no other file was reported.
    EXPECT_EQ(found.size(), planted.size());
    // Exactly one name is expected, so big-endian text must not count as little-endian as well.
    EXPECT_EQ(found.value(u"utf16be.bin"_s), QStringList{u"UTF-16BE"_s});
}

TEST(LeakScan, OnlyPendingAttachmentsAreLeftOutOfAHistoryFile) {
    // The text also sits in a nested array, so removing only the attachment's text field would not
    // be enough.
    const QJsonObject evidence{{u"text"_s, needle}, {u"redactions"_s, QJsonArray{needle}}};
    auto snapshot = [](const QJsonObject& conversation) {
        return QJsonDocument(QJsonObject{{u"conversations"_s, QJsonArray{conversation}}, {u"version"_s, 1}})
            .toJson(QJsonDocument::Compact);
    };
    struct Case {
        const char* name;
        QByteArray bytes;
        bool stillHolds;
    };
    // The second case holds the text in both places and must still be found through the message.
    // The third is valid JSON but an array, so it comes back unchanged.
    const QList<Case> cases{
        {"only pending", snapshot({{u"pendingAttachment"_s, evidence}, {u"messages"_s, QJsonArray{}}}), false},
        {"pending and a message",
         snapshot({{u"pendingAttachment"_s, evidence}, {u"messages"_s, QJsonArray{QJsonObject{{u"text"_s, needle}}}}}), true},
        {"not a snapshot", "[\"" + needle.toUtf8() + "\"]", true},
    };
    const QList<leakscan::Form> forms = leakscan::forms(needle);
    for (const Case& c : cases)
        EXPECT_EQ(!leakscan::occurring(leakscan::withoutPendingAttachments(c.bytes), forms).isEmpty(), c.stillHolds) << c.name;
    // The rest of the file survives.
    const QJsonObject kept = QJsonDocument::fromJson(leakscan::withoutPendingAttachments(cases[1].bytes)).object();
    // A missing key or index along this path yields an undefined value and then an empty string,
    // so a lost message fails the comparison instead of crashing.
    EXPECT_EQ(kept.value(u"conversations"_s)[0][u"messages"_s][0][u"text"_s].toString(), needle);
}

}  // namespace
