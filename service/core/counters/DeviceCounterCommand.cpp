/*
 * Answers a server's request for a printer's SNMP counters over the connection it came in on.
 * `runDeviceCounterCommand` reads the request, builds the checker and two parallel lists, then
 * either sends one reading or lets `measureJob` read the counters around a print job. The checker
 * reports device states through a callback that opens a separate connection to the server. Entries
 * are matched by index throughout, so the lists must keep the order of the request.
 */
#include "service/core/counters/DeviceCounterCommand.h"

#include <utility>
#include <vector>

#include "service/core/base/CQVLService.h"
#include "service/core/base/ServiceTimings.h"
#include "service/queues/snmp/QvlSnmpJobChecker.h"
#include "trans/src/CQVLCommClass.h"

namespace client {

namespace {

// With the pause below, a busy printer gets about 10 seconds to become idle.
constexpr int kBusyAsks = 10;
constexpr uint32_t kPauseMs = 1000;
// A negative polling interval from the wire would be a sleep of weeks.
constexpr int64_t kDefaultPollMs = 1000;

// The wire carries 16-bit values.
uint16_t wireValue(uint32_t value) { return static_cast<uint16_t>(value); }

void measureJob(trans::CQVLCommClass& connection, QvlSnmpJobChecker& checker, const std::string& jobUuid,
                std::vector<trans::CounterEntry>& requestList, std::vector<trans::CounterEntry>& afterList) {
    // 255 means that no printing state was obtained; it survives if the first query throws.
    uint8_t printing = 255;
    int8_t status = 0;
    try {
        printing = checker.isPrinting();
        if (printing == 1) {
            for (int ask = 0; ask < kBusyAsks; ++ask) {
                printing = checker.isPrinting();
                if (printing == 0) break;
                serviceTimings().snmp.sleep(kPauseMs);
            }
        }
        // A printer still busy after all asks has 1 here and skips the measurement, but the
        // closing report is sent all the same.
        if (printing == 0 && checker.queryPrinterStatus() && checker.readCountersBefore()) {
            const std::vector<QvlSnmpCounterValue> before = checker.getCountersBefore();
            // `at` throws if the checker holds fewer values than requested, which leads to the
            // catch below instead of a read past the end.
            for (size_t i = 0; i < requestList.size(); ++i) requestList[i].secondValue = wireValue(before.at(i).value);
            connection.sendCommand40(jobUuid, 1, &requestList);
            if (checker.waitForJobToFinish()) {
                serviceTimings().snmp.sleep(kPauseMs);
                // Set only when the job was seen to finish; a timeout leaves 0.
                status = 1;
            }
        }
        const std::vector<QvlSnmpCounterValue> after = checker.getCountersAfter();
        const std::vector<QvlSnmpCounterValue> differences = checker.getCounterDifferences();
        for (size_t i = 0; i < requestList.size(); ++i) {
            requestList[i].secondValue = wireValue(differences.at(i).value);
            afterList[i].secondValue = wireValue(after.at(i).value);
        }
    } catch (const std::exception&) {
        // Reports the failure, after which command 41 still follows with whatever the lists hold
        // by then.
        connection.sendCommand40(jobUuid, 0, nullptr);
    }
    if (printing == 255) status = -1;  // 255 on the wire
    connection.sendCommand41V2(jobUuid, &afterList, &requestList, status);
}

}  // namespace

void sendDeviceStateNotice(const CQVLService& service, std::string text, int8_t code) {
    trans::CQVLCommClass server(service.getServerIp(), service.getServerPort());
    // The sign is flipped on the way out: code 3 is sent as -3.
    server.sendCommand11(text, 0, static_cast<int16_t>(-code));
}

void runDeviceCounterCommand(const CQVLService& service, trans::CQVLCommClass& connection) {
    std::string address, community, jobUuid;
    uint16_t version = 0;
    std::vector<std::pair<std::string, uint16_t>> requested;
    uint32_t waitLimit = 0, pollInterval = 0;
    bool single = false;
    try {
        const int read = connection.getCommand39Data(2, 0, address, community, version, &requested, jobUuid,
                                                     waitLimit, pollInterval, single);
        if (read != 0 || address.empty()) {
            connection.sendCommand40(jobUuid, 0, nullptr);
            return;
        }
    } catch (const std::exception&) {
        return;
    }

    try {
        // The 16-bit version is sign-extended: 3 stays 3, while 0xFFFF becomes 0xFFFFFFFF.
        const QvlSnmpTarget target(address, community,
                                   static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(version))));
        std::vector<QvlSnmpCounterValue> counters;
        std::vector<trans::CounterEntry> requestList;
        for (const auto& [oid, id] : requested) {
            counters.push_back({oid, std::string(), 0});
            requestList.push_back({oid, id, 0});
        }
        std::vector<trans::CounterEntry> afterList = requestList;
        const int64_t timeoutMs = static_cast<int32_t>(waitLimit);
        // Read as signed: 0xFFFFFFFF becomes -1 and is replaced by 1000, before the cast to
        // unsigned could make it huge.
        int64_t pollMs = static_cast<int32_t>(pollInterval);
        if (pollMs < 0) pollMs = kDefaultPollMs;
        auto notice = [&service](std::string text, int8_t code) {
            sendDeviceStateNotice(service, std::move(text), code);
        };
        QvlSnmpJobChecker checker(target, counters, timeoutMs, static_cast<uint64_t>(pollMs), notice, jobUuid,
                                  serviceTimings().snmp);
        if (single) {
            if (checker.readCounters()) {
                const std::vector<QvlSnmpCounterValue> values = checker.getCounters();
                // Bounded by both lists, so a short reading leaves the remaining entries at 0.
                for (size_t i = 0; i < requestList.size() && i < values.size(); ++i)
                    requestList[i].secondValue = wireValue(values[i].value);
            }
            connection.sendCommand39Reply(jobUuid, 0, &requestList);
            return;
        }
        measureJob(connection, checker, jobUuid, requestList, afterList);
    } catch (const std::exception&) {
        // A failed single reading ends without an answer.
    }
}

}  // namespace client
