/*
 * Speaks the protocol over a TCP socket: connecting or listening, message batches, raw blocks and
 * files. Stored messages wait in a queue that sendMessages empties into one frame, and getMessages
 * refills the same queue from the peer, so an exchange alternates between the two. Reads run
 * through iGetData, which keeps bytes read ahead and applies the deadlines, and sends wait in
 * waitWritable. Block and file transfers add one-byte answers that both ends must read in step. A
 * ConnectionWatch lets another thread see how long the peer has been waited for and cut the
 * connection.
 */
#include "trans/src/CTrans.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "foundation/src/network/IPAddress.h"
#include "platform/PollTime.h"
#include "platform/WinError.h"
#include "platform/bytes/ByteCursor.h"
#include "platform/crashpoint/CrashPoint.h"
#include "platform/paths/Paths.h"
#include "platform/text/Text.h"
#include "trans/src/HexConvert.h"
#include "trans/src/UTFConverter.h"

namespace trans {

namespace {

using Clock = std::chrono::steady_clock;

void sleepMs(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void logIf(const TransLogCallback& log, const std::string& text, int code, int level) {
    if (log) log(text, code, level);
}

uint32_t getLE32(const uint8_t* p) { return platform::bytes::ByteReader(p, 4).u32(); }

// File-transfer name: UTF-16 big-endian bytes, either with a terminating zero
// unit or with a leading mark.
std::vector<uint8_t> encodeFileName(const std::u16string& name, bool withMark) {
    unicode::UTFConverter conv;
    conv.setUTF16(name);
    std::u16string units = conv.toUTF16(withMark, 0);
    // The zero unit is part of the announced length: two plain letters make 6 bytes here, and the
    // same 6 with a mark instead.
    if (!withMark) units.push_back(0);
    std::vector<uint8_t> out;
    platform::bytes::ByteWriter(out).units(units);  // host-order units already hold the big-endian bytes
    return out;
}

// The dot belongs to the extension, and a name that merely starts with one has none: "a.tar.gz"
// gives ".gz", ".profile" gives nothing.
std::u16string extensionOf(const std::u16string& name) {
    if (name == u"." || name == u"..") return {};
    size_t pos = name.rfind(u'.');
    if (pos == std::u16string::npos || pos == 0) return {};
    return name.substr(pos);
}

std::u16string stemOf(const std::u16string& name) {
    std::u16string ext = extensionOf(name);
    return name.substr(0, name.size() - ext.size());
}

}  // namespace

// accepted_ is copied from since_, so since_ has to be declared ahead of it: members are
// initialised in declaration order.
ConnectionWatch::ConnectionWatch(int socket) : socket_(socket), since_(Clock::now()), accepted_(since_) {}

ConnectionWatch::Progress ConnectionWatch::progress() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return Progress{accepted_, bytes_, lastByte_, waiting_ && !cut_};
}

void ConnectionWatch::received(size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    bytes_ += bytes;
    lastByte_ = Clock::now();
}

std::optional<ConnectionWatch::Clock::time_point> ConnectionWatch::waitingSince() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!waiting_ || cut_) return std::nullopt;
    return since_;
}

// Shuts the socket down without closing it, as the descriptor belongs to the CTrans. A thread
// blocked in poll then wakes and its read sees the end of the stream. Holding the mutex matters:
// closeSocket calls detach before close, so this cannot hit a descriptor number already given to
// another connection.
void ConnectionWatch::cutOff() {
    std::lock_guard<std::mutex> lock(mutex_);
    cut_ = true;
    if (socket_ != CTrans::kNoSocket) ::shutdown(socket_, SHUT_RDWR);
}

// A wait that follows a finished one starts now; the first one (for the
// request) counts from the accept.
void ConnectionWatch::beginWait() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!waiting_) since_ = Clock::now();
    waiting_ = true;
}

void ConnectionWatch::endWait() {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_ = false;
}

void ConnectionWatch::detach() {
    std::lock_guard<std::mutex> lock(mutex_);
    socket_ = CTrans::kNoSocket;
    waiting_ = false;
}

namespace {

// Marks the connection as waiting for its peer for one read or send.
struct PeerWait {
    // The destructor ends the wait on each way out, exceptions included. Without a watch both ends
    // do nothing.
    explicit PeerWait(ConnectionWatch* w) : watch(w) {
        if (watch) watch->beginWait();
    }
    ~PeerWait() {
        if (watch) watch->endWait();
    }
    ConnectionWatch* watch;
};

}  // namespace

CTrans::CTrans() = default;

CTrans::CTrans(const std::string& server, uint16_t port) : server_(server), port_(port) {}

CTrans::CTrans(int acceptedSocket) : socket_(acceptedSocket) {}

CTrans::CTrans(const char* server, uint16_t port, int) : server_(server ? server : ""), port_(port) {}

std::unique_ptr<CTrans> CTrans::withLocalAddress(const std::string& local) {
    auto t = std::make_unique<CTrans>();
    t->localAddress = local;
    return t;
}

CTrans::~CTrans() {
    if (socket_ != kNoSocket) closeSocket();
    messages_.clear();
}

// Has to run before another system call can change errno. The raw value and its Windows
// counterpart are both kept, the latter being what the logs show.
int CTrans::captureError() {
    lastErrno_ = errno;
    lastError_ = static_cast<int>(platform::win::wsaFromErrno(errno));
    return lastError_;
}

