// The host's routine for enciphered configuration data: zlib-compressed text
// enciphered with TEA under a key that is a setting of the host, never a
// constant: the environment variable KIV_CONFIG_KEY or SetKey, as 32
// hexadecimal digits (128 bits). The key is never logged.
#pragma once

#include <string>

#include "kivhost/Export.h"

namespace CryptUtil {

// Deciphers and inflates `size` bytes. True with a non-null `*out` (allocated
// with new[], the caller frees it with delete[]) of `*outSize` bytes of text;
// true with a null `*out` when the enciphered text is empty; false when there
// is no key, the size is negative or the data is not enciphered under the key
// (`*out` is then null).
KIVHOST_API bool TEADecryptAndUncompress(const unsigned char* data, int size, unsigned char** out, int* outSize);

// The reverse, for tests and tools: compresses and enciphers `size` bytes.
// False (and a null `*out`) without a key or for a negative size.
KIVHOST_API bool TEAEncryptAndCompress(const unsigned char* data, int size, unsigned char** out, int* outSize);

// Host control: sets the key from 32 hexadecimal digits; it takes precedence
// over the environment. An empty text, ClearKey, or a text that is not 32
// hexadecimal digits (SetKey then returns false) drops the host's key, leaving
// the environment's, if any.
KIVHOST_API bool SetKey(const std::string& hexKey);
KIVHOST_API void ClearKey();

}  // namespace CryptUtil
