#pragma once
// Localizable server texts: a message id (or a format text) with typed
// arguments, their wire form inside a message and their rendering.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "trans/src/CQVLMessage.h"

namespace trans {

struct MessageParameterList;

// A nested list held by value (deep copies).
class NestedParameterList {
public:
    NestedParameterList();
    explicit NestedParameterList(const MessageParameterList& list);
    NestedParameterList(const NestedParameterList& other);
    NestedParameterList(NestedParameterList&&) noexcept = default;
    NestedParameterList& operator=(const NestedParameterList& other);
    NestedParameterList& operator=(NestedParameterList&&) noexcept = default;
    ~NestedParameterList();

    const MessageParameterList& get() const { return *list_; }
    MessageParameterList& get() { return *list_; }

private:
    std::unique_ptr<MessageParameterList> list_;
};

// Alternatives in discriminator order; wire tags: wide 0, narrow 1, i32 5,
// i16 2, float 3, nested list 4.
using MessageValue = std::variant<std::u16string, std::string, int32_t, int16_t, float, NestedParameterList>;

struct MessageParameterList {
    int32_t id = -1;     // -1 no text; -2 the format text is `name`
    uint32_t count = 0;  // equals values.size()
    std::u16string name;
    std::vector<MessageValue> values;

    void setValue(size_t position, const std::u16string& v) { values.at(position) = v; }
    void setValue(size_t position, const std::string& v) { values.at(position) = v; }
    void setValue(size_t position, int32_t v) { values.at(position) = v; }
    void setValue(size_t position, int16_t v) { values.at(position) = v; }
    void setValue(size_t position, float v) { values.at(position) = v; }
    // Appends a value and keeps `count` in step.
    template <typename T>
    void addValue(T&& v) {
        values.emplace_back(std::forward<T>(v));
        count = static_cast<uint32_t>(values.size());
    }
};

// Message id -> format text ("%1%" placeholders).
using MessageTextLookup = std::function<std::u16string(int32_t id)>;

// The message texts used by the writers and by rendering without an explicit
// lookup: i18n::getDefaultMessageText unless replaced (null restores it).
const MessageTextLookup& defaultMessageTextLookup();
void setDefaultMessageTextLookup(MessageTextLookup lookup);

void writeMessageValue(CQVLMessage& message, const MessageValue& value);
void writeMessageParameterList(CQVLMessage& message, const MessageParameterList& list);
// Replaces `list`. Tags other than 0, 1, 2, 3, 5 read as the narrow text "-".
// A count that the remaining bytes cannot hold throws before allocating.
void readMessageParameterList(CQVLMessage& message, MessageParameterList& list);

uint32_t messageParameterListSize(const MessageParameterList& list);
uint32_t messageValueSize(const MessageValue& value);

// Renders with the wide Boost.Format (widths count characters): surplus
// values are ignored, missing ones and bad format texts throw
// boost::io::format_error.
std::u16string renderMessageParameterList(const MessageParameterList& list, const MessageTextLookup& lookup);
std::u16string renderMessageParameterList(const MessageParameterList& list);

}  // namespace trans

using trans::MessageParameterList;
using trans::MessageValue;
