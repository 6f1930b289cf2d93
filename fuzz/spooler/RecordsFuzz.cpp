// The fixed-layout records callers hand to the spooler: DEVMODE (printer
// defaults, DocumentProperties, per-user settings) and the XcvData records of
// the TCP/IP port monitor (PORT_DATA_1, CONFIG_INFO_DATA_1,
// DELETE_PORT_DATA_1). The first byte chooses the record; what reads gives
// itself back after a write and a second read.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "fuzz/foundation/FuzzCheck.h"
#include "platform/spooler/SpoolerTypes.h"
#include "platform/spooler/XcvData.h"

namespace {

using namespace platform::spooler;

void checkDevMode(const uint8_t* data, size_t size) {
    DevMode d;
    if (!DevMode::fromBytes(data, size, d)) return;
    // Whatever was read covers its dmSize (at least 72) and its extra bytes.
    FUZZ_CHECK(d.dmSize == DevMode::kPublicSize);
    FUZZ_CHECK(d.dmDriverExtra == d.driverExtra.size());
    FUZZ_CHECK(size >= 72 + d.driverExtra.size());
    const std::vector<uint8_t> bytes = d.toBytes();
    FUZZ_CHECK(bytes.size() == DevMode::kPublicSize + d.driverExtra.size());
    DevMode back;
    FUZZ_CHECK(DevMode::fromBytes(bytes.data(), bytes.size(), back));
    FUZZ_CHECK(back == d);
    // A block cut short of its extra bytes is refused.
    if (!bytes.empty()) FUZZ_CHECK(!DevMode::fromBytes(bytes.data(), bytes.size() - 1, back));
    // The names read as texts up to their first NUL, at most 32 units.
    FUZZ_CHECK(d.deviceName().size() <= 32);
    FUZZ_CHECK(d.formName().size() <= 32);
    FUZZ_CHECK(d.deviceName().find(u'\0') == std::u16string::npos);
}

void checkPortData(const uint8_t* data, size_t size) {
    PortData1 d;
    if (!PortData1::fromBytes(data, size, d)) {
        FUZZ_CHECK(size < PortData1::kSize);
        return;
    }
    FUZZ_CHECK(d.sztPortName.size() <= MAX_PORTNAME_LEN);
    FUZZ_CHECK(d.sztHostAddress.size() <= MAX_NETWORKNAME_LEN);
    FUZZ_CHECK(d.sztSNMPCommunity.size() <= MAX_SNMP_COMMUNITY_STR_LEN);
    FUZZ_CHECK(d.sztQueue.size() <= MAX_QUEUENAME_LEN);
    FUZZ_CHECK(d.sztIPAddress.size() <= MAX_IPADDR_STR_LEN);
    for (const auto* s : {&d.sztPortName, &d.sztHostAddress, &d.sztSNMPCommunity, &d.sztQueue, &d.sztIPAddress})
        FUZZ_CHECK(s->find(u'\0') == std::u16string::npos);
    const std::vector<uint8_t> bytes = d.toBytes();
    FUZZ_CHECK(bytes.size() == PortData1::kSize);
    PortData1 back;
    FUZZ_CHECK(PortData1::fromBytes(bytes.data(), bytes.size(), back));
    // Numbers always come back; texts come back when they fit their field
    // with its NUL, and are cut to one unit less otherwise.
    FUZZ_CHECK(back.dwVersion == d.dwVersion && back.dwProtocol == d.dwProtocol && back.cbSize == d.cbSize &&
               back.dwReserved == d.dwReserved && back.dwDoubleSpool == d.dwDoubleSpool &&
               back.dwPortNumber == d.dwPortNumber && back.dwSNMPEnabled == d.dwSNMPEnabled &&
               back.dwSNMPDevIndex == d.dwSNMPDevIndex);
    const std::pair<const std::u16string*, const std::u16string*> texts[] = {
        {&d.sztPortName, &back.sztPortName},
        {&d.sztHostAddress, &back.sztHostAddress},
        {&d.sztSNMPCommunity, &back.sztSNMPCommunity},
        {&d.sztQueue, &back.sztQueue},
        {&d.sztIPAddress, &back.sztIPAddress},
    };
    const size_t lens[] = {MAX_PORTNAME_LEN, MAX_NETWORKNAME_LEN, MAX_SNMP_COMMUNITY_STR_LEN, MAX_QUEUENAME_LEN,
                           MAX_IPADDR_STR_LEN};
    for (size_t i = 0; i < 5; ++i) {
        const auto& in = *texts[i].first;
        const auto& out = *texts[i].second;
        FUZZ_CHECK(out == in.substr(0, lens[i] - 1));
    }
    FUZZ_CHECK(back.fits());
    if (d.fits()) FUZZ_CHECK(back.toBytes() == bytes);
}

void checkConfigInfo(const uint8_t* data, size_t size) {
    ConfigInfoData1 d;
    if (!ConfigInfoData1::fromBytes(data, size, d)) {
        FUZZ_CHECK(size < ConfigInfoData1::kSize);
        return;
    }
    const auto bytes = d.toBytes();
    FUZZ_CHECK(bytes.size() == ConfigInfoData1::kSize);
    ConfigInfoData1 back;
    FUZZ_CHECK(ConfigInfoData1::fromBytes(bytes.data(), bytes.size(), back));
    FUZZ_CHECK(back.dwVersion == d.dwVersion);
}

void checkDeletePort(const uint8_t* data, size_t size) {
    DeletePortData1 d;
    if (!DeletePortData1::fromBytes(data, size, d)) {
        FUZZ_CHECK(size < DeletePortData1::kSize);
        return;
    }
    FUZZ_CHECK(d.psztPortName.size() <= MAX_PORTNAME_LEN);
    FUZZ_CHECK(d.psztPortName.find(u'\0') == std::u16string::npos);
    const auto bytes = d.toBytes();
    FUZZ_CHECK(bytes.size() == DeletePortData1::kSize);
    DeletePortData1 back;
    FUZZ_CHECK(DeletePortData1::fromBytes(bytes.data(), bytes.size(), back));
    FUZZ_CHECK(back.dwVersion == d.dwVersion);
    FUZZ_CHECK(back.psztPortName == d.psztPortName.substr(0, MAX_PORTNAME_LEN - 1));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t which = data[0];
    // The record itself, in a buffer of its own so reads past it are seen.
    const std::vector<uint8_t> record(data + 1, data + size);
    const uint8_t* p = record.empty() ? nullptr : record.data();
    switch (which % 4) {
        case 0: checkDevMode(p, record.size()); break;
        case 1: checkPortData(p, record.size()); break;
        case 2: checkConfigInfo(p, record.size()); break;
        default: checkDeletePort(p, record.size()); break;
    }
    return 0;
}
