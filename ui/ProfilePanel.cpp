/*
 * Builds the profile column and keeps its editors and pickers in step with the store's selected
 * relationship. The constructor and its block helpers create each input, file it with its store
 * binding in one of three entry lists, and connect it to a handler that writes through the binding
 * and then reads it back. Store signals run the other way, into refresh, which puts the bindings'
 * current values into the widgets. Both directions end in the same show functions, which block the
 * widget's signals so that a value being displayed isn't taken for an edit.
 */
#include "ui/ProfilePanel.h"

#include "base/TextRules.h"
#include "ui/Fonts.h"
#include "ui/PageParts.h"
#include "ui/Palette.h"
#include "ui/RelationshipMemoryPanel.h"
#include "ui/ReplyFeedbackPanel.h"
#include "ui/ViewKit.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QVBoxLayout>

using namespace Qt::Literals::StringLiterals;

namespace {

QLabel* note(const QString& text, int size, QWidget* parent) {
    return ViewKit::wrappedLabel(text, size, Palette::quiet(), parent);
}

}  // namespace

// These texts are both the picker's labels and the values written to the store, so rewording one
// makes a relationship stored with the old text show blank. The list is static because picker
// entries keep a pointer to it.
const QStringList& ProfilePanel::stageOptions() {
    static const QStringList options = {u"认识与了解"_s, u"暧昧与推进"_s, u"稳定关系"_s,
                                        u"冲突与修复"_s, u"分手与退出"_s, u"婚姻与家庭"_s};
    return options;
}

const QStringList& ProfilePanel::goalOptions() {
    static const QStringList options = {u"看清关系"_s, u"写好回复"_s, u"安排见面"_s, u"修复冲突"_s, u"比较选择"_s, u"体面退出"_s};
    return options;
}

// A count of 12 with a limit of 300 gives "12 / 300字". Nothing is cut or refused here; a count
// above the limit is printed as it is.
QString ProfilePanel::counterText(qsizetype count, qsizetype limit) {
    return QString::number(count) + u" / "_s + QString::number(limit) + u"字"_s;
}

ProfilePanel::ProfilePanel(AppStore& store, QWidget* parent) : QWidget(parent), m_store(store) {
    setObjectName(u"profilePanel"_s);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(22, 22, 22, 22);
    column->setSpacing(20);

    column->addWidget(ViewKit::wrappedLabel(u"背景与口吻"_s, 15, QFont::DemiBold, this));
    column->addWidget(note(u"都可留空，填写后自动保存到本机，仅用于当前关系。"_s, 11, this));
    column->addWidget(profileBlock(u"对象代号"_s, ProfileField::Alias, u"使用代号即可"_s));
    column->addWidget(ViewKit::divider(this));
    column->addWidget(replyStyleSection());
    column->addWidget(ViewKit::divider(this));
    m_memories = new RelationshipMemoryPanel(store, this);
    column->addWidget(m_memories);
    column->addWidget(ViewKit::divider(this));
    column->addWidget(ViewKit::wrappedLabel(u"关系背景"_s, 13, QFont::DemiBold, this));
    column->addWidget(pickerBlock(u"目前阶段"_s, ProfileField::Stage, stageOptions(), &m_stage));
    column->addWidget(pickerBlock(u"这次的目标"_s, ProfileField::Goal, goalOptions(), &m_goal));
    column->addWidget(profileBlock(u"聊天双方是谁"_s, ProfileField::SpeakerMapping, u"例如：我=右侧；小林=左侧"_s));
    column->addWidget(note(u"OCR 不能可靠判断聊天身份，请你确认映射与顺序。"_s, 10, this));
    column->addWidget(ViewKit::divider(this));
    column->addWidget(profileBlock(u"我的情况"_s, ProfileField::SelfDescription, u"优势、短板、感受；MBTI 可选"_s));
    column->addWidget(profileBlock(u"对方的情况"_s, ProfileField::OtherDescription, u"已知行为与现实条件；未知可留空"_s));

    // The background: a fixed-height editor.
    auto* background = new QWidget(this);
    auto* backgroundColumn = new QVBoxLayout(background);
    backgroundColumn->setContentsMargins(0, 0, 0, 0);
    backgroundColumn->setSpacing(8);
    backgroundColumn->addWidget(ViewKit::wrappedLabel(u"认识经过与关键事件"_s, 12, QFont::Medium, background));
    auto* editor = new GrowingTextField(1, 1, background);
    editor->setFont(Fonts::system(12));
    editor->document()->setDocumentMargin(6);
    editor->setFixedEditorHeight(120);
    editor->setAccessibleName(u"关系背景"_s);
    backgroundColumn->addWidget(editor);
    // This editor isn't made by profileBlock, so its entry is added by hand; without it, refresh
    // and profileField would miss the background.
    m_profile.append({ProfileField::Background, store.profileBinding(ProfileField::Background), editor});
    // The handler keeps an index, not a reference, because appending to the list can move its
    // entries. With four profileBlock calls before it the background gets index 4. Indexes stay
    // right only as long as entries are never removed or reordered.
    const qsizetype backgroundIndex = m_profile.size() - 1;
    connect(editor, &GrowingTextField::edited, this, [this, backgroundIndex](const QString& text) {
        ProfileEntry& e = m_profile[backgroundIndex];
        e.binding.set(text);
        showProfileValue(e);
    });
    column->addWidget(background);

    column->addWidget(ViewKit::divider(this));
    auto* footer = new QHBoxLayout;
    footer->setSpacing(5);
    auto* hand = new QLabel(this);
    hand->setPixmap(ViewKit::symbol(u"hand.raised", Palette::quiet()).pixmap(12, 12));
    footer->addWidget(hand);
    footer->addWidget(note(u"尊重双方意愿与退出权"_s, 10, this), 1);
    column->addLayout(footer);
    column->addStretch(1);

    // These two signals can change which relationship is shown, so they reload everything. The
    // per-conversation signal below is filtered first, by changed part and then by id.
    connect(&store, &AppStore::selectedIDChanged, this, &ProfilePanel::refresh);
    connect(&store, &AppStore::conversationsChanged, this, &ProfilePanel::refresh);
    connect(&store, &AppStore::conversationChanged, this, [this](const QUuid& id, AppStore::Parts parts) {
        if (parts & AppStore::Part::Profile) conversationChanged(id);
    });
    // The blocks are built empty; this first pass fills them from the store.
    refresh();
}

