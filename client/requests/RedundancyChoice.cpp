/*
 * Offers the printers of one queue as rows and turns the user's decision into a single service
 * message. The constructor copies the display texts into rows_, but print() goes back to the list
 * for the connection data, so the list is held by reference and must outlive the model. print()
 * and cancel() both end in send_, which the constructor makes sure is callable.
 */
#include "client/requests/RedundancyChoice.h"

#include <algorithm>

#include "client/core/TrayStrings.h"
#include "client/requests/TrayText.h"
#include "foundation/src/config/CredundancyList.h"
#include "foundation/src/pipe/ServicePipe.h"
#include "foundation/src/pipe/ServicePipeMessages.h"
#include "platform/text/Text.h"

namespace quorvel::tray {

std::vector<uint8_t> buildRedundancyPrintMessage(const std::string& jobReference, const std::u16string& queueId,
                                                 const std::u16string& printerName,
                                                 const std::u16string& printerAddress, const std::string& lprPort,
                                                 uint16_t netPort, uint32_t protocol, uint32_t secureMethod,
                                                 const std::u16string& uri) {
    // The fields are filled by position. Several neighbours share a type, so swapping the queue id
    // and the printer name, for example, would still compile and send a wrong message.
    return client::encodeServicePipeMessage(client::FollowPrintChoice{
        jobReference, queueId, printerName, printerAddress, lprPort, netPort, protocol, secureMethod, uri});
}

std::vector<uint8_t> buildRedundancyCancelMessage(const std::string& jobReference) {
    return client::encodeServicePipeMessage(client::FollowPrintCancel{jobReference});
}

std::u16string replacePrintJob(std::u16string t, const std::u16string& documentName) {
    static constexpr std::u16string_view kToken = u"%PRINTJOB%";
    // Searching on from behind the inserted name also guarantees an end: a document itself named
    // %PRINTJOB% would otherwise be replaced forever. In "Print %PRINTJOB%?" with a.txt, the token
    // at 6 gives way to 5 characters and the search resumes at 11.
    for (size_t p = t.find(kToken); p != std::u16string::npos; p = t.find(kToken, p + documentName.size()))
        t.replace(p, kToken.size(), documentName);
    return t;
}

RedundancyChoiceModel::RedundancyChoiceModel(const client::CredundancyList& list, std::u16string queue,
                                             std::string jobReference, std::u16string documentName,
                                             const std::u16string& labelTemplate,
                                             const std::u16string& titleTemplate, Sender send)
    : list_(list), queue_(std::move(queue)), jobReference_(std::move(jobReference)), send_(std::move(send)) {
    label_ = replacePrintJob(labelTemplate, documentName);
    title_ = replacePrintJob(titleTemplate, documentName);
    if (!send_) {
        send_ = [](const std::vector<uint8_t>& m) {
            uint8_t code = 0;
            std::u16string reply;
            sendServicePipeRequest(m.data(), m.size(), code, reply);
        };
    }
    std::vector<client::CredundancyListEntry> entries;
    list_.getPrintersForQueue(queue_, entries);
    // Each entry gives one row in list order, even when its id cannot be converted, and print()
    // relies on these row indexes.
    for (const auto& e : entries) {
        std::u16string queueId;
        try {
            queueId = platform::text::toUtf16(e.queueId, platform::text::substitute);
        } catch (const std::exception&) {
            // The row is still shown, with an empty queue id.
        }
        rows_.push_back(RedundancyRow{e.printerName, e.printerLocation, e.printerModel, e.printerComment, queueId});
    }
}

std::vector<std::u16string> RedundancyChoiceModel::headings() const {
    // The order matches the fields of RedundancyRow, so both must change together.
    return {textOr(194, u"Name"), textOr(195, u"Location"), textOr(196, u"Model"), textOr(197, u"Comment"),
            textOr(201, u"queueUUID")};
}
std::u16string RedundancyChoiceModel::printText() const { return textOr(200, u"Print"); }
std::u16string RedundancyChoiceModel::cancelText() const { return textOr(199, u"Cancel"); }

RedundancyChoiceModel::Outcome RedundancyChoiceModel::print(const std::vector<int>& selectedRows) {
    // Here -1 means that no usable row was found yet. Indexes outside the rows are skipped: with 4
    // rows, a selection of 5, 2 and -1 gives row 2, and a selection of 7 alone gives NoSelection.
    int lowest = -1;
    for (int r : selectedRows)
        if (r >= 0 && static_cast<size_t>(r) < rows_.size() && (lowest < 0 || r < lowest)) lowest = r;
    if (lowest < 0) return Outcome::NoSelection;
    const std::u16string& queueId = rows_[static_cast<size_t>(lowest)].queueId;
    std::u16string name, address, uri;
    std::string lprPort;
    uint16_t netPort = 0;
    uint32_t protocol = 0, secure = 0;
    // The rows carry no address, port or protocol, so these are looked up now by queue id. A
    // failed lookup returns before anything is sent.
    if (!list_.findPrinterByQueueId(queueId, name, address, lprPort, netPort, protocol, secure, uri))
        return Outcome::ListChanged;
    send_(buildRedundancyPrintMessage(jobReference_, queueId, name, address, lprPort, netPort, protocol, secure, uri));
    return Outcome::Sent;
}

void RedundancyChoiceModel::cancel() { send_(buildRedundancyCancelMessage(jobReference_)); }

}  // namespace quorvel::tray
