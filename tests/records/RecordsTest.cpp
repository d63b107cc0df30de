/*
 * Checks how conversations become JSON and come back, how a stored history is read, and what of it
 * is shown, stored or passed on. Many tests take fullConversation(), edit its JSON tree with
 * editAt() or its encoded bytes by text replacement, and compare what the readers make of it. A
 * history can be read whole, through Qt's parser, in parts, or in place from a file descriptor.
 * The readers in parts and in place may answer with nothing, which leaves the file and its error
 * to the whole read; where they do answer, they must agree with it. The last tests cover the
 * history window, the storage copy and the visible text.
 */
#include "base/CoachError.h"
#include "records/OutlineScan.h"
#include "records/RecordFields.h"
#include "records/Records.h"
#include "records/SnapshotReader.h"
#include "support/Messages.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <functional>
#include <future>
#include <limits>

using namespace Qt::Literals::StringLiterals;

namespace {

// Stands for a hidden excerpt in the expected texts of both the storage copy and the visible text,
// so the two must use the same words.
const QString hiddenExcerpt = u"[私密参考已隐藏]"_s;

// A conversation with every optional field present, nested ones included.
Conversation fullConversation() {
    // The paths in strictCases() and in the editing tests must exist in this value. Each call
    // makes a new source id for the memory, so two calls give unequal conversations; a test that
    // compares has to keep one and copy it.
    Conversation c;
    c.profile.alias = u"小林"_s;
    ReplyFeedback fb;
    fb.text = u"好呀"_s;
    fb.liked = true;
    c.profile.replyStyle = ReplyStyle{u"样本"_s, u"偏好"_s, u"少用"_s, QList<ReplyFeedback>{fb}};
    RelationshipMemory confirmed = memory(u"虚构确认事实"_s);
    confirmed.sourceMessageID = QUuid::createUuid();
    confirmed.sourceQuote = u"原话"_s;
    c.profile.memories = QList<RelationshipMemory>{confirmed};
    ChatMessage q = message(MessageRole::User, u"问题"_s);
    q.privateEvidence = PrivateEvidence{u"资料"_s, 1, 0, {u"一行足够长的私人聊天内容啊"_s}};
    q.isReplyRefinement = false;
    ChatMessage a = message(MessageRole::Assistant, u"回答"_s);
    a.references = {u"文章甲"_s};
    a.generationState = GenerationState::Failed;
    c.messages = {q, a};
    c.savedDraft = u"草稿"_s;
    // The count 2 differs from the 1 in the question's evidence, so replacing `"messageCount":2,`
    // in encoded bytes touches only pending attachments.
    c.pendingAttachment = PrivateEvidence{u"待发"_s, 2, 0, {u"待发送的私人聊天内容一行"_s}};
    c.pendingMemories = QList<RelationshipMemory>{memory(u"待确认"_s)};
    return c;
}

// Forty full relationships, each told apart by its alias and first message.
ConversationSnapshot fortyRelationships() {
    ConversationSnapshot snapshot;
    for (int i = 0; i < 40; ++i) {
        Conversation c = fullConversation();
        // These names are searched for in the encoded bytes together with their closing quote, so
        // that "ALIAS3" does not also hit "ALIAS30" to "ALIAS39".
        c.profile.alias = u"ALIAS%1"_s.arg(i);
        c.messages.first().text = u"TEXT%1"_s.arg(i);
        snapshot.conversations.append(c);
    }
    return snapshot;
}

// The first screen of `bytes` read in place, from a file that holds them;
// the file's position must be where it stood.
// What `readAt(fd, size)` reads of `bytes` as a file, open at another
// position than its start, which it must leave alone.
template <typename ReadAt>
std::optional<ConversationSnapshot> readAsFile(const QByteArray& bytes, const ReadAt& readAt) {
    QTemporaryDir dir;
    const QString path = dir.filePath(u"history.json"_s);
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) ADD_FAILURE() << "no file";
    f.close();
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    // A reader that used the shared file position would begin at byte 5 or leave the position
    // elsewhere; the check after the read catches the second. Seeking beyond the end is allowed,
    // so this works for an empty file too.
    EXPECT_EQ(::lseek(fd, 5, SEEK_SET), 5);
    std::optional<ConversationSnapshot> read = readAt(fd, qint64(bytes.size()));
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 5);
    ::close(fd);
    return read;
}

// The part size can be set by the test: a small one such as 97 bytes splits even a short file into
// many parts, which the default need not do.
std::optional<ConversationSnapshot> firstScreenInPlace(const QByteArray& bytes, bool allowBareList = true,
                                                       qint64 partSize = outline::partSize) {
    return readAsFile(bytes,
                      [&](int fd, qint64 size) { return json::readFirstScreenInPlace(fd, size, allowBareList, partSize); });
}

// The whole read from the file, with whether it found the older bare list.
std::optional<ConversationSnapshot> wholeInPlace(const QByteArray& bytes, bool allowBareList = true,
                                                 qint64 partSize = outline::partSize, bool* bare = nullptr) {
    return readAsFile(bytes,
                      [&](int fd, qint64 size) { return json::readSnapshotInPlace(fd, size, allowBareList, bare, partSize); });
}

// Goes through bytes and not only through a QJsonObject, so the spelling of numbers and the
// escaping of texts are tested as well.
Conversation roundTrip(const Conversation& c) {
    return json::fromJson<Conversation>(json::parse(json::compact(json::toJson(c))));
}

// Edits one place of a JSON object, given as a path of keys and array indexes.
void editAt(QJsonObject& root, QStringList path, const std::function<void(QJsonObject&, const QString&)>& edit) {
    // Takes one step of the path for each call. For "messages.0.references" the key is "messages",
    // "0" is read as an index, and the call for that element is left with "references", which is
    // where `edit` runs. A key made only of digits would therefore be taken for an index.
    const QString key = path.takeFirst();
    if (path.isEmpty()) return edit(root, key);
    bool isIndex = false;
    const int index = path.first().toInt(&isIndex);
    if (isIndex) {
        path.removeFirst();
        QJsonArray array = root.value(key).toArray();
        QJsonObject element = array[index].toObject();
        // A path that ends in an index names no key to edit, so nothing changes.
        if (path.isEmpty()) return;
        editAt(element, path, edit);
        // Qt's JSON containers hand out copies of nested values. The edited element must go back
        // into the array and the array into its parent, or the edit would be lost.
        array[index] = element;
        root[key] = array;
    } else {
        QJsonObject child = root.value(key).toObject();
        editAt(child, path, edit);
        root[key] = child;
    }
}

TEST(RecordsJson, FullConversationRoundTrips) {
    const Conversation c = fullConversation();
    // This is only as strong as the comparison itself; EveryListedFieldCounts checks that the
    // comparison sees each listed field.
    EXPECT_EQ(roundTrip(c), c);
}

// One edit and the error it must cause. `path` joins keys and indexes with dots. The same cases
// run against the record reader and the history file reader, so a rule added here binds both.
struct StrictCase {
    QString path;
    std::function<void(QJsonObject&, const QString&)> edit;
    DecodingError::Kind kind;
};

// Edits of a valid conversation that every strict reader refuses.
std::vector<StrictCase> strictCases() {
    using Kind = DecodingError::Kind;
    auto removed = [](QJsonObject& o, const QString& k) { o.remove(k); };
    auto nulled = [](QJsonObject& o, const QString& k) { o[k] = QJsonValue::Null; };
    // The returned function holds `v` by value, because it runs only after strictCases() has
    // returned.
    auto setTo = [](QJsonValue v) { return [v](QJsonObject& o, const QString& k) { o[k] = v; }; };
    // The kinds follow one scheme. A required key that is removed or null is Missing. A value of
    // another JSON type is WrongType, and so is a count that is not whole or does not fit 64 bits,
    // such as 1.5 or 1e19; a bool does not accept 0. A text that is no usable UUID has the right
    // type but is Corrupted.
    return {
        {u"isDemo"_s, removed, Kind::Missing},
        {u"messages.0.references"_s, removed, Kind::Missing},
        {u"profile.alias"_s, removed, Kind::Missing},
        {u"profile.replyStyle.samples"_s, removed, Kind::Missing},
        {u"pendingAttachment.redactions"_s, removed, Kind::Missing},
        {u"updatedAt"_s, nulled, Kind::Missing},
        {u"messages.1.text"_s, nulled, Kind::Missing},
        {u"profile"_s, nulled, Kind::Missing},
        {u"isDemo"_s, setTo(u"false"_s), Kind::WrongType},
        {u"isDemo"_s, setTo(0), Kind::WrongType},
        {u"updatedAt"_s, setTo(u"2024-01-01"_s), Kind::WrongType},
        {u"messages"_s, setTo(QJsonObject{}), Kind::WrongType},
        {u"messages.0.references"_s, setTo(QJsonArray{1}), Kind::WrongType},
        {u"pendingAttachment.messageCount"_s, setTo(1.5), Kind::WrongType},
        {u"pendingAttachment.messageCount"_s, setTo(1e19), Kind::WrongType},
        {u"pendingAttachment.messageCount"_s, setTo(u"2"_s), Kind::WrongType},
        // Optional keys present with a wrong type fail too.
        {u"savedDraft"_s, setTo(5), Kind::WrongType},
        {u"messages.0.isReplyRefinement"_s, setTo(u"true"_s), Kind::WrongType},
        {u"profile.memories"_s, setTo(QJsonObject{}), Kind::WrongType},
        {u"pendingMemories"_s, setTo(QJsonArray{u"x"_s}), Kind::WrongType},
        {u"id"_s, setTo(u"not-a-uuid"_s), Kind::Corrupted},
        {u"profile.memories.0.sourceMessageID"_s, setTo(u"{00000000-0000-0000-0000-000000000000}"_s), Kind::Corrupted},
    };
}

