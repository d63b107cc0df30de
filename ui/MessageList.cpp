#include "ui/MessageList.h"

#include "store/AppStore.h"
#include "ui/Fonts.h"
#include "ui/MessageView.h"
#include "ui/ReplyCandidateCard.h"
#include "ui/ViewKit.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QPointer>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <utility>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int listMargin = 28;
constexpr int rowSpacing = 26;

// Views stay built this many rows either side of the screen, so that a
// consultation of a hundred or so messages never rebuilds any; those farther
// off give their memory back.
constexpr qsizetype keptRows = 128;

int rowHeight(const QWidget* view, int width) {
    int height = view->hasHeightForWidth() ? view->heightForWidth(width) : -1;
    if (height < 0) height = view->sizeHint().height();
    return std::clamp(height, view->minimumHeight(), view->maximumHeight());
}

// The text of a message as the row of a view shows it: the room a user
// message's padding leaves, and how many lines its text takes at a width.
constexpr int userPadding = 18;
constexpr int lineSpacing = 6;

int estimatedLines(QStringView text, int width, int wide, int narrow) {
    int lines = 0;
    qsizetype at = 0;
    for (;;) {
        const qsizetype end = text.indexOf(u'\n', at);
        const QStringView line = text.mid(at, end < 0 ? text.size() - at : end - at);
        qint64 pixels = 0;
        for (const QChar c : line) pixels += c.unicode() >= 0x2E80 ? wide : narrow;
        lines += int(std::max<qint64>(1, (pixels + width - 1) / width));
        if (end < 0) return lines;
        at = end + 1;
    }
}

// Closing the view would take the user's edit with it.
bool holdsUserState(const QWidget* view) {
    const QWidget* focus = QApplication::focusWidget();
    if (focus && view->isAncestorOf(focus)) return true;
    const QList<ReplyCandidateCard*> cards = view->findChildren<ReplyCandidateCard*>();
    return std::any_of(cards.cbegin(), cards.cend(), [](const ReplyCandidateCard* card) { return card->editor(); });
}

}  // namespace

MessageList::MessageList(AppStore& store, QWidget* parent) : QScrollArea(parent), m_store(store) {
    // The rows are placed here, not by a layout: one of every message would
    // be laid out whole at each change of any of them.
    setWidgetResizable(false);
    setFrameShape(QFrame::NoFrame);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_content = new QWidget(this);
    m_content->setObjectName(u"messageContent"_s);
    setWidget(m_content);
    // Filled with the window's own colour (from the palette: a style sheet
    // would style every message view through it). Opaque, the list scrolls
    // by moving what is drawn and paints only the rows that come in.
    m_content->setBackgroundRole(QPalette::Window);
    m_content->setAutoFillBackground(true);
    viewport()->setAutoFillBackground(false);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &MessageList::listScrolled);
    // The list scrolls to its newest message each time it comes on screen.
    installEventFilter(this);
    // A view that changed its height, and the list's width.
    m_content->installEventFilter(this);
    viewport()->installEventFilter(this);
    const QFontMetrics metrics(Fonts::system(14));
    m_lineHeight = metrics.lineSpacing() + lineSpacing;
    m_wideAdvance = std::max(1, metrics.horizontalAdvance(u'字'));
    m_narrowAdvance = std::max(1, metrics.averageCharWidth());
}

QString MessageList::scrollTarget(const Conversation* conversation) {
    if (!conversation || conversation->messages.isEmpty()) return u"empty"_s;
    const ChatMessage& last = conversation->messages.last();
    return json::uuidText(last.id) + (last.generationState ? json::name(*last.generationState) : u"complete"_s);
}

QList<MessageView*> MessageList::messageViews() const {
    QList<MessageView*> list;
    for (const Row& row : m_rows)
        if (row.view) list.append(row.view);
    return list;
}

const ReplyPresentation* MessageList::storeReading(const ChatMessage& message, const QString& sourceQuestion) const {
    const std::optional<AppStore::AnswerReading>& reading = m_store.lastAnswerReading();
    if (!reading || reading->messageID != message.id || reading->question != sourceQuestion) return nullptr;
    return &reading->presentation;
}

MessageView* MessageList::makeView(const ChatMessage& message, const QString& sourceQuestion) {
    auto* view = new MessageView(message, sourceQuestion, m_content, storeReading(message, sourceQuestion));
    view->setCandidateCardFactory([this](const ReplyCandidate& candidate, QWidget* parent) -> QWidget* {
        return new ReplyCandidateCard(candidate, m_store, parent);
    });
    connect(view, &MessageView::copyRequested, this, [this](const QString& text) { m_store.copy(text); });
    return view;
}

