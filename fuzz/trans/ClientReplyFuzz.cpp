// The workstation's request operations reading their replies: a peer on
// loopback answers every connection with the bytes built from the input
// (chunks, see FuzzStream.h); the first byte selects the operation.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "fuzz/trans/FuzzStream.h"
#include "trans/src/CQVLCommClass.h"
#include "trans/src/RsaCrypt.h"

namespace {

// Accepts one connection after the other and sends each the bytes set last.
class Peer {
public:
    // Port 0 lets the system pick a free port. The port is stored before the thread starts and not
    // written again, so callers read it without the lock. The detached thread uses the members of
    // this object, which therefore has to outlive it.
    Peer() {
        if (listener_.listen("127.0.0.1", 0, 0, "") != 0) std::abort();
        port = listener_.localPort();
        thread_ = std::thread([this] { run(); });
        thread_.detach();
    }
    // The bytes stay in force until the next call, so an operation that connects several times
    // gets the same reply each time. Call this before the client connects, or the connection is
    // answered with the bytes of the previous input.
    void set(std::vector<uint8_t> bytes) {
        std::lock_guard<std::mutex> lock(mutex_);
        next_ = std::move(bytes);
    }
    uint16_t port = 0;

private:
    void run() {
        for (;;) {
            const int fd = listener_.accept();
            if (fd == trans::CTrans::kNoSocket) return;
            std::vector<uint8_t> bytes;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                // Works on a copy so that the lock is not held during the send, which can block
                // and would then hold up set().
                bytes = next_;
            }
            size_t sent = 0;
            while (sent < bytes.size()) {
                // A workstation that closes early makes send() fail here; without MSG_NOSIGNAL the
                // signal would end the whole process.
                ssize_t r = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
                if (r <= 0) break;
                sent += static_cast<size_t>(r);
            }
            ::shutdown(fd, SHUT_WR);
            // Read what the workstation sends until it closes, so that
            // closing does not reset the bytes it has not read yet.
            char sink[4096];
            for (;;) {
                pollfd p{fd, POLLIN, 0};
                // Connections are served one after the other, so five seconds of silence end this
                // one; otherwise an idle client would keep the next from being answered.
                if (::poll(&p, 1, 5000) <= 0) break;
                if (::recv(fd, sink, sizeof sink, 0) <= 0) break;
            }
            ::close(fd);
        }
    }
    trans::CTrans listener_;
    std::thread thread_;
    // Guards next_, which the fuzzing thread writes and the accepting thread reads.
    std::mutex mutex_;
    std::vector<uint8_t> next_;
};

// Created on first use and kept on the heap until the process ends. A static object would be
// destroyed at exit while the detached thread may still be using its listener and mutex.
Peer& peer() {
    static Peer* p = new Peer;
    return *p;
}

// Makes one key per process, because generating it for each input would dominate the running time.
// When generation fails the result is an empty string, which is then kept for the later inputs as
// well.
const std::string& publicKey() {
    static const std::string key = [] {
        trans::RsaContext rsa;
        rsa.rsaInit();
        return rsa.rsaMakeKey() ? rsa.rsaExportPublicKey() : std::string();
    }();
    return key;
}

// A small file for the operations that are given a local path. The suffix is added to the folder's
// name, so the file lies beside the scratch folder and not in it, and clearScratch() leaves it in
// place for later inputs.
const std::string& localFile() {
    static const std::string path = [] {
        std::string p = fuzzstream::scratchFolder() + "-local.bin";
        std::ofstream(p) << "local file";
        return p;
    }();
    return path;
}

