#pragma once

// One list of fields per record, in declaration order: its JSON key, its
// member, and its part in the first screen and the stored copy. Both
// readers, both writers and the outline scan walk these lists, so a new
// field is one line here. A field's JSON kind follows from its member's
// type; a std::optional member is an optional field.

#include "records/Records.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace fields {

enum Role : unsigned {
    Plain = 0,
    // Read by the first screen: of a relationship not shown, and of the top level.
    Outline = 1,
    // Left out of the stored copy (Conversation::storageCopy).
    NotStored = 2,
    // The stored copy holds the visible text in its place.
    VisibleText = 4,
};

template <typename Record, typename Member>
struct Field {
    using Type = Member;
    std::string_view key;
    Member Record::*member;
    unsigned role = Plain;
};

template <typename Record, typename Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member, unsigned role = Plain) {
    return {key, member, role};
}

template <typename Record>
struct Of;

template <>
struct Of<PrivateEvidence> {
    static constexpr auto list = std::tuple{
        field("text", &PrivateEvidence::text),
        field("messageCount", &PrivateEvidence::messageCount),
        field("conversationCount", &PrivateEvidence::conversationCount),
        field("redactions", &PrivateEvidence::redactions),
    };
};

template <>
struct Of<RelationshipMemory> {
    static constexpr auto list = std::tuple{
        field("id", &RelationshipMemory::id),
        field("text", &RelationshipMemory::text),
        field("kind", &RelationshipMemory::kind),
        field("sourceMessageID", &RelationshipMemory::sourceMessageID),
        field("sourceQuote", &RelationshipMemory::sourceQuote),
    };
};

template <>
struct Of<ReplyFeedback> {
    static constexpr auto list = std::tuple{
        field("id", &ReplyFeedback::id),
        field("text", &ReplyFeedback::text),
        field("liked", &ReplyFeedback::liked),
        field("date", &ReplyFeedback::date),
    };
};

template <>
struct Of<ReplyStyle> {
    static constexpr auto list = std::tuple{
        field("samples", &ReplyStyle::samples),
        field("preferences", &ReplyStyle::preferences),
        field("avoidedExpressions", &ReplyStyle::avoidedExpressions),
        field("feedback", &ReplyStyle::feedback),
    };
};

template <>
struct Of<RelationshipProfile> {
    static constexpr auto list = std::tuple{
        field("alias", &RelationshipProfile::alias),
        field("stage", &RelationshipProfile::stage),
        field("goal", &RelationshipProfile::goal),
        field("background", &RelationshipProfile::background),
        field("selfDescription", &RelationshipProfile::selfDescription),
        field("otherDescription", &RelationshipProfile::otherDescription),
        field("speakerMapping", &RelationshipProfile::speakerMapping),
        field("replyStyle", &RelationshipProfile::replyStyle),
        field("memories", &RelationshipProfile::memories),
    };
};

template <>
struct Of<ChatMessage> {
    static constexpr auto list = std::tuple{
        field("id", &ChatMessage::id),
        field("role", &ChatMessage::role),
        field("text", &ChatMessage::text, VisibleText),
        field("date", &ChatMessage::date),
        field("references", &ChatMessage::references),
        field("privateEvidence", &ChatMessage::privateEvidence, NotStored),
        field("generationState", &ChatMessage::generationState),
        field("isReplyRefinement", &ChatMessage::isReplyRefinement),
    };
};

template <>
struct Of<Conversation> {
    static constexpr auto list = std::tuple{
        field("id", &Conversation::id, Outline),
        field("profile", &Conversation::profile, Outline),
        field("messages", &Conversation::messages),
        field("updatedAt", &Conversation::updatedAt, Outline),
        field("isDemo", &Conversation::isDemo, Outline),
        field("savedDraft", &Conversation::savedDraft, Outline),
        field("pendingAttachment", &Conversation::pendingAttachment),
        field("pendingMemories", &Conversation::pendingMemories),
    };
};

template <>
struct Of<ModelConfiguration> {
    static constexpr auto list = std::tuple{
        field("provider", &ModelConfiguration::provider),
        field("baseURL", &ModelConfiguration::baseURL),
        field("model", &ModelConfiguration::model),
    };
};

