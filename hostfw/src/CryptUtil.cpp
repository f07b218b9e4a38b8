// Enciphered form:
//   "KVT1" | IV (8 bytes) | TEA-CBC ciphertext (a multiple of 8 bytes)
// The deciphered plaintext is: compressed length (4 bytes, little-endian) |
// zlib stream | zero padding to a multiple of 8 bytes. Anything that does not
// have this form, or does not inflate to its exact end, is refused.
#include "kivhost/CryptUtil.h"

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

#include "kivhost/Logger.h"

namespace CryptUtil {
namespace {

const unsigned char kMagic[4] = {'K', 'V', 'T', '1'};
constexpr size_t kHeader = 4 + 8;
// Inflated texts larger than this are refused (a configuration is small).
constexpr size_t kMaxPlainSize = 64u << 20;

struct Key {
    uint32_t k[4];
};

struct KeyState {
    std::mutex mutex;
    bool hostKeySet = false;
    Key hostKey{};
};

KeyState& keyState() {
    static KeyState* s = new KeyState();
    return *s;
}

bool parseHexKey(const std::string& hex, Key& key) {
    if (hex.size() != 32) return false;
    unsigned char bytes[16];
    for (size_t i = 0; i < 16; ++i) {
        int v = 0;
        for (size_t j = 0; j < 2; ++j) {
            char c = hex[2 * i + j];
            int d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else return false;
            v = v * 16 + d;
        }
        bytes[i] = static_cast<unsigned char>(v);
    }
    for (int i = 0; i < 4; ++i)
        key.k[i] = uint32_t(bytes[4 * i]) | uint32_t(bytes[4 * i + 1]) << 8 | uint32_t(bytes[4 * i + 2]) << 16 |
                   uint32_t(bytes[4 * i + 3]) << 24;
    return true;
}

bool currentKey(Key& key) {
    {
        std::lock_guard<std::mutex> lock(keyState().mutex);
        if (keyState().hostKeySet) {
            key = keyState().hostKey;
            return true;
        }
    }
    const char* env = std::getenv("KIV_CONFIG_KEY");
    if (!env || !*env) return false;
    if (!parseHexKey(env, key)) {
        Logger::LogA(3, "CryptUtil", "KIV_CONFIG_KEY is not 32 hexadecimal digits; no key in use");
        return false;
    }
    return true;
}

uint32_t load32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void store32(unsigned char* p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

constexpr uint32_t kDelta = 0x9E3779B9u;

void encipherBlock(uint32_t v[2], const Key& key) {
    uint32_t v0 = v[0], v1 = v[1], sum = 0;
    for (int i = 0; i < 32; ++i) {
        sum += kDelta;
        v0 += ((v1 << 4) + key.k[0]) ^ (v1 + sum) ^ ((v1 >> 5) + key.k[1]);
        v1 += ((v0 << 4) + key.k[2]) ^ (v0 + sum) ^ ((v0 >> 5) + key.k[3]);
    }
    v[0] = v0;
    v[1] = v1;
}

void decipherBlock(uint32_t v[2], const Key& key) {
    uint32_t v0 = v[0], v1 = v[1], sum = kDelta * 32u;
    for (int i = 0; i < 32; ++i) {
        v1 -= ((v0 << 4) + key.k[2]) ^ (v0 + sum) ^ ((v0 >> 5) + key.k[3]);
        v0 -= ((v1 << 4) + key.k[0]) ^ (v1 + sum) ^ ((v1 >> 5) + key.k[1]);
        sum -= kDelta;
    }
    v[0] = v0;
    v[1] = v1;
}

bool inflateExact(const unsigned char* data, size_t size, std::vector<unsigned char>& out) {
    z_stream zs{};
    if (inflateInit(&zs) != Z_OK) return false;
    zs.next_in = const_cast<Bytef*>(data);
    zs.avail_in = static_cast<uInt>(size);
    unsigned char chunk[16384];
    int rc = Z_OK;
    while (rc == Z_OK) {
        zs.next_out = chunk;
        zs.avail_out = sizeof(chunk);
        rc = inflate(&zs, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) break;
        size_t produced = sizeof(chunk) - zs.avail_out;
        if (out.size() + produced > kMaxPlainSize) {
            rc = Z_DATA_ERROR;
            break;
        }
        out.insert(out.end(), chunk, chunk + produced);
        if (rc == Z_OK && produced == 0 && zs.avail_in == 0) {
            rc = Z_BUF_ERROR;  // truncated stream
            break;
        }
    }
    bool ok = rc == Z_STREAM_END && zs.avail_in == 0;
    inflateEnd(&zs);
    return ok;
}

}  // namespace

bool TEADecryptAndUncompress(const unsigned char* data, int size, unsigned char** out, int* outSize) {
    if (out) *out = nullptr;
    if (outSize) *outSize = 0;
    if (!data || !out || !outSize || size < 0) return false;
    size_t n = static_cast<size_t>(size);
    if (n < kHeader + 8 || std::memcmp(data, kMagic, 4) != 0 || (n - kHeader) % 8 != 0) return false;
    Key key;
    if (!currentKey(key)) return false;

    std::vector<unsigned char> plain(n - kHeader);
    uint32_t previous[2] = {load32(data + 4), load32(data + 8)};
    for (size_t off = 0; off < plain.size(); off += 8) {
        const unsigned char* c = data + kHeader + off;
        uint32_t block[2] = {load32(c), load32(c + 4)};
        uint32_t cipher[2] = {block[0], block[1]};
        decipherBlock(block, key);
        store32(&plain[off], block[0] ^ previous[0]);
        store32(&plain[off + 4], block[1] ^ previous[1]);
        previous[0] = cipher[0];
        previous[1] = cipher[1];
    }
    size_t compressed = load32(plain.data());
    if (compressed == 0 || compressed > plain.size() - 4 || plain.size() - 4 - compressed >= 8) return false;
    for (size_t i = 4 + compressed; i < plain.size(); ++i)
        if (plain[i] != 0) return false;

    std::vector<unsigned char> text;
    if (!inflateExact(plain.data() + 4, compressed, text)) return false;
    if (text.empty()) return true;  // enciphered, but nothing to read
    if (text.size() > static_cast<size_t>(INT32_MAX)) return false;
    unsigned char* copy = new unsigned char[text.size()];
    std::memcpy(copy, text.data(), text.size());
    *out = copy;
    *outSize = static_cast<int>(text.size());
    return true;
}

bool TEAEncryptAndCompress(const unsigned char* data, int size, unsigned char** out, int* outSize) {
    if (out) *out = nullptr;
    if (outSize) *outSize = 0;
    if (!out || !outSize || size < 0 || (size > 0 && !data)) return false;
    Key key;
    if (!currentKey(key)) return false;

    uLongf bound = compressBound(static_cast<uLong>(size));
    std::vector<unsigned char> plain(4 + bound);
    uLongf compressed = bound;
    static const unsigned char kEmpty = 0;
    if (compress2(plain.data() + 4, &compressed, size > 0 ? data : &kEmpty, static_cast<uLong>(size),
                  Z_BEST_COMPRESSION) != Z_OK)
        return false;
    store32(plain.data(), static_cast<uint32_t>(compressed));
    plain.resize((4 + compressed + 7) / 8 * 8, 0);
    std::fill(plain.begin() + 4 + static_cast<long>(compressed), plain.end(), 0);

    size_t total = kHeader + plain.size();
    if (total > static_cast<size_t>(INT32_MAX)) return false;
    unsigned char* result = new unsigned char[total];
    std::memcpy(result, kMagic, 4);
    std::random_device random;
    uint32_t previous[2] = {random(), random()};
    store32(result + 4, previous[0]);
    store32(result + 8, previous[1]);
    for (size_t off = 0; off < plain.size(); off += 8) {
        uint32_t block[2] = {load32(&plain[off]) ^ previous[0], load32(&plain[off + 4]) ^ previous[1]};
        encipherBlock(block, key);
        store32(result + kHeader + off, block[0]);
        store32(result + kHeader + off + 4, block[1]);
        previous[0] = block[0];
        previous[1] = block[1];
    }
    *out = result;
    *outSize = static_cast<int>(total);
    return true;
}

bool SetKey(const std::string& hexKey) {
    if (hexKey.empty()) {
        ClearKey();
        return true;
    }
    Key key;
    bool ok = parseHexKey(hexKey, key);
    std::lock_guard<std::mutex> lock(keyState().mutex);
    keyState().hostKeySet = ok;
    keyState().hostKey = ok ? key : Key{};
    return ok;
}

void ClearKey() {
    std::lock_guard<std::mutex> lock(keyState().mutex);
    keyState().hostKeySet = false;
    keyState().hostKey = Key{};
}

}  // namespace CryptUtil
