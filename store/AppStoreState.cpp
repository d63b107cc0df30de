// Setters of the published state: each tells its listeners only of a change.

#include "store/AppStore.h"

namespace {

// Returns true only when the value differed, and the field already holds the new one by then, so a
// listener called directly by the signal reads current state. For optionals, nullopt and an empty
// string are different values: going from one to the other counts as a change.
template <typename T>
bool assign(T& field, const T& value) {
    if (field == value) return false;
    field = value;
    return true;
}

}  // namespace

// Unlike the setters below, this one compares nothing: listeners are told even when an equal
// configuration is set again.
void AppStore::setConfiguration(const ModelConfiguration& configuration) {
    m_configuration = configuration;
    Q_EMIT configurationChanged();
}

// select() calls this after putting the old draft away but before restoring the new one, so a
// direct listener must not take the draft for that of the new selection.
void AppStore::setSelectedID(const std::optional<QUuid>& id) {
    if (assign(m_selectedID, id)) Q_EMIT selectedIDChanged();
}
void AppStore::setSaveFailure(const std::optional<QString>& text) {
    if (assign(m_saveFailure, text)) Q_EMIT saveFailureChanged();
}
void AppStore::setError(const std::optional<QString>& text) {
    if (assign(m_error, text)) Q_EMIT errorChanged();
}
// Copying twice in a row sets the same text, so the second copy emits nothing while the first
// notice still stands.
void AppStore::setNotice(const std::optional<QString>& text) {
    if (assign(m_notice, text)) Q_EMIT noticeChanged();
}
void AppStore::setBusy(bool on) {
    if (assign(m_isBusy, on)) Q_EMIT isBusyChanged();
}
void AppStore::setAnalysisStartedAt(const std::optional<QDateTime>& at) {
    if (assign(m_analysisStartedAt, at)) Q_EMIT analysisStartedAtChanged();
}
void AppStore::setAnalysisIsRefinement(bool on) {
    if (assign(m_analysisIsRefinement, on)) Q_EMIT analysisIsRefinementChanged();
}
void AppStore::setReading(bool on) {
    if (assign(m_isReading, on)) Q_EMIT isReadingChanged();
}
void AppStore::setShowSettings(bool on) {
    if (assign(m_showSettings, on)) Q_EMIT showSettingsChanged();
}
void AppStore::setPreparingAnalysis(bool on) {
    if (assign(m_isPreparingAnalysis, on)) Q_EMIT isPreparingAnalysisChanged();
}
void AppStore::setPreparationNote(const std::optional<QString>& text) {
    if (assign(m_preparationNote, text)) Q_EMIT preparationNoteChanged();
}
void AppStore::setModelStatusText(const QString& text) {
    if (assign(m_modelStatusText, text)) Q_EMIT modelStatusTextChanged();
}
void AppStore::setArchiveStatsText(const QString& text) {
    if (assign(m_archiveStatsText, text)) Q_EMIT archiveStatsTextChanged();
}
void AppStore::setShowDeleteConfirmation(bool on) {
    if (assign(m_showDeleteConfirmation, on)) Q_EMIT showDeleteConfirmationChanged();
}
void AppStore::setShowRestoreConfirmation(bool on) {
    if (assign(m_showRestoreConfirmation, on)) Q_EMIT showRestoreConfirmationChanged();
}
void AppStore::setRestoreSummary(const QString& text) {
    if (assign(m_restoreSummary, text)) Q_EMIT restoreSummaryChanged();
}
// select() calls this last, with the draft already restored. Moving between relationships on the
// conversation page emits no navigationChanged.
void AppStore::setNavigation(const QString& page) {
    if (assign(m_navigation, page)) Q_EMIT navigationChanged();
}
