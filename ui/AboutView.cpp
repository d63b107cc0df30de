/*
 * Builds a scrollable page of fixed texts and fills two parts of it from a licence file under the
 * resource folder. The constructor lays out the column and ends with reloadLicence, which reads
 * the file once and hands the same result to the licence text and to the ownership line, so the
 * two agree. A later show that does not come from the window system repeats that read. The static
 * functions use no widget state and can be called without a page.
 */
#include "ui/AboutView.h"

#include "base/TextRules.h"
#include "store/StorageFiles.h"
#include "ui/Fonts.h"
#include "ui/MarkdownBody.h"
#include "ui/PageParts.h"
#include "ui/Palette.h"
#include "ui/SelectableText.h"
#include "ui/ViewKit.h"

#include <QDesktopServices>
#include <QDir>
#include <QHBoxLayout>
#include <QLabel>
#include <QShowEvent>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace {

QLabel* spaced(const QString& text, int size, const QColor& color, QWidget* parent) {
    return ViewKit::wrappedLabel(text, size, color, parent);
}

const QString dataHandlingText() {
    return u"截图只在本机识字，不上传原图。回车或点击生成建议后，模型会收到本次问题、填写的背景、最近咨询上下文，以及本次选定的私"
           u"密参考；接收服务和模型显示在当前会话上方。聊天资料原文只在后台使用，不在页面展示。"
           "\n\n"
           "咨询、模型回答、关系背景和草稿自动保存在本机，退出或重启后恢复。主动导入的待发送文字附件随草稿保存，后台聊天参考原文"
           "不写入咨询历史。可导出或确认删除当前关系；导出的文件需自行删除。本机聊天资料库独立保存，原始笔记与附件不修改，整个资"
           "料库不发送。"
           "\n\n"
           "API Key 保存在系统钥匙串，按服务地址分别保存，不写入会话文件。不同模型服务的隐私和费用规则由其服务方决定。"_s;
}

}  // namespace

QString AboutView::version() {
#ifdef TANDRIL_VERSION
    // The macro has to expand to a string literal, because QStringLiteral builds the string at
    // compile time. An empty literal counts as no version and falls through to the text below.
    const QString v = QStringLiteral(TANDRIL_VERSION);
    if (!v.isEmpty()) return v;
#endif
    return u"版本未知"_s;
}

QString AboutView::versionLine() { return u"关系分析与对话助手 · "_s + version(); }

QString AboutView::licenceFallback() { return u"许可证暂时无法读取，请检查应用资源。"_s; }

std::optional<QString> AboutView::readLicence(const QString& resources) {
    const QString path = QDir(resources).filePath(u"upstream/LICENSE"_s);
    try {
        // Refuses FIFOs, devices and folders without blocking.
        const QByteArray bytes = storage::readCapped(path, licenceByteLimit);
        // A result longer than the limit means the file is too big, so it is refused whole instead
        // of being shown cut off. Exactly 262144 bytes still passes.
        if (bytes.size() > licenceByteLimit) return std::nullopt;
        return text::decodeUtf8(bytes);
    } catch (...) {
        // Any exception from reading or decoding becomes an empty result, so callers have a single
        // failure case to handle.
        return std::nullopt;
    }
}

QString AboutView::ownershipNotice(const std::optional<QString>& licence) {
    // "Copyright (c) <years> <holder>" as the licence states it.
    const QStringList lines = licence ? licence->split(u'\n') : QStringList();
    for (const QString& raw : lines) {
        QStringView rest = QStringView(raw).trimmed();
        if (!rest.startsWith(u"copyright", Qt::CaseInsensitive)) continue;
        rest = rest.mid(9).trimmed();
        if (rest.startsWith(u"(c)", Qt::CaseInsensitive))
            rest = rest.mid(3).trimmed();
        else if (rest.startsWith(u"©"))
            rest = rest.mid(1).trimmed();
        // Digits, commas, spaces, tabs and both kinds of dash belong to the years; the first other
        // character begins the holder.
        qsizetype cut = 0;
        while (cut < rest.size() && (rest[cut].isDigit() || QStringView(u", \t-–").contains(rest[cut]))) ++cut;
        const QString years = rest.left(cut).trimmed().toString();
        const QString holder = text::trimmed(rest.mid(cut));
        // A line with years but no holder is no use for the notice, so the search goes on.
        if (holder.isEmpty()) continue;
        return u"Ostrel 知识资料版权所有 © "_s + (years.isEmpty() ? QString() : years + u" "_s) + holder + u"。"_s;
    }
    return u"Ostrel 知识资料的版权归其作者所有。"_s;
}