TEST(RecordsJson, StrictReaderRefusesMissingNullAndWrongTypes) {
    const std::vector<StrictCase> cases = strictCases();
    const QJsonObject valid = json::toJson(fullConversation());
    for (const StrictCase& c : cases) {
        QJsonObject o = valid;
        editAt(o, c.path.split(u'.'), c.edit);
        // Removing a key at a path that does not exist leaves the object as it was. This stops
        // such a case before it is taken for a reader that accepts bad input.
        ASSERT_NE(o, valid) << c.path.toStdString();
        try {
            json::fromJson<Conversation>(o);
            ADD_FAILURE() << "read " << c.path.toStdString();
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.path.toStdString() << " " << e.detail().toStdString();
        }
    }
}

TEST(RecordsJson, OptionalKeysMayBeMissingOrNullAndStayOutOnWrite) {
    QJsonObject o = json::toJson(fullConversation());
    // The six edits switch between removing a key and setting it to null, since both must read as
    // absent.
    editAt(o, {u"pendingMemories"_s}, [](QJsonObject& x, const QString& k) { x.remove(k); });
    editAt(o, {u"savedDraft"_s}, [](QJsonObject& x, const QString& k) { x[k] = QJsonValue::Null; });
    editAt(o, {u"profile"_s, u"memories"_s}, [](QJsonObject& x, const QString& k) { x.remove(k); });
    editAt(o, {u"profile"_s, u"replyStyle"_s, u"feedback"_s}, [](QJsonObject& x, const QString& k) { x.remove(k); });
    editAt(o, {u"messages"_s, u"1"_s, u"generationState"_s}, [](QJsonObject& x, const QString& k) { x.remove(k); });
    editAt(o, {u"messages"_s, u"0"_s, u"isReplyRefinement"_s}, [](QJsonObject& x, const QString& k) { x[k] = QJsonValue::Null; });

    const Conversation c = json::fromJson<Conversation>(o);
    EXPECT_FALSE(c.pendingMemories.has_value());
    EXPECT_FALSE(c.savedDraft.has_value());
    EXPECT_FALSE(c.profile.memories.has_value());
    ASSERT_TRUE(c.profile.replyStyle.has_value());
    EXPECT_FALSE(c.profile.replyStyle->feedback.has_value());
    EXPECT_FALSE(c.messages[1].generationState.has_value());
    EXPECT_FALSE(c.messages[0].isReplyRefinement.has_value());

    // Reads the written bytes again to look at the keys themselves. An absent value must leave its
    // key out, not write a null.
    const QJsonObject written = json::parse(json::compact(json::toJson(c))).toObject();
    EXPECT_FALSE(written.contains(u"pendingMemories"_s));
    EXPECT_FALSE(written.contains(u"savedDraft"_s));
    EXPECT_FALSE(written[u"profile"_s].toObject().contains(u"memories"_s));
    EXPECT_FALSE(written[u"profile"_s][u"replyStyle"_s].toObject().contains(u"feedback"_s));
    EXPECT_FALSE(written[u"messages"_s][1].toObject().contains(u"generationState"_s));
    EXPECT_FALSE(written[u"messages"_s][0].toObject().contains(u"isReplyRefinement"_s));
    // This optional value was not edited. Without the check, a writer that dropped each optional
    // key would pass too.
    EXPECT_TRUE(written[u"pendingAttachment"_s].isObject());

    // An empty draft is not an absent one.
    Conversation empty = c;
    // The QString is null, but the optional holds it, so the draft counts as present and is
    // written as an empty text.
    empty.savedDraft = QString();
    EXPECT_NE(empty, c);
    EXPECT_EQ(json::toJson(empty).value(u"savedDraft"_s), QJsonValue(u""_s));
}

TEST(RecordsJson, UnknownKeysAreIgnoredAndGoneOnRewrite) {
    const Conversation original = fullConversation();
    QJsonObject o = json::toJson(original);
    // The extra key is put at four levels: the conversation, its profile, a message and the
    // attachment. Each is read by a record of its own.
    auto addExtra = [](QJsonObject& x, const QString& k) { x[k] = u"extra"_s; };
    editAt(o, {u"futureField"_s}, addExtra);
    editAt(o, {u"profile"_s, u"futureField"_s}, addExtra);
    editAt(o, {u"messages"_s, u"0"_s, u"futureField"_s}, addExtra);
    editAt(o, {u"pendingAttachment"_s, u"futureField"_s}, addExtra);
    const Conversation c = json::fromJson<Conversation>(o);
    EXPECT_EQ(c, original);
    const QByteArray rewritten = json::compact(json::toJson(c));
    // Unknown keys are not carried along. Reading and storing a file loses fields that this code
    // does not know.
    EXPECT_FALSE(rewritten.contains("futureField"));
    EXPECT_EQ(json::fromJson<Conversation>(json::parse(rewritten)), c);
}

TEST(RecordsJson, UuidsAreWrittenUpperCaseAndReadInEitherCase) {
    const QUuid id = QUuid::fromString(u"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"_s);
    ChatMessage m = message(MessageRole::User, u"问"_s);
    m.id = id;
    const QJsonObject o = json::toJson(m);
    EXPECT_EQ(o.value(u"id"_s).toString(), u"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"_s);
    // The lower-case form must give the same id, since ids are compared as values and not as
    // texts.
    QJsonObject lower = o;
    lower[u"id"_s] = u"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"_s;
    EXPECT_EQ(json::fromJson<ChatMessage>(lower).id, id);
    EXPECT_EQ(json::fromJson<ChatMessage>(o), m);
}

TEST(RecordsJson, DatesAndLargeCountsRoundTripExactly) {
    // Compared for exact equality, not within a tolerance. 1/3 has no finite decimal form, so the
    // writer must give enough digits to find the same double again; 1e-9 and the negative date
    // test small and signed values.
    const double dates[] = {0.0, 786123456.789012345, -31536000.25, 1.0 / 3.0, 1e-9};
    for (double d : dates) {
        ChatMessage m = message(MessageRole::User, u"问"_s);
        m.date = Instant{d};
        EXPECT_EQ(json::fromJson<ChatMessage>(json::parse(json::compact(json::toJson(m)))).date.seconds, d);
    }
    // Counts past 2^53 are integers, not doubles.
    const qint64 counts[] = {(qint64(1) << 53) + 1, std::numeric_limits<qint64>::max(), std::numeric_limits<qint64>::min()};
    for (qint64 n : counts) {
        PrivateEvidence e{u"t"_s, n, n, {}};
        EXPECT_EQ(json::fromJson<PrivateEvidence>(json::parse(json::compact(json::toJson(e)))), e) << n;
    }
    // 2001-01-01 00:00:00 UTC is second 0.
    EXPECT_EQ(Instant::fromDateTime(QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC)).seconds, 0.0);
    // 86400.5 is one day and half a second after second 0, hence 2 January at 00:00:00.500.
    EXPECT_EQ(Instant{86400.5}.toDateTime(), QDateTime(QDate(2001, 1, 2), QTime(0, 0, 0, 500), Qt::UTC));
}

TEST(RecordsEquality, ComparesCanonicallyAndInOrder) {
    Conversation a = fullConversation();
    Conversation b = a;
    // An "e" with a combining accent on one side, the single character é on the other. Their code
    // units differ, so a plain QString comparison would call them unequal.
    b.profile.alias = u"Jose\u0301"_s;
    a.profile.alias = u"Jos\u00E9"_s;
    EXPECT_EQ(a, b);

    Conversation reordered = a;
    reordered.profile.memories = QList<RelationshipMemory>{memory(u"一"_s), memory(u"二"_s)};
    Conversation swapped = reordered;
    std::swap((*swapped.profile.memories)[0], (*swapped.profile.memories)[1]);
    EXPECT_NE(reordered, swapped);

    Conversation noMemories = a;
    // A list that is present but empty is another value than no list, as with the empty draft.
    noMemories.profile.memories = QList<RelationshipMemory>{};
    Conversation absentMemories = a;
    absentMemories.profile.memories.reset();
    EXPECT_NE(noMemories, absentMemories);

    Conversation later = a;
    // One millisecond is enough to differ; dates are not rounded before they are compared.
    later.updatedAt = a.updatedAt.addingSeconds(0.001);
    EXPECT_NE(later, a);

    ModelConfiguration c1{ModelProvider::Custom, u"https://x.example/v1"_s, u"m"_s};
    ModelConfiguration c2 = c1;
    c2.model = u"M"_s;  // case-sensitive
    EXPECT_NE(c1, c2);
}

TEST(ConversationSnapshot, DecodesSnapshotsAndLegacyLists) {
    const Conversation first = fullConversation();
    Conversation second;
    ConversationSnapshot snapshot;
    snapshot.conversations = {first, second};
    // Selects the second conversation, so that a reader falling back to the first would be
    // noticed.
    snapshot.selectedID = second.id;

    const ConversationSnapshot again = ConversationSnapshot::decode(snapshot.encode());
    EXPECT_EQ(again.version, 1);
    EXPECT_EQ(again.conversations, snapshot.conversations);
    EXPECT_EQ(again.selectedID, second.id);

    QJsonArray bare{json::toJson(first), json::toJson(second)};
    const ConversationSnapshot legacy = ConversationSnapshot::decode(QJsonDocument(bare).toJson());
    EXPECT_EQ(legacy.version, 1);
    EXPECT_EQ(legacy.conversations, (QList<Conversation>{first, second}));
    // The older list has no place for a selection, so its first entry becomes the selected one; an
    // empty list selects nothing.
    EXPECT_EQ(legacy.selectedID, first.id);

    const ConversationSnapshot emptyLegacy = ConversationSnapshot::decode("[]");
    EXPECT_TRUE(emptyLegacy.conversations.isEmpty());
    EXPECT_FALSE(emptyLegacy.selectedID.has_value());

    ConversationSnapshot none;
    const QByteArray written = none.encode();
    EXPECT_FALSE(written.contains("selectedID"));
    EXPECT_FALSE(ConversationSnapshot::decode(written).selectedID.has_value());
}

