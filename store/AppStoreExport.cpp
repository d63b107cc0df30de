// The Markdown export of one consultation.

#include "store/AppStore.h"

#include "base/CoachError.h"

using namespace Qt::Literals::StringLiterals;

namespace {

// Builds a Markdown text from one conversation, with its alias, export time in UTC, profile prompt
// and visible messages, and writes it where the save panel says. exportCurrent() drives it and
// reports the outcome as a notice or an error; the alias shown here serves both the title and the
// suggested file name.
QString shownAlias(const Conversation& c) { return c.profile.alias.isEmpty() ? u"未命名关系"_s : c.profile.alias; }

}  // namespace

QString markdown(const Conversation& c, const QDateTime& at) {
    QString out =
        u"# "_s + shownAlias(c) + u"\n\n导出时间：" + at.toUTC().toString(Qt::ISODate) + u"\n\n" + c.profile.prompt() + u"\n\n";
    if (c.isDemo) out += u"说明：虚构示例，非实时 AI 结果。\n\n"_s;
    QList<QString> blocks;
    blocks.reserve(c.messages.size());
    for (const ChatMessage& m : c.messages)
        blocks.append(u"## "_s + (m.role == MessageRole::User ? u"我"_s : u"Tandril"_s) + u"\n\n" + m.visibleText() + u"\n");
    out += blocks.join(u'\n');
    return out;
}

void AppStore::exportCurrent() {
    // A copy, so what is written is the entry as it stood before the panel opened.
    const std::optional<Conversation> c = current();
    if (!c || !m_services.panels) return;
    QString name = shownAlias(*c);
    // A slash would be read as a folder separator: the alias "A/B" gives "Tandril-A-B.md".
    name.replace(u'/', u'-');
    const std::optional<QString> destination = m_services.panels->chooseToSave(SavePanelRequest{
        u"导出包含关系背景和对话文字，请选择合适的保存位置。"_s, {FileKind::PlainText}, u"Tandril-"_s + name + u".md"});
    if (!destination || destination->isEmpty()) return;
    try {
        // An export is the user's own document: the usual permissions of new files.
        m_services.writer->writeAtomically(*destination, markdown(*c).toUtf8(), storage::defaultFileMode());
    } catch (const std::exception& e) {
        setError(u"导出失败。"_s + describe(e));
        return;
    }
    setNotice(u"会话已导出。"_s);
}