// Builds a titled editor and registers it in m_profile; the caller places the returned block. Call
// it once per field, since profileField returns the first match only.
QWidget* ProfilePanel::profileBlock(const QString& title, ProfileField field, const QString& hint) {
    auto* block = new QWidget(this);
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(7);
    column->addWidget(ViewKit::wrappedLabel(title, 12, QFont::Medium, block));
    auto* editor = new GrowingTextField(1, 3, block);
    editor->setFont(Fonts::system(12));
    editor->setPlaceholderText(hint);
    editor->setAccessibleName(title);
    column->addWidget(editor);
    m_profile.append({field, m_store.profileBinding(field), editor});
    const qsizetype index = m_profile.size() - 1;
    connect(editor, &GrowingTextField::edited, this, [this, index](const QString& text) {
        ProfileEntry& e = m_profile[index];
        e.binding.set(text);
        // Reads the binding again instead of trusting the typed text, so the editor follows if the
        // store kept something different.
        showProfileValue(e);
    });
    return block;
}

// Works like profileBlock, with a counter beside the title and an entry in m_styles. The limit is
// only shown and described here; the editor itself isn't told about it.
QWidget* ProfilePanel::styleBlock(const QString& title, ReplyStyle::Field field, const QString& hint, int minLines,
                                  int maxLines) {
    const qsizetype limit = ReplyStyle::limit(field);
    auto* block = new QWidget(this);
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(7);
    auto* header = new QHBoxLayout;
    header->setSpacing(4);
    header->addWidget(ViewKit::wrappedLabel(title, 12, QFont::Medium, block), 0, Qt::AlignBaseline);
    header->addStretch(1);
    QLabel* counter = note(counterText(0, limit), 10, block);
    // Keeps the count on one line next to the title; wrappedLabel is otherwise meant for running
    // text.
    counter->setWordWrap(false);
    header->addWidget(counter, 0, Qt::AlignBaseline);
    column->addLayout(header);
    auto* editor = new GrowingTextField(minLines, maxLines, block);
    editor->setFont(Fonts::system(12));
    editor->setPlaceholderText(hint);
    editor->setAccessibleName(title);
    editor->setAccessibleDescription(u"可选，最多"_s + QString::number(limit) + u"字；自动保存，仅用于当前关系"_s);
    column->addWidget(editor);
    m_styles.append({field, m_store.replyStyleBinding(field), editor, counter});
    const qsizetype index = m_styles.size() - 1;
    connect(editor, &GrowingTextField::edited, this, [this, index](const QString& text) {
        StyleEntry& e = m_styles[index];
        e.binding.set(text);
        showStyleValue(e);
    });
    return block;
}