TEST(ConversationSnapshot, RefusesOtherVersionsAndBrokenFiles) {
    auto withVersion = [](const QJsonValue& version) {
        QJsonObject o{{u"conversations"_s, QJsonArray{}}};
        // An undefined value stands for leaving the key out, which is not the same as writing
        // null.
        if (!version.isUndefined()) o[u"version"_s] = version;
        return QJsonDocument(o).toJson();
    };
    // A whole number other than 1 means a readable file in another format and gives a message for
    // the user; 0 and -1 get the same one as 2. A version that is absent or fractional is treated
    // as damage and raises DecodingError.
    for (int v : {0, 2, -1}) {
        try {
            ConversationSnapshot::decode(withVersion(v));
            ADD_FAILURE() << "version " << v;
        } catch (const CoachError& e) {
            EXPECT_EQ(e.message(), u"此版本无法读取较新的历史格式"_s);
        }
    }
    EXPECT_THROW(ConversationSnapshot::decode(withVersion(QJsonValue::Undefined)), DecodingError);
    EXPECT_THROW(ConversationSnapshot::decode(withVersion(1.5)), DecodingError);
    EXPECT_THROW(ConversationSnapshot::decode("{\"version\":1,"), DecodingError);
    EXPECT_THROW(ConversationSnapshot::decode(""), DecodingError);
    // A bare list with a broken conversation reports the snapshot form's error.
    try {
        ConversationSnapshot::decode("[{\"id\":\"x\"}]");
        ADD_FAILURE() << "broken bare list read";
    } catch (const DecodingError& e) {
        // An array where the snapshot form needs an object is WrongType. The bad id inside the
        // list would by itself be Corrupted, as strictCases() shows, so the kind tells which of
        // the two errors came through.
        EXPECT_EQ(e.kind(), DecodingError::Kind::WrongType);
    }
    // Where bare lists are not accepted (restoring a backup) even a good one fails.
    EXPECT_THROW(ConversationSnapshot::decode("[]", false), DecodingError);
}

// Builds the file around an already edited JSON object. Going through encode() would not do, since
// a record cannot hold a key of the wrong type or lack a required one.
QByteArray historyOf(const QJsonObject& conversation) {
    return QJsonDocument(QJsonObject{{u"version"_s, 1}, {u"conversations"_s, QJsonArray{conversation}}})
        .toJson(QJsonDocument::Compact);
}

// The history file is read from its bytes by its own reader, which must keep
// every rule of the record reader above.
TEST(ConversationSnapshot, FileReaderKeepsTheRecordReadersRules) {
    const Conversation full = fullConversation();
    EXPECT_EQ(ConversationSnapshot::decode(historyOf(json::toJson(full))).conversations, QList<Conversation>{full});

    const QJsonObject valid = json::toJson(full);
    for (const StrictCase& c : strictCases()) {
        QJsonObject o = valid;
        editAt(o, c.path.split(u'.'), c.edit);
        try {
            ConversationSnapshot::decode(historyOf(o));
            ADD_FAILURE() << "read " << c.path.toStdString();
        } catch (const DecodingError& e) {
            // Only the kind must match. The detail is printed to help find the case but is not
            // compared.
            EXPECT_EQ(e.kind(), c.kind) << c.path.toStdString() << " " << e.detail().toStdString();
        }
    }

    QJsonObject o = valid;
    editAt(o, {u"pendingMemories"_s}, [](QJsonObject& x, const QString& k) { x.remove(k); });
    editAt(o, {u"savedDraft"_s}, [](QJsonObject& x, const QString& k) { x[k] = QJsonValue::Null; });
    editAt(o, {u"profile"_s, u"replyStyle"_s, u"feedback"_s}, [](QJsonObject& x, const QString& k) { x[k] = QJsonValue::Null; });
    editAt(o, {u"messages"_s, u"1"_s, u"generationState"_s}, [](QJsonObject& x, const QString& k) { x.remove(k); });
    editAt(o, {u"messages"_s, u"0"_s, u"privateEvidence"_s}, [](QJsonObject& x, const QString& k) { x[k] = QJsonValue::Null; });
    editAt(o, {u"unknown"_s}, [](QJsonObject& x, const QString& k) { x[k] = QJsonArray{1, u"x"_s}; });
    const Conversation c = ConversationSnapshot::decode(historyOf(o)).conversations.value(0);
    EXPECT_FALSE(c.pendingMemories || c.savedDraft || c.profile.replyStyle->feedback || c.messages[1].generationState ||
                 c.messages[0].privateEvidence);
    // The optional values left alone must still be there; the line above would also pass for a
    // reader that finds none at all.
    EXPECT_TRUE(c.pendingAttachment && c.profile.memories && c.messages[0].isReplyRefinement);
}