QUrl AboutView::projectPage(const QString& resources) {
    // Made absolute first, since a relative path would give a file URL without a full location to
    // open.
    return QUrl::fromLocalFile(QDir(resources).absoluteFilePath(u"upstream/index.html"_s));
}

AboutView::AboutView(QString resources, QWidget* parent) : QScrollArea(parent), m_resources(std::move(resources)) {
    setObjectName(u"aboutView"_s);
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);

    // The widgets below have content as their parent, column places them, and page is what the
    // scroll area takes at the end.
    const auto [page, content, column] = PageParts::boundedColumn(830, 40, 22);

    column->addWidget(ViewKit::wrappedLabel(u"Tandril"_s, 30, QFont::DemiBold, content));
    m_version = spaced(versionLine(), 13, Palette::quiet(), content);
    m_version->setObjectName(u"versionLine"_s);
    column->addWidget(m_version);
    column->addWidget(ViewKit::wrappedLabel(
        u"基于Ostrel ostrel 的知识资料与关系分析原则二创。由你提供背景、决定资料外发和数据保存，最终选择始终由你掌握。"_s, 14,
        QFont::Normal, content));
    column->addWidget(ViewKit::divider(content));
    column->addWidget(ViewKit::wrappedLabel(u"数据如何处理"_s, 17, QFont::DemiBold, content));
    m_dataHandling = new MarkdownBody(dataHandlingText(), content);
    m_dataHandling->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    column->addWidget(m_dataHandling);
    column->addWidget(ViewKit::wrappedLabel(u"内容与来源"_s, 17, QFont::DemiBold, content));
    column->addWidget(spaced(
        u"ChatGPT 登录由官方 Codex 运行时管理，使用Tandril专属登录目录；不读取主 Codex 的账户文件。登录页可使用 Google。模型请求发送至 OpenAI，使用所选账户额度；API Key 路径按 API 平台计费。"_s,
        12, Palette::quiet(), content));

    // The link's text is fixed; its target is handed over as a URL, never as markup.
    m_link = new QLabel(content);
    m_link->setTextFormat(Qt::RichText);
    m_link->setText(u"<a href=\"#project\">Ostrel原项目</a>"_s);
    m_link->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
    m_link->setFocusPolicy(Qt::StrongFocus);
    m_link->setCursor(Qt::PointingHandCursor);
    m_link->setAccessibleName(u"Ostrel原项目"_s);
    m_link->setFont(Fonts::system(13));
    // The activated href is ignored, so "#project" only serves to make the text a link. QLabel
    // emits this signal because openExternalLinks is left off.
    connect(m_link, &QLabel::linkActivated, this, [this] { QDesktopServices::openUrl(projectPage(m_resources)); });
    column->addWidget(m_link, 0, Qt::AlignLeading);

    auto* notes = new QWidget(content);
    auto* notesColumn = new QVBoxLayout(notes);
    notesColumn->setContentsMargins(0, 0, 0, 0);
    notesColumn->setSpacing(2);
    // Created empty; reloadLicence supplies the text.
    m_ownership = spaced(QString(), 12, Palette::quiet(), notes);
    m_ownership->setObjectName(u"ownershipNotice"_s);
    notesColumn->addWidget(m_ownership);
    notesColumn->addWidget(
        spaced(u"知识资料与原分析原则依照 MIT License 使用。以下保留完整许可。"_s, 12, Palette::quiet(), notes));
    column->addWidget(notes);

    m_licence = new SelectableText(content);
    m_licence->setObjectName(u"licenceText"_s);
    m_licence->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_licence->setAccessibleName(u"许可"_s);
    column->addWidget(m_licence);

    column->addWidget(ViewKit::divider(content));
    column->addWidget(spaced(u"关系建议需要结合现实反馈。遇到人身威胁、暴力或紧迫危险，请优先寻求当地紧急服务与可信支持。"_s, 12,
                             Palette::quiet(), content));
    column->addStretch(1);
    setWidget(page);
    // Has to follow the creation of m_licence and m_ownership, as it writes to both.
    reloadLicence();
}

void AboutView::reloadLicence() {
    const std::optional<QString> licence = readLicence(m_resources);
    m_licence->setPlainParagraph(licence.value_or(licenceFallback()), 11, 4);
    m_ownership->setText(ownershipNotice(licence));
}

void AboutView::showEvent(QShowEvent* event) {
    QScrollArea::showEvent(event);
    // Spontaneous show events come from the window system, for instance when a minimised window is
    // restored, and do not cost a file read.
    if (!event->spontaneous()) reloadLicence();
}
