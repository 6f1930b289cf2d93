// The SNMP layer's readers of outside input: object identifier and address
// texts (from the print server's command 39) and the conversion of a device's
// variable binding, with any type and any value length.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "service/queues/snmp/QvlSnmpSyntax.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t selector = data[0];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        if (selector == 0) {
            QvlSnmpSyntaxOid oid(text);
            (void)oid.valueText();
        } else if (selector == 1) {
            QvlSnmpSyntaxIpAddress address(text);
            (void)address.valueText();
        } else if (size >= 2) {
            // An aligned copy of the value bytes, as net-snmp keeps them.
            const size_t length = size - 2;
            auto buffer = std::make_unique<uint64_t[]>(length / sizeof(uint64_t) + 1);
            std::memcpy(buffer.get(), data + 2, length);
            netsnmp_variable_list vb{};
            vb.type = data[1];
            vb.val.string = reinterpret_cast<u_char*>(buffer.get());
            vb.val_len = length;
            std::unique_ptr<QvlSnmpSyntax> value(QvlSnmpImporter::Import(vb));
            std::unique_ptr<QvlSnmpSyntax> copy(value->clone());
            (void)copy->valueText();
            uint32_t number = 0;
            (void)snmpValueAsUInt32(*copy, number);
        }
    } catch (const QvlSnmpException&) {
    }
    return 0;
}
