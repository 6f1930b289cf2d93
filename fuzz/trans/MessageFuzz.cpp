// Message parsing: a batch's data parsed message by message, each read with
// a sequence of typed readers chosen by the input.
#include <cstddef>
#include <cstdint>

#include "trans/src/CQVLMessage.h"
#include "trans/src/HexConvert.h"
#include "trans/src/UTFConverter.h"

// Parses up to eight messages in a row from the input and reads each with a mix of typed readers,
// then passes the same bytes to the text and hex converters. The first byte sets the order of the
// readers and the flags of the converters. A refused parse ends the message loop, while a refused
// read ends only the reads from that message.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t program = data[0];
    data += 1;
    size -= 1;
    size_t offset = 0;
    for (int i = 0; i < 8 && offset < size; ++i) {
        trans::CQVLMessage m;
        try {
            m.parse(data + offset, size - offset);
        } catch (const trans::CQVLMessageParserException&) {
            break;
        }
        // Moves on before the reads, so a refused read does not change where the next message
        // starts.
        offset += m.size();
        try {
            for (int step = 0; step < 32 && m.remaining() > 0; ++step) {
                // For program 0 and the first message the steps pick cases 0, 7, 5, 3 and so on.
                // As 7 and 9 share no factor, nine steps in a row reach every case.
                switch ((program + step * 7 + i) % 9) {
                    case 0: m.readBool(); break;
                    case 1: m.readUInt16(); break;
                    case 2: m.readUInt32(); break;
                    case 3: m.readInt64(); break;
                    case 4: m.readFloat(); break;
                    case 5: m.readUuid(); break;
                    case 6: m.readString(); break;
                    case 7: m.readWString(); break;
                    default: m.peekSize(); break;
                }
            }
        } catch (const trans::CQVLMessageParserException&) {
        }
    }
    // The converters take any bytes.
    unicode::UTFConverter c;
    c.setUTF8(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)c.toUTF16(true, program & 3);
    std::u16string units(size / 2, u'\0');
    // Pairs are taken low byte first; an odd last byte is left out.
    for (size_t i = 0; i < units.size(); ++i) units[i] = static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    c.setUTF16(units, program & 3);
    (void)c.toUTF8(program & 4);
    (void)c.toNarrowString();
    try {
        (void)trans::hexToBytes(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const std::runtime_error&) {
    }
    return 0;
}