void CTrans::setNoDelay() {
    int one = 1;
    ::setsockopt(socket_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool CTrans::initWinsock() {
    winsockStarted_ = true;
    return true;
}

bool CTrans::openConnection(int timeoutSeconds, TransLogCallback log) {
    return iSocketConnect(timeoutSeconds, std::move(log));
}

bool CTrans::closeConnection() {
    closeSocket();
    return true;
}

// Takes ownership of a finished message; on the exception the caller keeps it. New messages go in
// front, so A then B leave as B, A. getMessages puts them in front again, and the peer's queue
// reads A, B, which makes getMessageIX find the first stored one first among equal indexes.
void CTrans::storeMessage(MessagePtr& message) {
    if (!message || !message->isFinished()) throw TransException("Attempting to store a non rewinded message");
    messages_.push_front(std::move(message));
}

// Takes the first match out of the queue, so a second call with the same index gives the next one
// or null.
MessagePtr CTrans::getMessageIX(uint8_t idx) {
    for (auto it = messages_.begin(); it != messages_.end(); ++it) {
        if ((*it)->index == idx) {
            MessagePtr m = std::move(*it);
            messages_.erase(it);
            return m;
        }
    }
    return nullptr;
}

bool CTrans::hasMessage(uint8_t idx) const {
    for (const auto& m : messages_)
        if (m->index == idx) return true;
    return false;
}

void CTrans::clearMessages() { messages_.clear(); }

// Opens a non-blocking socket and waits for the connect itself, so that the timeout holds; zero or
// less means 8 seconds. A connection still open is closed first. Resolving the name happens before
// that wait begins and is not counted in it.
bool CTrans::iSocketConnect(int timeoutSeconds, TransLogCallback log) {
    const int wait = timeoutSeconds <= 0 ? 8 : timeoutSeconds;
    initWinsock();
    if (socket_ != kNoSocket) closeSocket();
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) {
        logIf(log, "CTrans::iSocketConnect socket()", captureError(), 3);
        socket_ = kNoSocket;
        return false;
    }
    socket_ = s;
    // Bytes read ahead on an earlier connection must not reach the reads of the new one.
    readAheadPos_ = readAheadLen_ = 0;
    peerAddress_.clear();
    if (!localAddress.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (::inet_pton(AF_INET, localAddress.c_str(), &local.sin_addr) == 1)
            (void)::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    quorvel::network::IPAddress address;
    try {
        address = quorvel::network::resolveHostAddress(server_);
    } catch (const std::exception& e) {
        logIf(log, std::string("CTrans::iSocketConnect cannot resolve ") + server_ + ": " + e.what(), 0, 2);
        address = quorvel::network::IPAddress();
    }
    if (address.isUnspecified()) {
        lastError_ = static_cast<int>(platform::win::WSAHOST_NOT_FOUND);
        logIf(log, "CTrans::iSocketConnect  failed (" + server_ + ")", 0, 2);
        return false;
    }

    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(port_);
    std::memcpy(&peer.sin_addr, address.v4Bytes(), 4);

    // The socket stays non-blocking: reads wait in poll, sends in sendAll.
    std::string failure;
    int code = 0;
    int rc = ::connect(s, reinterpret_cast<sockaddr*>(&peer), sizeof peer);
    if (rc == 0) {
        setNoDelay();
        return true;
    }
    // A non-blocking connect normally reports EINPROGRESS; poll then signals when the attempt has
    // ended, well or badly.
    if (errno == EINPROGRESS || errno == EAGAIN || errno == EINTR) {
        pollfd p{s, POLLOUT, 0};
        auto deadline = Clock::now() + std::chrono::seconds(wait);
        int pr;
        for (;;) {
            // The deadline is absolute, so an interrupted poll goes on with the time left instead
            // of starting over.
            pr = ::poll(&p, 1, platform::pollMilliseconds(deadline));
            if (pr < 0 && errno == EINTR) continue;
            break;
        }
        if (pr < 0) {
            code = captureError();
            failure = "CTrans::iSocketConnect select failed (";
        } else if (pr == 0) {
            code = lastError_ = static_cast<int>(platform::win::WSAETIMEDOUT);
            failure = "CTrans::iSocketConnect select timeout (";
        } else {
            int soError = 0;
            socklen_t len = sizeof soError;
            // A failed connect makes the socket writable too, so SO_ERROR has to tell success from
            // failure.
            if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &soError, &len) != 0) soError = errno;
            if (!(p.revents & POLLOUT) && !(p.revents & (POLLERR | POLLHUP))) {
                code = lastError_ = static_cast<int>(platform::win::wsaFromErrno(soError));
                failure = "CTrans::iSocketConnect FD_ISSET writefds failed (";
            } else if (soError != 0 || (p.revents & (POLLERR | POLLHUP))) {
                // An error event without a code is reported as a refused connection, so that the
                // log does not carry 0.
                if (soError == 0) soError = ECONNREFUSED;
                code = lastError_ = static_cast<int>(platform::win::wsaFromErrno(soError));
                failure = "CTrans::iSocketConnect FD_ISSET Err (";
            } else {
                setNoDelay();
                return true;
            }
        }
    } else {
        code = captureError();
        failure = "CTrans::iSocketConnect connect failed (";
    }
    logIf(log, failure + server_ + ")", code, 2);
    ::shutdown(s, SHUT_RDWR);
    ::close(s);
    socket_ = kNoSocket;
    return false;
}

// Gives the wait in seconds, where 0 means no limit. A negative argument stands for
// receiveTimeout, and a nonzero peerWaitLimit caps the result, unlimited waits included: with
// receiveTimeout 30 and a limit of 20, both -1 and 0 give 20, while 5 stays 5.
int64_t CTrans::boundedWait(int timeoutSeconds) const {
    int64_t t = timeoutSeconds < 0 ? static_cast<int64_t>(receiveTimeout) : timeoutSeconds;
    if (peerWaitLimit != 0 && (t == 0 || t > int64_t(peerWaitLimit))) t = peerWaitLimit;
    return t;
}

