/*
 * Converts typed values to message payloads and back through three overload sets: one estimates
 * the size, one writes and one reads. The makeMessage functions run the first two through a common
 * template and return a finished message. Writers and readers must name the fields in the same
 * order, since the payload carries no field names. Version 1 of the two billing replies holds
 * rendered text and other versions hold parameter lists, which is the only form their readers
 * take.
 */
#include "trans/src/TypedMessages.h"

namespace trans {

namespace {

// The three dots count towards the limit: with 63, a text of 80 units keeps its first 60 and gains
// three. The limit must be at least 3, because the subtraction is unsigned.
std::u16string shortened(const std::u16string& text, size_t limit) {
    if (text.size() <= limit) return text;
    return text.substr(0, limit - 3) + u"...";
}

// An id of -1 means that no parameter list is set, and the plain caption is used. Otherwise the
// rendered list wins, even when a caption is present.
std::u16string captionText(const ClientRequestAction& a) {
    return a.captionParameters.id != -1 ? renderMessageParameterList(a.captionParameters) : a.caption;
}

// Decided separately from the caption, so one action can mix a rendered caption with a plain text.
std::u16string messageText(const ClientRequestAction& a) {
    return a.textParameters.id != -1 ? renderMessageParameterList(a.textParameters) : a.text;
}

// The version pack is empty for types with a single layout and holds one number for the others.
// Size and writer get the same version, so both follow the same layout.
template <typename T, typename... V>
MessagePtr build(const T& value, V... version) {
    auto m = std::make_unique<CQVLMessage>();
    m->reset(payloadSize(value, version...));
    m->index = 1;
    writePayload(*m, value, version...);
    // Comes after the last write; nothing may be added to the payload afterwards.
    m->finalize();
    return m;
}

uint32_t u32(size_t n) { return static_cast<uint32_t>(n); }

}  // namespace

uint32_t payloadSize(uint8_t) { return 1; }
uint32_t payloadSize(int8_t) { return 1; }
uint32_t payloadSize(bool) { return 1; }
uint32_t payloadSize(int16_t) { return 2; }
uint32_t payloadSize(uint16_t) { return 2; }
uint32_t payloadSize(int32_t) { return 4; }
uint32_t payloadSize(uint32_t) { return 4; }
uint32_t payloadSize(float) { return 4; }
uint32_t payloadSize(const std::string& v) { return u32(v.size() + 2); }
// Two bytes for each UTF-16 unit plus a 2-byte length prefix: three units take 8 bytes.
uint32_t payloadSize(const std::u16string& v) { return u32(2 * v.size() + 2); }
uint32_t payloadSize(const U16Pair&) { return 4; }
// The number, then the string with its prefix: a two-character string gives 2 + 2 + 2 = 6.
uint32_t payloadSize(const Int16String& v) { return u32(2 + v.second.size() + 2); }
uint32_t payloadSize(const StringInt32& v) { return u32(v.first.size() + 2 + 4); }
uint32_t payloadSize(const MessageParameterList& v) { return messageParameterListSize(v); }
uint32_t payloadSize(const Command47Request& v) {
    return u32(v.firstValue.size() + v.secondValue.size() + 2 * (v.firstText.size() + v.secondText.size()));
}

uint32_t payloadSize(const Command46Reply& v, uint16_t version) {
    // Version 1 sends finished text, so the lists have to be rendered just to learn their length,
    // and the writer renders them again.
    if (version == 1) {
        return u32(2 * (renderMessageParameterList(v.firstText).size() +
                        renderMessageParameterList(v.secondText).size() +
                        renderMessageParameterList(v.thirdText).size()) +
                   v.value.size());
    }
    return messageParameterListSize(v.firstText) + messageParameterListSize(v.secondText) +
           messageParameterListSize(v.thirdText) + u32(v.value.size());
}

uint32_t payloadSize(const Command47Reply& v, uint16_t version) {
    if (version == 1) {
        return u32(4 + 2 * (renderMessageParameterList(v.firstText).size() +
                            renderMessageParameterList(v.secondText).size()));
    }
    return 4 + messageParameterListSize(v.firstText) + messageParameterListSize(v.secondText);
}

uint32_t payloadSize(const ClientRequestAction& v, uint16_t version) {
    // The 40 leaves room for the fixed part, which takes 16 bytes: kind 2, style 4, four length
    // prefixes of 2 and two flag bytes.
    uint32_t size = u32(v.parameter.size() + 2 * (v.text.size() + v.caption.size()) + v.reference.size() + 40);
    if (version >= 2)
        size += messageParameterListSize(v.captionParameters) + messageParameterListSize(v.textParameters) + 4;
    return size;
}

void writePayload(CQVLMessage& m, uint8_t v) { m.writeUInt8(v); }
void writePayload(CQVLMessage& m, int8_t v) { m.writeInt8(v); }
void writePayload(CQVLMessage& m, bool v) { m.writeUInt8(v ? 1 : 0); }
void writePayload(CQVLMessage& m, int16_t v) { m.writeInt16(v); }
void writePayload(CQVLMessage& m, uint16_t v) { m.writeUInt16(v); }
void writePayload(CQVLMessage& m, int32_t v) { m.writeInt32(v); }
void writePayload(CQVLMessage& m, uint32_t v) { m.writeUInt32(v); }
void writePayload(CQVLMessage& m, float v) { m.writeFloat(v); }
void writePayload(CQVLMessage& m, const std::string& v) { m.writeString(v); }
void writePayload(CQVLMessage& m, const std::u16string& v) { m.writeWString(v); }
void writePayload(CQVLMessage& m, const U16Pair& v) {
    m.writeUInt16(v.first);
    m.writeUInt16(v.second);
}
void writePayload(CQVLMessage& m, const Int16String& v) {
    m.writeInt16(v.first);
    m.writeString(v.second);
}
void writePayload(CQVLMessage& m, const StringInt32& v) {
    m.writeString(v.first);
    m.writeInt32(v.second);
}
void writePayload(CQVLMessage& m, const MessageParameterList& v) { writeMessageParameterList(m, v); }
void writePayload(CQVLMessage& m, const Command47Request& v) {
    m.writeString(v.firstValue);
    m.writeWString(v.firstText);
    m.writeString(v.secondValue);
    m.writeWString(v.secondText);
}

// The value sits between the first and second text in both layouts. Only version 1 is singled out;
// every other number gets the parameter lists.
void writePayload(CQVLMessage& m, const Command46Reply& v, uint16_t version) {
    if (version == 1) {
        m.writeWString(renderMessageParameterList(v.firstText));
        m.writeString(v.value);
        m.writeWString(renderMessageParameterList(v.secondText));
        m.writeWString(renderMessageParameterList(v.thirdText));
        return;
    }
    writeMessageParameterList(m, v.firstText);
    m.writeString(v.value);
    writeMessageParameterList(m, v.secondText);
    writeMessageParameterList(m, v.thirdText);
}

void writePayload(CQVLMessage& m, const Command47Reply& v, uint16_t version) {
    // Written before the version is looked at, so the flag is the first byte in both layouts.
    m.writeUInt8(v.accepted ? 1 : 0);
    if (version == 1) {
        m.writeWString(renderMessageParameterList(v.firstText));
        m.writeWString(renderMessageParameterList(v.secondText));
        return;
    }
    writeMessageParameterList(m, v.firstText);
    writeMessageParameterList(m, v.secondText);
}

void writePayload(CQVLMessage& m, const ClientRequestAction& v, uint16_t version) {
    m.writeUInt16(v.kind);
    m.writeUInt32(v.style);
    // Copies, so that shortening them below leaves the caller's action unchanged.
    std::u16string caption = captionText(v);
    std::u16string text = messageText(v);
    // Only kind 2 has length limits, 63 units for the caption and 255 for the text. They apply
    // after rendering, and the parameter lists of version 2 still go out whole.
    if (v.kind == 2) {
        caption = shortened(caption, 63);
        text = shortened(text, 255);
    }
    m.writeWString(caption);
    m.writeWString(text);
    m.writeString(v.reference);
    m.writeString(v.parameter);
    m.writeUInt8(v.answerWanted ? 1 : 0);
    m.writeUInt8(v.secondFlag ? 1 : 0);
    // Version 2 only adds fields at the end, so the part before this line is the same for both
    // versions.
    if (version >= 2) {
        writeMessageParameterList(m, v.captionParameters);
        writeMessageParameterList(m, v.textParameters);
        m.writeUInt32(v.errorCode);
    }
}

void readPayload(CQVLMessage& m, uint8_t& v) { v = m.readUInt8(); }
// Reads the byte unsigned and reinterprets it, so 0xFF becomes -1.
void readPayload(CQVLMessage& m, int8_t& v) { v = static_cast<int8_t>(m.readUInt8()); }
void readPayload(CQVLMessage& m, bool& v) { v = m.readBool(); }
void readPayload(CQVLMessage& m, int16_t& v) { v = m.readInt16(); }
void readPayload(CQVLMessage& m, uint16_t& v) { v = m.readUInt16(); }
void readPayload(CQVLMessage& m, int32_t& v) { v = m.readInt32(); }
void readPayload(CQVLMessage& m, uint32_t& v) { v = m.readUInt32(); }
void readPayload(CQVLMessage& m, float& v) { v = m.readFloat(); }
void readPayload(CQVLMessage& m, std::string& v) { v = m.readString(); }
void readPayload(CQVLMessage& m, std::u16string& v) { v = m.readWString(); }
void readPayload(CQVLMessage& m, U16Pair& v) {
    v.first = m.readUInt16();
    v.second = m.readUInt16();
}
void readPayload(CQVLMessage& m, Int16String& v) {
    v.first = m.readInt16();
    v.second = m.readString();
}
void readPayload(CQVLMessage& m, StringInt32& v) {
    v.first = m.readString();
    v.second = m.readInt32();
}
void readPayload(CQVLMessage& m, MessageParameterList& v) { readMessageParameterList(m, v); }
void readPayload(CQVLMessage& m, Command47Request& v) {
    v.firstValue = m.readString();
    v.firstText = m.readWString();
    v.secondValue = m.readString();
    v.secondText = m.readWString();
}
// Has no version parameter and expects parameter lists, so a payload written as version 1 does not
// fit this reader.
void readPayload(CQVLMessage& m, Command46Reply& v) {
    readMessageParameterList(m, v.firstText);
    v.value = m.readString();
    readMessageParameterList(m, v.secondText);
    readMessageParameterList(m, v.thirdText);
}
void readPayload(CQVLMessage& m, Command47Reply& v) {
    v.accepted = m.readBool();
    readMessageParameterList(m, v.firstText);
    readMessageParameterList(m, v.secondText);
}

// Mirrors the writer field by field. The version must be the one the sender wrote with, because
// nothing in the payload tells it.
void readPayload(CQVLMessage& m, ClientRequestAction& v, uint16_t version) {
    v.kind = m.readUInt16();
    v.style = m.readUInt32();
    v.caption = m.readWString();
    v.text = m.readWString();
    v.reference = m.readString();
    v.parameter = m.readString();
    v.answerWanted = m.readBool();
    v.secondFlag = m.readBool();
    if (version >= 2) {
        readMessageParameterList(m, v.captionParameters);
        readMessageParameterList(m, v.textParameters);
        v.errorCode = m.readUInt32();
    } else {
        // Resets what version 1 does not carry, so that a reused action does not keep the lists or
        // error code of an earlier message.
        v.captionParameters = MessageParameterList();
        v.textParameters = MessageParameterList();
        v.errorCode = 0;
    }
}

// These overloads give other files access to build, which is local to this one.
MessagePtr makeMessage(int16_t v) { return build(v); }
MessagePtr makeMessage(int32_t v) { return build(v); }
MessagePtr makeMessage(uint8_t v) { return build(v); }
MessagePtr makeMessage(const Int16String& v) { return build(v); }
MessagePtr makeMessage(const StringInt32& v) { return build(v); }
MessagePtr makeMessage(const Command46Reply& v, uint16_t version) { return build(v, version); }
MessagePtr makeMessage(const Command47Reply& v, uint16_t version) { return build(v, version); }
MessagePtr makeMessage(const ClientRequestAction& v, uint16_t version) { return build(v, version); }

}  // namespace trans
