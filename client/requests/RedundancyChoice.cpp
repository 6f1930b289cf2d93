#include "client/requests/RedundancyChoice.h"

#include <algorithm>

#include "client/core/TrayStrings.h"
#include "client/requests/TrayText.h"
#include "foundation/src/config/CredundancyList.h"
#include "foundation/src/pipe/ServicePipe.h"
#include "trans/src/UTFConverter.h"

namespace quorvel::tray {

namespace {

void putU32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void putU16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}
void putNarrow(std::vector<uint8_t>& out, const std::string& s) {
    putU32(out, static_cast<uint32_t>(s.size() + 1));
    out.insert(out.end(), s.begin(), s.end());
    out.push_back(0);
}
void putWide(std::vector<uint8_t>& out, const std::u16string& s) {
    putU32(out, static_cast<uint32_t>(s.size() * 2 + 2));
    for (char16_t c : s) putU16(out, c);
    putU16(out, 0);
}

}  // namespace

std::vector<uint8_t> buildRedundancyPrintMessage(const std::string& jobReference, const std::u16string& queueId,
                                                 const std::u16string& printerName,
                                                 const std::u16string& printerAddress, const std::string& lprPort,
                                                 uint16_t netPort, uint32_t protocol, uint32_t secureMethod,
                                                 const std::u16string& uri) {
    std::vector<uint8_t> m;
    putU32(m, 19);
    putNarrow(m, jobReference);
    putWide(m, queueId);
    putWide(m, printerName);
    putWide(m, printerAddress);
    putNarrow(m, lprPort);
    putU16(m, netPort);
    putU32(m, protocol);
    putU32(m, secureMethod);
    putWide(m, uri);
    return m;
}

std::vector<uint8_t> buildRedundancyCancelMessage(const std::string& jobReference) {
    std::vector<uint8_t> m;
    putU32(m, 20);
    putNarrow(m, jobReference);
    return m;
}

std::u16string replacePrintJob(std::u16string t, const std::u16string& documentName) {
    static constexpr std::u16string_view kToken = u"%PRINTJOB%";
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
    for (const auto& e : entries) {
        std::u16string queueId;
        try {
            queueId = unicode::utf16Of(e.queueId);
        } catch (...) {
        }
        rows_.push_back(RedundancyRow{e.printerName, e.printerLocation, e.printerModel, e.printerComment, queueId});
    }
}

std::vector<std::u16string> RedundancyChoiceModel::headings() const {
    return {textOr(194, u"Name"), textOr(195, u"Location"), textOr(196, u"Model"), textOr(197, u"Comment"),
            textOr(201, u"queueUUID")};
}
std::u16string RedundancyChoiceModel::printText() const { return textOr(200, u"Print"); }
std::u16string RedundancyChoiceModel::cancelText() const { return textOr(199, u"Cancel"); }

RedundancyChoiceModel::Outcome RedundancyChoiceModel::print(const std::vector<int>& selectedRows) {
    int lowest = -1;
    for (int r : selectedRows)
        if (r >= 0 && static_cast<size_t>(r) < rows_.size() && (lowest < 0 || r < lowest)) lowest = r;
    if (lowest < 0) return Outcome::NoSelection;
    const std::u16string& queueId = rows_[static_cast<size_t>(lowest)].queueId;
    std::u16string name, address, uri;
    std::string lprPort;
    uint16_t netPort = 0;
    uint32_t protocol = 0, secure = 0;
    if (!list_.findPrinterByQueueId(queueId, name, address, lprPort, netPort, protocol, secure, uri))
        return Outcome::ListChanged;
    send_(buildRedundancyPrintMessage(jobReference_, queueId, name, address, lprPort, netPort, protocol, secure, uri));
    return Outcome::Sent;
}

void RedundancyChoiceModel::cancel() { send_(buildRedundancyCancelMessage(jobReference_)); }

}  // namespace quorvel::tray
