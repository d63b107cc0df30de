// Another program (a sync tool, a restore from another machine) replaces the
// history file by a rename while Tandril starts or runs: its file is read, or
// kept beside, never written over.

#include "support/store/StoreTest.h"

#include "store/HistoryFile.h"
#include "store/StorageFiles.h"

#include <QJsonDocument>

#include <cstdio>
#include <future>

namespace {

Conversation relationship(const QString& alias, const QString& text) {
    Conversation c;
    c.profile.alias = alias;
    c.messages = {message(MessageRole::User, text)};
    return c;
}

// As another JSON writer writes it (indented), so that a start rewrites it.
QByteArray foreignBytes(const QList<Conversation>& list) {
    ConversationSnapshot s;
    s.conversations = list;
    s.selectedID = list.first().id;
    return QJsonDocument(json::toJson(s)).toJson(QJsonDocument::Indented);
}

std::shared_future<HistoryRead> readAhead(HistoryRead read) {
    std::promise<HistoryRead> promise;
    promise.set_value(std::move(read));
    return promise.get_future().share();
}

QStringList aliases(const QList<Conversation>& list) {
    QStringList out;
    for (const Conversation& c : list) out.append(c.profile.alias);
    return out;
}

// The real writer, with another program's rename at the last moment of one
// write: the temporary written and synced, about to take the path's place.
class RenamedWhileWriting final : public storage::PosixFileWriter {
public:
    std::function<void()> renameOnce;

protected:
    void aboutToReplace(const QString&) override {
        if (renameOnce) std::exchange(renameOnce, nullptr)();
    }
};

}  // namespace

class ReplacedHistoryTest : public StoreTest {
protected:
    const Conversation mine = relationship(u"甲"_s, u"原来的问题"_s);
    const Conversation theirs = relationship(u"乙"_s, u"别处写下的问题"_s);

    // What another program does: writes a file beside, renames it over.
    void replaceHistory(const QByteArray& bytes) {
        const QString beside = folder + u"/.other-program.tmp"_s;
        QFile f(beside);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_EQ(f.write(bytes), bytes.size());
        f.close();
        ASSERT_EQ(std::rename(QFile::encodeName(beside).constData(), QFile::encodeName(historyPath()).constData()), 0);
    }

    QStringList keptAside() const {
        return QDir(folder).entryList({u"conversations-replaced-*.json"_s}, QDir::Files | QDir::Hidden);
    }
};

// The start's reading, ahead of the store or in two steps, is of the file
// the path named then; a rename over it after that is read in its place, and
// the start's rewrite writes what it holds.
TEST_F(ReplacedHistoryTest, AHistoryReplacedDuringTheStartIsReadInstead) {
    struct Case {
        const char* name;
        HistoryRead (*read)(const QString&);
        bool beforeTheStore;  // else while the store shows the first screen
    } cases[] = {{"after a whole read ahead", &HistoryFile::read, true},
                 {"after the first screen was read ahead", &HistoryFile::readFirstScreen, true},
                 {"while the first screen is shown", &HistoryFile::readFirstScreen, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        writeHistory(foreignBytes({mine}));
        HistoryRead ahead = k.read(historyPath());
        ASSERT_FALSE(ahead.absent || ahead.unreadable);
        const QByteArray other = foreignBytes({theirs, mine});
        if (k.beforeTheStore) replaceHistory(other);

        AppStoreSetup setup = storeSetup();
        setup.history = readAhead(std::move(ahead));
        AppStore store(std::move(setup));
        if (!k.beforeTheStore) {
            ASSERT_EQ(aliases(store.conversations()), QStringList{u"甲"_s});
            replaceHistory(other);
        }
        store.setDraft(u"刚打的字"_s);  // a start in two steps completes here
        EXPECT_EQ(aliases(store.conversations()), (QStringList{u"乙"_s, u"甲"_s}));
        const ConversationSnapshot file = history();
        EXPECT_EQ(aliases(file.conversations), (QStringList{u"乙"_s, u"甲"_s}));
        EXPECT_EQ(file.conversations.value(0).messages.value(0).text, u"别处写下的问题"_s);
        EXPECT_EQ(keptAside(), QStringList());
        EXPECT_FALSE(store.saveFailure());
    }
}

// After the start, a save that finds another file at the path keeps it
// beside, byte for byte, says where, and then writes as ever; the next save
// finds its own file there and keeps nothing more. The rename comes between
// two saves (found by looking first, through a writer that keeps no file
// open) and inside one (found by the exchange of names).
TEST_F(ReplacedHistoryTest, ASaveKeepsAFileThatReplacedTheHistoryBesideIt) {
    struct Case {
        const char* name;
        bool whileWriting;
    } cases[] = {{"between two saves", false}, {"while a save writes", true}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        QDir(folder).removeRecursively();
        writeHistory(foreignBytes({mine}));
        const auto renaming = std::make_shared<RenamedWhileWriting>();
        AppStoreSetup setup = storeSetup();
        if (k.whileWriting) setup.services.writer = renaming;
        AppStore store(std::move(setup));
        ASSERT_EQ(aliases(store.conversations()), QStringList{u"甲"_s});
        ASSERT_FALSE(store.saveFailure());

        const QByteArray other = foreignBytes({theirs});
        if (k.whileWriting)
            renaming->renameOnce = [&] { replaceHistory(other); };
        else
            replaceHistory(other);
        store.setDraft(u"一"_s);
        EXPECT_FALSE(store.saveFailure());
        EXPECT_FALSE(renaming->renameOnce);

        const QStringList aside = keptAside();
        ASSERT_EQ(aside.size(), 1);
        QFile kept(folder + u'/' + aside.first());
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_EQ(kept.readAll(), other);
        ASSERT_TRUE(store.notice().has_value());
        EXPECT_TRUE(store.notice()->contains(aside.first())) << store.notice()->toStdString();
        const ConversationSnapshot file = history();
        EXPECT_EQ(aliases(file.conversations), QStringList{u"甲"_s});
        EXPECT_EQ(file.conversations.value(0).savedDraft, u"一"_s);

        store.setNotice(std::nullopt);
        store.setDraft(u"一二"_s);
        EXPECT_EQ(keptAside(), aside);
        EXPECT_FALSE(store.notice().has_value());
        EXPECT_EQ(history().conversations.value(0).savedDraft, u"一二"_s);
    }
}