bool MessageList::takeMessages() {
    const Conversation* c = m_store.currentConversation();
    const std::optional<QUuid> shownID = c ? std::optional<QUuid>(c->id) : std::nullopt;
    // Messages new to the consultation shown are what was just added.
    const bool shownBefore = shownID == m_shownConversation;
    if (shownID != m_shownConversation || !c || c->messages.isEmpty()) {
        for (const Row& row : std::as_const(m_rows)) delete row.view;
        m_rows.clear();
        m_rowTops.clear();
        m_views.clear();
        m_shownConversation = shownID;
        // Another consultation opens at its newest message.
        m_scrollQueued = true;
    }
    if (!c || c->messages.isEmpty()) {
        placeRows({});
        // The list scrolls again when it next comes on screen.
        m_lastTarget.clear();
        ++m_scrollGeneration;
        return false;
    }

    // Distinct ids in stored order (a repeated id is drawn once).
    QList<qsizetype> distinct;
    distinct.reserve(c->messages.size());
    QHash<QUuid, qsizetype> position;
    position.reserve(c->messages.size());
    for (qsizetype i = 0; i < c->messages.size(); ++i)
        if (!position.contains(c->messages.at(i).id)) {
            position.insert(c->messages.at(i).id, distinct.size());
            distinct.append(i);
        }
    m_taken = anchor();
    QHash<QUuid, qsizetype> old;
    old.reserve(m_rows.size());
    for (qsizetype i = 0; i < m_rows.size(); ++i) old.insert(m_rows.at(i).message.id, i);
    QList<Row> rows;
    rows.reserve(distinct.size());
    QList<qsizetype> fresh;
    qsizetype lastUser = -1;
    for (const qsizetype i : std::as_const(distinct)) {
        const ChatMessage& m = c->messages.at(i);
        Row row;
        if (const auto at = old.constFind(m.id); at != old.cend()) {
            row = std::move(m_rows[*at]);
            m_rows[*at].view = nullptr;
        } else if (shownBefore) {
            fresh.append(rows.size());
        }
        // Only answers have a source question: the visible text of the
        // nearest earlier question.
        row.questionAt = m.role == MessageRole::Assistant ? lastUser : -1;
        // Texts that differ as stored need no normalised comparison:
        // that would read the whole of a growing answer at every turn.
        if (row.message.text != m.text || !(row.message == m)) {
            row.message = m;
            // A row without its view keeps its height until it is built
            // again; one never built is estimated again.
            row.estimatedAt = -1;
            if (row.view) {
                const QString question = row.questionAt >= 0 ? c->messages.at(row.questionAt).visibleText() : QString();
                row.view->setMessage(m, question, storeReading(m, question));
            }
        }
        rows.append(std::move(row));
        if (m.role == MessageRole::User) lastUser = i;
    }
    for (const Row& gone : std::as_const(m_rows))
        if (gone.view) {
            m_views.remove(gone.message.id);
            delete gone.view;
        }
    m_rows = std::move(rows);
    // Messages added to the consultation shown are built at once (a
    // question comes with its answer), and the newest is kept built, as
    // what the list scrolls to; the others once they come near the screen.
    if (!m_rows.last().view) fresh.append(m_rows.size() - 1);
    for (const qsizetype i : std::as_const(fresh))
        if (!m_rows.at(i).view) buildRow(i);
    return true;
}

void MessageList::place() {
    placeRows(std::exchange(m_taken, {}));
    fillScreen();

    const QString target = scrollTarget(m_store.currentConversation());
    if (target != m_lastTarget) {
        m_lastTarget = target;
        m_scrollQueued = true;
        // Off screen (another page shows) the list has no room to scroll in:
        // it scrolls when it comes back.
        if (isVisible()) scheduleScroll();
    }
}

void MessageList::buildRow(qsizetype index) {
    Row& row = m_rows[index];
    const Conversation* c = m_store.currentConversation();
    const QString question = c && row.questionAt >= 0 && row.questionAt < c->messages.size()
                                 ? c->messages.at(row.questionAt).visibleText()
                                 : QString();
    row.view = makeView(row.message, question);
    m_views.insert(row.message.id, row.view);
    // Shown now, so that all its parts count in the height it is measured at.
    row.view->show();
}

