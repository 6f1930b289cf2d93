#pragma once
// RSA (2048 bits, PKCS #1 v1.5 encryption) for credential fields, over
// libtomcrypt with libtommath. Byte strings are std::string.
#include <memory>
#include <string>

namespace trans {

class RsaContext {
public:
    RsaContext();
    ~RsaContext();
    RsaContext(const RsaContext&) = delete;
    RsaContext& operator=(const RsaContext&) = delete;

    // Registers "sprng", selects libtommath as the math provider and registers
    // SHA-1; throws TransException "error" when a registration fails.
    void rsaInit();
    bool rsaMakeKey();
    std::string rsaExportPrivateKey();
    std::string rsaExportPublicKey();
    void rsaFree();

    // Empty on any failure (bad key, plaintext over 245 bytes, invalid block).
    std::string rsaEncrypt(const std::string& plaintext, const std::string& derKey);
    std::string rsaDecrypt(const std::string& ciphertext, const std::string& derKey);
    std::u16string rsaEncryptWide(const std::u16string& text, const std::string& derKey);
    std::u16string rsaDecryptWide(const std::u16string& text, const std::string& derKey);

    bool hasKey() const { return hasKey_; }

private:
    struct Key;
    std::unique_ptr<Key> key_;
    bool hasKey_ = false;
};

// SHA-256 of the bytes as lower-case hexadecimal text.
std::string sha256Hex(const std::string& bytes);

}  // namespace trans