// Roles, states and providers are accepted as stored: a text outside the
// fixed values reads as Other and is written back as it was, by both readers.
TEST(RecordsJson, TextsOutsideTheFixedValuesReadBackAsStored) {
    // `known` says whether the stored text is one of the fixed values. The match is exact:
    // "Assistant" with a capital and "generating " with a trailing space both count as Other, and
    // so does an empty text.
    struct Case {
        QStringList path;
        QString stored;
        bool known;
    } cases[] = {
        {{u"messages"_s, u"0"_s, u"role"_s}, u"user"_s, true},
        {{u"messages"_s, u"0"_s, u"role"_s}, u"system"_s, false},
        {{u"messages"_s, u"0"_s, u"role"_s}, u"Assistant"_s, false},
        {{u"messages"_s, u"0"_s, u"role"_s}, QString(), false},
        {{u"messages"_s, u"1"_s, u"generationState"_s}, u"interrupted"_s, true},
        {{u"messages"_s, u"1"_s, u"generationState"_s}, u"paused"_s, false},
        {{u"messages"_s, u"1"_s, u"generationState"_s}, u"generating "_s, false},
        {{u"messages"_s, u"1"_s, u"generationState"_s}, QString(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored.toStdString());
        QJsonObject o = json::toJson(fullConversation());
        editAt(o, c.path, [&](QJsonObject& x, const QString& k) { x[k] = c.stored; });
        const Conversation viaRecords = json::fromJson<Conversation>(o);
        const Conversation viaFile = ConversationSnapshot::decode(historyOf(o)).conversations.value(0);
        EXPECT_EQ(viaFile, viaRecords);
        for (const Conversation& read : {viaRecords, viaFile}) {
            // Comparing the bytes shows that the text behind Other was kept, not merely that the
            // value was read as Other.
            EXPECT_EQ(json::compact(json::toJson(read)), json::compact(o));
            // The last key of the path tells which field was edited: the role of message 0 or the
            // state of message 1.
            const bool other = c.path.last() == u"role"_s ? read.messages[0].role == MessageRole::Other
                                                          : read.messages[1].generationState == GenerationState::Other;
            EXPECT_EQ(other, !c.known);
        }
    }

    // Known and unknown names go through the same round trip. "deepseek" in lower case must come
    // back in lower case.
    for (const QString& provider : {u"DeepSeek"_s, u"本地模型"_s, u"local fixture"_s, u"deepseek"_s, QString()}) {
        const QJsonObject o{{u"provider"_s, provider}, {u"baseURL"_s, u"http://127.0.0.1:9/v1"_s}, {u"model"_s, u"m"_s}};
        const ModelConfiguration read = json::fromJson<ModelConfiguration>(o);
        EXPECT_EQ(json::toJson(read), o) << provider.toStdString();
    }
    EXPECT_EQ(json::fromJson<ModelConfiguration>(
                  QJsonObject{{u"provider"_s, u"Codex / ChatGPT 登录"_s}, {u"baseURL"_s, QString()}, {u"model"_s, QString()}})
                  .provider,
              ModelProvider::Codex);
}

// Stored texts compare by their normalized form, the fixed values' included.
template <typename T>
struct KindOf {};
// The general template has no `type`, so the `requires` test in change() holds for an OpenEnum
// alone.
template <typename Kind>
struct KindOf<OpenEnum<Kind>> {
    using type = Kind;
};

// Changes `v` so that no comparison by normalized form can call it equal.
template <typename T>
void change(T& v) {
    // Picks the change by type at compile time. Whatever matches none of the named kinds is
    // treated as a list, so a field of a new type without `append` and `value_type` fails to
    // compile here until it gets a branch.
    if constexpr (std::is_same_v<T, QString>)
        v += u"变"_s;
    else if constexpr (std::is_same_v<T, qint64>)
        v += 1;
    else if constexpr (std::is_same_v<T, bool>)
        v = !v;
    else if constexpr (std::is_same_v<T, Instant>)
        v = v.addingSeconds(1);
    else if constexpr (std::is_same_v<T, QUuid>)
        v = QUuid::createUuid();
    else if constexpr (fields::isOptional<T>)
        v = v ? std::nullopt : std::optional(fields::blank<typename T::value_type>());
    else if constexpr (requires { typename KindOf<T>::type; })
        v = json::named<typename KindOf<T>::type>(json::name(v) + u"变"_s);
    else if constexpr (fields::Record<T>)
        change(v.*std::get<0>(fields::Of<T>::list).member);
    else
        v.append(fields::blank<typename T::value_type>());
}

// Each listed field of `base`, changed alone, makes a value unequal to it.
template <fields::Record R>
void expectEveryFieldCounts(const R& base, const char* record) {
    // A copy must be equal first. Otherwise a comparison that always said "unequal" would pass the
    // checks below.
    EXPECT_EQ(base, R(base)) << record;
    // Walks the record's own field list, so a field added there is tested with no change here.
    // Each round starts from a new copy, which keeps it to one changed field.
    fields::each<R>([&](const auto& f, size_t) {
        R other = base;
        change(other.*f.member);
        EXPECT_NE(other, base) << record << "." << f.key;
        EXPECT_NE(base, other) << record << "." << f.key;
    });
}

TEST(RecordsEquality, EveryListedFieldCounts) {
    const Conversation c = fullConversation();
    expectEveryFieldCounts(c, "Conversation");
    expectEveryFieldCounts(c.messages[0], "ChatMessage");
    // The second message differs in which optional fields are set: it has a state but no evidence,
    // the first has evidence but no state. Together they test the change from present to absent
    // and back.
    expectEveryFieldCounts(c.messages[1], "ChatMessage");
    expectEveryFieldCounts(c.profile, "RelationshipProfile");
    expectEveryFieldCounts(*c.profile.replyStyle, "ReplyStyle");
    expectEveryFieldCounts(c.profile.replyStyle->feedback->first(), "ReplyFeedback");
    expectEveryFieldCounts(c.profile.memories->first(), "RelationshipMemory");
    expectEveryFieldCounts(*c.pendingAttachment, "PrivateEvidence");
    expectEveryFieldCounts(ModelConfiguration{ModelProvider::Custom, u"https://x.example/v1"_s, u"m"_s}, "ModelConfiguration");
}

TEST(RecordsEquality, OtherTextsCompareByNormalizedForm) {
    ChatMessage a = message(json::named<MessageRole>(u"Jos\u00E9"_s), u"问"_s);
    ChatMessage b = a;
    b.role = json::named<MessageRole>(u"Jose\u0301"_s);
    EXPECT_EQ(a, b);
    b.role = json::named<MessageRole>(u"Jose"_s);
    EXPECT_NE(a, b);
    // Being Other on both sides is not enough for equality; the text behind it decides.
    b.role = MessageRole::Other;
    EXPECT_NE(a, b);

    a.generationState = json::named<GenerationState>(u"caf\u00E9"_s);
    b = a;
    b.generationState = json::named<GenerationState>(u"cafe\u0301"_s);
    EXPECT_EQ(a, b);
    b.generationState = GenerationState::Failed;
    EXPECT_NE(a, b);

    const ModelConfiguration known{ModelProvider::Local, u"http://127.0.0.1:9/v1"_s, u"m"_s};
    ModelConfiguration unknown = known;
    // The trailing space takes the name out of the fixed values, and normalization does not remove
    // it.
    unknown.provider = json::named<ModelProvider>(u"本地模型 "_s);
    EXPECT_NE(known, unknown);
    EXPECT_EQ(json::named<ModelProvider>(u"本地模型"_s), ModelProvider::Local);
}

TEST(HistoryWindow, DropsUnfinishedAnswersThenKeepsTheLastTwelve) {
    Conversation c;
    for (int i = 0; i < 14; ++i) {
        c.messages.append(message(MessageRole::User, u"问"_s + QString::number(i)));
        ChatMessage bad = message(MessageRole::Assistant, u"坏"_s + QString::number(i));
        bad.generationState = i % 2 ? GenerationState::Failed : GenerationState::Interrupted;
        c.messages.append(bad);
    }
    ChatMessage generating = message(MessageRole::Assistant, u"生成中"_s);
    generating.generationState = GenerationState::Generating;
    c.messages.append(generating);
    c.messages.append(message(MessageRole::Assistant, u"好答"_s));
    // The 30 messages hold 14 questions, 14 failed or interrupted answers, one still generating
    // and one good. Dropping the unfinished ones first leaves 15, of which the last twelve are
    // questions 3 to 13 and the good answer. Cutting to twelve before dropping would leave only
    // six.
    const QList<ChatMessage> window = c.historyWindow();
    ASSERT_EQ(window.size(), Conversation::historyLimit);
    EXPECT_EQ(window.first().text, u"问3"_s);
    EXPECT_EQ(window[10].text, u"问13"_s);
    EXPECT_EQ(window.last().text, u"好答"_s);

    // Only answers are left out for a state, whatever its text; any other
    // role counts as a question here.
    auto stated = [](OpenEnum<MessageRole> role, OpenEnum<GenerationState> state) {
        ChatMessage m = message(role, u"x"_s);
        m.generationState = state;
        return m;
    };
    struct Case {
        ChatMessage message;
        bool kept;
    } cases[] = {
        {stated(MessageRole::Assistant, GenerationState::Failed), false},
        {stated(MessageRole::Assistant, json::named<GenerationState>(u"paused"_s)), false},
        {stated(MessageRole::User, GenerationState::Failed), true},
        {stated(json::named<MessageRole>(u"system"_s), GenerationState::Generating), true},
        {stated(json::named<MessageRole>(u"Assistant"_s), GenerationState::Interrupted), true},
    };
    for (const Case& k : cases) {
        Conversation one;
        one.messages = {k.message};
        // Each message stands alone in its conversation, so the size of the window is 1 or 0 and
        // answers directly whether it was kept.
        EXPECT_EQ(one.historyWindow().size(), k.kept ? 1 : 0) << json::name(k.message.role).toStdString();
    }
}

// What Qt's reader let through and the grammar refuses, beside the forms
// that stay readable. A marked history is edited one place at a time.
TEST(ConversationSnapshot, FileReaderRefusesWhatTheJsonGrammarRefuses) {
    Conversation c = fullConversation();
    // Gives the fields to be edited values that are easy to find in the encoded text.
    c.profile.alias = u"ALIAS"_s;
    c.updatedAt = Instant{12345.25};
    c.pendingAttachment->messageCount = 777;
    ConversationSnapshot snapshot;
    snapshot.conversations = {c};
    const QByteArray marked = snapshot.encode();
    // QByteArray::replace does nothing when the text is not found. Checking the marks first keeps
    // a change in the writer's spelling from turning the cases below into tests of unedited bytes.
    ASSERT_TRUE(marked.contains("\"ALIAS\"") && marked.contains("\"updatedAt\":12345.25") &&
                marked.contains("\"messageCount\":777") && marked.contains("\"version\":1"));

    // `from` is replaced by `to` in the encoded bytes, and `reads` says whether the result is
    // accepted. Mind the C++ escapes: "\t" puts a raw tab into the JSON string, which is refused,
    // while "\\t" writes the JSON escape, which is allowed. 9223372036854775808 is 2^63, one above
    // the largest count, but -2^63 still fits.
    struct Case {
        const char* from;
        const char* to;
        bool reads;
    } cases[] = {
        {"\"updatedAt\":12345.25", "\"updatedAt\":.5", false},
        {"\"updatedAt\":12345.25", "\"updatedAt\":1.", false},
        {"\"ALIAS\"", "\"a\tb\"", false},
        {"\"ALIAS\"", "\"a\\qb\"", false},
        {"\"updatedAt\":12345.25", "\"updatedAt\":0.5", true},
        {"\"updatedAt\":12345.25", "\"updatedAt\":1e2", true},
        {"\"ALIAS\"", "\"a\\tb\\u00e9\\ud83d\\ude00\"", true},
        // Integers: whole values in the 64-bit range, however written.
        {"\"version\":1", "\"version\":1.0", true},
        {"\"messageCount\":777", "\"messageCount\":9007199254740993", true},
        {"\"messageCount\":777", "\"messageCount\":-9223372036854775808", true},
        {"\"messageCount\":777", "\"messageCount\":9223372036854775808", false},
        {"\"messageCount\":777", "\"messageCount\":1e19", false},
        {"\"messageCount\":777", "\"messageCount\":2.5", false},
        // A repeated key keeps its last value, as QJsonObject did.
        {"\"ALIAS\"", "\"first\",\"alias\":\"last\"", true},
    };
    for (const Case& k : cases) {
        QByteArray bytes = marked;
        bytes.replace(k.from, k.to);
        ASSERT_NE(bytes, marked) << k.to;
        if (!k.reads) {
            EXPECT_THROW(ConversationSnapshot::decode(bytes), DecodingError) << k.to;
            continue;
        }
        try {
            ConversationSnapshot::decode(bytes);
        } catch (const std::exception& e) {
            ADD_FAILURE() << k.to << ": " << e.what();
        }
    }

    // Starts from a fresh copy each time, because replace() edits in place.
    const auto read = [&](const char* from, const char* to) {
        QByteArray bytes = marked;
        return ConversationSnapshot::decode(bytes.replace(from, to)).conversations.value(0);
    };
    EXPECT_EQ(read("\"messageCount\":777", "\"messageCount\":9007199254740993").pendingAttachment->messageCount,
              9007199254740993LL);
    EXPECT_EQ(read("\"ALIAS\"", "\"a\\tb\\u00e9\\ud83d\\ude00\"").profile.alias, u"a\tbé😀"_s);
    EXPECT_EQ(read("\"ALIAS\"", "\"first\",\"alias\":\"last\"").profile.alias, u"last"_s);
    EXPECT_EQ(read("\"updatedAt\":12345.25", "\"updatedAt\":1e2").updatedAt.seconds, 100.0);
    // A byte-order mark in front is skipped, as before.
    EXPECT_EQ(ConversationSnapshot::decode("\xEF\xBB\xBF" + marked).conversations, snapshot.conversations);
}

// Text of every UTF-8 length, around the boundaries where a sequence grows,
// reads back unchanged through both readers.
TEST(ConversationSnapshot, FileReaderDecodesTextLikeQt) {
    // U+007F, U+07FF and U+FFFF are the last characters of one, two and three UTF-8 bytes; U+0080,
    // U+0800 and U+10000 are the first of the next length. U+D7FF and U+E000 lie on either side of
    // the surrogates, and U+10FFFF is the highest code point.
    const QString cases[] = {
        u""_s,
        u"a"_s,
        u"abcdefg"_s,
        u"abcdefgh"_s,
        u"abcdefghijklmnopq"_s,
        QString(QChar(0x7F)) + QChar(0x80) + QChar(0x7FF) + QChar(0x800),
        u"é中文ab😀c"_s,
        QString(QChar(0xFEFF)) + u"前置标记"_s,
        QString(QChar(0xFEFF)) + QChar(0xFEFF) + u"两个"_s,
        u"中间"_s + QChar(0xFEFF) + u"标记"_s,
        QString(QChar(0xD7FF)) + QChar(0xE000) + QChar(0xFFFD) + QChar(0xFFFF),
        QString::fromUcs4(U"\U00010000\U0010FFFF\U0001F600"),
        u"她说周末也许有空，"_s.repeated(50) + u"x"_s,
    };
    for (const QString& text : cases) {
        Conversation c = fullConversation();
        c.profile.alias = text;
        // Repeats the text after a newline, a tab, a quote and a backslash, so it is decoded both
        // at the start of a string and right after escapes.
        c.messages[0].text = text + u"\n\t\"\\"_s + text;
        ConversationSnapshot snapshot;
        snapshot.conversations = {c};
        const QByteArray bytes = snapshot.encode();
        // The same bytes go through both readers, which must agree with each other and, below,
        // with the text that was written.
        const ConversationSnapshot fast = json::readSnapshot(bytes, false), qt = json::readSnapshotWithQt(bytes, false);
        const Conversation &got = fast.conversations.value(0), &want = qt.conversations.value(0);
        EXPECT_EQ(got.profile.alias, want.profile.alias);
        // QString treats a null and an empty string as equal, so the difference has to be asked
        // for separately.
        EXPECT_EQ(got.profile.alias.isNull(), want.profile.alias.isNull());
        // Unchanged: a U+FEFF that opens a text is kept, like one anywhere else.
        EXPECT_EQ(got.profile.alias, text);
        EXPECT_EQ(got.messages.value(0).text, c.messages[0].text);
    }
}

// A byte-order mark opening the file is no text and is skipped; a U+FEFF
// opening a string is text and is kept, by both readers.
TEST(ConversationSnapshot, AByteOrderMarkOpensTheFileButAU_FEFFOpensAText) {
    Conversation c = fullConversation();
    c.profile.alias = QChar(0xFEFF) + u"甲"_s;
    // A draft made of nothing but U+FEFF: a reader that dropped the mark at the start of a text
    // would return an empty draft.
    c.savedDraft = QChar(0xFEFF) + QString();
    ConversationSnapshot snapshot;
    snapshot.conversations = {c};
    const QByteArray bytes = "\xEF\xBB\xBF" + snapshot.encode();
    for (const ConversationSnapshot& read :
         {ConversationSnapshot::decode(bytes), json::readSnapshotWithQt(bytes, false), json::readSnapshotWithQt(bytes, true)}) {
        ASSERT_EQ(read.conversations.size(), 1);
        EXPECT_EQ(read.conversations[0].profile.alias, c.profile.alias);
        EXPECT_EQ(read.conversations[0].savedDraft, c.savedDraft);
    }
}

// A history of many relationships is decoded in slices at once (two to
// four, by the cores): it reads back whole and in order, and a fault is
// reported where a single pass meets it first.
TEST(ConversationSnapshot, ALargeHistoryReadsInOrderAndReportsItsFirstFault) {
    ConversationSnapshot snapshot = fortyRelationships();
    snapshot.selectedID = snapshot.conversations[7].id;
    const QByteArray bytes = snapshot.encode();
    const ConversationSnapshot read = ConversationSnapshot::decode(bytes);
    // Compares the lists in order, so slices joined in the wrong order would fail even though
    // nothing is lost.
    EXPECT_EQ(read.conversations, snapshot.conversations);
    EXPECT_EQ(read.conversations, json::readSnapshotWithQt(bytes, false).conversations);
    EXPECT_EQ(read.selectedID, snapshot.selectedID);

    struct Case {
        std::vector<int> broken;
        const char* reported;
    } cases[] = {
        {{3}, "conversations[3]"},       {{33}, "conversations[33]"},     {{5, 30}, "conversations[5]"},
        {{25, 31}, "conversations[25]"}, {{0, 39}, "conversations[0]"},   {{19, 20}, "conversations[19]"},
        {{9, 10}, "conversations[9]"},   {{29, 30}, "conversations[29]"}, {{35, 12}, "conversations[12]"},
    };
    // A number in place of the name breaks one relationship. With two broken, the lower index must
    // be reported, whichever is listed first or found first in time. The pairs 9 and 10, 19 and
    // 20, 29 and 30 lie where four equal slices of forty would meet.
    for (const Case& k : cases) {
        QByteArray broken = bytes;
        for (int i : k.broken) broken.replace(QByteArray("\"ALIAS" + QByteArray::number(i) + '"'), "7");
        try {
            ConversationSnapshot::decode(broken);
            ADD_FAILURE() << k.reported << " read";
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), DecodingError::Kind::WrongType);
            // The index counts from the start of the whole history, not from the start of the
            // slice that met the fault.
            EXPECT_EQ(e.detail(), QString::fromLatin1(k.reported) + u".profile.alias"_s);
        }
    }
}