// The earlier of the two overall deadlines, or the one that is set. Unlike the result of
// boundedWait it is a fixed moment, so it does not start again with the next read.
std::optional<Clock::time_point> CTrans::wholeDeadline() const {
    if (transferDeadline && headerDeadline_) return std::min(*transferDeadline, *headerDeadline_);
    return transferDeadline ? transferDeadline : headerDeadline_;
}

// Reads until n bytes are there and gives the count; fewer mean that the peer closed or reset the
// connection. -1 is a socket error and -2 an expired wait, for which received still tells how many
// bytes were taken off the stream. Arrived data is tried before the deadline is looked at, so
// bytes already waiting are delivered even after it.
int CTrans::iGetData(void* destination, size_t n, int timeoutSeconds, int* received) {
    if (socket_ == kNoSocket) throw TransException("iGetData(): Socket operation on invalid socket");
    PeerWait marked(watch.get());
    const int64_t t = boundedWait(timeoutSeconds);
    const auto whole = wholeDeadline();
    const bool hasDeadline = t > 0 || whole.has_value();
    auto deadline = t > 0 ? Clock::now() + std::chrono::seconds(t) : Clock::time_point::max();
    // Bytes that came: counted, and with a minimum rate their share of a
    // second added to the wait (never past a whole wait from now).
    auto progressed = [&](size_t bytes) {
        if (watch) watch->received(bytes);
        if (minimumRate == 0 || t <= 0) return;
        const auto now = Clock::now();
        // At a rate of 1000, 500 bytes add half a second. The cap at t seconds from now keeps a
        // fast start from saving up time for a later stall.
        deadline = std::min(deadline + std::chrono::microseconds(uint64_t(bytes) * 1000000 / minimumRate),
                            now + std::chrono::seconds(t));
    };
    uint8_t* dst = static_cast<uint8_t*>(destination);
    size_t got = 0;
    while (got < n) {
        // Bytes read ahead by an earlier call come first.
        if (readAheadPos_ < readAheadLen_) {
            size_t k = std::min(n - got, readAheadLen_ - readAheadPos_);
            std::memcpy(dst + got, readAhead_.get() + readAheadPos_, k);
            readAheadPos_ += k;
            got += k;
            continue;
        }
        // A small read takes whatever has arrived, up to kReadAhead bytes, in
        // one call; the rest waits for the next reads.
        const size_t want = n - got;
        // Large reads go straight into the destination and ask for no more than is wanted. Small
        // ones fill the read-ahead buffer, which can take in bytes of the next field; reading the
        // socket past iGetData would therefore lose data.
        const bool direct = want >= kReadAhead;
        if (!direct && !readAhead_) readAhead_.reset(new uint8_t[kReadAhead]);
        ssize_t r = direct ? ::recv(socket_, dst + got, want, MSG_DONTWAIT)
                           : ::recv(socket_, readAhead_.get(), kReadAhead, MSG_DONTWAIT);
        if (r > 0) {
            progressed(static_cast<size_t>(r));
            if (direct) {
                got += static_cast<size_t>(r);
            } else {
                readAheadPos_ = 0;
                readAheadLen_ = static_cast<size_t>(r);
            }
            continue;
        }
        if (r == 0) break;  // orderly close
        int e = errno;
        if (e == EINTR) continue;
        // A reset ends the read like a close, so bytes that came before it still count; the error
        // is kept for the log.
        if (e == ECONNRESET) {
            captureError();
            break;
        }
        if (e != EAGAIN && e != EWOULDBLOCK) {
            captureError();
            if (received) *received = 0;
            return -1;
        }
        int waitMs = -1;
        if (hasDeadline) {
            const auto end = whole ? std::min(deadline, *whole) : deadline;
            const int left = platform::pollMilliseconds(end);
            if (left == 0) {
                lastError_ = static_cast<int>(platform::win::WSAEWOULDBLOCK);
                if (received) *received = static_cast<int>(got);
                return -2;
            }
            // The poll is cut at a minute and the loop works out the time left again; without a
            // deadline, -1 waits until something happens.
            waitMs = std::min(left, 60000);
        }
        pollfd p{socket_, POLLIN, 0};
        int pr = ::poll(&p, 1, waitMs);
        if (pr < 0 && errno != EINTR) {
            captureError();
            if (received) *received = 0;
            return -1;
        }
    }
    if (received) *received = static_cast<int>(got);
    return static_cast<int>(got);
}

int CTrans::readExact(void* destination, size_t n) { return readExact(destination, n, -1); }

// Gives n or a negative value: a short read becomes -1, so callers can compare with n alone. The
// overload without a timeout passes -1, meaning receiveTimeout.
int CTrans::readExact(void* destination, size_t n, int timeoutSeconds) {
    int r = iGetData(destination, n, timeoutSeconds);
    if (r < 0) return r;
    if (static_cast<size_t>(r) != n) return -1;
    return r;
}

int CTrans::readSome(void* destination, size_t n, int timeoutSeconds) {
    return iGetData(destination, n, timeoutSeconds);
}

uint8_t CTrans::readByte() {
    uint8_t b = 0;
    readExact(&b, 1);
    return b;
}

uint32_t CTrans::readUInt32() {
    uint8_t b[4] = {};
    readExact(b, 4);
    return getLE32(b);
}