template <>
struct Of<AvailableModel> {
    static constexpr auto list = std::tuple{
        field("id", &AvailableModel::id),
        field("title", &AvailableModel::title),
    };
};

template <>
struct Of<ConversationSnapshot> {
    static constexpr auto list = std::tuple{
        field("version", &ConversationSnapshot::version, Outline),
        field("conversations", &ConversationSnapshot::conversations),
        field("selectedID", &ConversationSnapshot::selectedID, Outline),
    };
};

// A type with a field list is written as a JSON object.
template <typename T>
concept Record = requires {
    Of<T>::list;
};

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
constexpr bool isOptional = IsOptional<T>::value;

template <Record R>
using ListOf = std::remove_cvref_t<decltype(Of<R>::list)>;

// Whether the braces of R take one value of each listed field's type, in
// the list's order, and nothing more: then the list names every member in
// declaration order (fields of one type may still stand swapped).
template <Record R, size_t... I>
constexpr bool namesEveryMember(std::index_sequence<I...>) {
    constexpr bool takesEach = requires { R{typename std::tuple_element_t<I, ListOf<R>>::Type{}...}; };
    constexpr bool takesMore = requires { R{typename std::tuple_element_t<I, ListOf<R>>::Type{}..., {}}; };
    return takesEach && !takesMore;
}

// Every walk of a list counts its fields here, so a record whose list misses
// a member does not compile: its readers, writers and equality would pass
// the member by.
template <Record R>
constexpr size_t count = [] {
    constexpr size_t n = std::tuple_size_v<ListOf<R>>;
    static_assert(namesEveryMember<R>(std::make_index_sequence<n>{}),
                  "a record's field list must name each of its members, in declaration order");
    return n;
}();

// The keys in declaration order.
template <Record R>
constexpr std::array<std::string_view, count<R>> keys =
    std::apply([](const auto&... f) { return std::array<std::string_view, count<R>>{f.key...}; }, Of<R>::list);

// Calls `visit(field, index)` for each field in declaration order.
template <Record R, typename Visit>
constexpr void each(Visit&& visit) {
    [&]<size_t... I>(std::index_sequence<I...>) { (visit(std::get<I>(Of<R>::list), I), ...); }
    (std::make_index_sequence<count<R>>{});
}

// The field indexes in the order of their keys, the order Qt's writer gives.
template <Record R>
constexpr std::array<size_t, count<R>> sortedOrder = [] {
    std::array<size_t, count<R>> order{};
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    for (size_t i = 1; i < order.size(); ++i)
        for (size_t j = i; j > 0 && keys<R>[order[j]] < keys<R>[order[j - 1]]; --j) std::swap(order[j], order[j - 1]);
    return order;
}();

// The same in key order.
template <Record R, typename Visit>
constexpr void eachSorted(Visit&& visit) {
    [&]<size_t... I>(std::index_sequence<I...>) { (visit(std::get<sortedOrder<R>[I]>(Of<R>::list), sortedOrder<R>[I]), ...); }
    (std::make_index_sequence<count<R>>{});
}

// A value of type T with nothing drawn: a record's members empty (null ids,
// zero dates, empty texts, absent options), not its defaults, which give a
// new record a fresh random id and the current time. What a reader fills,
// so that decoding a large history draws no random number per message.
template <typename T>
T blank();

template <Record R, size_t... I>
R blankRecord(std::index_sequence<I...>) {
    return R{blank<typename std::tuple_element_t<I, ListOf<R>>::Type>()...};
}

template <typename T>
T blank() {
    if constexpr (Record<T>)
        return blankRecord<T>(std::make_index_sequence<count<T>>{});
    else
        return T{};
}

// The role of the field with `key`, or nullopt when no field has it.
template <Record R>
constexpr std::optional<unsigned> roleOf(std::string_view key) {
    std::optional<unsigned> role;
    each<R>([&](const auto& f, size_t) {
        if (f.key == key) role = f.role;
    });
    return role;
}

// The key of `member`'s field.
template <Record R, typename M>
constexpr std::string_view keyOf(M R::*member) {
    std::string_view key;
    each<R>([&](const auto& f, size_t) {
        if constexpr (std::is_same_v<typename std::remove_cvref_t<decltype(f)>::Type, M>)
            if (f.member == member) key = f.key;
    });
    return key;
}

}  // namespace fields
