/*
 * Tests the choice of a replacement printer for a job when its queue has others on offer.
 * RedundancyChoiceModel reads its rows from a CredundancyList for one queue and reports the user's
 * decision through a sender callback, as either a print or a cancel message. The byte layout of
 * both messages is fixed by one test, so the others can compare against the builder functions.
 */
#include <gtest/gtest.h>

#include <ctime>

#include "client/requests/RedundancyChoice.h"
#include "foundation/src/config/CredundancyList.h"
#include "testing/TempRoot.h"

using namespace quorvel::tray;

namespace {

const std::u16string kQueue = u"{queue-1}";

client::CredundancyListEntry printer(const char16_t* name, const char* queueId) {
    client::CredundancyListEntry e;
    e.printerName = name;
    e.printerLocation = u"Floor 2";
    e.printerModel = u"Model";
    e.printerComment = u"Comment";
    e.queueId = queueId;
    e.printerIp = u"10.0.0.5";
    e.printerLPRPort = u"lp1";
    e.printerNetPort = 9100;
    e.NetworkPrintProtocol = 2;
    e.SecureMethod = 1;
    e.Uri = u"ipp://x";
    return e;
}

// Collects what the model sends. The callback keeps a pointer to this object, so it has to outlive
// the model.
struct Sent {
    std::vector<std::vector<uint8_t>> messages;
    RedundancyChoiceModel::Sender sender() {
        return [this](const std::vector<uint8_t>& m) { messages.push_back(m); };
    }
};

}  // namespace

TEST(RedundancyChoice, MessagesByteForByte) {
    const std::vector<uint8_t> cancel = buildRedundancyCancelMessage("");
    // Type 20 in four bytes, then the job reference with its length in front. The length includes
    // the closing zero, so an empty reference still takes 4 + 1 bytes and the whole message 9;
    // "ab" makes it 11.
    EXPECT_EQ(cancel, (std::vector<uint8_t>{20, 0, 0, 0, 1, 0, 0, 0, 0}));
    EXPECT_EQ(buildRedundancyCancelMessage("ab").size(), 2u + 9u);

    // Lengths count bytes and include the terminator: "j" takes 2 and the UTF-16 "q" takes 4.
    // Numbers go out lowest byte first and without padding, so 0x1234 becomes 0x34, 0x12 and the
    // protocol follows directly.
    const std::vector<uint8_t> m =
        buildRedundancyPrintMessage("j", u"q", u"P", u"A", "7", 0x1234, 5, 6, u"U");
    const std::vector<uint8_t> expected = {
        19, 0, 0, 0,                      // type
        2,  0, 0, 0, 'j', 0,              // job reference
        4,  0, 0, 0, 'q', 0, 0, 0,        // queue id
        4,  0, 0, 0, 'P', 0, 0, 0,        // printer name
        4,  0, 0, 0, 'A', 0, 0, 0,        // address
        2,  0, 0, 0, '7', 0,              // LPR port
        0x34, 0x12,                       // network port
        5,  0, 0, 0, 6, 0, 0, 0,          // protocol, secure method
        4,  0, 0, 0, 'U', 0, 0, 0,        // URI
    };
    EXPECT_EQ(m, expected);
}

TEST(RedundancyChoice, TitleAndLabelInsertTheDocumentOnce) {
    // Both places are filled, but inserted text is not searched again. A document name that
    // contains the placeholder would otherwise be replaced without end.
    EXPECT_EQ(replacePrintJob(u"Job %PRINTJOB% (%PRINTJOB%)", u"a%PRINTJOB%b"), u"Job a%PRINTJOB%b (a%PRINTJOB%b)");
}

TEST(RedundancyChoice, PrintsTheLowestSelectedRowOrCancels) {
    quorvel::testing::TempRoot root;
    client::CredundancyList list(true);
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    list.add(kQueue, printer(u"First", "q-a"), now, false);
    list.add(kQueue, printer(u"Second", "q-b"), now + 1, false);
    Sent sent;
    RedundancyChoiceModel m(list, kQueue, "job-1", u"report.pdf", u"Label %PRINTJOB%", u"%PRINTJOB%", sent.sender());
    EXPECT_EQ(m.title(), u"report.pdf");
    EXPECT_EQ(m.label(), u"Label report.pdf");
    ASSERT_EQ(m.rows().size(), 2u);
    EXPECT_EQ(m.print({}), RedundancyChoiceModel::Outcome::NoSelection);
    EXPECT_TRUE(sent.messages.empty());
    // Row 0 is printed although 1 is named first in the selection, and two selected rows still
    // give one message.
    EXPECT_EQ(m.print({1, 0}), RedundancyChoiceModel::Outcome::Sent);
    ASSERT_EQ(sent.messages.size(), 1u);
    // Queue id and name are taken from the row itself, so this check does not depend on which of
    // the two printers is listed first.
    const std::u16string q = m.rows()[0].queueId;
    const auto expected = buildRedundancyPrintMessage("job-1", q, m.rows()[0].name, u"10.0.0.5", "lp1", 9100, 2, 1,
                                                      u"ipp://x");
    EXPECT_EQ(sent.messages[0], expected);
    m.cancel();
    EXPECT_EQ(sent.messages[1], buildRedundancyCancelMessage("job-1"));
}

TEST(RedundancyChoice, EmptyQueueOffersNothing) {
    quorvel::testing::TempRoot root;
    client::CredundancyList list(true);
    Sent sent;
    RedundancyChoiceModel m(list, u"{none}", "", u"d", u"l", u"t", sent.sender());
    EXPECT_TRUE(m.rows().empty());
    // Index 0 does not exist in an empty list, so it counts as no selection and sends nothing. The
    // one message below comes from cancel() and has the 9 bytes of an empty job reference.
    EXPECT_EQ(m.print({0}), RedundancyChoiceModel::Outcome::NoSelection);
    m.cancel();
    ASSERT_EQ(sent.messages.size(), 1u);
    EXPECT_EQ(sent.messages[0].size(), 9u);
}