// Waits for room in the send buffer. boundedWait(0) leaves out receiveTimeout, so only
// peerWaitLimit and the whole deadline bound a send. The cap of 3600 seconds keeps the
// milliseconds, 3600000, well inside an int.
bool CTrans::waitWritable() {
    PeerWait marked(watch.get());
    pollfd p{socket_, POLLOUT, 0};
    const int64_t t = boundedWait(0);
    int waitMs = t != 0 ? static_cast<int>(std::min<int64_t>(t, 3600) * 1000) : -1;
    if (const auto whole = wholeDeadline()) {
        const int capped = std::min(platform::pollMilliseconds(*whole), 3600 * 1000);
        waitMs = waitMs < 0 ? capped : std::min(waitMs, capped);
    }
    for (;;) {
        int pr = ::poll(&p, 1, waitMs);
        if (pr < 0 && errno == EINTR) continue;
        if (pr == 0) {
            // A poll that times out sets no error of its own; setting errno makes the caller's
            // captureError record a timeout rather than the earlier EAGAIN.
            errno = ETIMEDOUT;
            return false;
        }
        return pr > 0 && (p.revents & POLLOUT);
    }
}

bool CTrans::sendAll(const void* data, size_t length) {
    if (socket_ == kNoSocket) {
        lastError_ = static_cast<int>(platform::win::WSAENOTSOCK);
        return false;
    }
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (length > 0) {
        // send may take a part, so the loop goes on behind it. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE, which by default would end the process.
        ssize_t r = ::send(socket_, p, length, MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitWritable()) continue;
            captureError();
            return false;
        }
        p += r;
        length -= static_cast<size_t>(r);
    }
    return true;
}

// All or nothing: the full length or -1, so loops over pieces need not handle partial counts.
long CTrans::sendRaw(const void* data, size_t length) {
    return sendAll(data, length) ? static_cast<long>(length) : -1;
}

// Adds the bytes up in 32 bits, wrapping on overflow: 1, 2 and 255 give 258.
uint32_t CTrans::checksumOf(const uint8_t* data, size_t length) {
    uint32_t sum = 0;
    for (size_t i = 0; i < length; ++i) sum += data[i];
    return sum;
}

uint32_t CTrans::calcChecksum() const { return checksumOf(buffer_.data(), buffer_.size()); }

// Flattens the queue into one buffer and sends it behind a 9-byte header. The queue is emptied
// before the send starts, so after a failure the messages have to be built and stored again. An
// empty queue still sends a header, with count and length 0.
bool CTrans::sendMessages(TransLogCallback log) {
    bool result = socket_ != kNoSocket;
    size_t total = 0;
    for (const auto& m : messages_) total += m->size();
    try {
        buffer_.resize(total);
    } catch (const std::bad_alloc&) {
        clearMessages();
        return false;
    }
    size_t at = 0;
    for (const auto& m : messages_) {
        std::memcpy(buffer_.data() + at, m->rawBytes().data(), m->size());
        at += m->size();
    }
    const uint8_t count = static_cast<uint8_t>(messages_.size());
    clearMessages();
    platform::crashpoint::step("send", stepDetail);
    lastChecksum_ = calcChecksum();

    // Count, length and checksum go out with the data in one write: the
    // bytes are those of four separate sends, without waiting on
    // acknowledgements between them.
    std::vector<uint8_t> headerBytes;
    platform::bytes::ByteWriter(headerBytes).u8(count).u32(static_cast<uint32_t>(total)).u32(lastChecksum_);
    uint8_t* const header = headerBytes.data();
    static const char* const kTexts[4] = {
        "CTrans::sendMessages send message count failed", "CTrans::sendMessages send message size failed",
        "CTrans::sendMessages send message checksum failed", "CTrans::sendMessages send message data failed"};
    static const size_t kEnds[4] = {1, 5, 9, 0};

    size_t sent = 0;
    const size_t all = 9 + total;
    bool failed = false;
    if (socket_ == kNoSocket) {
        lastError_ = static_cast<int>(platform::win::WSAENOTSOCK);
        failed = true;
    }
    while (!failed && sent < all) {
        iovec iov[2];
        int n = 0;
        if (sent < 9) iov[n++] = {header + sent, 9 - sent};
        // Works out what is left of both parts after a partial send: at sent 7 two header bytes
        // and all data remain, at sent 12 the header is done and the data goes on from byte 3.
        size_t dataFrom = sent < 9 ? 0 : sent - 9;
        if (total > dataFrom) iov[n++] = {buffer_.data() + dataFrom, total - dataFrom};
        msghdr mh{};
        mh.msg_iov = iov;
        mh.msg_iovlen = static_cast<size_t>(n);
        ssize_t r = ::sendmsg(socket_, &mh, MSG_NOSIGNAL);
        if (r < 0) {
            if (errno == EINTR) continue;
            if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitWritable()) continue;
            captureError();
            failed = true;
            break;
        }
        sent += static_cast<size_t>(r);
    }
    if (failed) {
        // Logs each part that did not get out whole: stopping at 5 reports the checksum and the
        // data, but not count and length.
        for (int part = 0; part < 4; ++part) {
            size_t end = part == 3 ? all : kEnds[part];
            if (part == 3 && total == 0) break;  // no data part to send
            if (sent < end) logIf(log, kTexts[part], lastError_, 2);
        }
        result = false;
    }
    buffer_.clear();
    buffer_.shrink_to_fit();
    if (!failed) platform::crashpoint::step("sent", stepDetail);
    return result;
}

// Answers a peer whose frame header could not be taken with plain text instead of a frame. The
// text is cut to 127 characters and goes out with its terminating zero.
void CTrans::reject() {
    char text[128] = {};
    if (rejectText.empty()) rejectText = "QVL - Unknown Command";
    std::snprintf(text, sizeof text, "%s", rejectText.c_str());
    sendRaw(text, std::strlen(text) + 1);
}