MessageList::Anchor MessageList::anchor() const {
    if (m_rows.isEmpty() || m_rowTops.size() != m_rows.size()) return {};
    const int value = verticalScrollBar()->value();
    qsizetype i = std::max<qsizetype>(0, std::upper_bound(m_rowTops.cbegin(), m_rowTops.cend(), value) - m_rowTops.cbegin() - 1);
    // In the space below a row, the next one is the first seen.
    if (m_rowTops.at(i) + m_rows.at(i).height <= value && i + 1 < m_rows.size()) ++i;
    return {m_rows.at(i).message.id, m_rowTops.at(i) - value, true};
}

void MessageList::placeRows(const Anchor& keep) {
    QWidget* area = viewport();
    const int width = area->width();
    const int inner = std::max(1, width - 2 * listMargin);
    // Heights kept for released rows were measured at an older width: they
    // stand until the row is built again, and the anchor keeps what is on
    // screen still while they change.
    m_rowsWidth = inner;
    m_rowTops.resize(m_rows.size());
    int y = listMargin;
    qsizetype kept = -1;
    for (qsizetype i = 0; i < m_rows.size(); ++i) {
        Row& row = m_rows[i];
        if (row.view) {
            row.height = rowHeight(row.view, inner);
            if (!row.measured) learnChrome(row, inner);
            row.measured = true;
        } else if (!row.measured && row.estimatedAt != inner) {
            row.height = estimatedHeight(row, inner);
            row.estimatedAt = inner;
        }
        if (keep.valid && row.message.id == keep.id) kept = i;
        m_rowTops[i] = y;
        y += row.height + rowSpacing;
    }
    QList<QWidget*> drawn;
    for (qsizetype i = 0; i < m_rows.size(); ++i)
        if (MessageView* view = m_rows.at(i).view) {
            const QRect place(listMargin, m_rowTops.at(i), inner, m_rows.at(i).height);
            if (view->geometry() != place) view->setGeometry(place);
            drawn.append(view);
        }
    // Read as drawn: the views of earlier messages are built after the later ones.
    ViewKit::orderForReading(drawn);
    const int total = m_rows.isEmpty() ? 0 : y - rowSpacing + listMargin;
    const bool placing = std::exchange(m_placing, true);
    m_content->resize(width, std::max(total, area->height()));
    if (kept >= 0) verticalScrollBar()->setValue(m_rowTops.at(kept) - keep.offset);
    m_placing = placing;
}

std::pair<qsizetype, qsizetype> MessageList::rowsBetween(int top, int bottom) const {
    const auto rowAt = [this](int y) {
        return std::max<qsizetype>(0, std::upper_bound(m_rowTops.cbegin(), m_rowTops.cend(), y) - m_rowTops.cbegin() - 1);
    };
    return {rowAt(top), rowAt(bottom)};
}

void MessageList::fillScreen() {
    // Not where the list is about to leave for its newest message.
    if (!isVisible() || m_scrollQueued || m_rows.isEmpty() || m_rowTops.size() != m_rows.size()) return;
    QScrollBar* bar = verticalScrollBar();
    bool built = false;
    // A screen above and below is built ahead; rows built again may come out
    // at another height, which moves the rows after them: look again.
    for (int pass = 0; pass < 4; ++pass) {
        const int height = viewport()->height();
        const auto [first, last] = rowsBetween(bar->value() - height, bar->value() + 2 * height);
        const Anchor keep = anchor();
        bool more = false;
        for (qsizetype i = first; i <= last; ++i)
            if (!m_rows.at(i).view) {
                buildRow(i);
                more = true;
            }
        if (!more) break;
        built = true;
        placeRows(keep);
    }
    if (built) queueRelease();
}

void MessageList::queueRelease() {
    if (m_releaseQueued) return;
    m_releaseQueued = true;
    QTimer::singleShot(0, this, [this] {
        m_releaseQueued = false;
        releaseFarViews();
    });
}

void MessageList::releaseFarViews() {
    // Measured on screen only: a hidden view leaves parts of itself out.
    if (!isVisible() || m_rows.isEmpty() || m_rowTops.size() != m_rows.size()) return;
    QScrollBar* bar = verticalScrollBar();
    const auto [first, last] = rowsBetween(bar->value(), bar->value() + viewport()->height());
    const Anchor keep = anchor();
    bool moved = false;
    for (qsizetype i = 0; i + 1 < m_rows.size(); ++i) {
        Row& row = m_rows[i];
        if (!row.view || (i >= first - keptRows && i <= last + keptRows) || holdsUserState(row.view)) continue;
        const int height = rowHeight(row.view, m_rowsWidth);
        moved = moved || height != row.height;
        row.height = height;
        m_views.remove(row.message.id);
        delete std::exchange(row.view, nullptr);
    }
    if (moved) placeRows(keep);
}

