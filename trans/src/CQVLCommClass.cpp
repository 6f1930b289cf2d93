/*
 * Carries requests to a print server and serves a connection that a listener accepted, both as
 * batches of messages over CTrans. On the sending side exchange() and startRequest() each set up a
 * new transport, store a header and an optional payload, connect and send. On the receiving side
 * sessionConnection is the shared state: readRequestHeader() takes version and command from
 * message 0, a reading operation then takes message 1, and answerOnSession() sends the answer and
 * ends the session.
 */
#include "trans/src/CQVLCommClass.h"

#include <new>
#include <string>

namespace trans {

namespace {

// A request's batch in the crash steps: "server protocol, command 5".
std::string requestStep(uint16_t command) { return "server protocol, command " + std::to_string(command); }

}  // namespace

CQVLCommClass::CQVLCommClass(const std::string& srv, uint16_t prt) : server(srv), port(prt) {}

// The local address takes effect only in requests made with bind set; exchange() leaves it off by
// default and startRequest() does not bind at all.
CQVLCommClass::CQVLCommClass(const std::string& srv, uint16_t prt, const std::string& local)
    : localAddress(local), server(srv), port(prt) {}

CQVLCommClass::CQVLCommClass(const std::string& srv, uint16_t prt, int timeoutSeconds)
    : connectTimeout(timeoutSeconds), server(srv), port(prt) {}

CQVLCommClass::CQVLCommClass() = default;

CQVLCommClass::~CQVLCommClass() {
    if (sessionConnection) sessionConnection->closeConnection();
    sessionConnection.reset();
}

// Returns a transport that is addressed but not yet connected; the caller owns it and opens it.
std::unique_ptr<CTrans> CQVLCommClass::newTransport(bool bind) const {
    std::unique_ptr<CTrans> t = bind ? CTrans::withLocalAddress(localAddress) : std::make_unique<CTrans>();
    t->setServer(server);
    t->setPort(port);
    return t;
}

int CQVLCommClass::exchange(uint16_t command, uint16_t version, MessagePtr payload, MessagePtr* reply, bool bind) {
    std::unique_ptr<CTrans> t = newTransport(bind);
    t->stepDetail = requestStep(command);
    MessagePtr header = createRequestHeader(command, version);
    t->storeMessage(header);
    if (payload) {
        // Callers may pass the payload finished or not; it is finalized here at most once.
        if (!payload->isFinished()) payload->finalize();
        t->storeMessage(payload);
    }
    if (!t->openConnection(connectTimeout, TransLogCallback())) return 2;
    bool sent = t->sendMessages(TransLogCallback());
    // Without a reply the result of sending decides. With one, a failed send does not end the
    // call: whether message 1 arrived decides, and *reply is null when it did not.
    if (!reply) {
        t->closeConnection();
        return sent ? 0 : 2;
    }
    t->getMessages(TransLogCallback(), nullptr, 15);
    *reply = t->getMessageIX(1);
    t->closeConnection();
    return *reply ? 0 : 2;
}

// Leaves the connection open for the caller to go on with or close. When no connection is made,
// *sent keeps its old value, so the caller sets it beforehand.
std::unique_ptr<CTrans> CQVLCommClass::startRequest(uint16_t command, uint16_t version, MessagePtr payload,
                                                    bool* sent) {
    std::unique_ptr<CTrans> t = newTransport(false);
    t->stepDetail = requestStep(command);
    MessagePtr header = createRequestHeader(command, version);
    t->storeMessage(header);
    if (payload) {
        if (!payload->isFinished()) payload->finalize();
        t->storeMessage(payload);
    }
    if (!t->openConnection(connectTimeout, TransLogCallback())) return nullptr;
    const bool ok = t->sendMessages(TransLogCallback());
    if (sent) *sent = ok;
    return t;
}

// With noConnection 1 a caller can tell the failures apart: 1 when nothing was connected, 2 when
// the batch was not sent.
int CQVLCommClass::oneWay(uint16_t command, uint16_t version, MessagePtr payload, int noConnection) {
    bool sent = false;
    std::unique_ptr<CTrans> t = startRequest(command, version, std::move(payload), &sent);
    if (!t) return noConnection;
    t->closeConnection();
    return sent ? 0 : 2;
}

MessagePtr receiveMessage(CTrans& t, uint8_t index) {
    t.getMessages(TransLogCallback(), nullptr, 15);
    return t.getMessageIX(index);
}

MessagePtr newMessage(size_t sizeHint, uint8_t index) {
    auto m = std::make_unique<CQVLMessage>();
    m->reset(sizeHint);
    m->index = index;
    return m;
}

// Message 1 of a received request; when it is missing and the operation
// closes, the session connection is closed and deleted first.
MessagePtr CQVLCommClass::takeRequestMessage(bool closeWhenMissing) {
    MessagePtr m = takeMessage1();
    if (!m && closeWhenMissing) dropSession();
    return m;
}

MessagePtr CQVLCommClass::takeMessage1() {
    if (!sessionConnection) return nullptr;
    return sessionConnection->getMessageIX(1);
}

// May be called repeatedly: without a session it does nothing, and afterwards the null pointer
// tells the other operations that the session is over.
void CQVLCommClass::dropSession() {
    if (sessionConnection) sessionConnection->closeConnection();
    sessionConnection.reset();
}

// The session serves one answer only, so anything still needed from it, such as the peer address,
// must be read before this call.
int CQVLCommClass::answerOnSession(MessagePtr message) {
    if (!sessionConnection) return 2;
    // What the request left unread is not echoed back with the answer.
    sessionConnection->clearMessages();
    sessionConnection->storeMessage(message);
    sessionConnection->sendMessages(TransLogCallback());
    dropSession();
    return 0;
}

int CQVLCommClass::readErrorReply(std::u16string& text, bool& flag) {
    MessagePtr m;
    if (sessionConnection) {
        sessionConnection->getMessages(TransLogCallback(), nullptr, 15);
        m = sessionConnection->getMessageIX(1);
    }
    // Both outputs are set on this path too, so the caller can show the text without testing the
    // result first.
    if (!m) {
        flag = false;
        text = u"Error reading reply from server ";
        sessionConnection.reset();
        return 2;
    }
    text = m->readWString();
    flag = m->readBool();
    sessionConnection.reset();
    return 0;
}

int CQVLCommClass::failed(const std::exception& e) {
    lastFailure_ = e.what();
    return 2;
}

// Falls back to 0 once the session is dropped, so read it before answering.
uint32_t CQVLCommClass::bytesTransferred() const {
    return sessionConnection ? sessionConnection->bytesTransferred() : 0;
}

int CQVLCommClass::getSessionRequestText(std::string& text) const {
    text = requestPeerAddress;
    return 0;
}

// ---- listener side -----------------------------------------------------------

bool CQVLCommClass::readRequestHeader() {
    // The flag starts out true, so a header is read only after it was set to false. It is set
    // again before receiving, which keeps a second call from waiting for another batch.
    if (headerRead) return true;
    headerRead = true;
    if (skipHeader) return true;
    try {
        if (!sessionConnection) return false;
        if (!sessionConnection->getMessages(TransLogCallback(), nullptr, 15)) {
            dropSession();
            return false;
        }
        MessagePtr m = sessionConnection->getMessageIX(0);
        if (!m) return false;
        // The version comes before the command on the wire; swapping the reads would exchange the
        // two values.
        requestVersion = m->readUInt16();
        requestCommand = m->readUInt16();
        sessionConnection->version = requestVersion;
        return true;
    } catch (const std::exception& e) {
        failed(e);
        return false;
    }
}

// Commands are 16-bit and unsigned, so -1 cannot be mistaken for one.
int CQVLCommClass::getRequestCommand() { return readRequestHeader() ? requestCommand : -1; }

int CQVLCommClass::readCommand44(std::string& lastText, std::string& peerAddress, uint16_t& value,
                                 std::string& firstText, std::string& secondText, uint32_t& number1,
                                 uint32_t& number2, uint32_t& number3, uint32_t& number4) {
    MessagePtr m = takeMessage1();
    if (!m) {
        dropSession();
        return 1;
    }
    if (requestVersion != 1) return 1;
    // The reads follow the wire order, not the parameter order: lastText is the first parameter
    // but the last field read.
    value = m->readUInt16();
    firstText = m->readString();
    secondText = m->readString();
    number1 = m->readUInt32();
    number2 = m->readUInt32();
    number3 = m->readUInt32();
    number4 = m->readUInt32();
    lastText = m->readString();
    // Must come before dropSession(), which frees the connection that is asked here.
    peerAddress = sessionConnection->getPeerAddress();
    dropSession();
    return 0;
}

// ---- typed records -----------------------------------------------------------

int CQVLCommClass::addInventoryPrinter(InventoryPrinterEntry entry) {
    // The non-throwing new turns a failed allocation of the entry into result 1 instead of an
    // exception.
    auto copy = std::unique_ptr<InventoryPrinterEntry>(new (std::nothrow) InventoryPrinterEntry(std::move(entry)));
    if (!copy) return 1;
    inventoryPrinters.push_back(std::move(copy));
    return 0;
}

int CQVLCommClass::addSyncJobRecord(SyncJobRecord record) {
    try {
        auto copy = std::unique_ptr<SyncJobRecord>(new (std::nothrow) SyncJobRecord(std::move(record)));
        if (!copy) return 1;
        // An exception while the list grows ends in the handler below, giving 2 with its text in
        // lastFailure_.
        syncJobRecords.push_back(std::move(copy));
        return 0;
    } catch (const std::exception& e) {
        return failed(e);
    }
}

int CQVLCommClass::sendTextPairReply(const std::string& first, const std::string& second) {
    auto m = std::make_unique<CQVLMessage>();
    // The size is only a hint and counts just the characters of both texts.
    m->reset(first.size() + second.size());
    m->index = 1;
    m->writeString(first);
    m->writeString(second);
    m->finalize();
    answerOnSession(std::move(m));
    return 0;
}

}  // namespace trans
