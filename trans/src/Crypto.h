#pragma once
// Payload encryption (AES-256 in counter mode) and random texts.
//
// The key and the initial counter block are a setting: by default the
// built-in material of buildAesKeyIv, replaceable per process
// (setPayloadKeyMaterial) or per call. Random bytes come from the operating
// system (getrandom).
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace trans {

struct AesKeyMaterial {
    std::array<uint8_t, 32> key{};
    std::array<uint8_t, 16> iv{};
    ~AesKeyMaterial();
};

// Fills the built-in key (32 bytes) and vector (16 bytes); other lengths
// throw TransException "Incorrect crypto buffer size!".
void buildAesKeyIv(uint8_t* key, size_t keyLength, uint8_t* iv, size_t ivLength);
AesKeyMaterial defaultAesKeyMaterial();
// The process-wide setting used by aesEncrypt/aesDecrypt without material.
void setPayloadKeyMaterial(const AesKeyMaterial& material);
AesKeyMaterial payloadKeyMaterial();

// n bytes from the operating system's random source.
std::vector<uint8_t> randomBytes(size_t n);

// 16 random bytes followed by the plaintext, encrypted; output = input + 16.
std::vector<uint8_t> aesEncrypt(const uint8_t* data, size_t length);
std::vector<uint8_t> aesEncrypt(const uint8_t* data, size_t length, const AesKeyMaterial& material);
// Drops the 16 leading bytes; fewer than 16 throw TransException
// "Decryption expected more data".
std::vector<uint8_t> aesDecrypt(const uint8_t* data, size_t length);
std::vector<uint8_t> aesDecrypt(const uint8_t* data, size_t length, const AesKeyMaterial& material);

std::string aesCtrEncryptBuffer(const std::string& input, const uint8_t* key, size_t keyLength, const uint8_t* iv);
std::string aesCtrDecryptBuffer(const std::string& input, const uint8_t* key, size_t keyLength, const uint8_t* iv);

// Random texts over an alphabet.
class RandomStringGenerator {
public:
    static constexpr const char* kDefaultAlphabet =
        "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

    // Bit 0 digits, bit 1 letters; flags 0 throws TransException
    // "Candidate characters may not be empty".
    explicit RandomStringGenerator(unsigned flags = 3);
    // Empty alphabet: TransException "Candidate characters may not be empty".
    explicit RandomStringGenerator(const std::string& alphabet);

    std::string generate(size_t length);
    void fill(char* begin, char* end);

private:
    std::string alphabet_;
    bool ownAlphabet_ = false;
    size_t first_ = 0;
    size_t last_ = 61;
};

}  // namespace trans