// A history read in two steps: its first screen is the whole read's selected
// relationship and the others' outlines; a fault the first screen meets
// leaves the file to the whole read, which fails, and one it does not meet
// still fails the whole read.
TEST(ConversationSnapshot, AFirstScreenIsTheWholeReadsSelectionAndOutlines) {
    ConversationSnapshot snapshot = fortyRelationships();
    // What the first screen gives of a relationship that is not shown: profile, draft, date and id
    // stay, while messages, attachment and pending memories are left out.
    const auto outline = [](Conversation c) {
        c.messages.clear();
        c.pendingAttachment.reset();
        c.pendingMemories.reset();
        return c;
    };
    // `selected` is the id stored in the file, `shown` the index of the relationship that must
    // come back whole. An id that matches none, or no id, shows the first.
    struct Selection {
        std::optional<QUuid> selected;
        qsizetype shown;
    } selections[] = {{snapshot.conversations[7].id, 7}, {QUuid::createUuid(), 0}, {std::nullopt, 0}};
    for (const Selection& k : selections) {
        snapshot.selectedID = k.selected;
        const QByteArray bytes = snapshot.encode();
        const std::optional<ConversationSnapshot> first = firstScreenInPlace(bytes);
        ASSERT_TRUE(first);
        // The stored id is handed on as it is, even when it matches no relationship and the first
        // one is shown in its place.
        EXPECT_EQ(first->selectedID, k.selected);
        ASSERT_EQ(first->conversations.size(), 40);
        for (qsizetype i = 0; i < 40; ++i)
            EXPECT_EQ(first->conversations[i], i == k.shown ? snapshot.conversations[i] : outline(snapshot.conversations[i]))
                << i;
        EXPECT_EQ(json::readSnapshot(bytes, true).conversations, snapshot.conversations);
    }
    // The older bare list shows its first entry.
    const QByteArray list = QJsonDocument(json::toJson(snapshot).value(u"conversations"_s).toArray()).toJson();
    const std::optional<ConversationSnapshot> bare = firstScreenInPlace(list);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->selectedID, snapshot.conversations[0].id);
    EXPECT_EQ(bare->conversations.value(0), snapshot.conversations[0]);
    EXPECT_EQ(bare->conversations.value(1), outline(snapshot.conversations[1]));

    snapshot.selectedID = snapshot.conversations[7].id;
    const QByteArray bytes = snapshot.encode();
    // Relationship 7 is selected, so a fault in its messages stops the first screen. The messages
    // of the others are skipped, but their outlines are read, so a bad name in number 30 stops it
    // as well.
    struct Fault {
        QByteArray from, to;
        bool firstScreenFails;
    } faults[] = {
        {"\"TEXT7\"", "7", true},      // the selected one's messages
        {"\"TEXT30\"", "7", false},    // another's messages: only the whole read sees it
        {"\"TEXT0\"", "null", false},  // a required value missing
        {"\"ALIAS30\"", "7", true},    // another's outline
        {"\"version\":1", "\"version\":1.5", true},
        // What the grammar refuses where the first screen does not look.
        {"\"TEXT30\"", "\"\\q\"", false},
        {"\"TEXT30\"", "\"TEXT30\" \"x\"", false},
        {"\"TEXT30\"", "01", false},
    };
    for (const Fault& f : faults) {
        const QByteArray broken = QByteArray(bytes).replace(f.from, f.to);
        ASSERT_NE(broken, bytes) << f.to.constData();
        const std::optional<ConversationSnapshot> first = firstScreenInPlace(broken);
        EXPECT_EQ(first.has_value(), !f.firstScreenFails) << f.to.constData();
        // A fault outside the first screen must not affect it: the selected relationship and the
        // outline of the damaged one read as from the intact file.
        if (first) {
            ASSERT_EQ(first->conversations.size(), 40);
            EXPECT_EQ(first->conversations[7], snapshot.conversations[7]);
            EXPECT_EQ(first->conversations[30], outline(snapshot.conversations[30]));
        }
        // Three readers meet the same fault. The whole read throws and so names the error; the
        // reads in parts and in place only return nothing, which tells the caller to ask the whole
        // read.
        EXPECT_THROW(json::readSnapshot(broken, true), DecodingError) << f.to.constData();
        EXPECT_FALSE(json::readSnapshotInParts(broken, true)) << f.to.constData();
        EXPECT_FALSE(wholeInPlace(broken)) << f.to.constData();
    }
    // A document cut short, or followed by more, is left to the whole read.
    for (const QByteArray& broken : {bytes.chopped(1), QByteArray(bytes + "[]")}) {
        // Each fault is at the very end: the closing brace is gone, or a second document follows.
        // A reader that stopped once it had the selected relationship would accept both.
        EXPECT_FALSE(firstScreenInPlace(broken)) << broken.right(40).constData();
        EXPECT_FALSE(wholeInPlace(broken)) << broken.right(40).constData();
        EXPECT_THROW(json::readSnapshot(broken, true), DecodingError) << broken.right(40).constData();
    }
}