// The options list is kept by address, so it must outlive the panel. The two static lists do; a
// temporary list would leave the entry pointing at freed memory.
QWidget* ProfilePanel::pickerBlock(const QString& title, ProfileField field, const QStringList& options, QComboBox** out) {
    auto* block = new QWidget(this);
    auto* column = new QVBoxLayout(block);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(7);
    column->addWidget(ViewKit::wrappedLabel(title, 12, QFont::Medium, block));
    auto* picker = new QComboBox(block);
    picker->addItems(options);
    picker->setAccessibleName(title);
    // Adding items to an empty combo box selects the first one. Clearing that keeps the picker
    // from showing a stage or goal nobody chose.
    picker->setCurrentIndex(-1);
    ViewKit::passWheelToPanel(picker);
    column->addWidget(picker);
    *out = picker;
    m_pickers.append({field, m_store.profileBinding(field), picker, &options});
    const qsizetype index = m_pickers.size() - 1;
    // Only a pick by the user writes; programmatic changes never reach the store.
    connect(picker, &QComboBox::activated, this, [this, index](int chosen) {
        PickerEntry& e = m_pickers[index];
        // Guards the at() calls below, which need an index from 0 to size - 1.
        if (chosen < 0 || chosen >= e.options->size()) return;
        // The activated signal also comes when the user picks the entry already shown; the
        // comparison saves a write that would change nothing.
        if (e.binding.get() != e.options->at(chosen)) e.binding.set(e.options->at(chosen));
        showPickerValue(e);
    });
    return block;
}

// The style blocks are created as children of the panel, and adding them to this layout moves them
// under the section.
QWidget* ProfilePanel::replyStyleSection() {
    auto* section = new QWidget(this);
    auto* column = new QVBoxLayout(section);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);
    column->addWidget(ViewKit::wrappedLabel(u"回复口吻"_s, 13, QFont::DemiBold, section));
    column->addWidget(
        note(u"可选填自己平时说的 5–10 句，每行一句。只参考说话方式，不当作关系事实；不会从原始资料库自动提取。"_s, 11, section));
    column->addWidget(styleBlock(u"自己的聊天样本"_s, ReplyStyle::Field::Samples, u"粘贴你自己说过的短句，每行一句"_s, 5, 8));
    column->addWidget(styleBlock(u"表达偏好"_s, ReplyStyle::Field::Preferences, u"例如：短句、少标点、不加表情"_s, 2, 4));
    column->addWidget(styleBlock(u"少用的词"_s, ReplyStyle::Field::AvoidedExpressions, u"填写你平时不会说的词或句式"_s, 2, 3));
    m_feedback = new ReplyFeedbackPanel(m_store, section);
    column->addWidget(m_feedback);
    column->addWidget(note(u"生成建议时，这些内容会随当前咨询发给所选模型。请只填愿意发送的内容。"_s, 11, section));
    return section;
}

// Searches the text entries only. Stage and Goal live in m_pickers, so asking for them returns
// null and callers must allow for that.
GrowingTextField* ProfilePanel::profileField(ProfileField field) const {
    for (const ProfileEntry& e : m_profile)
        if (e.field == field) return e.editor;
    return nullptr;
}

GrowingTextField* ProfilePanel::replyStyleField(ReplyStyle::Field field) const {
    for (const StyleEntry& e : m_styles)
        if (e.field == field) return e.editor;
    return nullptr;
}

QLabel* ProfilePanel::counter(ReplyStyle::Field field) const {
    for (const StyleEntry& e : m_styles)
        if (e.field == field) return e.counter;
    return nullptr;
}

// A change to a conversation that isn't selected is dropped, as no widget here shows it.
void ProfilePanel::conversationChanged(const QUuid& id) {
    if (m_store.selectedID() == id) refresh();
}

// Needs no id: the bindings made in the constructor are simply read again.
void ProfilePanel::refresh() {
    for (ProfileEntry& e : m_profile) showProfileValue(e);
    for (StyleEntry& e : m_styles) showStyleValue(e);
    for (PickerEntry& e : m_pickers) showPickerValue(e);
}

void ProfilePanel::showProfileValue(ProfileEntry& entry) {
    // Without this, an edited signal raised by setText would run the handler that writes to the
    // store.
    const QSignalBlocker quiet(entry.editor);
    entry.editor->setText(entry.binding.get());
}

void ProfilePanel::showStyleValue(StyleEntry& entry) {
    // Read once, so the editor and the counter describe the same value: the kept one, not what was
    // typed.
    const QString value = entry.binding.get();
    {
        const QSignalBlocker quiet(entry.editor);
        entry.editor->setText(value);
    }
    const QString count = counterText(text::length(value), ReplyStyle::limit(entry.field));
    if (entry.counter->text() != count) entry.counter->setText(count);
}

// Looks the stored text up in the options: 稳定关系 gives index 2, and a text not in the list gives
// -1, which is also the combo box's index for no selection.
void ProfilePanel::showPickerValue(PickerEntry& entry) {
    // A stored value outside the options shows blank and stays stored.
    const int index = int(entry.options->indexOf(entry.binding.get()));
    if (entry.picker->currentIndex() == index) return;
    // Setting the index doesn't raise activated, so no write would follow anyway; this also
    // silences the index-change signals for other listeners.
    const QSignalBlocker quiet(entry.picker);
    entry.picker->setCurrentIndex(index);
}
