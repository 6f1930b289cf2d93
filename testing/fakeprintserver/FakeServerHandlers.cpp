// The fake print server's answers to the workstation's requests, built on
// the protocol library's server side.
#include <sys/stat.h>

#include "platform/text/Text.h"
#include "testing/fakeprintserver/FakePrintServer.h"
#include "trans/src/HexConvert.h"

namespace quorvel::testing {

using trans::CQVLCommClass;
using trans::MessagePtr;
namespace text = platform::text;

namespace {


// Gives the size in bytes, or -1 when stat fails, so a record can tell a file that is not there
// (-1) from one that arrived empty (0).
int64_t fileSize(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// Cuts a list reply down to the scripted row limit of its command. Callers pass the uncut size to
// the sender separately, which is how a reply announces more rows than it carries: with 5 rows and
// a limit of 2, two rows go out under a total of 5. A limit of 0 sends none, and a limit at or
// above the row count changes nothing. The result is a copy, so the script's own list stays whole.
template <typename T>
std::vector<T> limited(const std::vector<T>& rows, const FakeServerScript& s, int command) {
    auto it = s.rowLimit.find(command);
    if (it == s.rowLimit.end() || it->second >= rows.size()) return rows;
    return std::vector<T>(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(it->second));
}

// Common exit for a request whose body could not be read. It leaves an "error" field in the
// record, so a test sees a bad request as a record and not as a gap, and ends the connection
// without an answer. It returns void so that a handler can leave with it in one return statement.
void missing(CQVLCommClass& c, RecordedRequest& r) {
    // The explicit std::string matters: a bare literal is a pointer, which some standard library
    // versions convert to the bool alternative of FieldValue instead of the text.
    r.add("error", std::string("no message 1"));
    c.endPrintRequest();
}

// Flattens one printer into fields that share the prefix p, so several printers fit into one flat
// record: command 15 passes "printer0.", "printer1." and so on, command 20 passes "printer.". The
// prefix has to bring its own dot. Wide texts become UTF-8 because FieldValue has no wide
// alternative.
void addPrinter(RecordedRequest& r, const std::string& p, const trans::InventoryPrinterEntry& e) {
    r.add(p + "entryText", e.entryText);
    r.add(p + "printerName", text::toUtf8(e.printerName, text::substitute));
    r.add(p + "shareName", text::toUtf8(e.shareName, text::substitute));
    r.add(p + "serverName", text::toUtf8(e.serverName, text::substitute));
    r.add(p + "driverName", text::toUtf8(e.driverName, text::substitute));
    r.add(p + "location", text::toUtf8(e.location, text::substitute));
    r.add(p + "comment", text::toUtf8(e.comment, text::substitute));
    r.add(p + "portMonitor", text::toUtf8(e.portMonitor, text::substitute));
    r.add(p + "portName", text::toUtf8(e.portName, text::substitute));
    r.add(p + "address", text::toUtf8(e.address, text::substitute));
    r.add(p + "resolvedAddress", e.resolvedAddress);
    r.add(p + "lprQueue", text::toUtf8(e.lprQueue, text::substitute));
    // The braces select the number alternative of FieldValue and refuse to compile if the field's
    // type could lose values in int64_t.
    r.add(p + "portNumber", int64_t{e.portNumber});
    r.add(p + "snmpCommunity", text::toUtf8(e.snmpCommunity, text::substitute));
    r.add(p + "snmpIndex", int64_t{e.snmpIndex});
}

// Flattens a counter list below the prefix p. With p = "list1." and two entries the record gets
// list1.count = 2, then list1.0.name, list1.0.first, list1.0.second and the same three for
// list1.1. An empty list still leaves its count of 0, so it can be told from a list that was not
// recorded.
void addCounters(RecordedRequest& r, const std::string& p, const std::vector<trans::CounterEntry>& list) {
    r.add(p + "count", static_cast<int64_t>(list.size()));
    for (size_t i = 0; i < list.size(); ++i) {
        const std::string k = p + std::to_string(i) + ".";
        r.add(k + "name", list[i].name);
        r.add(k + "first", int64_t{list[i].firstValue});
        r.add(k + "second", int64_t{list[i].secondValue});
    }
}

}  // namespace

// Plays the fault scripted for the command in r. True means the request is finished, by an odd
// answer or a closed connection, and must not be handled again; false means nothing was sent and
// the normal handler is still due. It does not read the request's body, so the record of a faulted
// request gets a "fault" field here and none of the command's own fields.
bool FakePrintServer::playFault(CQVLCommClass& c, RecordedRequest& r) {
    ReplyFault fault = ReplyFault::none;
    {
        // The fault is copied out within this block, so mutex_ is free again before any network
        // traffic. A slow client then cannot hold up configure or the other workers.
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = script_.faults.find(r.command);
        if (it != script_.faults.end()) fault = it->second;
    }
    if (fault == ReplyFault::none) return false;
    if (fault == ReplyFault::close) {
        r.add("fault", std::string("close"));
        c.endPrintRequest();
        return true;
    }
    auto m = std::make_unique<trans::CQVLMessage>();
    m->reset(1);
    // Apart from its index this message is an ordinary one with a one-byte payload, so a client
    // that looks for index 1 finds a readable batch without the message it wants. The other branch
    // is the reverse case: the right index with nothing to read in it.
    if (fault == ReplyFault::wrongIndex) {
        r.add("fault", std::string("wrongIndex"));
        m->index = 2;
        m->writeUInt8(1);
    } else {
        r.add("fault", std::string("emptyReply"));
        m->index = 1;
    }
    answer(c, std::move(m));
    return true;
}

// Fills the handler table for the commands a workstation sends; the print request (1) and the
// spool-done notice (2) are not among them. A typical handler parses the body, leaves through
// missing() if that fails, then records the fields and sends the scripted answer. script() returns
// a copy, so a configure call in the middle of a request cannot mix old and new values within one
// snapshot. The table is changed here without a lock, so the caller has to make sure that no
// worker is using it. Handlers that capture this must not outlive the server.
void FakePrintServer::installWorkstationHandlers() {
    auto& h = handlers_;
    // ---- session --------------------------------------------------------------
    h[27] = [this](CQVLCommClass& c, RecordedRequest& r) {
        SessionRequestRecord s;
        if (c.parseSessionRequest(s) != 0) return missing(c, r);
        // The answer leaves before the fields are added, here and in several handlers below. A
        // client may therefore already have its answer while the record is still being filled.
        c.sendSessionReply(script().sessionToken);
        r.add("userName", text::toUtf8(s.userName, text::substitute));
        r.add("domain", text::toUtf8(s.domain, text::substitute));
        r.add("localeName", text::toUtf8(s.localeName, text::substitute));
        r.add("localeSetting", text::toUtf8(s.localeSetting, text::substitute));
        r.add("sessionId", int64_t{s.sessionId});
        r.add("logonIdLow", int64_t{s.logonIdLow});
        r.add("logonIdHigh", int64_t{s.logonIdHigh});
        r.add("lastBootTime", s.lastBootTime);
        r.add("kerberosCheck", s.kerberosCheck);
        r.add("displayWidth", int64_t{s.displayWidth});
        r.add("displayHeight", int64_t{s.displayHeight});
        r.add("localeNameNarrow", s.localeNameNarrow);
        r.add("clientVersion", s.clientVersion);
        // The field is left out when the request carried no id. text("clientUniqueId") gives ""
        // both for a missing id and for an empty one, so a test that cares about the difference
        // has to use find.
        if (s.clientUniqueId) r.add("clientUniqueId", *s.clientUniqueId);
        r.add("clientAddress", s.clientAddress.toString());
    };
    // The address has to be read to get at the token, but only the token is recorded.
    h[64] = [this](CQVLCommClass& c, RecordedRequest& r) {
        quorvel::network::IPAddress address;
        std::string token;
        if (c.readClientAddress(address, token) != 0) return missing(c, r);
        r.add("token", token);
        c.sendSessionResult(script().sessionValid);
    };
    h[30] = [this](CQVLCommClass& c, RecordedRequest& r) {
        std::string token;
        if (c.parseTextRequestV2(token) != 0) return missing(c, r);
        r.add("token", token);
        // One snapshot supplies both the rows and the total, so the two cannot disagree because of
        // a configure call between them.
        const FakeServerScript s = script();
        std::vector<trans::ClientRequestAction> actions = limited(s.actions, s, 30);
        // Counts the rows really sent, not the announced total. With 3 scripted actions and a
        // limit of 1 the record says 1 while the reply announces 3.
        r.add("actions", static_cast<int64_t>(actions.size()));
        c.sendCommand30Reply(actions, static_cast<int>(s.actions.size()));
    };
    // A notice: the handler records what it read and sends nothing back. Command 29 below works
    // the same way.
    h[31] = [](CQVLCommClass& c, RecordedRequest& r) {
        quorvel::network::IPAddress address;
        int32_t value = 0;
        std::string text, token;
        if (c.parseCommand31(address, value, text, token) != 0) return missing(c, r);
        r.add("address", address.toString());
        r.add("value", int64_t{value});
        r.add("commandText", text);
        r.add("token", token);
    };
    h[57] = [this](CQVLCommClass& c, RecordedRequest& r) {
        std::string token;
        if (c.parseTextRequestStrict(token) != 0) return missing(c, r);
        r.add("token", token);
        // The script keeps the answer as an unsigned byte while the sender takes a signed one. The
        // bits stay the same, so a scripted 255 goes out as the byte 0xFF.
        c.sendByteReplyV1(static_cast<int8_t>(script().logoutAnswer));
    };
    h[29] = [](CQVLCommClass& c, RecordedRequest& r) {
        uint32_t value = 0;
        std::string text;
        if (c.parseCommand29(value, text) != 0) return missing(c, r);
        r.add("value", int64_t{value});
        r.add("text", text);
    };
    // The answer does not depend on the request, so the body is not parsed and the record gets no
    // fields from this handler.
    h[42] = [this](CQVLCommClass& c, RecordedRequest&) {
        const FakeServerScript s = script();
        c.sendTextPairReply(s.command42First, s.command42Second);
    };

    // ---- credentials ----------------------------------------------------------
    h[36] = [](CQVLCommClass& c, RecordedRequest& r) {
        std::string token;
        int8_t status = 0;
        std::vector<uint8_t> ticket;
        const int result = c.parseCommand36(token, status, ticket);
        // Result 1 counts as an unreadable request only if no token came out either. In other
        // failures the token and status are still recorded, with ticketReceived false, so a test
        // can see how far the client got.
        if (result == 1 && token.empty()) return missing(c, r);
        r.add("token", token);
        r.add("status", int64_t{status});
        r.add("ticketHex", trans::bytesToHex(ticket));
        r.add("ticketReceived", result == 0);
    };
    // Hands out the public half of the process-wide key pair and records its fingerprint, which a
    // test can compare with the one the client computes. The key functions are static, so this
    // handler needs no server object.
    h[58] = [](CQVLCommClass& c, RecordedRequest& r) {
        c.sendServerKey(publicKey());
        r.add("keyFingerprint", trans::serverKeyFingerprint(publicKey()));
    };
    h[56] = [this](CQVLCommClass& c, RecordedRequest& r) {
        int8_t status = 0;
        std::string token;
        std::u16string user, password, domain;
        // The private key belongs to the pair whose public half command 58 hands out. Both
        // handlers have to keep using the same pair, or credentials prepared with the key from 58
        // cannot be read here. Command 61 depends on it in the same way.
        if (c.parseCommand56(status, token, user, password, domain, privateKey()) != 0) return missing(c, r);
        const FakeServerScript s = script();
        c.sendCommand56Reply(static_cast<int16_t>(s.authenticationCode), s.authenticationText);
        r.add("status", int64_t{status});
        r.add("token", token);
        r.add("userName", text::toUtf8(user, text::substitute));
        r.add("password", text::toUtf8(password, text::substitute));
        r.add("domain", text::toUtf8(domain, text::substitute));
    };
    h[61] = [this](CQVLCommClass& c, RecordedRequest& r) {
        int8_t status = 0;
        std::string token, reference;
        std::u16string user, domain, pin;
        if (c.parseCommand61(status, token, reference, user, domain, pin, privateKey()) != 0) return missing(c, r);
        const FakeServerScript s = script();
        // The PIN in the request has no influence on the answer: acceptance or refusal comes from
        // pinAnswer alone. A test for a wrong PIN scripts the refusal and checks the recorded
        // "pin".
        c.sendCommand61Reply(static_cast<int8_t>(s.pinAnswer), s.pinText);
        r.add("status", int64_t{status});
        r.add("token", token);
        r.add("reference", reference);
        r.add("userName", text::toUtf8(user, text::substitute));
        r.add("domain", text::toUtf8(domain, text::substitute));
        r.add("pin", text::toUtf8(pin, text::substitute));
    };

    // ---- billing --------------------------------------------------------------
    h[46] = [this](CQVLCommClass& c, RecordedRequest& r) {
        std::string token;
        if (c.parseTextRequestV2(token) != 0) return missing(c, r);
        r.add("token", token);
        c.sendCommand46Reply(script().billingTexts);
    };
    h[47] = [this](CQVLCommClass& c, RecordedRequest& r) {
        trans::Command47Request q;
        if (c.parseCommand47(q) != 0) return missing(c, r);
        r.add("firstValue", q.firstValue);
        r.add("firstText", text::toUtf8(q.firstText, text::substitute));
        r.add("secondValue", q.secondValue);
        r.add("secondText", text::toUtf8(q.secondText, text::substitute));
        // The scripted check result goes back whatever the two values and texts were; they are
        // recorded for the test to judge, not looked up in billingCodes.
        c.sendCommand47Reply(script().billingCheck);
    };
    // The client gets no answer to this one; the connection is ended explicitly once the fields
    // are recorded.
    h[48] = [](CQVLCommClass& c, RecordedRequest& r) {
        std::string token, code;
        bool confirmed = false;
        if (c.parseTwoTextsAndFlag(token, code, confirmed) != 0) return missing(c, r);
        r.add("token", token);
        r.add("code", code);
        r.add("confirmed", confirmed);
        c.endPrintRequest();
    };
    h[49] = [this](CQVLCommClass& c, RecordedRequest& r) {
        std::string token;
        int8_t mode = 0;
        std::u16string text;
        uint32_t number = 0;
        if (c.parseCommand49(token, mode, text, number) != 0) return missing(c, r);
        r.add("token", token);
        r.add("mode", int64_t{mode});
        // The local variable and the namespace alias are both called text. This still works,
        // because a name in front of :: is looked up among namespaces and types, so the variable
        // is passed over there.
        r.add("text", text::toUtf8(text, text::substitute));
        r.add("number", int64_t{number});
        const FakeServerScript s = script();
        const auto node = s.billingTree.find(number);
        // Chooses the list to send. If billingTree holds node 7 only, mode 0 with number 7 gets
        // the children of 7, while mode 0 with number 9 and mode 1 with number 7 both get
        // billingCodes. Both branches are lvalues of the same type, so the reference points into s
        // without a copy and is valid as long as s is.
        const std::vector<trans::BillingCodeEntry>& codes =
            mode == 0 && node != s.billingTree.end() ? node->second : s.billingCodes;
        // The total is that of the chosen list, so a row limit on 49 applies to a tree node's
        // children just as it does to the flat list.
        c.sendCommand49Reply(limited(codes, s, 49), static_cast<int64_t>(codes.size()));
    };
    h[50] = [this](CQVLCommClass& c, RecordedRequest& r) {
        std::string token;
        if (c.parseTextRequest(token) != 0) return missing(c, r);
        r.add("token", token);
        const FakeServerScript s = script();
        c.sendCommand50Reply(static_cast<int8_t>(s.billingState), s.billingStateText,
                             static_cast<int8_t>(s.billingFlag));
    };

    // ---- search, locations, job existence ----------------------------------------
    h[17] = [this](CQVLCommClass& c, RecordedRequest& r) {
        trans::SearchPrinterRequest q;
        if (c.parseCommand17(q) != 0) return missing(c, r);
        r.add("textA", text::toUtf8(q.textA, text::substitute));
        r.add("textB", text::toUtf8(q.textB, text::substitute));
        r.add("valueC", int64_t{q.valueC});
        r.add("locationId", int64_t{q.locationId});
        r.add("nameFilter", text::toUtf8(q.nameFilter, text::substitute));
        r.add("locationFilter", text::toUtf8(q.locationFilter, text::substitute));
        r.add("commentFilter", text::toUtf8(q.commentFilter, text::substitute));
        r.add("modelFilter", text::toUtf8(q.modelFilter, text::substitute));
        r.add("number", int64_t{q.number});
        r.add("duplex", int64_t{q.duplex});
        r.add("colour", int64_t{q.colour});
        r.add("thirdFlag", int64_t{q.thirdFlag});
        r.add("fourthFlag", int64_t{q.fourthFlag});
        r.add("fifthFlag", int64_t{q.fifthFlag});
        r.add("sixthFlag", int64_t{q.sixthFlag});
        const FakeServerScript s = script();
        c.sendCommand17Reply(limited(s.printers, s, 17), static_cast<int>(s.printers.size()));
    };
    h[62] = [this](CQVLCommClass& c, RecordedRequest& r) {
        uint32_t parent = 0;
        uint16_t valueB = 0;
        std::u16string text;
        if (c.parseCommand62(parent, valueB, text) != 0) return missing(c, r);
        r.add("parentId", int64_t{parent});
        r.add("valueB", int64_t{valueB});
        r.add("text", text::toUtf8(text, text::substitute));
        const FakeServerScript s = script();
        auto it = s.locations.find(parent);
        // A parent without an entry in the map gets an empty list, not an error. One branch is a
        // temporary, so unlike the choice in command 49 this one makes a copy.
        const std::vector<trans::PrinterLocationEntry> entries =
            it == s.locations.end() ? std::vector<trans::PrinterLocationEntry>() : it->second;
        // The row limit counts entries first, then ids.
        size_t limit = SIZE_MAX;
        // Without a limit for 62 the value stays at SIZE_MAX, which makes both min calls below
        // pick the full list sizes.
        if (auto l = s.rowLimit.find(62); l != s.rowLimit.end()) limit = l->second;
        const size_t sentEntries = std::min(limit, entries.size());
        // The ids get what the entries left of the limit. With a limit of 3, 2 entries and 4 ids,
        // both entries and 1 id are sent; with a limit of 1, one entry and no id. The subtraction
        // cannot wrap around, because sentEntries is at most limit.
        const size_t sentIds = std::min(limit - sentEntries, s.locationIds.size());
        // The last two arguments are the uncut sizes, so in the example with a limit of 3 the
        // reply announces 2 entries and 4 ids.
        c.sendCommand62Reply(std::vector<trans::PrinterLocationEntry>(entries.begin(), entries.begin() + sentEntries),
                             std::vector<uint32_t>(s.locationIds.begin(), s.locationIds.begin() + sentIds),
                             static_cast<int>(entries.size()), static_cast<int>(s.locationIds.size()));
    };
    h[59] = [this](CQVLCommClass& c, RecordedRequest& r) {
        std::string job;
        if (c.parseTextRequestStrict2(job) != 0) return missing(c, r);
        r.add("jobId", job);
        const FakeServerScript s = script();
        // The job id has to match the map key exactly, including case. With jobExists = {"job-1":
        // 0} and the default 1, "job-1" is answered with 0 and "JOB-1" with 1.
        auto it = s.jobExists.find(job);
        c.sendByteReply(static_cast<int8_t>(it == s.jobExists.end() ? s.jobExistsDefault : it->second));
    };
    h[16] = [this](CQVLCommClass& c, RecordedRequest& r) {
        uint32_t value1 = 0;
        int16_t value2 = 0;
        if (c.parseCommand16(value1, value2) != 0) return missing(c, r);
        r.add("value1", int64_t{value1});
        r.add("value2", int64_t{value2});
        const FakeServerScript s = script();
        // The rows are limited but the total is not, as in the other list replies; neither of the
        // two request values selects rows.
        c.sendCommand16Reply(limited(s.command16Rows, s, 16), static_cast<int>(s.command16Rows.size()));
    };
    h[33] = [this](CQVLCommClass& c, RecordedRequest& r) {
        std::string text1, text2, peer;
        if (c.parseCommand33(text1, text2, peer) != 0) return missing(c, r);
        r.add("text1", text1);
        r.add("text2", text2);
        r.add("peerAddress", peer);
        const FakeServerScript s = script();
        // Records a failure to send the reply. The field is there only in that case, and
        // number("answered") gives 0 for a false flag as well as for a missing field, so tests
        // have to look for it with find.
        if (c.sendCommand33Reply(s.command33Text3, s.command33Value1, s.command33Text4, s.command33Value2) != 0)
            r.add("answered", false);
    };

    // ---- jobs, inventory, documents ----------------------------------------------
    h[53] = [](CQVLCommClass& c, RecordedRequest& r) {
        PrintJobData d;
        if (c.parseCommand53(d) != 0) return missing(c, r);
        c.endPrintRequest();
        r.add("reportFlag", int64_t{d.reportFlag});
        r.add("osMajor", int64_t{d.osMajor});
        r.add("osMinor", int64_t{d.osMinor});
        r.add("servicePackMajor", int64_t{d.servicePackMajor});
        r.add("servicePackMinor", int64_t{d.servicePackMinor});
        r.add("processorArchitecture", int64_t{d.processorArchitecture});
        r.add("color", int64_t{d.color});
        r.add("copies", int64_t{d.copies});
        r.add("duplex", int64_t{d.duplex});
        r.add("paperSize", int64_t{d.paperSize});
        r.add("printerName", text::toUtf8(d.printerName, text::substitute));
        r.add("totalPages", int64_t{d.totalPages});
        r.add("userName", text::toUtf8(d.userName, text::substitute));
        r.add("domain", text::toUtf8(d.domain, text::substitute));
        r.add("document", text::toUtf8(d.document, text::substitute));
        r.add("driverName", text::toUtf8(d.driverName, text::substitute));
        r.add("machineName", text::toUtf8(d.machineName, text::substitute));
        r.add("notifyName", text::toUtf8(d.notifyName, text::substitute));
        r.add("shareName", text::toUtf8(d.shareName, text::substitute));
        r.add("serverName", text::toUtf8(d.serverName, text::substitute));
        r.add("location", text::toUtf8(d.location, text::substitute));
        r.add("comment", text::toUtf8(d.comment, text::substitute));
        r.add("portMonitor", text::toUtf8(d.portMonitor, text::substitute));
        r.add("portName", text::toUtf8(d.portName, text::substitute));
        r.add("address", text::toUtf8(d.address, text::substitute));
        r.add("resolvedAddress", text::toUtf8(d.resolvedAddress, text::substitute));
        r.add("lprQueue", text::toUtf8(d.lprQueue, text::substitute));
        r.add("portNumber", int64_t{d.portNumber});
        r.add("snmpCommunity", text::toUtf8(d.snmpCommunity, text::substitute));
        r.add("snmpIndex", int64_t{d.snmpIndex});
        r.add("productType", int64_t{d.productType});
        r.add("jobSize", int64_t{d.jobSize});
    };
    h[7] = [this](CQVLCommClass& c, RecordedRequest& r) {
        DriverPackageUpload u;
        std::u16string name;
        // The parser stores the package in the server's file folder and returns the name it was
        // given there in name. That name is relative, so the folder has to be put in front to
        // reach the file.
        const int result = c.parseCommand7(u, fileFolder_, name);
        // The request counts as missing only if result 1 comes with neither a first text nor a
        // file name. An upload that broke off later is still recorded, with received false and
        // whatever had arrived.
        if (result == 1 && u.text1.empty() && u.files.empty()) return missing(c, r);
        r.add("text1", text::toUtf8(u.text1, text::substitute));
        r.add("text2", text::toUtf8(u.text2, text::substitute));
        r.add("text3", text::toUtf8(u.text3, text::substitute));
        r.add("text4", text::toUtf8(u.text4, text::substitute));
        r.add("value1", int64_t{u.value1});
        r.add("value2", int64_t{u.value2});
        r.add("value3", int64_t{u.value3});
        r.add("files", static_cast<int64_t>(u.files.size()));
        for (size_t i = 0; i < u.files.size(); ++i) {
            r.add("file" + std::to_string(i) + ".first", text::toUtf8(u.files[i].first, text::substitute));
            r.add("file" + std::to_string(i) + ".second", text::toUtf8(u.files[i].second, text::substitute));
        }
        r.add("packageFile", text::toUtf8(name, text::substitute));
        // An empty name has to be caught before the size is asked for: the path would then be the
        // folder itself, and stat would report the folder's size as if it were the package's. With
        // -1 the record shows that there is no package.
        r.add("packageSize",
              name.empty() ? int64_t{-1} : fileSize(fileFolder_ + "/" + text::toUtf8(name, text::substitute)));
        r.add("received", result == 0);
    };
    // Does not use missing(): a broken request is recorded too, with the jobs read up to that
    // point and complete set to false. The count from the parser and the number of jobs read are
    // kept as separate fields so that a test can compare them. Job fields start with "job0.",
    // "job1." and so on.
    h[14] = [](CQVLCommClass& c, RecordedRequest& r) {
        uint16_t count = 0;
        std::vector<trans::SyncJobRecord> jobs;
        const int result = c.parseCommand14(count, jobs);
        c.endPrintRequest();
        r.add("count", int64_t{count});
        r.add("records", static_cast<int64_t>(jobs.size()));
        r.add("complete", result == 0);
        for (size_t i = 0; i < jobs.size(); ++i) {
            const std::string p = "job" + std::to_string(i) + ".";
            const trans::SyncJobRecord& j = jobs[i];
            r.add(p + "userName", text::toUtf8(j.userName, text::substitute));
            r.add(p + "domain", text::toUtf8(j.domain, text::substitute));
            r.add(p + "documentName", text::toUtf8(j.documentName, text::substitute));
            r.add(p + "clientIdentifier", j.clientIdentifier);
            r.add(p + "queueName", j.queueName);
            r.add(p + "clientMode", int64_t{j.clientMode});
            r.add(p + "localeName", text::toUtf8(j.localeName, text::substitute));
            r.add(p + "jobReference", j.jobReference);
            r.add(p + "totalPages", int64_t{j.totalPages});
            r.add(p + "jobSize", int64_t{j.jobSize});
            r.add(p + "firstJobTime", int64_t{j.firstJobTime});
            r.add(p + "secondJobTime", int64_t{j.secondJobTime});
            r.add(p + "osProductType", int64_t{j.osProductType});
            r.add(p + "jobFlag", int64_t{j.jobFlag});
            r.add(p + "jobText", j.jobText);
        }
    };
    h[15] = [](CQVLCommClass& c, RecordedRequest& r) {
        trans::InventoryRecord w;
        std::vector<trans::InventoryPrinterEntry> printers;
        uint8_t version = 0;
        // A nonzero return means success here, the opposite of the parsers whose result is
        // compared with 0. Keep that in mind when copying a handler. An incomplete inventory is
        // still recorded, with the printers that were read.
        const bool complete = c.parseCommand15(w, printers, version);
        c.endPrintRequest();
        r.add("complete", complete);
        r.add("userName", text::toUtf8(w.userName, text::substitute));
        r.add("domain", text::toUtf8(w.domain, text::substitute));
        r.add("localeName", text::toUtf8(w.localeName, text::substitute));
        r.add("computerName", text::toUtf8(w.computerName, text::substitute));
        r.add("osMajor", int64_t{w.osMajor});
        r.add("osMinor", int64_t{w.osMinor});
        r.add("servicePackMajor", int64_t{w.servicePackMajor});
        r.add("servicePackMinor", int64_t{w.servicePackMinor});
        r.add("processorArchitecture", int64_t{w.processorArchitecture});
        r.add("osProductType", int64_t{w.osProductType});
        r.add("printers", static_cast<int64_t>(printers.size()));
        for (size_t i = 0; i < printers.size(); ++i) addPrinter(r, "printer" + std::to_string(i) + ".", printers[i]);
    };
    h[6] = [this](CQVLCommClass& c, RecordedRequest& r) {
        std::u16string text2, text3, stored;
        // Reading the document, storing it and sending the scripted bytes back all happen in this
        // one call, which is why no send follows. The script copy is a temporary, but it lives
        // until the call has returned.
        const int result = c.parseCommand6(text2, text3, fileFolder_, stored, script().testDocument);
        r.add("text2", text::toUtf8(text2, text::substitute));
        r.add("text3", text::toUtf8(text3, text::substitute));
        r.add("storedFile", text::toUtf8(stored, text::substitute));
        r.add("storedSize", fileSize(fileFolder_ + "/" + text::toUtf8(stored, text::substitute)));
        r.add("received", result == 0);
    };
    h[10] = [](CQVLCommClass& c, RecordedRequest& r) {
        trans::Command10Request q;
        std::unique_ptr<uint8_t[]> data;
        uint32_t length = 0;
        const int result = c.parseCommand10(q, data, length);
        r.add("number1", int64_t{q.number1});
        r.add("number2", int64_t{q.number2});
        r.add("text1", text::toUtf8(q.text1, text::substitute));
        r.add("text4", text::toUtf8(q.text4, text::substitute));
        r.add("text5", q.text5);
        r.add("text6", text::toUtf8(q.text6, text::substitute));
        r.add("number5", int64_t{q.number5});
        r.add("text7", text::toUtf8(q.text7, text::substitute));
        r.add("dataLength", int64_t{q.dataLength});
        r.add("number6", int64_t{q.number6});
        // Shows the bytes the parser delivered, while "dataLength" is the number from the request
        // itself. Without a buffer the length is forced to 0, so that a null pointer is not read.
        r.add("dataHex", trans::bytesToHex(data.get(), data ? length : 0));
        r.add("received", result == 0);
    };

    // ---- installation, hook, migration ----------------------------------------
    h[8] = [this](CQVLCommClass& c, RecordedRequest& r) {
        trans::QueueInstallRequest q;
        if (c.parseCommand8(q) != 0) return missing(c, r);
        r.add("text", text::toUtf8(q.text, text::substitute));
        r.add("queueIdentifier", q.queueIdentifier);
        r.add("clientMode", int64_t{q.clientMode});
        r.add("osMajor", int64_t{q.osMajor});
        r.add("osMinor", int64_t{q.osMinor});
        r.add("localeName", text::toUtf8(q.localeName, text::substitute));
        r.add("osProductType", int64_t{q.osProductType});
        r.add("text2", q.text2);
        r.add("value1", int64_t{q.value1});
        r.add("value2", int64_t{q.value2});
        r.add("value3", int64_t{q.value3});
        // The whole conversation runs on this one copy, so a configure call during a slow driver
        // transfer takes effect with the next installation.
        const InstallationScript s = script().installation;
        c.sendCommand8Reply(s.answer);
        // A declined installation stops here: no printer is remembered for the queue and no driver
        // is sent.
        if (s.answer == 0) return;
        // Without an address in text8 there is nothing useful to remember, so a printer set
        // earlier with setQueuePrinter stays as it is.
        if (!s.info.text8.empty()) {
            // The queue is kept with the printer it is installed with.
            SpoolDoneAnswer printer;
            printer.printerAddress = s.info.text8;
            printer.printerPort = s.info.number10;
            printer.lprQueue = s.info.text9;
            printer.snmpCommunity = s.info.wide12;
            printer.snmpIndex = s.info.number13;
            printer.networkPrintProtocol = s.info.number14;
            printer.secureMethod = s.info.number15;
            printer.uri = s.info.wide16;
            // The queue id from the installation data takes precedence, and the one from the
            // request is used if that is empty. This is done before the data is sent, so the
            // printer is already known if the workstation reports a finished job right after
            // installing.
            setQueuePrinter(s.info.text4.empty() ? q.queueIdentifier : s.info.text4, printer);
        }
        c.sendPrinterInstallInfo(s.info);
        c.sendPrinterDriver(s.driver, s.driverFile, s.rawBlock, s.readStatus);
        // The status can be read only if the script asks for it and the connection is still there.
        // Otherwise the record has no installStatus field at all, which is different from the
        // "none" below.
        if (!s.readStatus || !c.sessionConnection) return;
        MessagePtr status = trans::receiveMessage(*c.sessionConnection);
        if (!status) {
            r.add("installStatus", std::string("none"));
        } else {
            // Byte, 16-bit number and text have to be read in the order they were written.
            // Separate statements keep that order fixed, which arguments of a single call would
            // not. The field is a number here but the text "none" when no status came.
            r.add("installStatus", int64_t{static_cast<int8_t>(status->readUInt8())});
            r.add("installCode", int64_t{status->readInt16()});
            r.add("installText", status->readString());
        }
        c.endPrintRequest();
    };
    h[9] = [](CQVLCommClass& c, RecordedRequest& r) {
        std::string text;
        uint8_t value = 0;
        if (c.parseTextAndByte(text, value) != 0) return missing(c, r);
        c.endPrintRequest();
        r.add("text", text);
        // The byte is read as unsigned but recorded as signed, so 255 appears as -1. The casts in
        // the report handlers below do the same for their 16-bit and 32-bit values.
        r.add("value", int64_t{static_cast<int8_t>(value)});
    };
    h[13] = [this](CQVLCommClass& c, RecordedRequest& r) {
        trans::HookedQueueRequest q;
        std::string peer;
        if (c.parseCommand13(q, peer) != 0) return missing(c, r);
        const FakeServerScript s = script();
        c.sendCommand13Reply(static_cast<int16_t>(s.hookResult), s.hookText);
        r.add("text1", q.text1);
        r.add("computerName", text::toUtf8(q.computerName, text::substitute));
        r.add("text3", text::toUtf8(q.text3, text::substitute));
        r.add("text6", text::toUtf8(q.text6, text::substitute));
        r.add("text7", q.text7);
        r.add("text8", text::toUtf8(q.text8, text::substitute));
        r.add("text9", q.text9);
        r.add("value", int64_t{q.value});
        r.add("peerAddress", peer);
    };
    h[20] = [this](CQVLCommClass& c, RecordedRequest& r) {
        trans::MigrationRequest q;
        if (c.parseCommand20(q) != 0) return missing(c, r);
        const FakeServerScript s = script();
        c.sendCommand20Reply(static_cast<int16_t>(s.migrationResult), s.migrationText1, s.migrationText2);
        r.add("computerName", text::toUtf8(q.computerName, text::substitute));
        r.add("userName", text::toUtf8(q.userName, text::substitute));
        r.add("domain", text::toUtf8(q.domain, text::substitute));
        r.add("localeName", text::toUtf8(q.localeName, text::substitute));
        r.add("osMajor", int64_t{q.osMajor});
        r.add("clientMode", int64_t{q.clientMode});
        // There is a single printer, so the prefix has no index: the fields are called
        // "printer.printerName", "printer.address" and so on.
        addPrinter(r, "printer.", q.printer);
        r.add("osProductType", int64_t{q.osProductType});
    };
    h[21] = [](CQVLCommClass& c, RecordedRequest& r) {
        std::string reference;
        uint16_t outcome = 0;
        // Here a zero return means failure, the reverse of parseTextAndValueOnce in command 55, in
        // spite of the similar names.
        if (!c.parseTextAndValue(reference, outcome)) return missing(c, r);
        r.add("reference", reference);
        r.add("outcome", int64_t{static_cast<int16_t>(outcome)});
    };
    h[22] = [](CQVLCommClass& c, RecordedRequest& r) {
        trans::RemovedQueueRequest q;
        if (c.parseCommand22(q) != 0) return missing(c, r);
        r.add("value", int64_t{q.value});
        r.add("text1", q.text1);
        r.add("text2", q.text2);
        r.add("text3", text::toUtf8(q.text3, text::substitute));
        r.add("text4", text::toUtf8(q.text4, text::substitute));
        r.add("text5", text::toUtf8(q.text5, text::substitute));
    };

    // ---- reports -------------------------------------------------------------------
    h[35] = [](CQVLCommClass& c, RecordedRequest& r) {
        std::string text;
        uint16_t v1 = 0, v2 = 0, v3 = 0;
        uint32_t v4 = 0;
        uint8_t kind = 0;
        int layout = 0;
        // A nonzero result is the failure case, although it is tested without a comparison;
        // parseTwoTextsAndFlagOnce in command 38 is used the same way.
        if (c.parseCommand35(text, v1, v2, v3, v4, kind, layout)) return missing(c, r);
        r.add("text", text);
        r.add("value1", int64_t{static_cast<int16_t>(v1)});
        r.add("value2", int64_t{static_cast<int16_t>(v2)});
        r.add("value3", int64_t{static_cast<int16_t>(v3)});
        // Recorded as signed, so 0xFFFFFFFF appears as -1 and not as 4294967295.
        r.add("value4", int64_t{static_cast<int32_t>(v4)});
        r.add("kind", int64_t{static_cast<int8_t>(kind)});
        r.add("layout", int64_t{layout});
    };
    h[40] = [](CQVLCommClass& c, RecordedRequest& r) {
        std::string text;
        uint8_t kind = 0;
        std::vector<trans::CounterEntry> list;
        // A report that breaks off is recorded with the entries read so far and complete set to
        // false, so "entries.count" tells how many were read, not how many the client meant to
        // send.
        const int result = c.parseCommand40(text, kind, &list);
        r.add("text", text);
        r.add("kind", int64_t{static_cast<int8_t>(kind)});
        addCounters(r, "entries.", list);
        r.add("complete", result == 0);
    };
    h[41] = [](CQVLCommClass& c, RecordedRequest& r) {
        std::string text, peer;
        uint8_t kind = 0;
        int version = 0;
        std::vector<trans::CounterEntry> list1, list2;
        // Works like command 40 but with two lists, which get different prefixes so that their
        // entries do not mix. The parser's version is recorded as "layout", because "version" is
        // already a member of the record; the peer it returns is not recorded.
        const int result = c.parseCommand41(text, kind, peer, version, &list1, &list2);
        r.add("text", text);
        r.add("kind", int64_t{static_cast<int8_t>(kind)});
        r.add("layout", int64_t{version});
        addCounters(r, "list1.", list1);
        addCounters(r, "list2.", list2);
        r.add("complete", result == 0);
    };
    h[11] = [](CQVLCommClass& c, RecordedRequest& r) {
        std::string text;
        uint32_t number = 0;
        uint16_t value = 0;
        if (c.parseCommand11(text, number, value) != 0) return missing(c, r);
        r.add("text", text);
        // Stays unsigned, unlike the value below it: 4294967295 is recorded as such, while a value
        // of 65535 becomes -1.
        r.add("number", int64_t{number});
        r.add("value", int64_t{static_cast<int16_t>(value)});
    };
    h[55] = [](CQVLCommClass& c, RecordedRequest& r) {
        std::string text;
        uint16_t value = 0;
        if (c.parseTextAndValueOnce(text, value) != 0) return missing(c, r);
        r.add("text", text);
        r.add("value", int64_t{static_cast<int16_t>(value)});
    };
    h[38] = [](CQVLCommClass& c, RecordedRequest& r) {
        std::string text1, text2;
        bool flag = false;
        if (c.parseTwoTextsAndFlagOnce(text1, text2, flag)) return missing(c, r);
        r.add("text1", text1);
        r.add("text2", text2);
        r.add("flag", flag);
    };
    // The workstation's call-back after command 43.
    h[44] = [](CQVLCommClass& c, RecordedRequest& r) {
        std::string last, peer, first, second;
        uint16_t value = 0;
        uint32_t n1 = 0, n2 = 0, n3 = 0, n4 = 0;
        // The parser's arguments do not follow the order of the recorded fields: last comes first
        // but is recorded at the end as "text", and value becomes "code". Check the pairing when
        // changing either side.
        if (c.readCommand44(last, peer, value, first, second, n1, n2, n3, n4) != 0) return missing(c, r);
        r.add("code", int64_t{static_cast<int16_t>(value)});
        r.add("text1", first);
        r.add("text2", second);
        r.add("value1", int64_t{static_cast<int32_t>(n1)});
        r.add("value2", int64_t{static_cast<int32_t>(n2)});
        r.add("value3", int64_t{static_cast<int32_t>(n3)});
        r.add("value4", int64_t{static_cast<int32_t>(n4)});
        r.add("text", last);
    };
}

// ---- server commands to a workstation ----------------------------------------------

void FakePrintServer::queueChange(const std::string& host, uint16_t port, const std::string& queue, int16_t action) {
    // The connection object is a temporary that is gone at the end of the statement, so successive
    // commands share no connection. There is no result: a workstation that cannot be reached goes
    // unnoticed here.
    CQVLCommClass(host, port).sendCommand18(host, port, queue, action);
}

void FakePrintServer::command19(const std::string& host, uint16_t port, const std::u16string& text1,
                                const std::u16string& text2, uint32_t number) {
    CQVLCommClass(host, port).sendCommand19(host, port, text1, text2, number);
}

int FakePrintServer::handOver(const std::string& host, uint16_t port, const std::string& text1,
                              const std::string& text2, uint16_t number1, uint16_t number2, int8_t flag) {
    return CQVLCommClass(host, port).sendCommand23(host, port, text1, text2, number1, number2, flag);
}

int FakePrintServer::clientMessageRequest(const std::string& host, uint16_t port, int32_t value) {
    return CQVLCommClass(host, port).sendCommand26(host, port, value);
}

// A conversation in two steps. The first call sends the header and fills a and b from the
// workstation's answer; the second sends the data. Both have to go through the same sender object,
// since the data continues the conversation that the first call opened.
int FakePrintServer::exchangeNewAddress(const std::string& host, uint16_t port, const std::string& text,
                                        int32_t number1, int16_t number2, const std::string& newHost,
                                        uint16_t newPort, uint32_t& a, uint32_t& b) {
    CQVLCommClass sender(host, port);
    const int r = sender.sendCommand34(host, port, a, b);
    // If the first step fails, its code is returned and the data is not sent, so a and b should be
    // used only after a result of 0.
    if (r != 0) return r;
    return sender.sendCommand34Data(text, number1, number2, newHost, newPort);
}

int FakePrintServer::newServerAddress(const std::string& host, uint16_t port, const std::string& text,
                                      const std::string& newHost, uint16_t newPort) {
    return CQVLCommClass(host, port).sendCommand37(host, port, text, newHost, newPort);
}

// Follows the same two steps on one sender as exchangeNewAddress, with the pairs and the other
// data held back until the header has been answered. The returned code does not say which of the
// steps failed.
int FakePrintServer::deviceCheck(const std::string& host, uint16_t port, const std::string& text0, int32_t number1,
                                 int32_t number2, const std::string& text1, const std::string& text2,
                                 int16_t number3, const std::string& newHost, uint16_t newPort,
                                 const std::vector<std::pair<std::string, uint16_t>>& pairs, int8_t flag,
                                 uint32_t& a, uint32_t& b) {
    CQVLCommClass sender(host, port);
    const int r = sender.sendCommand39(host, port, a, b);
    if (r != 0) return r;
    return sender.sendCommand39Data(text0, number1, number2, text1, text2, number3, newHost, newPort, pairs, flag);
}

// Tells the workstation to call back on port_, which is 0 until the server has been bound, so
// start() has to come first. The call-back arrives as a separate request and is recorded by the
// handler of command 44; a test can wait for it with waitForCommand(44, 1).
int FakePrintServer::callBack(const std::string& host, uint16_t port, const std::string& text) {
    return CQVLCommClass(host, port).sendCommand43(host, port, port_, text);
}

int FakePrintServer::ticketTimeEstimate(const std::string& host, uint16_t port, const std::string& job,
                                        int16_t number1, uint32_t number2, uint32_t& systemError) {
    return CQVLCommClass(host, port).sendCommand45(host, port, job, number1, number2, systemError);
}

int FakePrintServer::jobData(const std::string& host, uint16_t port, const std::string& text1, int16_t number1,
                             const std::u16string& wide1, const std::u16string& wide2, const std::u16string& wide3,
                             const std::string& replyHost, uint16_t replyPort, const std::vector<uint8_t>& data) {
    // The length is passed as 32 bits, so data has to be smaller than 4 GiB or the count would
    // wrap around. The pointer refers to the caller's vector, which has to stay unchanged during
    // the call; for an empty vector it may be null, with a length of 0.
    return CQVLCommClass(host, port).sendCommand54(host, port, text1, number1, wide1, wide2, wide3, replyHost,
                                                   replyPort, data.data(), static_cast<uint32_t>(data.size()));
}

int FakePrintServer::followPrintEntry(const std::string& host, uint16_t port,
                                      const client::CredundancyListEntry& entry) {
    return CQVLCommClass(host, port).sendCommand60(host, port, entry);
}

}  // namespace quorvel::testing