// Reads one frame in the order sendMessages writes it: count, length, checksum, data. Failures
// while taking the header are answered with reject(); later ones just give false. A malformed
// message throws instead, with the messages parsed before it still in the queue.
bool CTrans::getMessages(TransLogCallback log, const char* prefix, int countTimeout) {
    if (socket_ == kNoSocket) return false;
    // Also drops messages stored but not yet sent, as both directions use one queue.
    clearMessages();
    const bool logging = static_cast<bool>(log) && prefix != nullptr;
    auto say = [&](const char* text, int code) {
        if (logging) log(std::string(prefix) + text, code, 2);
    };
    // Durations on the monotonic clock: a step of the wall clock is no wait.
    using Clock = std::chrono::steady_clock;
    auto lasted = [&](const char* text, Clock::time_point from) {
        if (!logging) return;
        const long long secs = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - from).count();
        if (secs >= 2) {
            char line[160];
            std::snprintf(line, sizeof line, text, secs);
            log(std::string(prefix) + line, lastError_, 2);
        }
    };

    const Clock::time_point t0 = Clock::now();
    uint8_t count = 0;
    int r = readExact(&count, 1, countTimeout);
    lasted(" CTrans::getMessages get message count lasted %lld seconds", t0);
    if (r != 1) {
        say(" CTrans::getMessages get message count failed", lastError_);
        reject();
        return false;
    }
    // Length and checksum in one wait: the header is bounded as a whole.
    const Clock::time_point t1 = Clock::now();
    uint8_t b8[8];
    int got = 0;
    r = iGetData(b8, sizeof b8, 15, &got);
    // got is filled in on a timeout too, so it tells which field is missing: below 4 the length,
    // from 4 to 7 the checksum.
    if (got < 4) {
        lasted(" CTrans::getMessages get message len lasted %lld seconds", t1);
        say(" CTrans::getMessages get message len failed", lastError_);
        reject();
        return false;
    }
    if (got < 8) {
        lasted(" CTrans::getMessages get message checksum lasted %lld seconds", t1);
        say(" CTrans::getMessages get checksum failed", lastError_);
        reject();
        return false;
    }
    lasted(" CTrans::getMessages get message len lasted %lld seconds", t1);
    const uint32_t length = getLE32(b8);
    const uint32_t checksum = getLE32(b8 + 4);
    // Checked before the buffer is allocated, as the length comes from the peer.
    if (length > QVL_MAX_MESSAGE_SIZE) {
        say(" CTrans::getMessages raw_total_data_len > QVL_MAX_MESSAGE_SIZE", 0);
        reject();
        return false;
    }
    try {
        buffer_.assign(length, 0);
    } catch (const std::bad_alloc&) {
        say(" CTrans::getMessages failed to allocate buffer", 0);
        return false;
    }
    const Clock::time_point t3 = Clock::now();
    // Piece by piece: the wait is for progress, not for the whole batch.
    const size_t piece = chunkSize ? chunkSize : length;
    r = 0;
    for (uint32_t got = 0; got < length;) {
        // With 10 bytes and a chunkSize of 4 this reads 4, 4 and 2, each under a wait of its own.
        const int k = readExact(buffer_.data() + got, std::min<size_t>(piece, length - got));
        if (k <= 0) {
            r = k < 0 ? k : -1;
            break;
        }
        got += static_cast<uint32_t>(k);
        r = static_cast<int>(got);
    }
    lasted(" CTrans::getMessages get raw data lasted %lld seconds", t3);
    if (r < 0 || static_cast<uint32_t>(r) != length) {
        say(" CTrans::getMessages get raw data failed", lastError_);
        return false;
    }
    if (!checkChecksum(checksum)) {
        say(" CTrans::getMessages checksum error", 0);
        return false;
    }
    static const uint8_t kEmpty = 0;
    size_t offset = 0;
    for (unsigned i = 0; i < count; ++i) {
        auto m = std::make_unique<CQVLMessage>();
        try {
            // parse silently returns on a null pointer. A real address makes a frame that counts
            // messages but has no data fail with an exception.
            const uint8_t* base = buffer_.empty() ? &kEmpty : buffer_.data();
            m->parse(base + offset, length - offset);
        } catch (CQVLMessageParserException& e) {
            e.setRawData(bytesToHex(buffer_.data(), std::min<size_t>(length, 1024)));
            throw;
        }
        // size() equals the bytes used on the wire and is at least 5, so the offset moves on; a
        // count larger than the data holds runs into parse's length check.
        offset += m->size();
        messages_.push_front(std::move(m));
    }
    return true;
}

bool CTrans::closeSocket() {
    if (socket_ == kNoSocket) return true;
    int s = socket_;
    // Cleared first, so that a repeated close finds nothing to do. detach has to come before
    // ::close, after which the number may belong to another connection.
    socket_ = kNoSocket;
    if (watch) watch->detach();
    readAheadPos_ = readAheadLen_ = 0;
    peerAddress_.clear();
    int failures = 0;
    while (::shutdown(s, SHUT_RD) != 0) {
        // Not connected (a listening or never-connected socket): nothing to shut down.
        if (errno == ENOTCONN || errno == EBADF || errno == ENOTSOCK) break;
        if (++failures >= 11) break;
        sleepMs(50);
    }
    ::close(s);
    return true;
}

std::string CTrans::getPeerAddress() const {
    if (socket_ == kNoSocket) return {};
    if (!peerAddress_.empty()) return peerAddress_;  // a connected peer does not change
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getpeername(socket_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
    char buf[INET_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, buf, sizeof buf);
    } else if (ss.ss_family == AF_INET6) {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
        // Only IPv4 text is given out: a mapped IPv6 address carries it in its last four bytes,
        // from offset 12, and other IPv6 peers yield an empty string.
        if (!IN6_IS_ADDR_V4MAPPED(&s6->sin6_addr)) return {};
        ::inet_ntop(AF_INET, reinterpret_cast<uint8_t*>(&s6->sin6_addr) + 12, buf, sizeof buf);
    } else {
        return {};
    }
    peerAddress_ = buf;
    return peerAddress_;
}

