#pragma once
// The follow-print printer choice without widgets: the rows offered for the
// queue, the texts, and service-pipe messages 19 (print on the chosen
// printer) and 20 (cancel), sent without a reply.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "foundation/src/config/CredundancyListEntry.h"

namespace client {
class CredundancyList;
}

namespace quorvel::tray {

struct RedundancyRow {
    std::u16string name, location, model, comment, queueId;
};

// Message 19 field by field.
std::vector<uint8_t> buildRedundancyPrintMessage(const std::string& jobReference, const std::u16string& queueId,
                                                 const std::u16string& printerName,
                                                 const std::u16string& printerAddress, const std::string& lprPort,
                                                 uint16_t netPort, uint32_t protocol, uint32_t secureMethod,
                                                 const std::u16string& uri);
// Message 20: type, the job reference as a narrow text.
std::vector<uint8_t> buildRedundancyCancelMessage(const std::string& jobReference);

class RedundancyChoiceModel {
public:
    // `send` writes one service-pipe message (default: sendServicePipeRequest).
    using Sender = std::function<void(const std::vector<uint8_t>&)>;
    RedundancyChoiceModel(const client::CredundancyList& list, std::u16string queue, std::string jobReference,
                          std::u16string documentName, const std::u16string& labelTemplate,
                          const std::u16string& titleTemplate, Sender send = {});

    const std::u16string& label() const { return label_; }
    const std::u16string& title() const { return title_; }
    const std::vector<RedundancyRow>& rows() const { return rows_; }
    std::vector<std::u16string> headings() const;  // strings 194-197, 201
    std::u16string printText() const;   // string 200
    std::u16string cancelText() const;  // string 199

    enum class Outcome { Sent, NoSelection, ListChanged };
    // Print with the selected rows (the lowest is used). NoSelection: box
    // "No printer selected."; ListChanged: the printer is gone from the
    // lists (box "unexpected error getting redundancy list data,
    // terminating"; the program then ends); nothing is sent in either case.
    Outcome print(const std::vector<int>& selectedRows);
    void cancel();

private:
    const client::CredundancyList& list_;
    std::u16string queue_;
    std::string jobReference_;
    std::u16string label_, title_;
    std::vector<RedundancyRow> rows_;
    Sender send_;
};

// "%PRINTJOB%" replaced by the document name; the inserted text is not
// searched again.
std::u16string replacePrintJob(std::u16string text, const std::u16string& documentName);

}  // namespace quorvel::tray
