/*
 * Declares three overload sets that move one value between a C++ type and a CQVLMessage, plus
 * makeMessage, which returns the value already wrapped in a finished message. The argument's type
 * selects the wire form, so size hint, writer and reader of a type have to agree field by field.
 * Records whose layout depends on the protocol version take it as an extra argument, and a caller
 * passes the version of the request it answers. The structs are plain carriers: the reply senders
 * take them filled, and the request parsers fill them.
 */
#pragma once
// The typed payload layer: size estimates, writers and readers for the
// payloads handled as one value, and the records that travel through it.
#include <cstdint>
#include <string>
#include <utility>

#include "trans/src/CQVLMessage.h"
#include "trans/src/MessageParameterList.h"

namespace trans {

// One action that the server asks of the user (reply of command 30). Its
// implicit destructor releases the members in reverse order.
struct ClientRequestAction {
    // The scalar members have initialisers, so a default-constructed action has no indeterminate
    // values, even when a reader fills only part of it.
    uint16_t kind = 0;
    std::string reference;
    std::u16string caption;
    std::u16string text;
    std::string parameter;
    uint32_t style = 0;
    bool answerWanted = false;
    bool secondFlag = false;
    MessageParameterList captionParameters;
    MessageParameterList textParameters;
    uint32_t errorCode = 0;
};

// Size and writer take the version while the reader does not, so a reader of this record cannot
// adapt to the sender's version.
struct Command46Reply {
    MessageParameterList firstText;
    std::string value;
    MessageParameterList secondText;
    MessageParameterList thirdText;
};

struct Command47Reply {
    bool accepted = false;
    MessageParameterList firstText;
    MessageParameterList secondText;
};

// parseCommand47 reads this same layout for versions 1 and 2, so the reader needs no version
// argument.
struct Command47Request {
    std::string firstValue;
    std::u16string firstText;
    std::string secondValue;
    std::u16string secondText;
};

// One printer of the search reply (command 17).
struct SearchPrinterRecord {
    uint32_t locationId = 0;
    std::string printerUuid;
    std::u16string name;
    std::u16string spareText1;  // not on the wire
    std::u16string spareText2;  // not on the wire
    std::u16string location;
    std::u16string comment;
    std::u16string model;
    uint16_t number = 0;
    // The empty braces zero all six bytes, so a flag that is not set goes out as 0.
    uint8_t flags[6] = {};
};

// One location of the reply of command 62.
struct PrinterLocationEntry {
    // Member order is not wire order: sendCommand62Reply writes locationId, secondId, name and
    // then hasChildren.
    std::u16string name;
    uint32_t locationId = 0;
    uint32_t secondId = 0;
    uint32_t hasChildren = 0;
};

using U16Pair = std::pair<uint16_t, uint16_t>;
using Int16String = std::pair<int16_t, std::string>;
using StringInt32 = std::pair<std::string, int32_t>;

// Size estimates (space hints for CQVLMessage::reset).
uint32_t payloadSize(uint8_t);
// Overload resolution sees the promoted type: adding 1 to an int16_t gives an int and selects the
// int32_t overload, so cast back where the wire field is 16 bits.
uint32_t payloadSize(int8_t);
uint32_t payloadSize(bool);
uint32_t payloadSize(int16_t);
uint32_t payloadSize(uint16_t);
uint32_t payloadSize(int32_t);
uint32_t payloadSize(uint32_t);
uint32_t payloadSize(float);
uint32_t payloadSize(const std::string& v);
uint32_t payloadSize(const std::u16string& v);
uint32_t payloadSize(const U16Pair&);
uint32_t payloadSize(const Int16String& v);
uint32_t payloadSize(const StringInt32& v);
uint32_t payloadSize(const MessageParameterList& v);
uint32_t payloadSize(const Command47Request& v);
uint32_t payloadSize(const Command46Reply& v, uint16_t version);
uint32_t payloadSize(const Command47Reply& v, uint16_t version);
uint32_t payloadSize(const ClientRequestAction& v, uint16_t version);

void writePayload(CQVLMessage& m, uint8_t v);
void writePayload(CQVLMessage& m, int8_t v);
void writePayload(CQVLMessage& m, bool v);
void writePayload(CQVLMessage& m, int16_t v);
void writePayload(CQVLMessage& m, uint16_t v);
void writePayload(CQVLMessage& m, int32_t v);
void writePayload(CQVLMessage& m, uint32_t v);
void writePayload(CQVLMessage& m, float v);
// A string literal does not land here: converting a pointer to bool ranks above building a
// std::string, so the bool overload would win. Pass a real std::string.
void writePayload(CQVLMessage& m, const std::string& v);
void writePayload(CQVLMessage& m, const std::u16string& v);
void writePayload(CQVLMessage& m, const U16Pair& v);
void writePayload(CQVLMessage& m, const Int16String& v);
void writePayload(CQVLMessage& m, const StringInt32& v);
void writePayload(CQVLMessage& m, const MessageParameterList& v);
void writePayload(CQVLMessage& m, const Command47Request& v);
void writePayload(CQVLMessage& m, const Command46Reply& v, uint16_t version);
void writePayload(CQVLMessage& m, const Command47Reply& v, uint16_t version);
void writePayload(CQVLMessage& m, const ClientRequestAction& v, uint16_t version);

// The readers take non-const references, so the variable must have exactly the wire type. A
// mismatch fails to compile instead of being converted, unlike with the writers.
void readPayload(CQVLMessage& m, uint8_t& v);
void readPayload(CQVLMessage& m, int8_t& v);
void readPayload(CQVLMessage& m, bool& v);
void readPayload(CQVLMessage& m, int16_t& v);
void readPayload(CQVLMessage& m, uint16_t& v);
void readPayload(CQVLMessage& m, int32_t& v);
void readPayload(CQVLMessage& m, uint32_t& v);
void readPayload(CQVLMessage& m, float& v);
void readPayload(CQVLMessage& m, std::string& v);
void readPayload(CQVLMessage& m, std::u16string& v);
void readPayload(CQVLMessage& m, U16Pair& v);
void readPayload(CQVLMessage& m, Int16String& v);
void readPayload(CQVLMessage& m, StringInt32& v);
void readPayload(CQVLMessage& m, MessageParameterList& v);
void readPayload(CQVLMessage& m, Command47Request& v);
// Always the list form.
void readPayload(CQVLMessage& m, Command46Reply& v);
void readPayload(CQVLMessage& m, Command47Reply& v);
void readPayload(CQVLMessage& m, ClientRequestAction& v, uint16_t version);

// A finished message of index 1 holding the value.
MessagePtr makeMessage(int16_t v);
// Only three integer widths exist here. A uint16_t is promoted to int and takes this overload,
// while a uint32_t argument is ambiguous and does not compile.
MessagePtr makeMessage(int32_t v);
MessagePtr makeMessage(uint8_t v);
MessagePtr makeMessage(const Int16String& v);
MessagePtr makeMessage(const StringInt32& v);
MessagePtr makeMessage(const Command46Reply& v, uint16_t version);
MessagePtr makeMessage(const Command47Reply& v, uint16_t version);
MessagePtr makeMessage(const ClientRequestAction& v, uint16_t version);

}  // namespace trans

using trans::ClientRequestAction;
