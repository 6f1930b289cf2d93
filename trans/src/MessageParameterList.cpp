/*
 * Converts parameter lists between memory, message bytes and finished text. A list carries either
 * a message id or its own format text, and the writers, the size functions and the short form of
 * rendering resolve an id through one lookup shared by the whole process. Writing, measuring and
 * rendering call themselves again for nested lists.
 */
#include "trans/src/MessageParameterList.h"

#include <boost/format.hpp>
#include <mutex>

#include "foundation/src/messages/DefaultMessages.h"
#include "platform/text/Text.h"

namespace trans {

namespace {

std::mutex& lookupMutex() {
    static std::mutex m;
    return m;
}

std::u16string defaultText(int32_t id) { return i18n::getDefaultMessageText(static_cast<uint32_t>(id)); }

MessageTextLookup& lookupStorage() {
    static MessageTextLookup lookup = defaultText;
    return lookup;
}

// For an ordinary id the list's own name is ignored and the looked-up text goes out instead, so
// replacing the lookup changes both the bytes written and the size computed.
std::u16string nameToWrite(const MessageParameterList& list) {
    if (list.id == -1) return {};
    if (list.id == -2) return list.name;
    return defaultMessageTextLookup()(list.id);
}

// Boost.Format has no char16_t form. Its wide form carries the UTF-16 units
// one per wchar_t, so widths and precisions count characters (UTF-16 units)
// and nothing is decoded on the way.
std::wstring formatUnits(const std::u16string& s) { return std::wstring(s.begin(), s.end()); }

std::u16string fromFormatUnits(const std::wstring& s) {
    std::u16string out;
    out.reserve(s.size());
    for (wchar_t c : s) out.push_back(static_cast<char16_t>(c));
    return out;
}

}  // namespace

// Starts with an empty list rather than a null pointer, because get() dereferences without a
// check. After a move the source holds no list until it is assigned to again.
NestedParameterList::NestedParameterList() : list_(std::make_unique<MessageParameterList>()) {}
NestedParameterList::NestedParameterList(const MessageParameterList& list)
    : list_(std::make_unique<MessageParameterList>(list)) {}
NestedParameterList::NestedParameterList(const NestedParameterList& other)
    : list_(std::make_unique<MessageParameterList>(*other.list_)) {}
NestedParameterList& NestedParameterList::operator=(const NestedParameterList& other) {
    // The copy is complete before the old list is released, so if copying throws, the old list
    // stays in place.
    if (this != &other) list_ = std::make_unique<MessageParameterList>(*other.list_);
    return *this;
}
// Defined here because unique_ptr needs the complete MessageParameterList to delete it, and the
// header has only a forward declaration at that point.
NestedParameterList::~NestedParameterList() = default;

const MessageTextLookup& defaultMessageTextLookup() {
    std::lock_guard<std::mutex> lock(lookupMutex());
    return lookupStorage();
}

void setDefaultMessageTextLookup(MessageTextLookup lookup) {
    std::lock_guard<std::mutex> lock(lookupMutex());
    lookupStorage() = lookup ? std::move(lookup) : MessageTextLookup(defaultText);
}

// Switches on the position in the variant, which differs from the wire tag: int32_t is alternative
// 2 but tag 5, int16_t is alternative 3 but tag 2. Reordering the variant means changing this
// switch, messageValueSize and the rendering as well.
void writeMessageValue(CQVLMessage& message, const MessageValue& value) {
    switch (value.index()) {
        case 0:
            message.writeInt16(0);
            message.writeWString(std::get<0>(value));
            break;
        case 1:
            message.writeInt16(1);
            message.writeString(std::get<1>(value));
            break;
        case 2:
            message.writeInt16(5);
            message.writeInt32(std::get<2>(value));
            break;
        case 3:
            message.writeInt16(2);
            message.writeInt16(std::get<3>(value));
            break;
        case 4:
            message.writeInt16(3);
            message.writeFloat(std::get<4>(value));
            break;
        default:
            message.writeInt16(4);
            writeMessageParameterList(message, std::get<5>(value).get());
            break;
    }
}

void writeMessageParameterList(CQVLMessage& message, const MessageParameterList& list) {
    message.writeInt32(list.id);
    message.writeUInt32(list.count);
    message.writeWString(nameToWrite(list));
    for (uint32_t i = 0; i < list.count && i < list.values.size(); ++i) writeMessageValue(message, list.values[i]);
}

void readMessageParameterList(CQVLMessage& message, MessageParameterList& list) {
    list.values.clear();
    list.id = static_cast<int32_t>(message.readUInt32());
    list.count = message.readUInt32();
    list.name = message.readWString();
    // Every value takes at least its 2-byte tag.
    if (list.count > message.remaining() / 2) throw CQVLMessageParserException("Reading outside scope");
    // The check above bounds this allocation: with 10 bytes left, a count of 6 is refused and 5 is
    // the most that gets here.
    list.values.assign(list.count, MessageValue());
    for (uint32_t i = 0; i < list.count; ++i) {
        int16_t tag = static_cast<int16_t>(message.readUInt16());
        switch (tag) {
            case 0: list.values[i] = message.readWString(); break;
            case 1: list.values[i] = message.readString(); break;
            case 2: list.values[i] = static_cast<int16_t>(message.readUInt16()); break;
            case 3: list.values[i] = message.readFloat(); break;
            case 5: list.values[i] = message.readInt32(); break;
            default: list.values[i] = std::string("-"); break;
        }
    }
}

// Counts the value without its tag, which messageParameterListSize adds: the wide text "ab" gives
// 2 + 4 = 6 here and 8 within a list.
uint32_t messageValueSize(const MessageValue& value) {
    switch (value.index()) {
        case 0: return static_cast<uint32_t>(2 + 2 * std::get<0>(value).size());
        case 1: return static_cast<uint32_t>(2 + std::get<1>(value).size());
        case 2: return 4;
        case 3: return 2;
        case 4: return 4;
        default: return messageParameterListSize(std::get<5>(value).get());
    }
}

uint32_t messageParameterListSize(const MessageParameterList& list) {
    uint32_t size = 14 + 2 * static_cast<uint32_t>(nameToWrite(list).size());
    for (const auto& v : list.values) size += 2 + messageValueSize(v);
    return size;
}

// Values fill the placeholders in order, so "%1% of %2%" with 3 and 7 gives "3 of 7". A nested
// list is rendered first with the same lookup and inserted as finished text, so percent signs in
// its result are not read as placeholders. Without a lookup, an id gives empty text.
std::u16string renderMessageParameterList(const MessageParameterList& list, const MessageTextLookup& lookup) {
    std::u16string text = list.id == -2 ? list.name : (lookup ? lookup(list.id) : std::u16string());
    boost::wformat formatter(formatUnits(text));
    // The XOR clears one bit from the full set, leaving the other errors to throw.
    formatter.exceptions(boost::io::all_error_bits ^ boost::io::too_many_args_bit);
    for (const auto& v : list.values) {
        switch (v.index()) {
            case 0: formatter % formatUnits(std::get<0>(v)); break;
            case 1: formatter % formatUnits(platform::text::toUtf16(std::get<1>(v), platform::text::substitute)); break;
            case 2: formatter % std::get<2>(v); break;
            case 3: formatter % std::get<3>(v); break;
            case 4: formatter % std::get<4>(v); break;
            default: formatter % formatUnits(renderMessageParameterList(std::get<5>(v).get(), lookup)); break;
        }
    }
    return fromFormatUnits(formatter.str());
}

std::u16string renderMessageParameterList(const MessageParameterList& list) {
    return renderMessageParameterList(list, defaultMessageTextLookup());
}

}  // namespace trans
