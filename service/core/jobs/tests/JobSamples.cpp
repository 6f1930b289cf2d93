/*
 * Builds print jobs filled with predictable values and checks field by field that two jobs agree.
 * A test makes a job from a wide text, a narrow text and a seed, passes it through whatever it
 * examines, then hands the original and the result to the comparison. Nothing is shared between
 * calls, so the same arguments give the same field values again and different seeds tell several
 * jobs apart.
 */
#include "service/core/jobs/tests/JobSamples.h"

#include <gtest/gtest.h>

namespace sp = platform::spooler;

namespace jobtest {

// Numeric fields take the seed plus differing offsets, so two of them swapped show up as a
// difference. Many texts hold the same value, so a swap among those does not.
std::shared_ptr<client::CPrintJob> fullJob(const std::u16string& text, const std::string& narrow, uint32_t seed) {
    auto job = std::make_shared<client::CPrintJob>();
    sp::PrinterInfo p;
    p.pPrinterName = text;
    p.pPortName = u"port" + text;
    p.pDriverName = text;
    p.Attributes = seed;
    sp::DevMode d;
    // The mask keeps the value from turning negative in the signed 16-bit field: seed 0x8001 gives
    // 1.
    d.dmPaperSize = int16_t(seed & 0x7fff);
    d.dmCopies = 2;
    d.dmDuplex = 3;
    d.dmColor = 2;
    d.setFormName(u"Letter");
    p.pDevMode = d;
    sp::JobInfo j;
    j.JobId = seed + 1;
    j.pPrinterName = text;
    j.pUserName = u"user" + text;
    j.pDocument = text;
    j.pMachineName = u"\\\\ws";
    j.TotalPages = seed + 2;
    j.Size = seed + 3;
    job->setPrintJobInfo(p, j);
    job->busy = 1;
    job->deletePending = 1;
    // The base lies above 32 bits, so a size cut to 32 bits would come back as the seed alone and
    // fail the comparison. The large time values below work the same way.
    job->spoolFileSize = 0x1'0000'0000ull + seed;
    job->spoolFileName = u"C:\\spool\\" + text;
    job->queueUuid = text;
    job->redundancyQueue = narrow;
    job->serverAddress = text;
    job->owner = text;
    // The cast wraps at 16 bits: seed 65532 gives port 0.
    job->serverPort = uint16_t(seed + 4);
    job->printerAddress = text;
    job->printerPort = uint16_t(seed + 5);
    job->lprQueueName = narrow;
    job->jobUuid = narrow;
    job->captureTag = narrow;
    // Negative for ordinary seeds, 100 giving -107, so the sign has to survive too. The arithmetic
    // is signed, so keep seeds well below 2^31.
    job->spoolerJobId = -int32_t(seed) - 7;
    job->redundancyStartTime = 0x2'0000'0000ull + seed;
    job->redundancyEndTime = 0x3'0000'0000ull + seed;
    job->replyTimerStart = 11;
    job->printTimerStart = 12;
    job->lastExistenceCheck = 0x4'0000'0000ull + seed;
    job->sessionId = 13;
    job->serviceCreated = 1;
    job->replyTimeout = 14;
    job->printTimeout = 15;
    job->timeoutExempt = 0;
    // Stays within 0 to 6, and is zero when the seed is a multiple of 7.
    job->redundancyStatus = uint8_t(seed % 7);
    job->redundancyHandled = 1;
    job->followPrintQueue = 1;
    job->networkPrintProtocol = seed % 5;
    job->secureMethod = seed + 8;
    job->uri = text;
    // These five flags are the low binary digits of seed / 100, so the seeds 0, 100 and so on up
    // to 3100 cover all 32 combinations. Seed 500 gives 5, binary 101: spoolDoneOwed and
    // printedWhole are set, the other three clear.
    job->spoolDoneOwed = uint8_t(seed / 100 % 2);
    job->announcePending = uint8_t(seed / 200 % 2);
    job->printedWhole = uint8_t(seed / 400 % 2);
    job->deletedByServer = uint8_t(seed / 800 % 2);
    job->spoolerReleased = uint8_t(seed / 1600 % 2);
    job->announce.logonIdLow = seed + 16;
    job->announce.logonIdHigh = seed + 17;
    job->announce.narrowText = narrow;
    job->announce.jobKind = uint8_t(seed % 4);
    return job;
}

// EXPECT rather than ASSERT lets one run report every differing field. The busy and deletePending
// marks, the reply and print timers and timeouts, timeoutExempt and followPrintQueue are not
// compared, so differences there pass.
void expectSameStoredFields(const client::CPrintJob& a, const client::CPrintJob& b) {
    EXPECT_EQ(a.printJobInfo.printer.pPrinterName, b.printJobInfo.printer.pPrinterName);
    EXPECT_EQ(a.printJobInfo.printer.pPortName, b.printJobInfo.printer.pPortName);
    EXPECT_EQ(a.printJobInfo.printer.Attributes, b.printJobInfo.printer.Attributes);
    EXPECT_EQ(a.getPaperSize(), b.getPaperSize());
    EXPECT_EQ(a.getCopies(), b.getCopies());
    EXPECT_EQ(a.getDuplex(), b.getDuplex());
    EXPECT_EQ(a.getColor(), b.getColor());
    EXPECT_EQ(a.printJobInfo.job.JobId, b.printJobInfo.job.JobId);
    EXPECT_EQ(a.getUserName(), b.getUserName());
    EXPECT_EQ(a.getDocumentName(), b.getDocumentName());
    EXPECT_EQ(a.getMachineName(), b.getMachineName());
    EXPECT_EQ(a.printJobInfo.job.TotalPages, b.printJobInfo.job.TotalPages);
    EXPECT_EQ(a.spoolFileName, b.spoolFileName);
    EXPECT_EQ(a.queueUuid, b.queueUuid);
    EXPECT_EQ(a.serverAddress, b.serverAddress);
    EXPECT_EQ(a.printerAddress, b.printerAddress);
    EXPECT_EQ(a.owner, b.owner);
    EXPECT_EQ(a.lprQueueName, b.lprQueueName);
    EXPECT_EQ(a.jobUuid, b.jobUuid);
    EXPECT_EQ(a.captureTag, b.captureTag);
    EXPECT_EQ(a.serverPort, b.serverPort);
    EXPECT_EQ(a.printerPort, b.printerPort);
    EXPECT_EQ(a.spoolerJobId, b.spoolerJobId);
    EXPECT_EQ(a.redundancyStartTime, b.redundancyStartTime);
    EXPECT_EQ(a.redundancyEndTime, b.redundancyEndTime);
    EXPECT_EQ(a.spoolFileSize, b.spoolFileSize);
    EXPECT_EQ(a.serviceCreated, b.serviceCreated);
    EXPECT_EQ(a.lastExistenceCheck, b.lastExistenceCheck);
    EXPECT_EQ(a.redundancyQueue, b.redundancyQueue);
    EXPECT_EQ(a.redundancyStatus, b.redundancyStatus);
    EXPECT_EQ(a.redundancyHandled, b.redundancyHandled);
    EXPECT_EQ(a.networkPrintProtocol, b.networkPrintProtocol);
    EXPECT_EQ(a.secureMethod, b.secureMethod);
    EXPECT_EQ(a.uri, b.uri);
    EXPECT_EQ(a.spoolDoneOwed, b.spoolDoneOwed);
    EXPECT_EQ(a.announcePending, b.announcePending);
    EXPECT_EQ(a.printedWhole, b.printedWhole);
    EXPECT_EQ(a.deletedByServer, b.deletedByServer);
    EXPECT_EQ(a.spoolerReleased, b.spoolerReleased);
    // The session and announce data count only while an announcement is pending in the first job,
    // so pass the expected job as a. With fullJob, seed 200 reaches these checks and seed 100
    // skips them.
    if (a.announcePending) {
        EXPECT_EQ(a.sessionId, b.sessionId);
        EXPECT_EQ(a.announce.logonIdLow, b.announce.logonIdLow);
        EXPECT_EQ(a.announce.logonIdHigh, b.announce.logonIdHigh);
        EXPECT_EQ(a.announce.narrowText, b.announce.narrowText);
        EXPECT_EQ(a.announce.jobKind, b.announce.jobKind);
    }
}

}  // namespace jobtest
