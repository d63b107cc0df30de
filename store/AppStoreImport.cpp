// Private material: screenshots recognised on this machine and text files,
// kept as the consultation's hidden pending attachment.

#include "store/AppStore.h"

#include "base/CoachError.h"
#include "base/TextRules.h"
#include "records/TextLimits.h"

using namespace Qt::Literals::StringLiterals;

namespace {

// Brings outside text into a consultation as its pending attachment. Screenshots pass through an
// asynchronous reader and text files are read, decoded and measured on the spot; both end in
// attachPrivateInput(), which merges the new text with what is already pending, then saves. That
// method reports trouble by throwing, and its callers turn the exception into the shown error.
constexpr qint64 textFileByteLimit = 1048576;
// Measured on the combined attachment, so earlier imports count as well as the new one.
constexpr qsizetype attachmentLimit = 38000;
constexpr qsizetype redactionMinimum = 12;

const QString importHeader = u"用户主动导入的私密资料，仅供后台分析，不复述原文：\n"_s;

// Lines end at CR LF, CR or LF alike.
QList<QString> lines(const QString& text) {
    QString unified = text;
    // CR LF has to go first: replacing single CRs before it would turn "a\r\nb" into "a\n\nb" and
    // add an empty line.
    unified.replace(u"\r\n"_s, u"\n"_s);
    unified.replace(u'\r', u'\n');
    return unified.split(u'\n');
}

}  // namespace

// Every throw comes before the first change, so a refused import leaves the earlier attachment and
// any prepared request as they were.
void AppStore::attachPrivateInput(const QString& imported, qint64 count, const std::optional<QUuid>& target) {
    Conversation* c = target ? find(*target) : nullptr;
    if (!c) throw CoachError(u"原咨询已关闭，导入未加入其他咨询。"_s);
    PrivateEvidence added;
    added.text = importHeader + imported;
    added.messageCount = count;
    added.conversationCount = 0;
    // A line of 12 characters becomes a redaction, one of 11 does not.
    for (const QString& line : lines(imported))
        if (text::length(line) >= redactionMinimum) added.redactions.append(line);
    QList<PrivateEvidence> parts;
    if (c->pendingAttachment) parts.append(*c->pendingAttachment);
    parts.append(added);
    const std::optional<PrivateEvidence> merged = PrivateEvidence::combining(parts);
    if (!merged || text::length(merged->text) > attachmentLimit) throw CoachError(u"附加资料过长，请减少截图或文字内容。"_s);
    const QUuid id = c->id;
    // Recognition may end after the user has moved to another consultation, whose prepared request
    // is not affected by this import.
    if (m_selectedID == id) cancelPreparation();
    // Finds the entry again by id and marks all its parts as changed, but does not write; the save
    // follows separately.
    editConversation(id, [&](Conversation& entry) { entry.pendingAttachment = merged; });
    save();
}

void AppStore::importScreenshots() {
    if (!m_services.panels) return;
    const QList<QString> paths =
        m_services.panels->chooseToOpen(OpenPanelRequest{u"最多 8 张。仅在本机识字；请核对结果、顺序和聊天双方。"_s,
                                                         {FileKind::Png, FileKind::Jpeg, FileKind::Heic, FileKind::Tiff},
                                                         true,
                                                         false});
    if (paths.isEmpty()) return;
    // Fixed before the reading starts, so the result goes to this consultation even if the
    // selection changes meanwhile.
    const std::optional<QUuid> target = m_selectedID;
    setReading(true);
    readScreenshots(paths, target);  // not kept; cannot be cancelled
}

QCoro::Task<void> AppStore::readScreenshots(QList<QString> paths, std::optional<QUuid> target) {
    return m_lifetime.run(this, &AppStore::readScreenshots, std::move(paths), std::move(target));
}

QCoro::Task<void> AppStore::readScreenshots(LifetimeGuard<AppStore> self, QList<QString> paths, std::optional<QUuid> target) {
    // Held by the coroutine itself, so the reader stays alive across the wait even if the store
    // does not.
    const std::shared_ptr<ScreenshotReader> reader = m_services.screenshots;
    QString recognized;
    std::exception_ptr failure;
    try {
        if (!reader) throw CoachError(u"请至少选择一张截图"_s);
        recognized = co_await reader->recognize(paths);
    } catch (...) {
        // Only kept here: the store may be gone by now, and reporting has to wait for the guard's
        // test below.
        failure = std::current_exception();
    }
    if (!self) co_return;
    try {
        if (failure) std::rethrow_exception(failure);
        attachPrivateInput(recognized, paths.size(), target);
        setNotice(u"截图已在本机识字，原文隐藏。请描述你想解决的问题；回车或点击生成建议时发送。"_s);
    } catch (const std::exception& e) {
        setError(describe(e));
    } catch (...) {
        setError(describeErrno(EIO));
    }
    // Reached after success and failure alike, so the reading state set by importScreenshots()
    // ends either way.
    setReading(false);
}

void AppStore::importText() {
    if (!m_services.panels) return;
    const QList<QString> paths = m_services.panels->chooseToOpen(
        OpenPanelRequest{u"导入你已取得的文字记录，不读取聊天软件数据库。"_s,
                         {FileKind::PlainText, FileKind::Utf8PlainText, FileKind::CommaSeparatedText, FileKind::Json},
                         false,
                         false});
    if (paths.isEmpty() || paths.first().isEmpty()) return;
    const QString path = paths.first();
    const QString tooLarge = u"文件超过 1 MB，请先按对象与时间分段。"_s;
    QByteArray bytes;
    try {
        // An unknown size is let through, as the capped read below sets the bound anyway.
        const std::optional<qint64> size = storage::fileSize(path);
        if (size && *size > textFileByteLimit) {
            setError(tooLarge);
            return;
        }
        // Capped: a file that grew since, or a device, cannot exhaust memory.
        bytes = storage::readCapped(path, textFileByteLimit);
    } catch (const std::exception& e) {
        setError(describe(e));
        return;
    }
    // Tests what was really read, since the size may have been unknown or have changed after the
    // first look.
    if (bytes.size() > textFileByteLimit) {
        setError(tooLarge);
        return;
    }
    const std::optional<QString> decoded = text::decodeUtf8(bytes);
    if (!decoded) {
        setError(DecodingError(DecodingError::Kind::Corrupted, path).description());
        return;
    }
    // Counts the decoded text, not its bytes, so a file within the byte limit can still be too
    // long.
    if (text::length(*decoded) > limits::questionText) {
        setError(u"文字超过 40,000 字，请分段后导入。"_s);
        return;
    }
    try {
        attachPrivateInput(*decoded, 1, m_selectedID);
    } catch (const std::exception& e) {
        setError(describe(e));
        return;
    }
    setNotice(u"文字资料已加入，原文隐藏。回车或点击生成建议时发送。"_s);
}

void AppStore::clearPrivateInput() {
    Conversation* c = currentEntry();
    if (!c) return;
    const QUuid id = c->id;
    // The selected consultation is the one being cleared, so its prepared request is dropped
    // without a comparison of ids.
    cancelPreparation();
    editConversation(id, [](Conversation& entry) { entry.pendingAttachment.reset(); });
    save();
}
