#include "ui/MessageList.h"

#include "store/AppStore.h"
#include "ui/MessageView.h"
#include "ui/ReplyCandidateCard.h"
#include "ui/ViewKit.h"

#include <QApplication>
#include <QEvent>
#include <QPointer>
#include <QScrollBar>
#include <QSet>
#include <QTimer>

#include <algorithm>
#include <utility>

using namespace Qt::Literals::StringLiterals;

namespace {

constexpr int listMargin = 28;
constexpr int rowSpacing = 26;

// Rows are added for the newest messages and for what the user scrolls up
// to, a batch at a time: a long consultation opens without laying out every
// message it holds. A conversation opens with a few (what a screen shows of
// the newest; the scroll to the newest builds on up to a screen above it).
constexpr qsizetype viewBatch = 12;
constexpr qsizetype openingBatch = 4;
// Views stay built this many rows either side of the screen, so that a
// consultation of a hundred or so messages never rebuilds any; those farther
// off give their memory back.
constexpr qsizetype keptRows = 128;

int rowHeight(const QWidget* view, int width) {
    int height = view->hasHeightForWidth() ? view->heightForWidth(width) : -1;
    if (height < 0) height = view->sizeHint().height();
    return std::clamp(height, view->minimumHeight(), view->maximumHeight());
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
    if (shownID != m_shownConversation || !c || c->messages.isEmpty()) {
        for (const Row& row : std::as_const(m_rows)) delete row.view;
        m_rows.clear();
        m_rowTops.clear();
        m_views.clear();
        m_shownConversation = shownID;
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
    qsizetype first = std::max<qsizetype>(0, distinct.size() - openingBatch);
    if (!m_rows.isEmpty() && position.contains(m_rows.first().message.id))
        first = std::min(first, position.value(m_rows.first().message.id));

    m_taken = anchor();
    QHash<QUuid, qsizetype> old;
    old.reserve(m_rows.size());
    for (qsizetype i = 0; i < m_rows.size(); ++i) old.insert(m_rows.at(i).message.id, i);
    QList<Row> rows;
    rows.reserve(distinct.size() - first);
    qsizetype lastUser = -1;
    for (qsizetype p = 0; p < distinct.size(); ++p) {
        const qsizetype i = distinct.at(p);
        const ChatMessage& m = c->messages.at(i);
        if (p >= first) {
            Row row;
            if (const auto at = old.constFind(m.id); at != old.cend()) {
                row = std::move(m_rows[*at]);
                m_rows[*at].view = nullptr;
            }
            // Only answers have a source question: the visible text of the
            // nearest earlier question.
            row.questionAt = m.role == MessageRole::Assistant ? lastUser : -1;
            // Texts that differ as stored need no normalised comparison:
            // that would read the whole of a growing answer at every turn.
            if (row.message.text != m.text || !(row.message == m)) {
                row.message = m;
                // A row without its view keeps its height until it is built again.
                if (row.view) {
                    const QString question = row.questionAt >= 0 ? c->messages.at(row.questionAt).visibleText() : QString();
                    row.view->setMessage(m, question, storeReading(m, question));
                }
            }
            rows.append(std::move(row));
        }
        if (m.role == MessageRole::User) lastUser = i;
    }
    for (const Row& gone : std::as_const(m_rows))
        if (gone.view) {
            m_views.remove(gone.message.id);
            delete gone.view;
        }
    m_rows = std::move(rows);
    // A row gets its height from its view: new rows are built, and the
    // newest is kept built, as what the list scrolls to.
    for (qsizetype i = 0; i < m_rows.size(); ++i)
        if (!m_rows.at(i).view && (m_rows.at(i).height < 0 || i == m_rows.size() - 1)) buildRow(i);
    return true;
}

void MessageList::place() {
    placeRows(std::exchange(m_taken, {}));
    fillScreen();

    const QString target = scrollTarget(m_store.currentConversation());
    if (target != m_lastTarget) {
        m_lastTarget = target;
        // Off screen (another page shows) the list has no room to scroll in:
        // it scrolls when it comes back.
        if (isVisible()) scheduleScroll();
    }
    queueBuildEarlier();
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
        if (row.view) row.height = rowHeight(row.view, inner);
        if (keep.valid && row.message.id == keep.id) kept = i;
        m_rowTops[i] = y;
        y += std::max(row.height, 0) + rowSpacing;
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
    if (!isVisible() || m_rows.isEmpty() || m_rowTops.size() != m_rows.size()) return;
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

bool MessageList::buildEarlier(qsizetype count) {
    const Conversation* c = m_store.currentConversation();
    if (!c || m_rows.isEmpty()) return false;
    qsizetype at = -1;
    for (qsizetype i = 0; i < c->messages.size() && at < 0; ++i)
        if (c->messages.at(i).id == m_rows.first().message.id) at = i;
    if (at <= 0) return false;

    // The batch just above, each id at its first place as syncMessages takes
    // it; none of them has a row, whose ids are first seen from `at` on.
    QList<std::pair<qsizetype, qsizetype>> earlier;  // message, its question
    QSet<QUuid> seen;
    qsizetype lastUser = -1;
    for (qsizetype i = 0; i < at; ++i) {
        const ChatMessage& m = c->messages.at(i);
        if (!seen.contains(m.id)) {
            seen.insert(m.id);
            earlier.append({i, m.role == MessageRole::Assistant ? lastUser : -1});
        }
        if (m.role == MessageRole::User) lastUser = i;
    }
    if (earlier.isEmpty()) return false;
    const auto batch = earlier.mid(std::max<qsizetype>(0, earlier.size() - count));

    // What is on screen stays put while the rows above grow.
    const Anchor keep = anchor();
    QList<Row> added;
    for (const auto& [i, question] : batch) {
        Row row;
        row.message = c->messages.at(i);
        row.questionAt = question;
        added.append(std::move(row));
    }
    m_rows = added + m_rows;
    for (qsizetype i = 0; i < added.size(); ++i) buildRow(i);
    placeRows(keep);
    queueRelease();
    return true;
}

void MessageList::queueBuildEarlier() {
    if (m_buildQueued) return;
    m_buildQueued = true;
    QTimer::singleShot(0, this, [this] {
        m_buildQueued = false;
        // Within a screen of the top, the next batch is built; not while the
        // list still waits to be scrolled to the newest message, whose
        // alignment builds the rows above it that it needs.
        if (m_scrollQueued || m_rows.isEmpty() || verticalScrollBar()->value() > viewport()->height()) return;
        if (buildEarlier(viewBatch)) queueBuildEarlier();
    });
}

void MessageList::listScrolled() {
    // Placing the rows moves the list to keep what is on screen: not a scroll.
    if (m_placing) return;
    if (!m_aligning) ++m_userScrolls;
    fillScreen();
    queueBuildEarlier();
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
    // A screen's worth of rows above the target, so that it can reach the
    // top: one at a time, only as many as that takes, since at the start
    // this runs before the window's first frame; scrolling up builds more.
    while (view->y() < viewport()->height() && buildEarlier(1)) {
    }
    {
        const bool aligning = std::exchange(m_aligning, true);
        verticalScrollBar()->setValue(view->y());
        m_aligning = aligning;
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
