#pragma once
// A TCP connection to a printer, plain or over TLS, with a deadline on each
// operation. Results are Windows Sockets numbers (see TcpClient.h).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "service/network/CancelFlag.h"

namespace quorvel::network {

// Time-out selectors of setTimeout.
constexpr uint32_t kTimeoutResolve = 1;
constexpr uint32_t kTimeoutConnect = 2;
constexpr uint32_t kTimeoutWrite = 4;
constexpr uint32_t kTimeoutRead = 8;
constexpr uint32_t kTimeoutAll = 15;

// Result codes of connect, write and read besides the Windows Sockets ones.
constexpr int32_t kResultOk = 0;
constexpr int32_t kResultNoAddress = 1;
constexpr int32_t kResultHandshakeFailed = 2;
constexpr int32_t kResultOtherError = -1;
// A wait given up because the cancel flag was set (WSAEINTR).
constexpr int32_t kResultCancelled = 10004;

class TcpClientInterface {
public:
    virtual ~TcpClientInterface() = default;
    // Sets each time-out whose bit is in `mask` to `seconds` (0: no deadline).
    virtual void setTimeout(uint32_t seconds, uint32_t mask) = 0;
    virtual int32_t connect(const std::string& host, uint16_t port) = 0;
    // Sends all `length` bytes; `written` receives what went out.
    virtual int32_t write(const void* data, size_t length, size_t& written) = 0;
    // Waits for at least one byte; 0 with 0 bytes at the end of the stream.
    virtual int32_t read(void* buffer, size_t length, size_t& received) = 0;
    // 1 stop sending, 2 stop receiving, 3 both.
    virtual bool shutdown(int how) = 0;
    virtual bool close() = 0;

    // Once `flag` (null: none) is cancelled, a write or read gives up at
    // once with kResultCancelled, also one that waits for the peer. The flag
    // must outlive its use here.
    virtual void setCancelFlag(const CancelFlag* flag) { (void)flag; }
    // Waits until the peer has acknowledged every byte written so far (the
    // kernel's send queue is empty): 0. A write only puts bytes into this
    // side's buffer; this tells that they reached the peer. 10060 when the
    // peer took none of them for `seconds` (0: no deadline), the
    // connection's error (10054 for a reset) when it ended first,
    // kResultCancelled on a cancel. A client that cannot tell answers 0.
    virtual int32_t waitForAcknowledgement(uint32_t seconds) {
        (void)seconds;
        return kResultOk;
    }
    // The bytes written that the peer has not acknowledged (0 where unknown).
    virtual uint64_t unacknowledged() { return 0; }
    // Closes the connection abortively (a reset): what is still buffered for
    // the peer is dropped, not delivered.
    virtual void abort() { close(); }
    // How writeFile and writeFramedFile take a file's bytes: through a
    // buffer of the client's (the default), or straight from the page cache
    // (sendfile) where the connection is plain TCP. A printer that reads in
    // small pieces (lpd) takes buffered writes faster; one that reads large
    // ones takes the page cache's bytes as fast, and they cost no copy here.
    enum class FileSending { buffered, pageCache };
    virtual void setFileSending(FileSending how) { (void)how; }
    // Sends up to `length` bytes read from the open file `fd` at its current
    // position; `written` receives how many of them went out. Fewer than
    // `length` with result 0 means the file ended. A read error of the file
    // gives -1.
    int32_t writeFile(int fd, size_t length, size_t& written) { return writeFramedFile(fd, length, written, {}, {}); }
    // The same between two framing texts (an HTTP chunk's size line and its
    // line end): `before` goes out first; `after` only once all `length`
    // bytes have gone out. A buffered send writes at most `piece` bytes at a
    // time (0: the client's buffer, 1 MiB).
    virtual int32_t writeFramedFile(int fd, size_t length, size_t& written, std::string_view before,
                                    std::string_view after, size_t piece = 0);
};

// Reads into `buffer` until a read fails or brings nothing; the bytes read
// are added up into `total` when given. Returns the last read's result.
int32_t receiveAndDiscardAll(TcpClientInterface& client, void* buffer, size_t length, uint64_t* total = nullptr);

}  // namespace quorvel::network
