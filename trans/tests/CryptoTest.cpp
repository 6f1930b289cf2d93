/*
 * Exercises RSA encryption with exported key strings, AES encryption of buffers and whole
 * messages, and random text generation. The RSA tests share one key pair that the fixture
 * generates once for the suite, and they pass the exported strings into each call, so the context
 * doing the work needs no key of its own. The AES tests depend on a key setting that outlives a
 * single test, so a test that changes it has to put the built-in value back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "trans/src/CQVLMessage.h"
#include "trans/src/Crypto.h"
#include "trans/src/RsaCrypt.h"

namespace {

using trans::RsaContext;

class Rsa : public ::testing::Test {
protected:
    // Runs once, before the first test of the suite. A failing ASSERT_TRUE leaves only this
    // function, so both strings stay empty then, which is why WideTextRoundTrip checks them before
    // use.
    static void SetUpTestSuite() {
        keys_ = new RsaContext();
        keys_->rsaInit();
        ASSERT_TRUE(keys_->rsaMakeKey());
        publicKey_ = keys_->rsaExportPublicKey();
        privateKey_ = keys_->rsaExportPrivateKey();
    }
    static void TearDownTestSuite() {
        delete keys_;
        keys_ = nullptr;
    }
    static RsaContext* keys_;
    static std::string publicKey_;
    static std::string privateKey_;
};
RsaContext* Rsa::keys_ = nullptr;
std::string Rsa::publicKey_;
std::string Rsa::privateKey_;

TEST_F(Rsa, WideTextRoundTrip) {
    ASSERT_FALSE(publicKey_.empty());
    ASSERT_FALSE(privateKey_.empty());
    RsaContext rsa;
    const std::u16string secret = u"p\u00e4ssw\u00f6rd \U0001F600";
    std::u16string encrypted = rsa.rsaEncryptWide(secret, publicKey_);
    // The 256-byte RSA block comes back as 128 UTF-16 units of two bytes each. The empty text
    // below still fills a whole block.
    EXPECT_EQ(encrypted.size(), 128u);
    EXPECT_EQ(rsa.rsaDecryptWide(encrypted, privateKey_), secret);
    EXPECT_EQ(rsa.rsaEncryptWide(u"", publicKey_).size(), 128u);
}

TEST_F(Rsa, PlaintextLimitsAndBadKeys) {
    RsaContext rsa;
    // PKCS#1 v1.5 padding takes at least 11 bytes of the 256-byte block, so 245 bytes is the
    // longest text that fits. One byte more gives an empty string instead of an exception, as do
    // the malformed keys.
    EXPECT_EQ(rsa.rsaEncrypt(std::string(245, 'a'), publicKey_).size(), 256u);
    EXPECT_EQ(rsa.rsaEncrypt(std::string(246, 'a'), publicKey_), "");
    EXPECT_EQ(rsa.rsaEncrypt("x", "not a key"), "");
    EXPECT_EQ(rsa.rsaDecrypt(std::string(256, '\x01'), "not a key"), "");
}

TEST_F(Rsa, AnotherKeyDoesNotDecrypt) {
    RsaContext other;
    other.rsaInit();
    ASSERT_TRUE(other.rsaMakeKey());
    std::string cipher = other.rsaEncrypt("secret", other.rsaExportPublicKey());
    ASSERT_EQ(cipher.size(), 256u);
    EXPECT_EQ(other.rsaDecrypt(cipher, other.rsaExportPrivateKey()), "secret");
    EXPECT_EQ(other.rsaDecrypt(cipher, privateKey_), "");
}

TEST(Aes, EncryptionAddsARandomPrefix) {
    std::vector<uint8_t> empty = trans::aesEncrypt(nullptr, 0);
    // The output is a 16-byte prefix plus as many bytes as the text has, so empty input gives
    // exactly 16.
    EXPECT_EQ(empty.size(), 16u);
    EXPECT_TRUE(trans::aesDecrypt(empty.data(), empty.size()).empty());
    const uint8_t text[] = "same plaintext";
    auto a = trans::aesEncrypt(text, sizeof text);
    auto b = trans::aesEncrypt(text, sizeof text);
    EXPECT_NE(a, b);
    EXPECT_EQ(trans::aesDecrypt(a.data(), a.size()), std::vector<uint8_t>(text, text + sizeof text));
    EXPECT_EQ(trans::aesDecrypt(b.data(), b.size()), std::vector<uint8_t>(text, text + sizeof text));
    try {
        // 15 bytes cannot hold even the prefix, so this has to throw before any text is produced.
        trans::aesDecrypt(a.data(), 15);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Decryption expected more data");
    }
}

TEST(Aes, KeyMaterialIsASetting) {
    trans::AesKeyMaterial builtIn = trans::defaultAesKeyMaterial();
    trans::AesKeyMaterial other = builtIn;
    other.key[0] ^= 1;
    const uint8_t text[] = "payload";
    auto encrypted = trans::aesEncrypt(text, sizeof text, other);
    EXPECT_NE(trans::aesDecrypt(encrypted.data(), encrypted.size(), builtIn),
              std::vector<uint8_t>(text, text + sizeof text));
    trans::setPayloadKeyMaterial(other);
    EXPECT_EQ(trans::aesDecrypt(encrypted.data(), encrypted.size()), std::vector<uint8_t>(text, text + sizeof text));
    // Calls without a key argument use this setting. EXPECT_EQ lets the test go on after a
    // mismatch, so the built-in key is still restored for later tests.
    trans::setPayloadKeyMaterial(builtIn);
    uint8_t key[32], iv[15];
    try {
        trans::buildAesKeyIv(key, 32, iv, 15);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Incorrect crypto buffer size!");
    }
}

TEST(Aes, MessagePayloadSizes) {
    trans::CQVLMessage m;
    m.reset(10);
    m.index = 2;
    for (int i = 0; i < 10; ++i) m.writeUInt8(static_cast<uint8_t>(i));
    m.finalize();
    const auto before = m.rawBytes();
    m.encryptPayload();
    // 5 header bytes + 16 prefix bytes + 10 payload bytes = 31. The header stays readable and
    // carries the new total; decrypting returns the size to 5 + 10 = 15.
    EXPECT_EQ(m.size(), 31u);
    EXPECT_EQ(m.peekSize(), 31u);
    EXPECT_EQ(m.peekIndex(), 2);
    m.decryptPayload();
    EXPECT_EQ(m.size(), 15u);
    EXPECT_EQ(m.rawBytes(), before);
}

TEST(RandomText, AlphabetsAndRanges) {
    struct Case {
        // The flags combine as bits: 1 selects digits, 2 selects letters, and 3 asks for both.
        unsigned flags;
        bool digits, letters;
    } cases[] = {{1, true, false}, {2, false, true}, {3, true, true}};
    for (const auto& c : cases) {
        trans::RandomStringGenerator g(c.flags);
        std::string s = g.generate(400);
        ASSERT_EQ(s.size(), 400u);
        bool sawDigit = false, sawLetter = false;
        for (char ch : s) {
            ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(ch)));
            (std::isdigit(static_cast<unsigned char>(ch)) ? sawDigit : sawLetter) = true;
        }
        EXPECT_EQ(sawDigit, c.digits);
        EXPECT_EQ(sawLetter, c.letters);
    }
    trans::RandomStringGenerator ab(std::string("ab"));
    std::string s = ab.generate(200);
    EXPECT_EQ(std::set<char>(s.begin(), s.end()), (std::set<char>{'a', 'b'}));
    EXPECT_THROW(trans::RandomStringGenerator(std::string()), std::runtime_error);
    EXPECT_THROW(trans::RandomStringGenerator(0u), std::runtime_error);
    EXPECT_NE(trans::randomBytes(32), trans::randomBytes(32));
}

}  // namespace
