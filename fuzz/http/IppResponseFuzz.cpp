// The IPP answer reader over a connection whose reads return the input in
// pieces, and the IPP decoder on the input itself. Failures must be
// exceptions of the standard family, never crashes or unbounded memory.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "service/network/TcpClientInterface.h"
#include "service/queues/output/Ipp.h"

namespace {

class PieceClient : public quorvel::network::TcpClientInterface {
public:
    PieceClient(const uint8_t* data, size_t size, size_t step) : data_(data), size_(size), step_(step) {}
    void setTimeout(uint32_t, uint32_t) override {}
    int32_t connect(const std::string&, uint16_t) override { return 0; }
    int32_t write(const void*, size_t length, size_t& n) override {
        n = length;
        return 0;
    }
    int32_t read(void* buffer, size_t length, size_t& n) override {
        n = std::min({length, step_, size_ - pos_});
        std::copy(data_ + pos_, data_ + pos_ + n, static_cast<uint8_t*>(buffer));
        pos_ += n;
        return 0;
    }
    bool shutdown(int) override { return true; }
    bool close() override { return true; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t step_;
    size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t step = 1 + data[0] * 17;
    PieceClient client(data + 1, size - 1, step);
    try {
        const auto m = quorvel::ipp::receiveIppResponse(client);
        // A decoded answer encodes again without trouble.
        (void)quorvel::ipp::encodeIppMessage(m);
    } catch (const std::exception&) {
    }
    try {
        (void)quorvel::ipp::decodeIppMessage(data + 1, size - 1);
    } catch (const std::exception&) {
    }
    return 0;
}
