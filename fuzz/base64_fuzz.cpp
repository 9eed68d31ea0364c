// Base64 and the encoded credential text: any text decodes safely or not at all, and what is
// encoded decodes to itself.
#include "fuzzsupport.h"

#include "credentials.h"
#include "files.h"

#include <cstring>
#include <string>

namespace {

// Bytes of the decoded text, and what encoding them and decoding that again gives.
void decodeAndBack(const std::string &text)
{
    size_t length = 0;
    // Null means the text was refused, which is a valid outcome for arbitrary input and ends the
    // check.
    uint8_t *bytes = nvsrv::Base64Decode(text.c_str(), text.size(), &length);
    if (!bytes)
        return;
    char *encoded = nvsrv::Base64Encode(bytes, length, nullptr);
    size_t againLength = 0;
    uint8_t *again = nvsrv::Base64Decode(encoded, std::strlen(encoded), &againLength);
    // The bytes are compared, not the texts, so the input may be spelled differently from its
    // re-encoding. Testing the length first keeps memcmp within both buffers.
    fuzz::require(again && againLength == length && std::memcmp(again, bytes, length) == 0,
                  "decoded bytes encode to a text that decodes to them");
    nvsrv::FreeMemory(again);
    nvsrv::FreeMemory(encoded);
    nvsrv::FreeMemory(bytes);
}

void encodeAndBack(const std::string &bytes)
{
    char *encoded = nvsrv::Base64Encode(bytes.data(), bytes.size(), "p:");
    // This must come before the prefix check, which demands a non-null result.
    if (bytes.empty()) {
        fuzz::require(!encoded, "nothing encodes to no text");
        return;
    }
    fuzz::require(encoded && std::strncmp(encoded, "p:", 2) == 0, "the encoded text begins with its prefix");
    size_t length = 0;
    // Decoding starts after the two prefix characters: "abc" becomes "p:YWJj", and "YWJj" must
    // give three bytes back.
    uint8_t *decoded = nvsrv::Base64Decode(encoded + 2, std::strlen(encoded + 2), &length);
    fuzz::require(decoded && length == bytes.size() && std::memcmp(decoded, bytes.data(), length) == 0,
                  "encoded bytes decode to themselves");
    nvsrv::FreeMemory(decoded);
    nvsrv::FreeMemory(encoded);
}

void credentialText(const std::string &input)
{
    // Going through c_str() cuts the input at its first zero byte, so "ab\0cd" is tested as "ab";
    // the credential functions take no length, and the comparison below would otherwise fail.
    const std::string text(input.c_str());
    // The raw input need not be a valid encoding, so nothing is required of the result.
    nvsrv::SecureFreeText(nvsrv::DecodeCredentialText(text.c_str()));
    char *encoded = nvsrv::EncodeCredentialText(text.c_str());
    if (text.empty()) {
        fuzz::require(!encoded, "an empty text encodes to nothing");
        return;
    }
    fuzz::require(encoded != nullptr, "a text encodes");
    char *decoded = nvsrv::DecodeCredentialText(encoded);
    fuzz::require(decoded && text == decoded, "an encoded credential text decodes to itself");
    nvsrv::SecureFreeText(decoded);
    nvsrv::SecureFreeText(encoded);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The explicit size keeps zero bytes, which the two Base64 checks must handle.
    const std::string input(reinterpret_cast<const char *>(data), size);
    decodeAndBack(input);
    encodeAndBack(input);
    credentialText(input);
    return 0;
}
