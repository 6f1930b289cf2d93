#pragma once
// The protocol's TCP connection: batches of messages with a count, a length
// and a checksum; raw blocks and file transfers on the same connection.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "trans/src/CQVLMessage.h"

namespace trans {

// Optional log sink: (text, error code, level 1..3). Empty: nothing is logged.
using TransLogCallback = std::function<void(const std::string& text, int code, int level)>;

// Largest batch a receiver takes.
constexpr uint32_t QVL_MAX_MESSAGE_SIZE = 128000;
// Largest raw block a receiver allocates (the protocol's blocks are a few
// hundred bytes up to driver configuration data).
constexpr uint32_t QVL_MAX_RAW_BLOCK_SIZE = 64u * 1024u * 1024u;

// What a listener knows of an accepted connection while another thread
// serves it: since when it waits for its peer, and a way to cut it off.
class ConnectionWatch {
public:
    using Clock = std::chrono::steady_clock;
    // Taken on the accepting thread: the connection waits for its request.
    explicit ConnectionWatch(int socket);
    // Since when the connection has been waiting for its peer without
    // getting what it waits for; nullopt while it does something else.
    std::optional<Clock::time_point> waitingSince() const;
    // Ends every wait of the connection at once and fails what follows.
    void cutOff();

    // What the connection has got from its peer since it was accepted.
    struct Progress {
        Clock::time_point accepted;
        uint64_t bytes = 0;
        std::optional<Clock::time_point> lastByte;
        bool waiting = false;  // waits for its peer now (and is not cut off)
    };
    Progress progress() const;
    // Counted by the connection's reads.
    void received(size_t bytes);

    // Called by the connection's own reads and sends around a wait for the
    // peer, and when its socket is about to be closed.
    void beginWait();
    void endWait();
    void detach();

private:

    mutable std::mutex mutex_;
    int socket_;
    bool waiting_ = true;
    bool cut_ = false;
    Clock::time_point since_;
    Clock::time_point accepted_;
    uint64_t bytes_ = 0;
    std::optional<Clock::time_point> lastByte_;
};

class ITransport {
public:
    virtual ~ITransport() = default;
    virtual void setServer(const std::string& server) = 0;
    virtual void setPort(uint16_t port) = 0;
    virtual bool openConnection(int timeoutSeconds, TransLogCallback log) = 0;
    virtual bool closeConnection() = 0;
    virtual void storeMessage(MessagePtr& message) = 0;
    virtual bool sendMessages(TransLogCallback log) = 0;
    virtual MessagePtr getMessageIX(uint8_t index) = 0;
    virtual bool getMessages(TransLogCallback log, const char* logPrefix, int countTimeoutSeconds) = 0;
    virtual uint16_t getVersion() = 0;
};

class CTrans : public ITransport {
public:
    static constexpr int kNoSocket = -1;

    CTrans();
    CTrans(const std::string& server, uint16_t port);
    // An accepted connection (descriptor 0 is a valid socket).
    explicit CTrans(int acceptedSocket);
    CTrans(const char* server, uint16_t port, int ignored);
    // Binds to `localAddress` before connecting; server and port set later.
    static std::unique_ptr<CTrans> withLocalAddress(const std::string& localAddress);
    ~CTrans() override;

    CTrans(const CTrans&) = delete;
    CTrans& operator=(const CTrans&) = delete;

    // ITransport
    void setServer(const std::string& server) override { server_ = server; }
    void setPort(uint16_t port) override { port_ = port; }
    bool openConnection(int timeoutSeconds, TransLogCallback log) override;
    bool closeConnection() override;
    // Takes a finished message over (the pointer becomes null); an unfinished
    // one throws TransException "Attempting to store a non rewinded message".
    void storeMessage(MessagePtr& message) override;
    void storeMessage(MessagePtr&& message) { storeMessage(message); }
    // Sends the stored messages as one batch (last stored first) and frees
    // them. False when there is no socket or a part could not be sent.
    bool sendMessages(TransLogCallback log) override;
    MessagePtr getMessageIX(uint8_t index) override;
    bool getMessages(TransLogCallback log, const char* logPrefix, int countTimeoutSeconds) override;
    uint16_t getVersion() override { return version; }

    bool iSocketConnect(int timeoutSeconds, TransLogCallback log);
    bool initWinsock();
    // Reads exactly n bytes. Time-out below 0: receiveTimeout; 0: none.
    // Returns the count (short when the peer closed), -2 time-out, -1 error.
    int iGetData(void* destination, size_t n, int timeoutSeconds, int* received = nullptr);
    uint8_t readByte();
    uint32_t readUInt32();
    int readExact(void* destination, size_t n);
    int readExact(void* destination, size_t n, int timeoutSeconds);
    int readSome(void* destination, size_t n, int timeoutSeconds);
    // One send of the whole range (SIGPIPE suppressed); bytes sent or -1.
    long sendRaw(const void* data, size_t length);

    uint32_t calcChecksum() const;
    bool checkChecksum(uint32_t value) const { return calcChecksum() == value; }
    static uint32_t checksumOf(const uint8_t* data, size_t length);
    bool hasMessage(uint8_t index) const;
    void clearMessages();
    size_t messageCount() const { return messages_.size(); }
    bool closeSocket();
    std::string getPeerAddress() const;

