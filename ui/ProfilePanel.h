#pragma once

// The profile and reply-style column of the conversation page: every field
// and picker is bound to the selected relationship in the store. An edit is
// handed to the store at once and the field then shows what the store kept;
// a refresh from the store touches only fields whose value differs, so
// showing the panel or switching relationships writes nothing.

#include "records/Records.h"
#include "store/AppStore.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <QWidget>

class GrowingTextField;
class QComboBox;
class QLabel;
class RelationshipMemoryPanel;
class ReplyFeedbackPanel;

class ProfilePanel : public QWidget {
    Q_OBJECT

public:
    // The content of the conversation page's 272-point profile column; the
    // page puts it in its own scroll area.
    explicit ProfilePanel(AppStore& store, QWidget* parent = nullptr);

    static const QStringList& stageOptions();
    static const QStringList& goalOptions();
    // "<n> / <limit>字", n in characters.
    static QString counterText(qsizetype count, qsizetype limit);

    GrowingTextField* profileField(ProfileField field) const;
    GrowingTextField* replyStyleField(ReplyStyle::Field field) const;
    QLabel* counter(ReplyStyle::Field field) const;
    QComboBox* stagePicker() const { return m_stage; }
    QComboBox* goalPicker() const { return m_goal; }
    RelationshipMemoryPanel* memoryPanel() const { return m_memories; }
    ReplyFeedbackPanel* feedbackPanel() const { return m_feedback; }

private:
    struct ProfileEntry {
        ProfileField field;
        TextBinding binding;
        GrowingTextField* editor = nullptr;
    };
    struct StyleEntry {
        ReplyStyle::Field field;
        TextBinding binding;
        GrowingTextField* editor = nullptr;
        QLabel* counter = nullptr;
    };
    struct PickerEntry {
        ProfileField field;
        TextBinding binding;
        QComboBox* picker = nullptr;
        const QStringList* options = nullptr;
    };

    QWidget* profileBlock(const QString& title, ProfileField field, const QString& hint);
    QWidget* styleBlock(const QString& title, ReplyStyle::Field field, const QString& hint, int minLines, int maxLines);
    QWidget* pickerBlock(const QString& title, ProfileField field, const QStringList& options, QComboBox** out);
    QWidget* replyStyleSection();

    void refresh();
    void showProfileValue(ProfileEntry& entry);
    void showStyleValue(StyleEntry& entry);
    void showPickerValue(PickerEntry& entry);
    void conversationChanged(const QUuid& id);

    AppStore& m_store;
    QList<ProfileEntry> m_profile;
    QList<StyleEntry> m_styles;
    QList<PickerEntry> m_pickers;
    QComboBox* m_stage = nullptr;
    QComboBox* m_goal = nullptr;
    RelationshipMemoryPanel* m_memories = nullptr;
    ReplyFeedbackPanel* m_feedback = nullptr;
};