// A row's height beside the lines of its text: what a view adds around its
// text (header, spacing, padding), for a user's and for other messages.
int MessageList::textLines(const Row& row, int width) const {
    const bool user = row.message.role == MessageRole::User;
    const int textWidth = std::max(1, width - (user ? 2 * userPadding : 0));
    return estimatedLines(row.message.text, textWidth, m_wideAdvance, m_narrowAdvance);
}

void MessageList::learnChrome(const Row& row, int width) {
    int& chrome = m_chrome[row.message.role == MessageRole::User ? 0 : 1];
    if (chrome >= 0) return;
    chrome = std::max(0, row.height - textLines(row, width) * m_lineHeight);
    // The rows never built are guessed again with it.
    for (Row& r : m_rows) r.estimatedAt = -1;
}

int MessageList::estimatedHeight(const Row& row, int width) const {
    const int chrome = m_chrome[row.message.role == MessageRole::User ? 0 : 1];
    return std::max(0, chrome) + textLines(row, width) * m_lineHeight;
}

void MessageList::listScrolled() {
    // Placing the rows moves the list to keep what is on screen: not a scroll.
    if (m_placing) return;
    if (!m_aligning) ++m_userScrolls;
    fillScreen();
}

bool MessageList::eventFilter(QObject* watched, QEvent* event) {
    // Only the list's own coming and going: a window minimised and restored
    // is the same list still on screen.
    if (watched == this && !event->spontaneous()) {
        if (event->type() == QEvent::Show) {
            m_lastTarget = scrollTarget(m_store.currentConversation());
            scheduleScroll();
        } else if (event->type() == QEvent::Hide) {
            ++m_scrollGeneration;  // a pending scroll goes with the list
        }
    } else if ((watched == m_content && event->type() == QEvent::LayoutRequest) ||
               (watched == viewport() && event->type() == QEvent::Resize)) {
        // A view took another height, or the list another width.
        placeRows(anchor());
        fillScreen();
    }
    // The scroll area watches its content and its bars itself.
    return QScrollArea::eventFilter(watched, event);
}

void MessageList::scheduleScroll() {
    const quint64 generation = ++m_scrollGeneration;
    m_scrollQueued = true;
    // After the list has taken in the new content; a newer target wins.
    QTimer::singleShot(0, this, [this, generation] {
        if (generation != m_scrollGeneration) return;
        m_scrollQueued = false;
        const Conversation* c = m_store.currentConversation();
        if (!c || c->messages.isEmpty()) return;
        const QUuid id = c->messages.last().id;
        if (!m_views.contains(id))
            for (qsizetype i = 0; i < m_rows.size(); ++i)
                if (m_rows.at(i).message.id == id) buildRow(i);
        MessageView* view = m_views.value(id);
        if (!view) return;
        ++m_scrollCount;
        alignTop(view, generation, 3);
    });
}

void MessageList::alignTop(MessageView* view, quint64 generation, int passes) {
    placeRows(anchor());
    // The rows built around the target take their own heights in place of
    // the guessed ones, which may move it: aligned again until it stays.
    QScrollBar* bar = verticalScrollBar();
    for (int pass = 0; pass < 4 && (pass == 0 || bar->value() != std::min(view->y(), bar->maximum())); ++pass) {
        const bool aligning = std::exchange(m_aligning, true);
        bar->setValue(view->y());
        m_aligning = aligning;
        // Also where the value stayed: nothing was built while the scroll waited.
        fillScreen();
    }
    // Rows that wrap their text settle their height over the next turns;
    // the same target is aligned again until it stays put, unless the user
    // has scrolled meanwhile.
    if (passes <= 1) return;
    QPointer<MessageView> guard(view);
    QTimer::singleShot(0, this, [this, guard, generation, passes, scrolls = m_userScrolls, y = view->y()] {
        if (!guard || generation != m_scrollGeneration || scrolls != m_userScrolls) return;
        if (guard->y() != y || verticalScrollBar()->value() != std::min(y, verticalScrollBar()->maximum()))
            alignTop(guard, generation, passes - 1);
    });
}