// Turns each char into one UTF-16 unit without decoding UTF-8, so the result is right only for
// ASCII text.
std::u16string wideOf(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Runs one operation with fixed arguments, so that only the reply varies between inputs. The
// remainder picks the case: 25 runs case 1, and 23 goes to the default. The variables above the
// switch are shared outputs whose values are not checked. Parser and transport exceptions pass
// through to the caller.
void call(trans::CQVLCommClass& c, uint8_t which) {
    std::string t1, t2, t3;
    std::u16string w1;
    uint16_t u1 = 0, u2 = 0;
    uint8_t b1 = 0;
    int i1 = 0;
    bool f1 = false;
    switch (which % 24) {
        case 0: c.createSession(u"u", u"d", u"l", u"s", "n", 1, 2, 3, "boot", 1, 4, 5, "1.0", "id", t1); break;
        case 1: c.sendCommand64("tok"); break;
        case 2: c.sendCommand30("tok", i1); break;
        case 3: c.sendCommand57("tok", f1); break;
        case 4: c.sendCommand42(t1, t2); break;
        case 5: c.sendCommand58(t1); break;
        case 6: c.sendPlainTextAuthentication(0, "tok", u"u", u"d", u"p", publicKey(), w1, i1); break;
        case 7: c.sendPinCode("tok", "ref", u"u", u"d", u"1", publicKey(), 0, b1, w1); break;
        case 8: {
            trans::Command46Reply r;
            c.sendCommand46("tok", r);
            break;
        }
        case 9: {
            trans::Command47Reply r;
            c.sendCommand47({}, r);
            break;
        }
        case 10: {
            std::vector<trans::BillingCodeEntry> rows;
            c.sendCommand49("tok", 0, u"", 0, &rows);
            break;
        }
        case 11: c.sendCommand50("tok", b1, w1, f1); break;
        case 12: {
            int count = 0;
            c.searchPrinters(count, u"", u"", 0, 0, u"", u"", u"", u"", 0, 0, 0, 0, 1);
            uint32_t p = 0, l = 0;
            std::u16string n, lo, co, mo;
            int a = 0, b = 0, d = 0, e = 0;
            uint16_t f6 = 0;
            // Caught here because the entry point handles only the two exception types of the
            // transport; an out_of_range that got that far would end the run.
            try {
                while (c.getCurrentListItem(p, l, t1, n, lo, co, mo, u1, a, b, d, e, f1, f6)) {
                }
            } catch (const std::out_of_range&) {  // a short reply's count
            }
            break;
        }
        case 13: {
            std::vector<trans::PrinterLocationEntry> entries(1);
            std::vector<uint32_t> ids(1);
            c.getPrinterLocations(0, 0, u"", entries, ids);
            break;
        }
        case 14: c.jobExistOnServer("job", f1); break;
        case 15: {
            int16_t count = 0;
            c.sendCommand16(count, 0, 0);
            uint32_t a = 0, b = 0;
            try {
                while (c.getCurrentCommand16Row(a, b, w1)) {
                }
            } catch (const std::out_of_range&) {  // a short reply's count
            }
            break;
        }
        case 16: c.sendCommand33("a", "b", t1, u1, t2, u2); break;
        case 17: {
            // The record and its two printers are collected in the object first, as
            // sendCommand15() takes no arguments.
            c.setInventoryRecord(u"u", u"d", 0, u"l", u"pc", 10, 0, 0, 0, 9, 1);
            c.addInventoryPrinter({});
            c.addInventoryPrinter({});
            c.sendCommand15();
            break;
        }
        case 18: {
            // Opened once and kept, since a stream opened for each input and not closed would use
            // up the descriptors.
            static std::FILE* sink = std::fopen("/dev/null", "w");
            c.getTestDocument(wideOf(localFile()), u"", u"", sink);
            break;
        }
        case 19: {
            int answer = 0;
            // The steps below run only when this returns 0. Their own results are not looked at,
            // so the install status is sent even after a driver transfer that failed without
            // throwing.
            if (c.sendCommand8(u"", "q", 0, 0, 0, 0, 0, 0, u"", 0, "", 0, 0, 0, answer) != 0) break;
            trans::PrinterInstallInfo info;
            c.getPrinterInstallInfo(info);
            std::unique_ptr<uint8_t[]> block;
            uint32_t length = 0;
            uint16_t v[6];
            c.receivePrinterDriver(t1, wideOf(fuzzstream::scratchFolder()), w1, t2, &block, length, v[0], v[1],
                                   v[2], v[3], v[4], v[5]);
            c.sendInstallStatus(0, 0, "done");
            break;
        }
        case 20: c.sendCommand13("", u"", u"", u"", u"", u"", "", u"", "", t1, i1, 0); break;
        case 21: c.sendCommand20(u"", u"", u"", 0, 0, 0, 0, 0, 0, u"", 0, {}, i1, t1, t2); break;
        case 22: {
            const uint8_t ticket[] = {1, 2, 3};
            c.sendCommand36("tok", ticket, sizeof ticket, 0);
            break;
        }
        default: {
            // The package and its one file have to be set first, because sendCommand7() takes no
            // arguments.
            c.setDriverPackageInfo(wideOf(localFile()), u"a", u"b", u"c", u"d", 1, 2, 3);
            c.addDriverFile(u"x", u"y");
            c.sendCommand7();
            break;
        }
    }
}

}  // namespace

// The first byte selects the operation and the rest becomes the reply. The two caught types are
// the accepted ways to refuse a reply; another exception leaves this function and ends the run as
// a failure.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const uint8_t which = data[0];
    peer().set(fuzzstream::build(fuzzstream::chunks(data + 1, size - 1)));
    {
        trans::CQVLCommClass c("127.0.0.1", peer().port);
        try {
            call(c, which);
        } catch (const trans::CQVLMessageParserException&) {
        } catch (const trans::TransException&) {
        }
    }
    // Comes after the client object is destroyed and also after a caught exception, so files
    // received for one input are not there for the next.
    fuzzstream::clearScratch();
    return 0;
}