// Results: 0 listening, 1 no socket, 2 address not usable or not bound, 3 listen refused.
// bindAddress must be an IPv4 address in digits, as no name lookup is done.
uint8_t CTrans::listen(const std::string& bindAddress, uint16_t port, int, const std::string& reject) {
    initWinsock();
    rejectText = reject.empty() ? "QVL - Unknown command\n" : reject;
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
        captureError();
        return 1;
    }
    // Lets a restarted server bind the port while connections of the previous run are still in
    // TIME_WAIT.
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (::inet_pton(AF_INET, bindAddress.c_str(), &a.sin_addr) != 1 ||
        ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        captureError();
        ::close(s);
        socket_ = kNoSocket;
        return 2;
    }
    if (::listen(s, SOMAXCONN) != 0) {
        captureError();
        ::close(s);
        socket_ = kNoSocket;
        return 3;
    }
    socket_ = s;
    return 0;
}

// Blocks until a connection comes or abortAccept is called. The caller owns the returned
// descriptor. The abort flag is looked at before and after accept4, because the shutdown in
// abortAccept wakes the call with an error that would otherwise be retried.
int CTrans::accept() {
    bool first = true;
    for (;;) {
        if (acceptAborted_.load()) return kNoSocket;
        if (socket_ == kNoSocket) {
            sleepMs(first ? 100 : 50);
            first = false;
            continue;
        }
        int c = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) {
            int one = 1;
            ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return c;
        }
        if (acceptAborted_.load()) return kNoSocket;
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Other errors, such as running out of descriptors, may pass; the pause keeps the loop
        // from spinning.
        sleepMs(50);
    }
}

void CTrans::abortAccept() {
    // The flag goes up before the shutdown, so that a woken accept finds it set.
    acceptAborted_.store(true);
    if (socket_ != kNoSocket) ::shutdown(socket_, SHUT_RDWR);
}