    // 0 listening, 1 socket, 2 bind, 3 listen.
    uint8_t listen(const std::string& bindAddress, uint16_t port, int ignored, const std::string& reject);
    uint8_t listenAny(uint16_t port, int ignored) { return listen("0.0.0.0", port, ignored, ""); }
    // Waits for a connection; kNoSocket only after abortAccept.
    int accept();
    // Wakes a waiting accept and makes it and later ones return kNoSocket.
    void abortAccept();
    // Port the socket is bound to (0 when none).
    uint16_t localPort() const;

    // Raw blocks and files. A block longer than maxRawBlockSize and a file
    // whose name is not a single path element are refused and the
    // connection is closed.
    bool sendData(const uint8_t* data, uint32_t length);
    bool receiveData(std::unique_ptr<uint8_t[]>& buffer, uint32_t& length);
    std::pair<std::unique_ptr<uint8_t[]>, uint32_t> receiveDataBuffer();
    std::vector<uint8_t> receiveDataVector();
    bool sendChunks(const uint8_t* data, uint32_t length);
    void discardInput();
    bool sendFile(FILE* file, const std::u16string& fileName, TransLogCallback log);
    bool sendFile(FILE* file, const std::u16string& fileName, uint8_t& acceptByte);
    bool sendFile(const std::string& path, const std::u16string& fileName);
    bool sendFile(const std::string& path, const std::u16string& fileName, uint8_t& acceptByte);
    bool sendBufferAsFile(const uint8_t* data, uint32_t length, const std::u16string& fileName);
    // Receives a file into `folder`. The received name must be a single path
    // element; `fileName` is in/out (see the file transfer rules). With
    // expectedFileSize set, a header announcing another size is declined
    // (accept byte 0) before anything is written, and false is returned.
    bool receiveFile(std::u16string& fileName, const std::string& folder, bool& accepted, TransLogCallback log);
    uint32_t bytesTransferred() const { return bytesTransferred_; }

    int socket() const { return socket_; }
    // Windows Sockets code of the last failed socket call of this object.
    int lastError() const { return lastError_; }
    // The errno value of that failure (for messages in words).
    int lastSystemError() const { return lastErrno_; }
    uint32_t lastChecksum() const { return lastChecksum_; }
    const std::string& server() const { return server_; }
    uint16_t port() const { return port_; }

    std::string localAddress;
    uint32_t transferSize = 0;
    uint32_t receiveTimeout = 500;
    uint16_t chunkSize = 10000;
    std::string rejectText;
    // Names the batches of sendMessages in the crash steps
    // (platform/crashpoint/CrashPoint.h): a request says its command.
    std::string stepDetail = "server protocol";
    uint32_t maxRawBlockSize = QVL_MAX_RAW_BLOCK_SIZE;
    uint16_t version = 0;
    // The size the receiver was told before the file transfer (a ticket).
    std::optional<uint32_t> expectedFileSize;
    // Seconds that any one wait for the peer may last, whatever the caller
    // asked (reads, a batch's data piece by piece, sends that cannot go
    // out); 0: no bound. Set on accepted connections.
    uint32_t peerWaitLimit = 0;
    // Set on accepted connections whose listener may cut them off.
    std::shared_ptr<ConnectionWatch> watch;
    // Bytes per second a peer must keep up (0: none): each byte received
    // extends the wait for the rest by its share of a second, up to the
    // whole wait again, so a slow peer that keeps sending is served and one
    // that dribbles below the rate runs out of time.
    uint32_t minimumRate = 0;
    // When set, no wait of the connection lasts past it (a transfer's
    // deadline from its size).
    std::optional<std::chrono::steady_clock::time_point> transferDeadline;

private:
    void reject();
    uint8_t offerFile(uint32_t size, const std::u16string& fileName, bool withMark, int pauseMs);
    bool pumpFile(FILE* file, uint32_t size);
    bool sendAll(const void* data, size_t length);
    bool waitWritable();
    // The wait in seconds (0: none) for a caller's time-out (below 0:
    // receiveTimeout), bounded by peerWaitLimit.
    int64_t boundedWait(int timeoutSeconds) const;
    // The earlier of transferDeadline and a header's deadline, if any.
    std::optional<std::chrono::steady_clock::time_point> wholeDeadline() const;
    std::optional<std::chrono::steady_clock::time_point> headerDeadline_;
    int captureError();
    void setNoDelay();

    bool winsockStarted_ = false;
    std::string server_;
    uint16_t port_ = 0;
    uint32_t lastChecksum_ = 0;
    std::vector<uint8_t> buffer_;
    std::list<MessagePtr> messages_;
    int socket_ = kNoSocket;
    uint32_t bytesTransferred_ = 0;
    int lastError_ = 0;
    int lastErrno_ = 0;
    std::atomic<bool> acceptAborted_{false};
    static constexpr size_t kReadAhead = 4096;
    std::unique_ptr<uint8_t[]> readAhead_;
    size_t readAheadPos_ = 0;
    size_t readAheadLen_ = 0;
    mutable std::string peerAddress_;
};

}  // namespace trans

using trans::ITransport;
using trans::TransLogCallback;