// The first screen is read without parsing the whole document, and the
// whole read parses one relationship at a time; whatever the file's form,
// the first screen is what the whole read holds (the selected relationship,
// the first of its id, else the first, whole; the others' outlines), and
// the whole read in parts is the one parse of the whole.
TEST(ConversationSnapshot, AFirstScreenReadsAsTheWholeReadInEveryForm) {
    ConversationSnapshot snapshot = fortyRelationships();
    // Escapes, a pair and a lone surrogate's neighbours in names.
    snapshot.conversations[3].profile.alias = u"引\"号\\斜\n行\t😀é"_s;
    snapshot.conversations[39].profile.alias = snapshot.conversations[3].profile.alias;
    // Two relationships with the same id. Selecting it must show number 5, the first one, and give
    // number 20 only as an outline.
    snapshot.conversations[20].id = snapshot.conversations[5].id;
    snapshot.conversations[12].savedDraft.reset();
    // A text that occurs once, so the surrogate case below can damage just this message.
    snapshot.conversations[30].messages[1].text = u"回答30"_s;
    const auto outline = [](Conversation c) {
        c.messages.clear();
        c.pendingAttachment.reset();
        c.pendingMemories.reset();
        return c;
    };
    // Spells the id as the writer does, in upper case and without braces, so that it can be found
    // in the encoded bytes.
    const auto idOf = [&](int i) { return snapshot.conversations[i].id.toString(QUuid::WithoutBraces).toUpper().toLatin1(); };
    const auto withSelected = [&](int i) {
        ConversationSnapshot s = snapshot;
        s.selectedID = snapshot.conversations[i].id;
        return s.encode();
    };
    const QByteArray bom = "\xEF\xBB\xBF";
    // `shown` is the index that must come back whole; `inParts` is false where the readers in
    // parts and in place must give up. In the case of keys given twice, an empty list and the id
    // of number 9 stand in front of the real ones. A reader that kept the first value would find
    // no relationships or the wrong selection.
    struct Case {
        const char* name;
        QByteArray bytes;
        qsizetype shown;
        bool inParts = true;
    } cases[] = {
        {"selected last", withSelected(39), 39},
        {"selected first", withSelected(0), 0},
        {"id given twice: the first", withSelected(5), 5},
        {"selected id absent",
         withSelected(39).replace(
             QByteArray("\"selectedID\":\"" + idOf(39)),
             QByteArray("\"selectedID\":\"" + QUuid::createUuid().toString(QUuid::WithoutBraces).toLatin1())),
         0},
        {"byte-order mark", bom + withSelected(3), 3},
        {"indented",
         QJsonDocument(json::toJson(ConversationSnapshot{1, snapshot.conversations, snapshot.conversations[3].id})).toJson(), 3},
        {"escaped text and key",
         withSelected(3)
             .replace("😀", "\\ud83d\\ude00")
             .replace("é", "\\u00E9")
             .replace("\"alias\"", "\"\\u0061lias\"")
             .replace("\"isDemo\"", "\"\\u0069sDemo\""),
         3},
        {"keys given twice: the last",
         withSelected(3)
             .replace("\"isDemo\":false", "\"isDemo\":true,\"isDemo\":false")
             .replace("\"savedDraft\":", "\"savedDraft\":7,\"savedDraft\":")
             .replace("{\"conversations\":",
                      QByteArray("{\"conversations\":[],\"selectedID\":\"" + idOf(9) + "\",\"conversations\":")),
         3},
        {"unknown keys at the top",
         withSelected(3).replace("{\"conversations\":", "{\"x\":[{\"y\":[1,2.5,null]}],\"z\":true,\"conversations\":"), 3},
        {"a null selection", withSelected(3).replace(QByteArray("\"selectedID\":\"" + idOf(3) + '"'), "\"selectedID\":null"), 0},
        // Read by Qt's reader alone, after the one parse.
        {"a lone surrogate in a message", withSelected(3).replace("\"回答30\"", "\"\\ud800\""), 3, false},
    };
    // Scanned by one thread, and split between several at points of every kind.
    for (const qint64 partSize : {outline::partSize, qint64(97)}) {
        for (const Case& k : cases) {
            // Serves as the reference: the other readers are compared with this result, not with
            // the records the bytes were made from.
            const ConversationSnapshot whole = ConversationSnapshot::decode(k.bytes);
            ASSERT_EQ(whole.conversations.size(), 40) << k.name;
            const std::optional<ConversationSnapshot> first = firstScreenInPlace(k.bytes, true, partSize);
            ASSERT_TRUE(first) << k.name << " " << partSize;
            EXPECT_EQ(first->version, 1) << k.name;
            EXPECT_EQ(first->selectedID, whole.selectedID) << k.name;
            ASSERT_EQ(first->conversations.size(), 40) << k.name;
            for (qsizetype i = 0; i < 40; ++i)
                EXPECT_EQ(first->conversations[i], i == k.shown ? whole.conversations[i] : outline(whole.conversations[i]))
                    << k.name << " " << i << " " << partSize;
            // The single parse has to succeed in each case, the lone surrogate included, where the
            // readers in parts give up.
            EXPECT_EQ(json::readSnapshotInOneParse(k.bytes, true).conversations, whole.conversations) << k.name;
            // Parsed where they stand, as bytes from a file are, and copied first.
            QByteArray padded;
            // Leaves at least 64 spare bytes of capacity after the text, which `k.bytes` need not
            // have. The result must not depend on that room.
            padded.reserve(k.bytes.size() + 64);
            padded.append(k.bytes);
            for (const QByteArray& bytes : {k.bytes, padded}) {
                const std::optional<ConversationSnapshot> parts = json::readSnapshotInParts(bytes, true, partSize);
                // Giving up is checked as strictly as success: an answer where none is due fails
                // too.
                ASSERT_EQ(parts.has_value(), k.inParts) << k.name << " " << partSize;
                if (!parts) continue;
                EXPECT_EQ(parts->selectedID, whole.selectedID) << k.name;
                EXPECT_EQ(parts->conversations, whole.conversations) << k.name << " " << partSize;
            }
            // Each relationship read from the file where it stands.
            bool bare = true;
            const std::optional<ConversationSnapshot> inPlace = wholeInPlace(k.bytes, true, partSize, &bare);
            ASSERT_EQ(inPlace.has_value(), k.inParts) << k.name << " " << partSize;
            if (!inPlace) continue;
            EXPECT_FALSE(bare) << k.name;
            EXPECT_EQ(inPlace->version, 1) << k.name;
            EXPECT_EQ(inPlace->selectedID, whole.selectedID) << k.name;
            EXPECT_EQ(inPlace->conversations, whole.conversations) << k.name << " " << partSize;
        }
    }
    // The older bare list, behind a byte-order mark: its first entry shown.
    const QByteArray list =
        bom + QJsonDocument(json::toJson(snapshot).value(u"conversations"_s).toArray()).toJson(QJsonDocument::Compact);
    const std::optional<ConversationSnapshot> bare = firstScreenInPlace(list);
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->selectedID, snapshot.conversations[0].id);
    ASSERT_EQ(bare->conversations.size(), 40);
    EXPECT_EQ(bare->conversations[0], snapshot.conversations[0]);
    EXPECT_EQ(bare->conversations[39], outline(snapshot.conversations[39]));
    // A read that gives nothing becomes an empty snapshot, so the comparison fails instead of
    // reaching into an empty optional.
    EXPECT_EQ(json::readSnapshotInParts(list, true).value_or(ConversationSnapshot{}).conversations, snapshot.conversations);
    // Starts as false here, because a bare list must turn it to true.
    bool bareList = false;
    const std::optional<ConversationSnapshot> listInPlace = wholeInPlace(list, true, qint64(97), &bareList);
    EXPECT_TRUE(bareList);
    ASSERT_TRUE(listInPlace);
    EXPECT_EQ(listInPlace->selectedID, snapshot.conversations[0].id);
    EXPECT_EQ(listInPlace->conversations, snapshot.conversations);
    // What only the whole read can tell is left to it.
    EXPECT_FALSE(firstScreenInPlace(list, false));
    // The same bytes read well two lines of checks earlier; only the refusal of bare lists makes
    // the difference.
    EXPECT_FALSE(json::readSnapshotInParts(list, false));
    EXPECT_FALSE(wholeInPlace(list, false));
    EXPECT_FALSE(wholeInPlace(withSelected(3) + "[]"));
    EXPECT_FALSE(wholeInPlace(withSelected(3).chopped(1)));
    EXPECT_FALSE(wholeInPlace(""));
    EXPECT_FALSE(firstScreenInPlace(withSelected(3) + "[]"));
    EXPECT_FALSE(firstScreenInPlace(withSelected(3).chopped(1)));
    // Valid JSON, but neither an object nor a list.
    EXPECT_FALSE(firstScreenInPlace("7"));
    EXPECT_FALSE(firstScreenInPlace(""));
}