uint16_t CTrans::localPort() const {
    if (socket_ == kNoSocket) return 0;
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(socket_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

// ---- raw blocks -------------------------------------------------------------

bool CTrans::sendData(const uint8_t* data, uint32_t length) {
    // The exchange is length, one answer byte, data in pieces and a final status, matching
    // receiveData; just status 1 counts as success.
    bytesTransferred_ = 0;
    transferSize = length;
    if (length == 0) return false;
    std::vector<uint8_t> len;
    platform::bytes::ByteWriter(len).u32(length);
    sendRaw(len.data(), len.size());
    (void)readByte();  // acknowledgement; its value is not looked at
    std::vector<uint8_t> chunk(chunkSize ? chunkSize : 1);
    uint32_t sent = 0;
    while (sent < length) {
        size_t piece = std::min<size_t>(chunk.size(), length - sent);
        std::memcpy(chunk.data(), data + sent, piece);
        long r = sendRaw(chunk.data(), piece);
        if (r <= 0) break;
        sent += static_cast<uint32_t>(r);
        bytesTransferred_ += static_cast<uint32_t>(r);
    }
    uint8_t status = 0;
    if (readExact(&status, 1) != 1) return false;
    return status == 1;
}

// Counterpart of sendData. Its first answer echoes the low byte of the length, and the status that
// follows is 1 for a complete block and 2 for a refused or broken one.
bool CTrans::receiveData(std::unique_ptr<uint8_t[]>& buffer, uint32_t& length) {
    bytesTransferred_ = 0;
    uint8_t len[4];
    if (readExact(len, 4) != 4) {
        length = 0;
        return false;
    }
    const uint32_t n = getLE32(len);
    transferSize = n;
    if (n > maxRawBlockSize) {
        // Refused before anything is allocated: the acknowledgement, status 2
        // and the close stop the sender at its first piece.
        const uint8_t answer[2] = {len[0], 2};
        sendRaw(answer, 2);
        closeConnection();
        length = 0;
        return false;
    }
    sendRaw(&len[0], 1);
    // An empty block still gets a one-byte buffer, so receiveDataBuffer can take a null pointer to
    // mean that no block came in.
    buffer.reset(new uint8_t[n ? n : 1]());
    length = n;
    const size_t chunk = chunkSize ? chunkSize : 1;
    uint32_t received = 0;
    while (received < n) {
        size_t piece = std::min<size_t>(chunk, n - received);
        int r = iGetData(buffer.get() + received, piece, -1);
        if (r <= 0 || static_cast<size_t>(r) < piece) {
            const uint8_t failed = 2;
            sendRaw(&failed, 1);
            return false;
        }
        received += static_cast<uint32_t>(r);
        bytesTransferred_ = received;
    }
    const uint8_t ok = 1;
    sendRaw(&ok, 1);
    return true;
}

std::pair<std::unique_ptr<uint8_t[]>, uint32_t> CTrans::receiveDataBuffer() {
    std::unique_ptr<uint8_t[]> buffer;
    uint32_t length = 0;
    receiveData(buffer, length);
    if (!buffer) length = 0;
    return {std::move(buffer), length};
}

std::vector<uint8_t> CTrans::receiveDataVector() {
    auto [buffer, length] = receiveDataBuffer();
    if (!buffer) return {};
    return std::vector<uint8_t>(buffer.get(), buffer.get() + length);
}

// Sends bare data with no length, answer or status, so the receiver has to know the size already.
bool CTrans::sendChunks(const uint8_t* data, uint32_t length) {
    if (length == 0) return false;
    const size_t chunk = chunkSize ? chunkSize : 1;
    uint32_t sent = 0;
    while (sent < length) {
        size_t piece = std::min<size_t>(chunk, length - sent);
        if (sendRaw(data + sent, piece) <= 0) return false;
        sent += static_cast<uint32_t>(piece);
    }
    return true;
}

// Reads and drops until a full chunk no longer comes, be it through a close, an error or an
// expired wait.
void CTrans::discardInput() {
    std::vector<uint8_t> chunk(chunkSize ? chunkSize : 1);
    for (;;) {
        int r = iGetData(chunk.data(), chunk.size(), -1);
        if (r < 0 || static_cast<size_t>(r) != chunk.size()) return;
    }
}

// ---- files ------------------------------------------------------------------

uint8_t CTrans::offerFile(uint32_t size, const std::u16string& fileName, bool withMark, int pauseMs) {
    std::vector<uint8_t> name = encodeFileName(fileName, withMark);
    std::vector<uint8_t> head;
    // The head is the u32 size, the u16 name length in bytes and the name, as receiveFile reads
    // it.
    platform::bytes::ByteWriter(head).u32(size).u16(static_cast<uint16_t>(name.size())).bytes(name);
    sendRaw(head.data(), head.size());
    if (pauseMs) sleepMs(pauseMs);
    uint8_t acceptByte = 1;
    if (readExact(&acceptByte, 1) != 1) acceptByte = 1;  // a missing byte counts as acceptance
    return acceptByte;
}

// Sends the content and closes the file on the way out. The callers reset bytesTransferred_ first,
// since it serves as the loop's counter. A send or a file that ends early still leads to the
// status read, and just status 1 counts as success.
bool CTrans::pumpFile(FILE* file, uint32_t size) {
    std::vector<uint8_t> chunk(chunkSize ? chunkSize : 1);
    while (bytesTransferred_ < size) {
        size_t k = std::fread(chunk.data(), 1, chunk.size(), file);
        if (k == 0) break;
        long r = sendRaw(chunk.data(), k);
        if (r <= 0) break;
        bytesTransferred_ += static_cast<uint32_t>(r);
    }
    std::fclose(file);
    uint8_t status = 0;
    if (readExact(&status, 1) != 1) return false;
    return status == 1;
}

static uint32_t fileSizeOf(FILE* file) {
    struct stat st{};
    if (::fstat(::fileno(file), &st) != 0) return 0;
    return static_cast<uint32_t>(st.st_size);
}

bool CTrans::sendFile(FILE* file, const std::u16string& fileName, TransLogCallback log) {
    bytesTransferred_ = 0;
    if (!file) {
        logIf(log, "CTrans::sendFile no file handle supplied", 0, 3);
        return false;
    }
    const uint32_t size = fileSizeOf(file);
    transferSize = size;
    if (size == 0) {
        logIf(log, "CTrans::sendFile file size is 0", 0, 3);
        std::fclose(file);
        return false;
    }
    if (offerFile(size, fileName, false, 0) == 0) {
        std::fclose(file);
        logIf(log, "CTrans::sendFile Client will not accept the file", 0, 1);
        // A declined offer counts as success, since receiveFile answers 0 when it already has the
        // file in that size.
        return true;
    }
    return pumpFile(file, size);
}

// Differs in the name, which goes out with a mark, and in passing the accept byte to the caller;
// it is left untouched when the file is missing or empty.
bool CTrans::sendFile(FILE* file, const std::u16string& fileName, uint8_t& acceptByte) {
    bytesTransferred_ = 0;
    if (!file) return false;
    const uint32_t size = fileSizeOf(file);
    transferSize = size;
    if (size == 0) {
        std::fclose(file);
        return false;
    }
    acceptByte = offerFile(size, fileName, true, 0);
    if (acceptByte == 0) {
        std::fclose(file);
        return true;
    }
    return pumpFile(file, size);
}

bool CTrans::sendFile(const std::string& path, const std::u16string& fileName) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return false;
    return sendFile(f, fileName, TransLogCallback());
}

bool CTrans::sendFile(const std::string& path, const std::u16string& fileName, uint8_t& acceptByte) {
    FILE* f = std::fopen(path.c_str(), "rb");
    if (f) return sendFile(f, fileName, acceptByte);
    // Six zero bytes form a complete head with size 0 and no name, so the peer is not left waiting
    // for an offer. Its answer is read to keep the stream in step.
    const uint8_t empty[6] = {};
    sendRaw(empty, sizeof empty);
    (void)readByte();
    return false;
}

bool CTrans::sendBufferAsFile(const uint8_t* data, uint32_t length, const std::u16string& fileName) {
    bytesTransferred_ = 0;
    transferSize = length;
    if (offerFile(length, fileName, true, 150) == 0) return true;
    const size_t chunk = chunkSize ? chunkSize : 1;
    while (bytesTransferred_ < length) {
        size_t piece = std::min<size_t>(chunk, length - bytesTransferred_);
        long r = sendRaw(data + bytesTransferred_, piece);
        if (r <= 0) break;
        bytesTransferred_ += static_cast<uint32_t>(r);
    }
    sleepMs(100);
    uint8_t status = 0;
    if (readExact(&status, 1) != 1) return false;
    return status == 1;
}

// Reads the offer, settles the name, answers with the accept byte and then stores the content in
// folder. fileName works both ways: a name passed in supplies the stem, and the name in use comes
// back. True covers a stored file, one already there in the same size, and an offer without a
// name.
bool CTrans::receiveFile(std::u16string& fileName, const std::string& folder, bool& accepted,
                         TransLogCallback log) {
    bytesTransferred_ = 0;
    std::vector<uint8_t> chunk(chunkSize ? chunkSize : 1);
    const std::u16string given = fileName;
    // The transfer's header and the name it announces share one wait.
    struct HeaderWait {
        CTrans& t;
        explicit HeaderWait(CTrans& owner) : t(owner) {
            // wholeDeadline picks this up in the reads that follow; with no limit in force nothing
            // is set. The destructor clears it on early returns too.
            if (const int64_t s = t.boundedWait(-1); s > 0) t.headerDeadline_ = Clock::now() + std::chrono::seconds(s);
        }
        ~HeaderWait() { t.headerDeadline_.reset(); }
    };
    std::optional<HeaderWait> headerWait(std::in_place, *this);
    uint8_t head[6];
    if (readExact(head, 6) != 6) return false;
    platform::bytes::ByteReader headFields(head, sizeof head);
    const uint32_t size = headFields.u32();
    const uint16_t nameLength = headFields.u16();
    transferSize = size;
    if (expectedFileSize && size != *expectedFileSize) {
        // Declined before a byte is written; what the sender sends anyway is
        // never read.
        logIf(log,
              "CTrans::receiveFile the transfer announces " + std::to_string(size) + " bytes, not the " +
                  std::to_string(*expectedFileSize) + " bytes announced before",
              0, 3);
        const uint8_t declined = 0;
        sendRaw(&declined, 1);
        accepted = false;
        return false;
    }
    std::u16string current = given;
    if (nameLength != 0) {
        std::vector<uint8_t> raw(nameLength);
        if (readExact(raw.data(), raw.size()) != static_cast<int>(raw.size())) return false;
        std::u16string units;
        (void)platform::bytes::ByteReader(raw).units(nameLength / 2, units);
        unicode::UTFConverter conv;
        conv.setUTF16(units, 2);
        std::u16string decoded = conv.toWString();
        if (!decoded.empty()) {
            current = decoded;
            fileName = current;
        }
    }
    // Ended before the content is read, which would otherwise have to arrive within the wait meant
    // for the head.
    headerWait.reset();
    // Neither side gave a name, so nothing is written; the answer completes the exchange for the
    // empty head that sendFile sends for a file it cannot open.
    if (current.empty()) {
        const uint8_t one = 1;
        sendRaw(&one, 1);
        return true;
    }
    if (!given.empty()) {
        std::u16string ext = extensionOf(current);
        // The stem is the caller's, the extension the sender's: "setup.tmp" with "driver.zip"
        // announced gives "setup.zip", and with "driver" it gives "setup.cab". Without an
        // announced name, a given one that has an extension stays as it is.
        current = stemOf(given) + (ext.empty() ? std::u16string(u".cab") : ext);
    }
    fileName = current;
    // Names from the wire stay inside the target folder.
    if (!platform::paths::isSinglePathElement(current)) {
        // Declined the one way a sender understands (accept byte 0), and
        // nothing more is read from this connection.
        logIf(log, "CTrans::receiveFile file name refused", 0, 3);
        const uint8_t declined = 0;
        sendRaw(&declined, 1);
        closeConnection();
        accepted = false;
        return false;
    }
    const std::string narrowName = platform::text::toUtf8(current, platform::text::substitute);
    const std::string path = folder.empty() ? narrowName : folder + "/" + narrowName;

    if (FILE* existing = std::fopen(path.c_str(), "rb")) {
        struct stat st{};
        // Size alone decides that the file is already there; the content is not compared. The
        // sender is told 0 and true is returned.
        bool sameSize = ::fstat(::fileno(existing), &st) == 0 && static_cast<uint64_t>(st.st_size) == size;
        std::fclose(existing);
        if (sameSize) {
            const uint8_t zero = 0;
            sendRaw(&zero, 1);
            accepted = false;
            return true;
        }
        const uint8_t one = 1;
        sendRaw(&one, 1);
        logIf(log, "CTrans::receiveFile file exists but is wrong size, will accept file transfer and overwrite", 0, 3);
        accepted = false;
    } else {
        const uint8_t one = 1;
        sendRaw(&one, 1);
        accepted = true;
    }
    // A file the server sends (drivers, settings); one cut short is sent again.
    FILE* out = std::fopen(path.c_str(), "wb");
    if (!out) {
        logIf(log, "CTrans::receiveFile cannot create " + path + ": " + std::strerror(errno), 0, 3);
        const uint8_t failed = 2;
        sendRaw(&failed, 1);
        return false;
    }
    uint32_t stored = 0;
    while (stored < size) {
        size_t piece = std::min<size_t>(chunk.size(), size - stored);
        int r = iGetData(chunk.data(), piece, -1);
        // A short piece means that the peer stopped or the wait ran out. The partial file is
        // removed so that it is not left under its final name.
        if (r <= 0 || static_cast<size_t>(r) < piece) {
            logIf(log, "CTrans::receiveFile iGetData failed", lastError_, 2);
            const uint8_t failed = 2;
            sendRaw(&failed, 1);
            std::fclose(out);
            std::remove(path.c_str());
            return false;
        }
        if (std::fwrite(chunk.data(), 1, static_cast<size_t>(r), out) != static_cast<size_t>(r)) {
            logIf(log, "CTrans::receiveFile file fwrite failed (" + path + "): " + std::strerror(errno), 0, 3);
            std::fclose(out);
            std::remove(path.c_str());
            return false;
        }
        stored += static_cast<uint32_t>(r);
        bytesTransferred_ = stored;
    }
    // Buffered data may reach the file only in fclose, so a full disk can show up here; the
    // success status has to wait for it.
    if (std::fclose(out) != 0) {
        logIf(log, "CTrans::receiveFile file fwrite failed (" + path + "): " + std::strerror(errno), 0, 3);
        std::remove(path.c_str());
        return false;
    }
    const uint8_t ok = 1;
    sendRaw(&ok, 1);
    return true;
}

}  // namespace trans
