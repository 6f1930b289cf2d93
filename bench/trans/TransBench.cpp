// Encoding and parsing of a version-11 print request, and a print request
// round trip on loopback against the fake print server next to a bare TCP
// exchange of the same sizes.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/bytes/ByteCursor.h"
#include "testing/fakeprintserver/FakePrintServer.h"
#include "trans/src/CQVLCommClass.h"

namespace {

// Every benchmark here that needs a record takes this fixed one, so they all encode the same
// number of bytes. wireSizes() measures that number and BareServer reads exactly that many, so the
// record sent to a BareServer has to be this one.
PrintRequestRecord sampleRequest() {
    PrintRequestRecord f;
    f.userName = u"jdoe";
    f.domain = u"CORP";
    f.documentName = u"Quarterly report - final version.docx";
    f.queueName = "3f1c2b7e-9a4d-4e55-8d1e-2b6f0c7a9e11";
    f.clientIdentifier = "7d0e4f3a-1b2c-4d5e-8f90-a1b2c3d4e5f6";
    f.driverPackageId = "b1c2d3e4-f5a6-4b7c-8d9e-0f1a2b3c4d5e";
    f.configurationId = "c2d3e4f5-a6b7-4c8d-9e0f-1a2b3c4d5e6f";
    f.clientMode = 1;
    f.osMajor = 10;
    f.processorArchitecture = 9;
    f.localeName = u"en-US";
    f.jobValue1 = 2;
    f.jobValue2 = 12345;
    f.jobValue3 = 0;
    f.jobText = "2024-01-01 08:00:00";
    f.queueModel = u"Generic PCL6 Printer";
    f.machineName = u"\\\\WS-0042";
    f.notifyName = u"jdoe";
    f.osProductType = 1;
    f.extraValue2 = 2;
    return f;
}

// The batch is finalized only after all fields are written, because callers go straight to its
// size and raw bytes. The argument 11 selects the version and must match the one given to
// readPrintRequestFields when the bytes are parsed again.
trans::MessagePtr encode(const PrintRequestRecord& f) {
    auto m = std::make_unique<trans::CQVLMessage>();
    m->reset(512);
    m->index = 1;
    trans::writePrintRequestFields(*m, f, 11);
    m->finalize();
    return m;
}

void BM_EncodePrintRequestV11(benchmark::State& state) {
    const PrintRequestRecord f = sampleRequest();
    for (auto _ : state) {
        // Header and record batch are both built inside the loop, so one item is the pair. Passing
        // both data pointers to DoNotOptimize keeps the compiler from dropping either as unused
        // work.
        auto header = trans::createRequestHeader(1, 11);
        auto m = encode(f);
        benchmark::DoNotOptimize(m->rawBytes().data());
        benchmark::DoNotOptimize(header->rawBytes().data());
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodePrintRequestV11);

void BM_ParsePrintRequestV11(benchmark::State& state) {
    // The message is a temporary that ends with this statement, so its bytes are kept by value.
    // Encoding also stays outside the timed loop.
    const auto bytes = encode(sampleRequest())->rawBytes();
    for (auto _ : state) {
        // A fresh message and record per pass mean that nothing left from the last parse can
        // shorten this one; their construction is part of the time.
        trans::CQVLMessage m;
        m.parse(bytes.data(), bytes.size());
        PrintRequestRecord r;
        trans::readPrintRequestFields(m, r, 11);
        benchmark::DoNotOptimize(r.guestPrintRequested);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParsePrintRequestV11);

void BM_PrintRequestRoundTripFakeServer(benchmark::State& state) {
    quorvel::testing::FakePrintServer::Options options;
    // The worker count is the benchmark argument: 1 or 4, from the registration below.
    options.workers = static_cast<size_t>(state.range(0));
    quorvel::testing::FakePrintServer server(options);
    server.setPrintAnswer({0, "3f1c2b7e-9a4d-4e55-8d1e-2b6f0c7a9e11"});
    server.setRecordSink(nullptr);
    if (!server.start()) {
        state.SkipWithError("cannot listen");
        return;
    }
    const PrintRequestRecord f = sampleRequest();
    for (auto _ : state) {
        trans::CQVLCommClass c("127.0.0.1", server.port());
        std::string reply;
        uint16_t code = 0;
        if (c.sendPrintRequestRecord(f, 11, reply, code) != 0) state.SkipWithError("no reply");
        if (state.iterations() % 4096 == 0) server.clearRequests();
    }
    state.SetItemsProcessed(state.iterations());
    server.stop();
}
// Real time is used because the client thread mostly waits for the server's threads, and its own
// CPU time would leave that waiting out.
BENCHMARK(BM_PrintRequestRoundTripFakeServer)->Arg(1)->Arg(4)->UseRealTime();

// The library's own server side without the fake server's bookkeeping.
void BM_PrintRequestRoundTripListener(benchmark::State& state) {
    // Port 0 lets the system choose a free port; the client asks boundPort() for it.
    trans::CQVLListener listener("127.0.0.1", 0, "");
    if (!listener.listenNow()) {
        state.SkipWithError("cannot listen");
        return;
    }
    // One thread serves the connections in turn. It leaves its loop only when getRawConnection
    // gives null, and a request whose command is not 1, or that does not parse, gets no reply.
    std::thread server([&] {
        for (;;) {
            auto c = listener.getRawConnection(false, "", nullptr);
            if (!c) return;
            if (c->getRequestCommand() != 1) continue;
            PrintRequestRecord r;
            if (c->parsePrintRequest(r) == 0) c->sendPrintRequestReply({"3f1c2b7e-9a4d-4e55-8d1e-2b6f0c7a9e11", 0});
        }
    });
    const PrintRequestRecord f = sampleRequest();
    for (auto _ : state) {
        trans::CQVLCommClass c("127.0.0.1", listener.boundPort());
        std::string reply;
        uint16_t code = 0;
        if (c.sendPrintRequestRecord(f, 11, reply, code) != 0) state.SkipWithError("no reply");
    }
    state.SetItemsProcessed(state.iterations());
    // Stopping comes before joining: the thread may be waiting for a connection, and join would
    // then never return.
    listener.stop();
    server.join();
}
BENCHMARK(BM_PrintRequestRoundTripListener)->UseRealTime();

// The sizes on the wire of one print request and its reply.
struct WireSizes {
    size_t request = 0;
    size_t reply = 0;
};

WireSizes wireSizes() {
    WireSizes s;
    // Framing around the encoded record takes 18 bytes. The reply adds up to 9 + 5 + 2 + 2 + 36 =
    // 54 bytes, where the first 9 are the prefix replyBatch() writes and the 36 are the characters
    // of the job UUID.
    s.request = 9 + encode(sampleRequest())->size() + 9;
    s.reply = 9 + 5 + 2 + 2 + 36;
    return s;
}

// TCP may hand over a message in pieces, so this reads on until n bytes are there: 54 bytes may
// come as 40 and then 14. A closed connection (0) or an error (-1) gives false; n = 0 gives true
// without reading.
bool readAll(int fd, uint8_t* p, size_t n) {
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// A plain server thread: reads `requestSize` bytes, writes `reply`, closes.
class BareServer {
public:
    BareServer(size_t requestSize, std::vector<uint8_t> reply) : requestSize_(requestSize), reply_(std::move(reply)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        address_.sin_family = AF_INET;
        address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in address_ is still 0 here, so bind takes any free one. getsockname then
        // writes the real port back, which address() and port() rely on.
        ok_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&address_), sizeof address_) == 0 &&
              ::listen(listener_, SOMAXCONN) == 0;
        socklen_t len = sizeof address_;
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address_), &len);
        thread_ = std::thread([this] {
            int one = 1;
            std::vector<uint8_t> in(requestSize_);
            while (!stop_) {
                int c = ::accept(listener_, nullptr, nullptr);
                // A failed accept returns to the check of stop_, which is how the destructor gets
                // the thread out.
                if (c < 0) continue;
                ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                // Each connection carries one exchange and is then closed. If the client ends
                // before sending the full size, it gets no reply.
                if (readAll(c, in.data(), in.size())) ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
                ::close(c);
            }
        });
    }
    ~BareServer() {
        // The flag is set before the shutdown that wakes accept; the other way round, the thread
        // could still see false and go back to waiting.
        stop_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        ::close(listener_);
        thread_.join();
    }
    bool ok() const { return ok_; }
    const sockaddr_in& address() const { return address_; }
    uint16_t port() const { return ntohs(address_.sin_port); }

private:
    // Must equal what the client sends: with a larger value the server waits for bytes that never
    // come while the client waits for its reply.
    size_t requestSize_;
    std::vector<uint8_t> reply_;
    int listener_ = -1;
    sockaddr_in address_{};
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The reply batch of a print request: code 0 and a 36-character job UUID.
std::vector<uint8_t> replyBatch() {
    trans::CQVLMessage m;
    m.reset(40);
    m.index = 1;
    m.writeUInt16(0);
    m.writeString("3f1c2b7e-9a4d-4e55-8d1e-2b6f0c7a9e11");
    m.finalize();
    const auto& data = m.rawBytes();
    // The checksum covers the finalized message without the prefix, so it can only be taken after
    // finalize().
    uint32_t sum = trans::CTrans::checksumOf(data.data(), data.size());
    std::vector<uint8_t> out;
    // The prefix is 1 + 4 + 4 = 9 bytes: a byte 1, the length of the data and its checksum.
    platform::bytes::ByteWriter(out).u8(1).u32(static_cast<uint32_t>(data.size())).u32(sum);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// The client of the library against a plain server: the client's own cost.
void BM_PrintRequestClientOnly(benchmark::State& state) {
    BareServer server(wireSizes().request, replyBatch());
    if (!server.ok()) {
        state.SkipWithError("cannot listen");
        return;
    }
    const PrintRequestRecord f = sampleRequest();
    for (auto _ : state) {
        // BareServer closes after one reply, so each pass needs a new client.
        trans::CQVLCommClass c("127.0.0.1", server.port());
        std::string reply;
        uint16_t code = 0;
        if (c.sendPrintRequestRecord(f, 11, reply, code) != 0) state.SkipWithError("no reply");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PrintRequestClientOnly)->UseRealTime();

void BM_BareTcpRoundTrip(benchmark::State& state) {
    const WireSizes sizes = wireSizes();
    // Only the sizes matter here: both directions carry filler bytes that neither side parses.
    BareServer server(sizes.request, std::vector<uint8_t>(sizes.reply, 1));
    if (!server.ok()) {
        state.SkipWithError("cannot listen");
        return;
    }
    sockaddr_in a = server.address();
    int one = 1;
    std::vector<uint8_t> request(sizes.request, 2), reply(sizes.reply);
    for (auto _ : state) {
        // Socket creation, connect and close are timed too, since the server allows one exchange
        // per connection.
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) state.SkipWithError("connect");
        ::send(s, request.data(), request.size(), MSG_NOSIGNAL);
        if (!readAll(s, reply.data(), reply.size())) state.SkipWithError("short reply");
        ::close(s);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareTcpRoundTrip)->UseRealTime();


}  // namespace

BENCHMARK_MAIN();