// A date is a JSON number of any size. Qt's writer writes a double of 2^64
// or more as an integer literal, which must read back as that double, as
// every other spelling does, and write again the same; a count that large
// is no 64-bit integer and is refused.
TEST(ConversationSnapshot, DatesOfAnySizeReadBackAsWritten) {
    {
        ConversationSnapshot big;
        big.conversations = {fullConversation()};
        big.conversations[0].updatedAt = Instant{0x1p64};
        // 2^64 is 18446744073709551616. The writer gives just the digits needed to tell the double
        // apart and fills up with zeros, so the literal ends in 2000 and lies beyond the 64-bit
        // integers.
        ASSERT_TRUE(big.encode().contains("\"updatedAt\":18446744073709552000"));
    }
    ConversationSnapshot snapshot;
    snapshot.conversations = {fullConversation(), fullConversation()};
    // Three different dates mark three places: the selected relationship itself, one of its
    // messages, and a relationship of which the first screen holds only the outline.
    snapshot.conversations[0].updatedAt = Instant{12345.25};
    snapshot.conversations[0].messages[0].date = Instant{12345.75};
    snapshot.conversations[1].updatedAt = Instant{12345.5};
    snapshot.selectedID = snapshot.conversations[0].id;
    const QByteArray marked = snapshot.encode();
    // `updatedAt` is the last key of a relationship, so the closing brace belongs to the third
    // mark. The replacement below has to put that brace back.
    ASSERT_TRUE(marked.contains(":12345.25") && marked.contains(":12345.75") && marked.contains(":12345.5}"));
    const auto datesOf = [](const ConversationSnapshot& s) {
        return std::vector<double>{s.conversations.value(0).updatedAt.seconds,
                                   s.conversations.value(0).messages.value(0).date.seconds,
                                   s.conversations.value(1).updatedAt.seconds};
    };
    struct Case {
        const char* literal;
        double value;
    } cases[] = {
        {"18446744073709552000", 0x1p64},
        {"20000000000000000000", 2e19},
        {"2e19", 2e19},
        {"-20000000000000000000", -2e19},
        {"-18446744073709552000", -0x1p64},
        {"-9223372036854775809", -0x1p63},
        {"123456789012345678901234567890", 123456789012345678901234567890.0},
    };
    // The same value is tried as a long integer, with an exponent and with a minus sign.
    // -9223372036854775809 is one below the 64-bit range, and the nearest double is -2^63, so it
    // reads as that.
    for (const Case& k : cases) {
        const QByteArray literal = QByteArray(":") + k.literal;
        const QByteArray bytes = QByteArray(marked)
                                     .replace(":12345.25", literal)
                                     .replace(":12345.75", literal)
                                     .replace(":12345.5}", QByteArray(literal + '}'));
        const std::vector<double> want(3, k.value);
        ConversationSnapshot read;
        ASSERT_NO_THROW(read = ConversationSnapshot::decode(bytes)) << k.literal;
        EXPECT_EQ(datesOf(read), want) << k.literal;
        EXPECT_EQ(datesOf(json::readSnapshotInOneParse(bytes, true)), want) << k.literal;
        EXPECT_EQ(datesOf(json::readSnapshotWithQt(bytes, true)), want) << k.literal;
        const std::optional<ConversationSnapshot> first = firstScreenInPlace(bytes);
        ASSERT_TRUE(first) << k.literal;
        // The message date is there because relationship 0 is the selected one; the outline of
        // relationship 1 still carries its own date.
        EXPECT_EQ(datesOf(*first), want) << k.literal;
        // Written, read and written again: the same bytes.
        const QByteArray written = read.encode();
        const ConversationSnapshot again = ConversationSnapshot::decode(written);
        EXPECT_EQ(again.conversations, read.conversations) << k.literal;
        // One rewrite must settle the spelling, so that storing an unchanged history again gives
        // the same file.
        EXPECT_EQ(again.encode(), written) << k.literal;
    }
    // 18446744073709551615 is 2^64 - 1: it fits an unsigned 64-bit integer but not a signed one. A
    // reader that took it as unsigned and converted it would end up with -1.
    for (const char* count : {"20000000000000000000", "-20000000000000000000", "18446744073709551615"}) {
        const QByteArray bytes =
            QByteArray(marked).replace("\"messageCount\":2,", QByteArray(QByteArray("\"messageCount\":") + count + ','));
        // Makes sure the count was really found; otherwise the unedited file would read well and
        // the failure would mislead.
        ASSERT_NE(bytes, marked);
        EXPECT_THROW(ConversationSnapshot::decode(bytes), DecodingError) << count;
        EXPECT_THROW(json::readSnapshotWithQt(bytes, true), DecodingError) << count;
    }
}

// A large history is scanned in parts side by side, each from a point its
// scan can only guess is outside any string, and in buffers that end where
// they fall. Texts dense with escapes, quotes, brackets and what looks like
// the start of a relationship put those points and ends in every kind of
// place; as the leading white space shifts the file, each read in place is
// the whole read's first screen. A file shorter than its size said is left
// to the whole read.
TEST(ConversationSnapshot, ALargeHistoryReadInPlaceInPartsIsTheWholeReadsFirstScreen) {
    // Once encoded, the quotes inside are escaped, but the brackets and commas stand as they are.
    // A scan that wrongly thinks it is outside a string would count them as structure.
    const QString tricky = u"引\"号\\斜\\\"{[,\"id\":\"x\",\"messages\":[{]}]\n\t😀，"_s;
    ConversationSnapshot snapshot = fortyRelationships();
    for (Conversation& c : snapshot.conversations) {
        c.profile.goal = tricky;
        c.savedDraft = tricky + u"}"_s;
        // The number of repeats runs from 40 to 46, so the messages differ in length and do not
        // line up with cuts at regular distances.
        for (int m = 0; m < 120; ++m)
            c.messages.append(message(m % 2 ? MessageRole::Assistant : MessageRole::User, tricky.repeated(40 + m % 7)));
    }
    snapshot.selectedID = snapshot.conversations[29].id;
    const QByteArray bytes = snapshot.encode();
    // Asks for more than 8 MiB, since the test is about files large enough to be split.
    ASSERT_GT(bytes.size(), 8 << 20);
    const ConversationSnapshot whole = ConversationSnapshot::decode(bytes);
    // Puts 0, 37, 74 and so on up to 185 spaces in front. White space there changes nothing in the
    // document but moves each cut to another place in the text.
    for (int shift = 0; shift < 6; ++shift) {
        const QByteArray shifted = QByteArray(shift * 37, ' ') + bytes;
        const std::optional<ConversationSnapshot> first = firstScreenInPlace(shifted);
        ASSERT_TRUE(first) << shift;
        EXPECT_EQ(first->selectedID, whole.selectedID);
        ASSERT_EQ(first->conversations.size(), 40);
        for (qsizetype i = 0; i < 40; ++i) {
            Conversation expected = whole.conversations[i];
            // Only number 29 is selected; the others are reduced to their outlines before the
            // comparison.
            if (i != 29) {
                expected.messages.clear();
                expected.pendingAttachment.reset();
                expected.pendingMemories.reset();
            }
            EXPECT_EQ(first->conversations[i], expected) << shift << " " << i;
        }
    }
    QTemporaryDir dir;
    QFile f(dir.filePath(u"history.json"_s));
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    ASSERT_EQ(f.write(bytes), bytes.size());
    // The reader uses the descriptor and not the QFile, so bytes still in the QFile's buffer would
    // be invisible to it.
    ASSERT_TRUE(f.flush());
    EXPECT_TRUE(json::readFirstScreenInPlace(f.handle(), bytes.size(), true));
    // The size claims 100 bytes more than the file holds, as if the file had become shorter after
    // it was measured. The reader must give up, not take the bytes it got for the whole.
    EXPECT_FALSE(json::readFirstScreenInPlace(f.handle(), bytes.size() + 100, true));
}

// Qt writes a lone surrogate as an escape that a strict parser refuses; a
// history holding one must still read back, and only the grammar decides.
TEST(ConversationSnapshot, LoneSurrogateWrittenByTheWriterReadsBack) {
    Conversation c = fullConversation();
    c.messages[0].text = u"半个"_s + QChar(0xD800) + u"字"_s;
    ConversationSnapshot snapshot;
    snapshot.conversations = {c};
    const QByteArray bytes = snapshot.encode();
    // Confirms that the writer really produced the escape of a lone surrogate; without it the
    // checks below would test nothing special.
    ASSERT_TRUE(bytes.contains("\\ud800"));
    EXPECT_EQ(ConversationSnapshot::decode(bytes).conversations, snapshot.conversations);
    // The fault sits under an unknown key, whose value no record uses. The surrogate must not open
    // a way past the grammar for the rest of the file.
    EXPECT_THROW(ConversationSnapshot::decode(QByteArray(bytes).replace("\"isDemo\":false", "\"isDemo\":false,\"x\":.5")),
                 DecodingError);
    EXPECT_THROW(ConversationSnapshot::decode(QByteArray(bytes).replace("\"isDemo\":false", "\"isDemo\":false,\"x\":\"\\q\"")),
                 DecodingError);
}

TEST(ConversationSnapshot, LoadReadsFilesAndReportsFileErrors) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(u"conversations.json"_s);
    ConversationSnapshot s;
    s.conversations = {fullConversation()};
    s.selectedID = s.conversations.first().id;
    {
        // The inner block destroys the QFile and so flushes and closes it before load() opens the
        // path.
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(s.encode());
    }
    EXPECT_EQ(ConversationSnapshot::load(path).conversations, s.conversations);
    try {
        ConversationSnapshot::load(dir.filePath(u"missing.json"_s));
        ADD_FAILURE() << "missing file read";
    } catch (const FileError& e) {
        // The file's own errno must come through in a FileError, not as a decoding error of an
        // empty text.
        EXPECT_EQ(e.code(), ENOENT);
    }
}

