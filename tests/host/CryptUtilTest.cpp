// The host's decryption routine and its encrypting counterpart.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>
#include <string>

#include "common/TestEnvironment.h"
#include "kivhost/CryptUtil.h"
#include "kivhost/Logger.h"

namespace {

const char kKey[] = "00112233445566778899aabbccddeeff";
const char kOtherKey[] = "ffeeddccbbaa99887766554433221100";

struct Result {
    bool ok;
    bool hasOut;
    std::string text;
};

Result decrypt(const std::string& data, int size = -2) {
    unsigned char* out = reinterpret_cast<unsigned char*>(1);  // must be reset by the call
    int outSize = -1;
    bool ok = CryptUtil::TEADecryptAndUncompress(reinterpret_cast<const unsigned char*>(data.data()),
                                                 size == -2 ? static_cast<int>(data.size()) : size, &out, &outSize);
    std::unique_ptr<unsigned char[]> owned(out);
    Result r{ok, out != nullptr, out ? std::string(reinterpret_cast<char*>(out), static_cast<size_t>(outSize)) : ""};
    if (!out) {
        EXPECT_EQ(outSize, 0);
    }
    return r;
}

std::string encrypt(const std::string& text) {
    unsigned char* out = nullptr;
    int outSize = 0;
    EXPECT_TRUE(CryptUtil::TEAEncryptAndCompress(reinterpret_cast<const unsigned char*>(text.data()),
                                                 static_cast<int>(text.size()), &out, &outSize));
    std::unique_ptr<unsigned char[]> owned(out);
    return out ? std::string(reinterpret_cast<char*>(out), static_cast<size_t>(outSize)) : "";
}

class CryptUtilTest : public ::testing::Test {
protected:
    void SetUp() override {
        kivtest::clearEnvironment("KIV_CONFIG_KEY");
        ASSERT_TRUE(CryptUtil::SetKey(kKey));
    }
    void TearDown() override {
        CryptUtil::ClearKey();
        kivtest::clearEnvironment("KIV_CONFIG_KEY");
    }
};

TEST_F(CryptUtilTest, RoundTrips) {
    std::string big;
    for (int i = 0; i < 200000; ++i) big.push_back(static_cast<char>("<a>xyz</a>\n\0\x80"[i % 14]));
    const std::string texts[] = {"x", "<datafile><int name=\"a\">5</int></datafile>", std::string("\0\0\0", 3), big};
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.size());
        std::string sealed = encrypt(text);
        EXPECT_NE(sealed.find("KVT1"), std::string::npos);
        Result r = decrypt(sealed);
        EXPECT_TRUE(r.ok);
        EXPECT_TRUE(r.hasOut);
        EXPECT_EQ(r.text, text);
    }
    // Two encryptions of one text differ (fresh IV), both decrypt.
    EXPECT_NE(encrypt("same text"), encrypt("same text"));

    // An empty text: enciphered, but nothing to read.
    Result empty = decrypt(encrypt(""));
    EXPECT_TRUE(empty.ok);
    EXPECT_FALSE(empty.hasOut);
}

TEST_F(CryptUtilTest, RefusesWhatItCannotRead) {
    const std::string sealed = encrypt("<datafile><bool name=\"b\">true</bool></datafile>");
    std::string flipped = sealed;
    flipped[flipped.size() - 3] ^= 0x40;
    std::string badMagic = sealed;
    badMagic[0] = 'X';

    struct Case {
        const char* what;
        std::string data;
        int size;  // -2: the data's size
    } cases[] = {
        {"plain XML", "<datafile><int name=\"a\">5</int></datafile>", -2},
        {"empty", "", -2},
        {"negative size", sealed, -1},
        {"very negative size", sealed, -100000},
        {"header only", sealed.substr(0, 12), -2},
        {"truncated by one block", sealed.substr(0, sealed.size() - 8), -2},
        {"not a whole block", sealed.substr(0, sealed.size() - 3), -2},
        {"flipped bit", flipped, -2},
        {"wrong magic", badMagic, -2},
        {"magic and noise", std::string("KVT1") + std::string(40, '\x5a'), -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Result r = decrypt(c.data, c.size);
        EXPECT_FALSE(r.ok);
        EXPECT_FALSE(r.hasOut);
    }
    EXPECT_FALSE(CryptUtil::TEADecryptAndUncompress(nullptr, 10, nullptr, nullptr));

    ASSERT_TRUE(CryptUtil::SetKey(kOtherKey));
    EXPECT_FALSE(decrypt(sealed).ok) << "another key";
}

TEST_F(CryptUtilTest, KeyComesFromTheHostOrTheEnvironment) {
    const std::string text = "<datafile/>";
    const std::string sealed = encrypt(text);

    CryptUtil::ClearKey();
    EXPECT_FALSE(decrypt(sealed).ok) << "no key: refused, so the caller reads plain text";
    unsigned char* out = nullptr;
    int outSize = 0;
    EXPECT_FALSE(CryptUtil::TEAEncryptAndCompress(reinterpret_cast<const unsigned char*>("x"), 1, &out, &outSize));
    EXPECT_EQ(out, nullptr);

    kivtest::setEnvironment("KIV_CONFIG_KEY", kKey);
    EXPECT_EQ(decrypt(sealed).text, text);

    ASSERT_TRUE(CryptUtil::SetKey(kOtherKey));
    EXPECT_FALSE(decrypt(sealed).ok) << "the host's key comes before the environment's";

    struct BadKey {
        const char* what;
        const char* hex;
    } badKeys[] = {{"too short", "0011"}, {"not hex", "zz112233445566778899aabbccddeeff"},
                   {"too long", "00112233445566778899aabbccddeeff00"}};
    for (const BadKey& b : badKeys) {
        SCOPED_TRACE(b.what);
        EXPECT_FALSE(CryptUtil::SetKey(b.hex));
        EXPECT_EQ(decrypt(sealed).text, text) << "a bad host key is dropped; the environment's applies";
    }

    CryptUtil::ClearKey();
    Logger::Capture capture;
    kivtest::setEnvironment("KIV_CONFIG_KEY", "not-a-key");
    EXPECT_FALSE(decrypt(sealed).ok);
    EXPECT_TRUE(capture.contains("KIV_CONFIG_KEY is not 32 hexadecimal digits"));
    EXPECT_FALSE(capture.contains("not-a-key")) << "the key's text is never logged";
}

}  // namespace
