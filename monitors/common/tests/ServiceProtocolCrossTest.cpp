// The messages the monitors write, read by the service's reader, and the
// service's pre-spool reply read by the monitors.
#include <gtest/gtest.h>

#include "monitors/common/JobRecordPacking.h"
#include "monitors/common/MonitorMessages.h"
#include "foundation/src/pipe/ServicePipeMessages.h"

using namespace quorvel::monitors;

TEST(ServiceProtocolCrossTest, PreSpoolCheckRequest) {
    // The values are given by position. Most differ, so that swapped fields show up, but user and
    // notify name are both alice and would not reveal a swap between them.
    PreSpoolCheckRequest r{u"Office", u"alice", u"CORP", u"", u"\\\\WS1", u"alice", 3, 0xABCD, 2, "", 0};
    const auto bytes = buildPreSpoolCheckRequest(r);
    client::ServicePipeMessage m;
    ASSERT_EQ(client::decodeServicePipeMessage(bytes.data(), bytes.size(), m), client::DecodeResult::Ok);
    // The decoded message is a variant; get_if gives null if the reader took the bytes for another
    // message type.
    const auto* p = std::get_if<client::PreSpoolCheckRequest>(&m);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->printer, u"Office");
    EXPECT_EQ(p->jobUser, u"alice");
    EXPECT_EQ(p->tokenUser, u"CORP");
    EXPECT_EQ(p->document, u"");
    EXPECT_EQ(p->machine, u"\\\\WS1");
    EXPECT_EQ(p->notifyName, u"alice");
    EXPECT_EQ(p->sessionId, 3u);
    EXPECT_EQ(p->logonIdLow, 0xABCDu);
    EXPECT_EQ(p->logonIdHigh, 2u);
    EXPECT_EQ(p->narrowText, "");
    EXPECT_EQ(p->jobKind, 0);
    // Encoding the decoded message again must give the same bytes, which also covers parts that
    // have no check of their own.
    EXPECT_EQ(client::encodeServicePipeMessage(m), bytes);
}

TEST(ServiceProtocolCrossTest, SpoolDoneOfBothTypes) {
    platform::spooler::PrinterInfo printer;
    printer.pPrinterName = std::u16string(u"Office");
    platform::spooler::JobInfo job;
    job.JobId = 5;
    // The same values go through both message types. The pre-check text and code are set in both
    // rounds but compared only after a check.
    for (bool afterCheck : {false, true}) {
        SpoolDoneMessage d;
        d.afterCheck = afterCheck;
        d.preCheckText = "0b1c";
        d.preCheckCode = 0xFFFFFFFFu;
        d.jobId = 5;
        d.userDomain = u"CORP";
        d.sessionId = 2;
        d.logonIdLow = 7;
        d.spoolFile = u"C:\\Windows\\System32\\spool\\PRINTERS\\Quo1A.tmp";
        d.thinClientAddress = "10.0.0.8";
        // The record is built by the real packer and later compared as a whole, byte for byte; its
        // fields are not examined here.
        d.packedJobInfo = packJobRecord(printer, job);
        const auto bytes = buildSpoolDoneMessage(d);
        client::ServicePipeMessage m;
        ASSERT_EQ(client::decodeServicePipeMessage(bytes.data(), bytes.size(), m), client::DecodeResult::Ok);
        const auto* s = std::get_if<client::SpoolDoneMessage>(&m);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->afterCheck, afterCheck);
        if (afterCheck) {
            EXPECT_EQ(s->preCheckJobUuid, "0b1c");
            EXPECT_EQ(s->preCheckResult, 0xFFFFFFFFu);
        }
        EXPECT_EQ(s->jobId, 5u);
        // The test sets neither this tag nor the job kind; both come from the monitors' side.
        EXPECT_EQ(s->captureTag, "a");
        EXPECT_EQ(s->owner, u"CORP");
        EXPECT_EQ(s->sessionId, 2u);
        EXPECT_EQ(s->logonIdLow, 7u);
        EXPECT_EQ(s->spoolFile, d.spoolFile);
        EXPECT_EQ(s->jobKind, 0);
        EXPECT_EQ(s->thinClientAddress, "10.0.0.8");
        EXPECT_EQ(s->printJobInfo, d.packedJobInfo);
    }
}

TEST(ServiceProtocolCrossTest, PreSpoolCheckReply) {
    // Here the direction is reversed: the service encodes and the monitors parse. 0xFFFFFFFF shows
    // that the code keeps all 32 bits.
    for (uint32_t code : {0u, 2u, 6u, 0xFFFFFFFFu}) {
        const auto bytes = client::encodePreSpoolCheckReply({"9f3e-uuid", code});
        const auto r = parsePreSpoolCheckReply(bytes.data(), bytes.size());
        EXPECT_EQ(r.jobUuid, "9f3e-uuid");
        EXPECT_EQ(r.code, code);
    }
}