// Whatever sits at the history path is reported by its own errno, and
// nothing there can hold the read: a FIFO without a writer would block a
// plain open() for ever.
TEST(ConversationSnapshot, LoadRefusesWhatIsNoRegularFileWithItsOwnReason) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString folder = dir.filePath(u"folder"_s), fifo = dir.filePath(u"fifo"_s), dangling = dir.filePath(u"dangling"_s);
    ASSERT_TRUE(QDir().mkpath(folder));
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    // A link to a path in a folder that does not exist. Opening it follows the link and gives
    // ENOENT, although the link itself is there.
    ASSERT_EQ(::symlink(QFile::encodeName(dir.filePath(u"nowhere/conversations.json"_s)).constData(),
                        QFile::encodeName(dangling).constData()),
              0);
    struct Case {
        QString path;
        int code;
        QString description;
    } cases[] = {
        {folder, EISDIR, u"这是一个文件夹，不是文件。"_s},
        {fifo, EINVAL, u"文件操作失败（错误码 %1）。"_s.arg(EINVAL)},
        {dangling, ENOENT, u"文件或文件夹不存在。"_s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        // Runs in another thread, so a blocked open() cannot hang the test itself. The result
        // comes back as a pair: the errno and its description, -1 for another kind of exception,
        // or 0 if the read went through. Neither of the last two matches a case.
        auto load = std::async(std::launch::async, [path = c.path]() -> std::pair<int, QString> {
            try {
                ConversationSnapshot::load(path);
            } catch (const FileError& e) {
                return {e.code(), e.description()};
            } catch (const std::exception& e) {
                return {-1, describe(e)};
            }
            return {0, QString()};
        });
        if (load.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // Release a reader stuck in open() so the test ends with a failure.
            const int writer = ::open(QFile::encodeName(c.path).constData(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0) ::close(writer);
            // The thread must end before the next round: the destructor of a future from
            // std::async waits for it anyway.
            load.wait();
            ADD_FAILURE() << "the read blocked";
            continue;
        }
        const auto [code, description] = load.get();
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(description, c.description);
    }
}

TEST(StorageCopy, HidesExcerptsCutsAnswerBlocksAndDropsMessageEvidence) {
    Conversation c = fullConversation();
    c.messages = {
        message(MessageRole::User, u"问题\n【本机聊天资料节选：名字】\nPRIVATE_TRANSCRIPT_SENTINEL_48120\n【节选结束】"_s),
        message(MessageRole::User, u"【本机聊天资料节选：PRIVATE_TRANSCRIPT_SENTINEL_48120"_s),
        message(MessageRole::User, u"甲【本机聊天资料节选：一【节选结束】乙【本机聊天资料节选：二【节选结束】丙"_s),
        message(MessageRole::Assistant, u"  可读回答\n<tdr-memory>{\"items\":[]}</tdr-memory>"_s),
        message(MessageRole::User, u"问题<tdr-memory>{}</tdr-memory>"_s),
        message(json::named<MessageRole>(u"Assistant"_s), u"回答<tdr-memory>{}"_s),
    };
    // The same sentinel is put into the evidence, so the search at the end covers this way into
    // the file as well as the message texts.
    c.messages[0].privateEvidence = PrivateEvidence{u"资料"_s, 1, 0, {u"PRIVATE_TRANSCRIPT_SENTINEL_48120"_s}};
    const Conversation stored = c.storageCopy();
    // An excerpt goes from its opening bracket through its end mark, or to the end of the text if
    // there is none, as in the second message. Text between two excerpts stays. The answer also
    // loses the white space at both ends, while the newline in front of the first excerpt remains.
    const QStringList expected = {
        u"问题\n"_s + hiddenExcerpt,
        hiddenExcerpt,
        u"甲"_s + hiddenExcerpt + u"乙"_s + hiddenExcerpt + u"丙"_s,
        u"可读回答"_s,
        u"问题<tdr-memory>{}</tdr-memory>"_s,  // only answers lose the block
        u"回答<tdr-memory>{}"_s,               // the role must be exactly "assistant"
    };
    ASSERT_EQ(stored.messages.size(), expected.size());
    for (qsizetype i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(stored.messages[i].text, expected[i]) << i;
        EXPECT_FALSE(stored.messages[i].privateEvidence.has_value()) << i;
        // Rewriting the texts must not make new messages: id and date are those of the live ones.
        EXPECT_EQ(stored.messages[i].id, c.messages[i].id);
        EXPECT_EQ(stored.messages[i].date, c.messages[i].date);
    }
    // Everything outside the message texts stays.
    EXPECT_EQ(stored.pendingAttachment, c.pendingAttachment);
    // Only the messages are stripped. The attachment that is not yet sent keeps its private lines
    // in the stored copy, as do profile and drafts.
    EXPECT_EQ(stored.profile, c.profile);
    EXPECT_EQ(stored.savedDraft, c.savedDraft);
    EXPECT_EQ(stored.pendingMemories, c.pendingMemories);
    EXPECT_EQ(stored.updatedAt, c.updatedAt);
    // Searches the whole encoded copy, so a leak through a field that the checks above do not name
    // is found too.
    EXPECT_FALSE(json::compact(json::toJson(stored)).contains("PRIVATE_TRANSCRIPT_SENTINEL_48120"));
    // The live value is untouched.
    EXPECT_TRUE(c.messages[0].privateEvidence.has_value());
}

TEST(VisibleText, HidesExcerptsAndCutsOnlyAnswers) {
    // An answer is cut where the block opens, in any letter case, and also at an opening that is
    // still incomplete at the end: "<tdr-mem" or a lone "<". It is then trimmed at both ends. In
    // "a < b" the sign is followed by other text, so it stays. A question keeps its block and its
    // spaces. Excerpts are hidden for both roles, but only once the opening words are complete.
    struct Case {
        MessageRole role;
        QString text;
        QString visible;
    } cases[] = {
        {MessageRole::User, u"看【本机聊天资料节选：小明】\n内容\n【节选结束】后"_s, u"看"_s + hiddenExcerpt + u"后"_s},
        {MessageRole::User, u"问题\n<tdr-memory>{}</tdr-memory>"_s, u"问题\n<tdr-memory>{}</tdr-memory>"_s},
        {MessageRole::User, u"  带空格的问题  "_s, u"  带空格的问题  "_s},
        {MessageRole::Assistant, u"可读回答\n<tdr-memory>{broken"_s, u"可读回答"_s},
        {MessageRole::Assistant, u"可读回答\n<tdr-mem"_s, u"可读回答"_s},
        {MessageRole::Assistant, u"可读回答\n<TDR-MEMORY>{}"_s, u"可读回答"_s},
        {MessageRole::Assistant, u"可读回答 <"_s, u"可读回答"_s},
        {MessageRole::Assistant, u"【本机聊天资料节选：x】【节选结束】\n回答"_s, hiddenExcerpt + u"\n回答"_s},
        {MessageRole::Assistant, u"普通回答"_s, u"普通回答"_s},
        {MessageRole::Assistant, u"a < b 的意思"_s, u"a < b 的意思"_s},
        {MessageRole::Assistant, u"回答\n"_s, u"回答"_s},
        {MessageRole::Assistant, u"\u3000回答"_s, u"回答"_s},
        {MessageRole::Assistant, u"回答😀"_s, u"回答😀"_s},
        {MessageRole::Assistant, QString(), QString()},
        {MessageRole::User, u"【本机聊天资料节选：未闭合"_s, hiddenExcerpt},
        // Other brackets before the excerpt, one of them right before it.
        {MessageRole::User, u"【注】【【本机聊天资料节选：x】【节选结束】"_s, u"【注】【"_s + hiddenExcerpt},
        {MessageRole::User, u"【注】【本机聊天资料"_s, u"【注】【本机聊天资料"_s},
    };
    for (const Case& c : cases) {
        ChatMessage m = message(c.role, c.text);
        // Each message also carries evidence, which must neither appear in the visible text nor
        // count as a difference.
        m.privateEvidence = PrivateEvidence{u"隐藏资料原文"_s, 1, 0, {u"隐藏资料"_s}};
        EXPECT_EQ(m.visibleText(), c.visible) << c.text.toStdString();
        // The start-up check asks this instead of building the text.
        EXPECT_EQ(m.visibleTextDiffers(), c.visible != c.text) << c.text.toStdString();
    }
}

TEST(IsRefiningReply, FollowsTheLastUserMessageOnly) {
    // The flag may be absent, which is how a message without that key is read; it must count as
    // not refining.
    auto user = [](std::optional<bool> refining) {
        ChatMessage m = message(MessageRole::User, u"问"_s);
        m.isReplyRefinement = refining;
        return m;
    };
    const ChatMessage answer = message(MessageRole::Assistant, u"答"_s);
    struct Case {
        const char* name;
        QList<ChatMessage> messages;
        bool refining;
    } cases[] = {
        {"empty", {}, false},
        {"answers only", {answer}, false},
        {"last user true, answer after", {user(false), user(true), answer}, true},
        {"last user absent, earlier true", {user(true), answer, user(std::nullopt), answer}, false},
        {"last user false", {user(true), user(false)}, false},
    };
    for (const Case& c : cases) {
        Conversation conv;
        conv.messages = c.messages;
        // The search goes back past answers to the last question and stops there. When that one
        // has no flag, an earlier question with the flag set does not count.
        EXPECT_EQ(conv.isRefiningReply(), c.refining) << c.name;
    }
}

}  // namespace
