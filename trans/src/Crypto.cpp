/*
 * Encrypts and decrypts message payloads with AES in counter mode and draws random texts from the
 * system's random source. A message hands the bytes after its first five to aesEncrypt or
 * aesDecrypt, which fall back on the process-wide key setting and end in the shared ctr helper.
 * Encryption puts 16 random bytes before the plaintext and decryption drops them, so the two must
 * change together. The setting is read and replaced under one mutex, and both ends of an exchange
 * need the same key and vector.
 */
#include "trans/src/Crypto.h"

#include <cryptopp/aes.h>
#include <cryptopp/filters.h>
#include <cryptopp/modes.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <mutex>
#include <random>
#include <stdexcept>

#include "platform/bytes/ByteCursor.h"
#include "trans/src/CQVLMessage.h"

namespace trans {

namespace {

// Built-in key material: little-endian constants, the key rotated left by
// kRotate bytes, every byte XORed with kMask.
constexpr uint32_t kKeyWords[8] = {0x7c3a91e5u, 0x0d4f62b8u, 0xa1e7c04du, 0x5b92f31au,
                                   0xe846a7c2u, 0x3fd15b09u, 0x96c0e27fu, 0x21b8d46eu};
constexpr uint32_t kIvWords[4] = {0x4e1d8a37u, 0xc7625fb0u, 0x19a3e4d6u, 0xb05f7c21u};
constexpr size_t kRotate = 11;
constexpr uint8_t kMask = 0x5A;

// keyLength may be at most 32, the size of the local buffer. The rotation goes through a copy
// because an in-place pass would read bytes already overwritten: key[0] takes byte 11, and key[21]
// wraps round to byte 0, as (21 + 11) % 32 is 0.
void transformKeyBytes(uint8_t* key, size_t keyLength, uint8_t* iv, size_t ivLength) {
    uint8_t rotated[32];
    for (size_t i = 0; i < keyLength; ++i) rotated[i] = key[(i + kRotate) % keyLength];
    std::memcpy(key, rotated, keyLength);
    explicit_bzero(rotated, sizeof rotated);
    for (size_t i = 0; i < keyLength; ++i) key[i] ^= kMask;
    for (size_t i = 0; i < ivLength; ++i) iv[i] ^= kMask;
}

std::mutex& settingMutex() {
    static std::mutex m;
    return m;
}

AesKeyMaterial& settingStorage() {
    static AesKeyMaterial material = defaultAesKeyMaterial();
    return material;
}

void fillRandom(void* out, size_t n) {
    uint8_t* p = static_cast<uint8_t*>(out);
    while (n > 0) {
        // getrandom may return fewer bytes than asked for, so the pointer and the count move on by
        // r. EINTR means a signal came before any byte did, and the call is repeated.
        ssize_t r = ::getrandom(p, n, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            throw TransException("getrandom failed");
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
}

// Uniform random bits from the operating system, for std distributions.
struct OsRandomEngine {
    using result_type = uint64_t;
    static constexpr result_type min() { return 0; }
    static constexpr result_type max() { return std::numeric_limits<uint64_t>::max(); }
    result_type operator()() {
        // used_ starts at kBatch, so the first call fills the batch; the 33rd call refills it.
        if (used_ == kBatch) {
            fillRandom(batch_, sizeof batch_);
            used_ = 0;
        }
        return batch_[used_++];
    }
    ~OsRandomEngine() { explicit_bzero(batch_, sizeof batch_); }

private:
    static constexpr size_t kBatch = 32;
    uint64_t batch_[kBatch] = {};
    size_t used_ = kBatch;
};

// Counter mode XORs the input with a key stream, so one routine serves both directions and the
// output is as long as the input. iv must point to 16 bytes. The source owns the filter and the
// filter owns the sink, so neither is deleted here.
std::string ctr(const std::string& input, const uint8_t* key, size_t keyLength, const uint8_t* iv) {
    CryptoPP::CTR_Mode<CryptoPP::AES>::Encryption cipher;
    cipher.SetKeyWithIV(key, keyLength, iv, 16);
    std::string output;
    CryptoPP::StringSource source(input, true,
                                  new CryptoPP::StreamTransformationFilter(cipher, new CryptoPP::StringSink(output)));
    return output;
}

}  // namespace

AesKeyMaterial::~AesKeyMaterial() {
    explicit_bzero(key.data(), key.size());
    explicit_bzero(iv.data(), iv.size());
}

void buildAesKeyIv(uint8_t* key, size_t keyLength, uint8_t* iv, size_t ivLength) {
    if (keyLength != 32 || ivLength != 16) throw TransException("Incorrect crypto buffer size!");
    // Bytes are taken lowest first whatever the machine's byte order: key[6] is word 1 shifted
    // right by 16.
    for (size_t w = 0; w < 8; ++w)
        for (size_t b = 0; b < 4; ++b) key[w * 4 + b] = static_cast<uint8_t>(kKeyWords[w] >> (8 * b));
    for (size_t w = 0; w < 4; ++w)
        for (size_t b = 0; b < 4; ++b) iv[w * 4 + b] = static_cast<uint8_t>(kIvWords[w] >> (8 * b));
    transformKeyBytes(key, keyLength, iv, ivLength);
}

AesKeyMaterial defaultAesKeyMaterial() {
    AesKeyMaterial m;
    buildAesKeyIv(m.key.data(), m.key.size(), m.iv.data(), m.iv.size());
    return m;
}

void setPayloadKeyMaterial(const AesKeyMaterial& material) {
    std::lock_guard<std::mutex> lock(settingMutex());
    settingStorage() = material;
}

// The copy is made while the lock is held, so a later setPayloadKeyMaterial cannot change material
// in use.
AesKeyMaterial payloadKeyMaterial() {
    std::lock_guard<std::mutex> lock(settingMutex());
    return settingStorage();
}

std::vector<uint8_t> randomBytes(size_t n) {
    std::vector<uint8_t> out(n);
    if (n) fillRandom(out.data(), n);
    return out;
}

std::string aesCtrEncryptBuffer(const std::string& input, const uint8_t* key, size_t keyLength, const uint8_t* iv) {
    return ctr(input, key, keyLength, iv);
}

std::string aesCtrDecryptBuffer(const std::string& input, const uint8_t* key, size_t keyLength, const uint8_t* iv) {
    return ctr(input, key, keyLength, iv);
}

std::vector<uint8_t> aesEncrypt(const uint8_t* data, size_t length, const AesKeyMaterial& material) {
    std::vector<uint8_t> prefix = randomBytes(16);
    std::string input(reinterpret_cast<const char*>(prefix.data()), prefix.size());
    if (length) input.append(reinterpret_cast<const char*>(data), length);
    std::string out = aesCtrEncryptBuffer(input, material.key.data(), material.key.size(), material.iv.data());
    explicit_bzero(input.data(), input.size());
    return std::vector<uint8_t>(out.begin(), out.end());
}

std::vector<uint8_t> aesEncrypt(const uint8_t* data, size_t length) {
    return aesEncrypt(data, length, payloadKeyMaterial());
}

std::vector<uint8_t> aesDecrypt(const uint8_t* data, size_t length, const AesKeyMaterial& material) {
    std::string input(reinterpret_cast<const char*>(data), length);
    std::string out = aesCtrDecryptBuffer(input, material.key.data(), material.key.size(), material.iv.data());
    if (out.size() < 16) throw TransException("Decryption expected more data");
    std::vector<uint8_t> result(out.begin() + 16, out.end());
    explicit_bzero(out.data(), out.size());
    return result;
}

std::vector<uint8_t> aesDecrypt(const uint8_t* data, size_t length) {
    return aesDecrypt(data, length, payloadKeyMaterial());
}

// The first 5 bytes stay in clear, and the 4 at offset 1 are rewritten with the new total size. A
// 25-byte message has 20 payload bytes, which grow to 36, so it ends at 41.
void CQVLMessage::encryptPayload() {
    if (bytes_.size() < 5) return;
    std::vector<uint8_t> out = aesEncrypt(bytes_.data() + 5, bytes_.size() - 5);
    if (out.size() + 5 > 0xFFFFFFFFull) throwCastErrorSize(out.size() + 5, "unsigned int", "unsigned int");
    bytes_.resize(5);
    bytes_.insert(bytes_.end(), out.begin(), out.end());
    (void)platform::bytes::ByteWriter(bytes_).setU32At(1, static_cast<uint32_t>(bytes_.size()));
}

void CQVLMessage::decryptPayload() {
    if (bytes_.size() < 5) return;
    // A payload under 16 bytes throws here, before bytes_ changes; a 41-byte message comes back as
    // 25.
    std::vector<uint8_t> out = aesDecrypt(bytes_.data() + 5, bytes_.size() - 5);
    bytes_.resize(5);
    bytes_.insert(bytes_.end(), out.begin(), out.end());
    (void)platform::bytes::ByteWriter(bytes_).setU32At(1, static_cast<uint32_t>(bytes_.size()));
    // The buffer shrank, so a position past its end returns to the payload start: 30 in a message
    // now 25 long becomes 5.
    if (readPosition_ > bytes_.size()) readPosition_ = 5;
}

// Both bounds are inclusive indexes into kDefaultAlphabet: flags 1 gives 0 to 9, flags 2 gives 10
// to 61 and flags 3 gives 0 to 61. Flags 0 gives 10 to 9, the empty range caught below.
RandomStringGenerator::RandomStringGenerator(unsigned flags) {
    first_ = (flags & 1) ? 0 : 10;
    last_ = (flags & 2) ? 61 : 9;
    if (first_ > last_) throw TransException("Candidate characters may not be empty");
}

RandomStringGenerator::RandomStringGenerator(const std::string& alphabet) : alphabet_(alphabet), ownAlphabet_(true) {
    if (alphabet_.empty()) throw TransException("Candidate characters may not be empty");
    first_ = 0;
    last_ = alphabet_.size() - 1;
}

// Writes exactly end - begin characters and no terminator.
void RandomStringGenerator::fill(char* begin, char* end) {
    OsRandomEngine engine;
    std::uniform_int_distribution<size_t> pick(first_, last_);
    const char* chars = ownAlphabet_ ? alphabet_.c_str() : kDefaultAlphabet;
    for (char* p = begin; p != end; ++p) *p = chars[pick(engine)];
}

std::string RandomStringGenerator::generate(size_t length) {
    std::string s(length, '\0');
    fill(s.data(), s.data() + s.size());
    return s;
}

}  // namespace trans
