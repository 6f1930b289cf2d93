/*
 * Encrypts and decrypts short byte strings with RSA through libtomcrypt, and hashes bytes to
 * hexadecimal text. A context owns at most one key pair, which rsaMakeKey creates and the export
 * methods turn into DER strings; encryption and decryption leave that pair alone and import the
 * DER key given with the call. rsaInit has to come first, because it sets the process-wide math
 * provider that the key operations need. This define must precede tomcrypt.h, which declares
 * ltm_desc only when it is set.
 */
#define LTM_DESC
#include "trans/src/RsaCrypt.h"

#include <tomcrypt.h>

#include <mutex>
#include <vector>

#include "platform/bytes/ByteCursor.h"
#include "trans/src/TransErrors.h"

namespace trans {

namespace {

constexpr int kModulusBits = 2048;
// A 2048-bit block takes 256 bytes and a private key of that size roughly 1.2 KB in DER form, so
// one size serves all the buffers.
constexpr size_t kBuffer = 4096;

// One mutex for all contexts, since libtomcrypt's descriptor tables and ltc_mp are global to the
// process.
std::mutex& setupMutex() {
    static std::mutex m;
    return m;
}

std::string wideToBytes(const std::u16string& text) {
    std::string out;
    platform::bytes::ByteWriter(out).units(text);
    return out;
}

// Two bytes make one unit, and an odd last byte is dropped: 256 bytes give 128 units, 5 bytes give
// 2.
std::u16string bytesToWide(const std::string& bytes) {
    std::u16string out;
    (void)platform::bytes::ByteReader(bytes).units(bytes.size() / 2, out);
    return out;
}

}  // namespace

struct RsaContext::Key {
    rsa_key key{};
};

RsaContext::RsaContext() : key_(std::make_unique<Key>()) {}

RsaContext::~RsaContext() { rsaFree(); }

void RsaContext::rsaInit() {
    hasKey_ = false;
    std::lock_guard<std::mutex> lock(setupMutex());
    // Registering a descriptor again returns its existing slot, so repeated calls do not fill the
    // table; -1 means that no slot was free.
    if (register_prng(&sprng_desc) == -1) throw TransException("error");
    ltc_mp = ltm_desc;
    if (register_hash(&sha1_desc) == -1) throw TransException("error");
}

bool RsaContext::rsaMakeKey() {
    int prng = find_prng("sprng");
    if (prng < 0) return false;
    // Generated into a local first, so a failure leaves the present key usable.
    rsa_key key{};
    if (rsa_make_key(nullptr, prng, kModulusBits / 8, 65537, &key) != CRYPT_OK) return false;
    rsaFree();
    // The struct copy hands the big numbers over to key_. The local must therefore not be freed,
    // and the old key has to be released before it is overwritten.
    key_->key = key;
    hasKey_ = true;
    return true;
}

std::string RsaContext::rsaExportPrivateKey() {
    if (!hasKey_) return {};
    std::vector<unsigned char> out(kBuffer);
    // Holds the capacity on the way in and the bytes written on the way out. The DER data can
    // contain zero bytes, hence the string built with a length.
    unsigned long len = out.size();
    if (rsa_export(out.data(), &len, PK_PRIVATE, &key_->key) != CRYPT_OK) return {};
    return std::string(reinterpret_cast<char*>(out.data()), len);
}

std::string RsaContext::rsaExportPublicKey() {
    if (!hasKey_) return {};
    std::vector<unsigned char> out(kBuffer);
    unsigned long len = out.size();
    if (rsa_export(out.data(), &len, PK_PUBLIC, &key_->key) != CRYPT_OK) return {};
    return std::string(reinterpret_cast<char*>(out.data()), len);
}

void RsaContext::rsaFree() {
    // The flag makes a second call do nothing, so the destructor can follow an explicit rsaFree.
    if (hasKey_) {
        rsa_free(&key_->key);
        hasKey_ = false;
    }
}

std::string RsaContext::rsaEncrypt(const std::string& plaintext, const std::string& derKey) {
    // The name stays null until a math provider is set, and rsa_import cannot work without one.
    if (ltc_mp.name == nullptr) return {};
    rsa_key key{};
    if (rsa_import(reinterpret_cast<const unsigned char*>(derKey.data()), derKey.size(), &key) != CRYPT_OK)
        return {};
    std::string result;
    {
        std::lock_guard<std::mutex> lock(setupMutex());
        if (register_prng(&sprng_desc) == -1) {
            rsa_free(&key);
            return {};
        }
    }
    int prng = find_prng("sprng");
    std::vector<unsigned char> padded(kBuffer);
    unsigned long paddedLen = padded.size();
    // The padding takes at least 11 bytes of the 256-byte block: 245 bytes of text just fit, 246
    // make the encoding fail.
    if (prng < 0 ||
        pkcs_1_v1_5_encode(reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(),
                           LTC_PKCS_1_EME, kModulusBits, nullptr, prng, padded.data(), &paddedLen) != CRYPT_OK) {
        rsa_free(&key);
        return {};
    }
    std::vector<unsigned char> out(kBuffer);
    unsigned long outLen = out.size();
    // key.type selects the exponent, so the kind of key imported decides which operation runs.
    if (rsa_exptmod(padded.data(), paddedLen, out.data(), &outLen, key.type, &key) != CRYPT_OK) {
        rsa_free(&key);
        return {};
    }
    rsa_free(&key);
    return std::string(reinterpret_cast<char*>(out.data()), outLen);
}

std::string RsaContext::rsaDecrypt(const std::string& ciphertext, const std::string& derKey) {
    if (ltc_mp.name == nullptr) return {};
    rsa_key key{};
    if (rsa_import(reinterpret_cast<const unsigned char*>(derKey.data()), derKey.size(), &key) != CRYPT_OK)
        return {};
    std::vector<unsigned char> block(kBuffer);
    unsigned long blockLen = block.size();
    if (rsa_exptmod(reinterpret_cast<const unsigned char*>(ciphertext.data()), ciphertext.size(), block.data(),
                    &blockLen, key.type, &key) != CRYPT_OK) {
        rsa_free(&key);
        return {};
    }
    std::vector<unsigned char> plain(kBuffer);
    unsigned long plainLen = plain.size();
    int valid = 0;
    if (pkcs_1_v1_5_decode(block.data(), blockLen, LTC_PKCS_1_EME, kModulusBits, plain.data(), &plainLen,
                           &valid) != CRYPT_OK) {
        rsa_free(&key);
        return {};
    }
    rsa_free(&key);
    // The padding verdict comes back apart from the return code, so both must be good before the
    // bytes are used.
    if (!valid) return {};
    return std::string(reinterpret_cast<char*>(plain.data()), plainLen);
}

// At most 122 units fit, since 123 would be 246 bytes. The result is 128 units of raw cipher data,
// not readable text.
std::u16string RsaContext::rsaEncryptWide(const std::u16string& text, const std::string& derKey) {
    return bytesToWide(rsaEncrypt(wideToBytes(text), derKey));
}

std::u16string RsaContext::rsaDecryptWide(const std::u16string& text, const std::string& derKey) {
    return bytesToWide(rsaDecrypt(wideToBytes(text), derKey));
}

// Calls the hash functions directly, so it needs neither rsaInit nor a registered hash.
std::string sha256Hex(const std::string& bytes) {
    hash_state state;
    unsigned char digest[32];
    sha256_init(&state);
    sha256_process(&state, reinterpret_cast<const unsigned char*>(bytes.data()),
                   static_cast<unsigned long>(bytes.size()));
    sha256_done(&state, digest);
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (unsigned char b : digest) {
        // The high half comes first: 0xA5 becomes "a5", and 32 bytes give 64 characters.
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0F]);
    }
    return out;
}

}  // namespace trans
