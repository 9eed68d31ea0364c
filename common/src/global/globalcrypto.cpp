/*
 * Encrypts and decrypts with AES in CBC mode through OpenSSL function pointers, and converts bytes
 * to and from hex, Base64 and a masked text form with a check value. The text-level calls turn key
 * and data into bytes, fill the data to whole blocks and pass it through one cipher run: a context
 * is reset, keyed, set to no padding, then updated once. No final call follows, so input must
 * already be whole blocks. The function pointers are shared global state that has to be set before
 * cipher work; a missing one is logged and the operation fails.
 */
#include "global/global.h"

#include "global/aesvector.h"
#include "global/opensslloader.h"
#include "logger/logger.h"

#include <cstdlib>
#include <cstring>

namespace {

const int kAes256KeyBytes = 32;
const int kAes128KeyBytes = 16;
// AES itself works on 16-byte blocks with either key size; 32 is the unit to which encryptAes256
// fills and which decryptAes256 demands.
const int kAes256Block = 32;
const int kAes128Block = 16;

// Scrambler check value: acc = byte + multiplier * acc, from the seed.
const quint32 kCheckSeed = 5381u;
const quint32 kCheckMultiplier = 33u;

QByteArray fixedIv()
{
    return QByteArray(reinterpret_cast<const char *>(vyn::kAesInitVector), int(sizeof vyn::kAesInitVector));
}

// A cipher context from the library, released when the operation ends.
class CCipherContext
{
public:
    // Both pointers are tested before creating anything, so the destructor can release a non-null
    // context without testing again. On failure get() returns null, which initCipher refuses.
    CCipherContext()
    {
        if (g_OpenSSL_fptr_EVP_CIPHER_CTX_new && g_OpenSSL_fptr_EVP_CIPHER_CTX_free)
            m_context = g_OpenSSL_fptr_EVP_CIPHER_CTX_new();
        else
            VYN_LOG(CLogger::Error, QStringLiteral("OpenSSL EVP_CIPHER_CTX_new/EVP_CIPHER_CTX_free call failed"));
    }
    ~CCipherContext()
    {
        if (m_context)
            g_OpenSSL_fptr_EVP_CIPHER_CTX_free(m_context);
    }
    // Copying is barred because two owners would release the same context twice.
    CCipherContext(const CCipherContext &) = delete;
    CCipherContext &operator=(const CCipherContext &) = delete;
    EVP_CIPHER_CTX *get() const { return m_context; }

private:
    EVP_CIPHER_CTX *m_context = nullptr;
};

// Clears earlier state from the context. The version flag and the matching pointer must agree; the
// legacy call gives no result to test, so it counts as success.
bool resetContext(EVP_CIPHER_CTX *context)
{
    if (g_OpenSSL_isLegacyVersion && g_OpenSSL_fptr_EVP_CIPHER_CTX_init) {
        g_OpenSSL_fptr_EVP_CIPHER_CTX_init(context);
        return true;
    }
    if (!g_OpenSSL_isLegacyVersion && g_OpenSSL_fptr_EVP_CIPHER_CTX_reset)
        return g_OpenSSL_fptr_EVP_CIPHER_CTX_reset(context) == 1;
    VYN_LOG(CLogger::Error, QStringLiteral("OpenSSL EVP_CIPHER_CTX_init/EVP_CIPHER_CTX_reset call failed"));
    return false;
}

OpenSSL_fptr_EVP_EncryptInit_ex_t initFunction(bool encrypt)
{
    // Both directions share one function type, which lets initCipher and cipherUpdate run the same
    // code for encryption and decryption.
    OpenSSL_fptr_EVP_EncryptInit_ex_t init = encrypt ? g_OpenSSL_fptr_EVP_EncryptInit_ex : g_OpenSSL_fptr_EVP_DecryptInit_ex;
    if (!init)
        VYN_LOG(CLogger::Error, encrypt ? QStringLiteral("OpenSSL EVP_EncryptInit_ex call failed")
                                        : QStringLiteral("OpenSSL EVP_DecryptInit_ex call failed"));
    return init;
}

// Ready for one cipher and direction with the key and the fixed vector; padding off.
bool initCipher(const QByteArray &key, EVP_CIPHER_CTX *context, bool aes256, bool encrypt)
{
    const int keyBytes = aes256 ? kAes256KeyBytes : kAes128KeyBytes;
    // The library takes a bare pointer and reads as many bytes as the cipher needs, so a shorter
    // array would be read past its end.
    if (key.size() != keyBytes) {
        VYN_LOG(CLogger::Error, QStringLiteral("The cipher key must be %1 bytes long").arg(keyBytes));
        return false;
    }
    if (!context || !resetContext(context))
        return false;
    OpenSSL_fptr_EVP_aes_256_cbc_t cipher = aes256 ? g_OpenSSL_fptr_EVP_aes_256_cbc : g_OpenSSL_fptr_EVP_aes_128_cbc;
    if (!cipher) {
        VYN_LOG(CLogger::Error, aes256 ? QStringLiteral("OpenSSL EVP_aes_256_cbc call failed")
                                       : QStringLiteral("OpenSSL EVP_aes_128_cbc call failed"));
        return false;
    }
    OpenSSL_fptr_EVP_EncryptInit_ex_t init = initFunction(encrypt);
    if (!init)
        return false;
    const QByteArray iv = fixedIv();
    if (init(context, cipher(), nullptr, reinterpret_cast<const unsigned char *>(key.constData()),
             reinterpret_cast<const unsigned char *>(iv.constData()))
        != 1)
        return false;
    // Padding is switched off after the init call, once the context has its cipher. With it on,
    // decryption would hold back the last block for a final call that is not made here.
    if (!g_OpenSSL_fptr_EVP_CIPHER_CTX_set_padding) {
        VYN_LOG(CLogger::Error, QStringLiteral("OpenSSL EVP_CIPHER_CTX_set_padding call failed"));
        return false;
    }
    return g_OpenSSL_fptr_EVP_CIPHER_CTX_set_padding(context, 0) == 1;
}

// One update call over the whole input, no final call: the output is as long as the input.
QByteArray cipherUpdate(EVP_CIPHER_CTX *context, const QByteArray &input, bool encrypt)
{
    OpenSSL_fptr_EVP_EncryptInit_ex_t init = initFunction(encrypt);
    if (!init)
        return QByteArray();
    OpenSSL_fptr_EVP_EncryptUpdate_t update = encrypt ? g_OpenSSL_fptr_EVP_EncryptUpdate : g_OpenSSL_fptr_EVP_DecryptUpdate;
    if (!update) {
        VYN_LOG(CLogger::Error, encrypt ? QStringLiteral("OpenSSL EVP_EncryptUpdate call failed")
                                        : QStringLiteral("OpenSSL EVP_DecryptUpdate call failed"));
        return QByteArray();
    }
    // Null arguments keep the cipher, key and vector that initCipher set, so a context must have
    // passed through it first, for the same direction.
    if (init(context, nullptr, nullptr, nullptr, nullptr) != 1)
        return QByteArray();
    // One spare block: the library may write up to a block beyond the input.
    QByteArray output(input.size() + kAes128Block, '\0');
    int written = 0;
    if (update(context, reinterpret_cast<unsigned char *>(output.data()), &written,
               reinterpret_cast<const unsigned char *>(input.constData()), input.size())
        != 1)
        return QByteArray();
    // Only complete blocks come out: 32 input bytes give 32, but 30 give 16, and the other 14 stay
    // in the context.
    output.truncate(written);
    return output;
}

// The context lives just for this call, so no state carries over between messages. A null array
// reports failure at either stage.
QByteArray runCipher(const QByteArray &input, const QByteArray &key, bool aes256, bool encrypt)
{
    CCipherContext context;
    if (!initCipher(key, context.get(), aes256, encrypt))
        return QByteArray();
    return cipherUpdate(context.get(), input, encrypt);
}

// The key bytes of the first 2 * bytes hex digits; a shorter key text is refused.
bool cipherKey(const QByteArray &keyHex, int bytes, QByteArray &key)
{
    // AES-256 needs 64 characters and AES-128 needs 32; further ones are ignored. On refusal the
    // key argument is left as it was.
    if (keyHex.size() < 2 * bytes) {
        VYN_LOG(CLogger::Error, QStringLiteral("The key holds fewer than %1 hex digits").arg(2 * bytes));
        return false;
    }
    key = CGlobal::hexDecode(keyHex.left(2 * bytes));
    return true;
}

int hexValue(char digit)
{
    if (digit >= '0' && digit <= '9')
        return digit - '0';
    if (digit >= 'a' && digit <= 'f')
        return digit - 'a' + 10;
    if (digit >= 'A' && digit <= 'F')
        return digit - 'A' + 10;
    // A character that is not a hex digit counts as zero rather than as an error, so hexDecode
    // cannot report bad input.
    return 0;
}

bool isLatin1(const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() > 0xff)
            return false;
    }
    return true;
}

// Base64: the checking pass keeps the '=' and alphabet characters, skipping blanks and line ends.
bool isBase64Alphabet(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

// Length of the line end at position i (CR LF or LF), 0 when there is none.
size_t lineEnd(const char *input, size_t length, size_t i)
{
    if (input[i] == '\n')
        return 1;
    if (input[i] == '\r' && i + 1 < length && input[i + 1] == '\n')
        return 2;
    return 0;
}

// Filters the input into accepted and counts the '=' characters, returning false on malformed
// text. It does not check that the characters make up whole groups of four.
bool checkBase64(const char *input, size_t length, QByteArray &accepted, int &pads)
{
    accepted.clear();
    pads = 0;
    size_t i = 0;
    while (i < length) {
        // Blanks may stand only before a line end or at the end of the input. "QUJD  " followed by
        // LF and "REVG" gives "QUJDREVG", while a blank between two letters of a line is refused.
        if (input[i] == ' ') {
            while (i < length && input[i] == ' ')
                ++i;
            if (i == length)
                return true;
            const size_t end = lineEnd(input, length, i);
            if (end == 0)
                return false;
            i += end;
            continue;
        }
        if (const size_t end = lineEnd(input, length, i)) {
            i += end;
            continue;
        }
        const unsigned char c = static_cast<unsigned char>(input[i]);
        if (c == '=') {
            if (++pads > 2)
                return false;
        } else if (!isBase64Alphabet(c) || pads > 0) {
            return false;
        }
        accepted.append(char(c));
        ++i;
    }
    return true;
}

int base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    // The '=' character lands here and adds zero bits; decodeGroups leaves out the bytes it stands
    // for.
    return 0;
}

// Gives an upper bound for what decodeGroups writes, which buffers are sized by. Four characters
// with two '=' give (24 + 7) / 8 - 2 = 1; five without '=' give 4, although only 3 bytes get
// written.
size_t decodedSize(const QByteArray &accepted, int pads)
{
    const long long n = accepted.size();
    const long long size = 6 * (n / 8) + (6 * (n % 8) + 7) / 8 - pads;
    return size > 0 ? size_t(size) : 0;
}

// Groups of four give three bytes, fewer for each '='; an incomplete last group gives nothing.
size_t decodeGroups(const QByteArray &accepted, unsigned char *output)
{
    size_t written = 0;
    for (int g = 0; g + 4 <= accepted.size(); g += 4) {
        const char *group = accepted.constData() + g;
        // Four 6-bit values make 24 bits, taken out from the top byte down. "QQ==" gives 16 << 18
        // | 16 << 12 = 0x410000 and, with two '=', the single byte 0x41.
        const quint32 bits = quint32(base64Value(group[0])) << 18 | quint32(base64Value(group[1])) << 12
                             | quint32(base64Value(group[2])) << 6 | quint32(base64Value(group[3]));
        const int bytes = 3 - int(group[2] == '=') - int(group[3] == '=');
        for (int b = 0; b < bytes; ++b)
            output[written++] = static_cast<unsigned char>(bits >> (16 - 8 * b));
    }
    return written;
}

quint32 checkValue(const QByteArray &text)
{
    // The arithmetic wraps at 32 bits by design of the unsigned type. For "a" the result is 97 +
    // 33 * 5381 = 177670. Bytes are read as unsigned so that values above 127 count alike on every
    // platform.
    quint32 accumulator = kCheckSeed;
    for (const char c : text)
        accumulator = static_cast<unsigned char>(c) + kCheckMultiplier * accumulator;
    return accumulator;
}

// Bytes last down to 0 take the mask bytes m0, m1, m2, m3, m0, ... in turn.
void applyMask(QByteArray &bytes, int last, const QByteArray &mask)
{
    // XOR undoes itself, so the same call masks and unmasks, provided both start at the same byte:
    // the last check byte. With last = 5, byte 5 takes m0, byte 2 takes m3 and byte 1 takes m0
    // again.
    for (int i = last; i >= 0; --i)
        bytes[i] = char(bytes.at(i) ^ mask.at((last - i) % 4));
}

} // namespace

// The four init methods prepare a context supplied by the caller, with a raw key of 32 or 16
// bytes, not hex digits. Follow an encrypting one with encryptUpdate and a decrypting one with
// decryptUpdate.
bool CGlobal::initAes256Encrypt(const QByteArray &key, evp_cipher_ctx_st *context)
{
    return initCipher(key, context, true, true);
}

bool CGlobal::initAes256Decrypt(const QByteArray &key, evp_cipher_ctx_st *context)
{
    return initCipher(key, context, true, false);
}

bool CGlobal::initAes128Encrypt(const QByteArray &key, evp_cipher_ctx_st *context)
{
    return initCipher(key, context, false, true);
}

bool CGlobal::initAes128Decrypt(const QByteArray &key, evp_cipher_ctx_st *context)
{
    return initCipher(key, context, false, false);
}

// Returns a null array on failure. Input should be a multiple of 16 bytes, since no padding is
// added.
QByteArray CGlobal::encryptUpdate(evp_cipher_ctx_st *context, const QByteArray &input)
{
    return cipherUpdate(context, input, true);
}

QByteArray CGlobal::decryptUpdate(evp_cipher_ctx_st *context, const QByteArray &input)
{
    return cipherUpdate(context, input, false);
}

bool CGlobal::encryptAes256(const QByteArray &plain, const QByteArray &keyHex, QByteArray &cipher)
{
    cipher.clear();
    QByteArray key;
    if (!cipherKey(keyHex, kAes256KeyBytes, key))
        return false;
    QByteArray form = plain;
    // The fill is 1 to 32 zero bytes: 40 bytes grow to 64, 32 also to 64, and empty input to 32.
    // There is thus at least one zero for decryptFromHex to stop at.
    form.append(kAes256Block - plain.size() % kAes256Block, '\0');
    cipher = runCipher(form, key, true, true);
    return !cipher.isNull();
}

bool CGlobal::decryptAes256(const QByteArray &cipher, const QByteArray &keyHex, QByteArray &plain)
{
    plain.clear();
    QByteArray key;
    if (cipher.isEmpty() || cipher.size() % kAes256Block != 0 || !cipherKey(keyHex, kAes256KeyBytes, key))
        return false;
    plain = runCipher(cipher, key, true, false);
    if (plain.isEmpty())
        return false;
    // The last byte is read as a fill count: 5 drops five bytes, while 0 or anything from 32 up
    // leaves the data whole. The zero fill of encryptAes256 therefore stays in place here.
    const int count = static_cast<unsigned char>(plain.at(plain.size() - 1));
    if (count >= 1 && count < kAes256Block) {
        // The dropped bytes are overwritten first because chop only shortens the array.
        std::memset(plain.data() + plain.size() - count, 0, size_t(count));
        plain.chop(count);
    }
    return true;
}

bool CGlobal::encryptAes128(const QByteArray &plain, const QByteArray &keyHex, QByteArray &cipher)
{
    cipher.clear();
    QByteArray key;
    if (!cipherKey(keyHex, kAes128KeyBytes, key))
        return false;
    // The outer modulo turns a full 16 into 0, so data of whole blocks gets no tail. 20 bytes give
    // pad 12 and 16 + 20 + 12 = 48 in total.
    const int pad = (kAes128Block - plain.size() % kAes128Block) % kAes128Block;
    // A leading block filled with the pad value goes before the data, so even empty text yields
    // one block and the count can be read from the front.
    QByteArray form(kAes128Block, char(pad));
    form.append(plain);
    form.append(pad, char(pad));
    cipher = runCipher(form, key, false, true);
    return !cipher.isNull();
}

// The key is hex text of at least 64 characters. The output changes only on success.
bool CGlobal::encryptToHex(const QString &text, const QString &key, QString &output, bool textIsHex)
{
    const QByteArray bytes = textIsHex ? hexDecode(text.toLatin1()) : text.toUtf8();
    QByteArray cipher;
    if (!encryptAes256(bytes, key.toLatin1(), cipher)) {
        VYN_LOG(CLogger::Info, QStringLiteral("Encryption failed"));
        return false;
    }
    const QByteArray hex = hexEncode(cipher);
    if (hex.isEmpty()) {
        VYN_LOG(CLogger::Error, QStringLiteral("Failure while hex encoding the data"));
        return false;
    }
    output = QString::fromLatin1(hex);
    return true;
}

bool CGlobal::decryptFromHex(const QString &cipherHex, const QString &key, QString &output, bool resultAsHex)
{
    const QByteArray cipher = hexDecode(cipherHex.toLatin1());
    if (cipher.isEmpty()) {
        VYN_LOG(CLogger::Error, QStringLiteral("Failure while hex decoding the data"));
        return false;
    }
    QByteArray plain;
    if (!decryptAes256(cipher, key.toLatin1(), plain)) {
        VYN_LOG(CLogger::Info, QStringLiteral("Decryption failed."));
        return false;
    }
    if (!resultAsHex) {
        // Text ends at the first zero byte, which removes the fill; text that itself holds a zero
        // is cut there too. The hex form keeps every byte decryptAes256 returned.
        const int end = plain.indexOf('\0');
        output = QString::fromUtf8(end < 0 ? plain : plain.left(end));
        return true;
    }
    const QByteArray hex = hexEncode(plain);
    if (hex.isEmpty()) {
        VYN_LOG(CLogger::Info, QStringLiteral("Encoding data failed"));
        return false;
    }
    output = QString::fromLatin1(hex);
    return true;
}

// Returns 0 for success and 1 for failure, the reverse of the bool methods around it. The key is
// hex text of at least 32 characters.
int CGlobal::encryptData(const QString &text, QString &output, const QString &key)
{
    if (key.isEmpty())
        return 1;
    // Conversion to Latin-1 would lose characters above 0xff, so they are refused beforehand:
    // U+00E9 passes, U+20AC does not.
    if (!isLatin1(text)) {
        VYN_LOG(CLogger::Error, QStringLiteral("The text to encrypt holds characters outside Latin-1"));
        return 1;
    }
    QByteArray cipher;
    if (!encryptAes128(text.toLatin1(), key.toLatin1(), cipher)) {
        VYN_LOG(CLogger::Info, QStringLiteral("Data encryption failed"));
        return 1;
    }
    if (cipher.isEmpty() || cipher.size() % kAes128Block != 0) {
        VYN_LOG(CLogger::Info, QStringLiteral("Encrypted data size %1").arg(cipher.size()));
        VYN_LOG(CLogger::Error, QStringLiteral("Data encryption success but either empty string is returned or return "
                                               "string size is not multiple of 16"));
        return 1;
    }
    VYN_LOG(CLogger::Info, QStringLiteral("Data encryption success return buffer size is %1").arg(cipher.size()));
    const QByteArray hex = hexEncode(cipher);
    if (hex.isEmpty()) {
        VYN_LOG(CLogger::Info, QStringLiteral("Memory allocation failed"));
        return 1;
    }
    output = QString::fromLatin1(hex);
    return 0;
}

QByteArray CGlobal::hexEncode(const QByteArray &bytes)
{
    return bytes.toHex();
}

QByteArray CGlobal::hexDecode(const QByteArray &digits)
{
    // Two digits make one byte, and an odd last digit is dropped: "abc" gives the single byte
    // 0xab.
    QByteArray bytes(digits.size() / 2, '\0');
    for (int i = 0; i < bytes.size(); ++i)
        bytes[i] = char(16 * hexValue(digits.at(2 * i)) + hexValue(digits.at(2 * i + 1)));
    return bytes;
}

// Returns 0 on success and -1 when the buffer is missing or too small. The length then counts the
// closing zero, but on success it does not: 4 input bytes need 9 and report 8.
int CGlobal::base64Encode(char *output, size_t size, size_t &length, const unsigned char *input, size_t inputLength)
{
    if (inputLength == 0) {
        length = 0;
        if (output && size > 0)
            output[0] = '\0';
        return 0;
    }
    const size_t needed = 4 * ((inputLength + 2) / 3) + 1;
    if (!output || size < needed) {
        length = needed;
        return -1;
    }
    const QByteArray text = QByteArray::fromRawData(reinterpret_cast<const char *>(input), int(inputLength)).toBase64();
    std::memcpy(output, text.constData(), size_t(text.size()));
    output[text.size()] = '\0';
    length = size_t(text.size());
    return 0;
}

QByteArray CGlobal::base64EncodeAlloc(const QByteArray &input, const QByteArray &prefix)
{
    // Empty input gives a null array even when a prefix is supplied.
    if (input.isEmpty())
        return QByteArray();
    return prefix + input.toBase64();
}

// Both kinds of failure return -1, but only a missing or small buffer sets length, to the size
// needed. A caller can pass a null output to learn that size; malformed text leaves length
// unchanged.
int CGlobal::base64Decode(unsigned char *output, size_t size, size_t &length, const char *input, size_t inputLength)
{
    QByteArray accepted;
    int pads = 0;
    if (!checkBase64(input, inputLength, accepted, pads))
        return -1;
    const size_t needed = decodedSize(accepted, pads);
    if (needed == 0) {
        length = 0;
        return 0;
    }
    if (!output || size < needed) {
        length = needed;
        return -1;
    }
    // The length comes from the bytes written, which can be fewer than the size asked for when the
    // last group is incomplete.
    length = decodeGroups(accepted, output);
    return 0;
}

QByteArray CGlobal::base64DecodeAlloc(const QByteArray &input)
{
    QByteArray accepted;
    int pads = 0;
    if (!checkBase64(input.constData(), size_t(input.size()), accepted, pads))
        return QByteArray();
    // Sized by the upper bound first, then cut to the bytes written.
    QByteArray bytes(int(decodedSize(accepted, pads)), '\0');
    bytes.truncate(int(decodeGroups(accepted, reinterpret_cast<unsigned char *>(bytes.data()))));
    return bytes;
}

// Builds text, four check bytes, then four mask bytes, and encodes the whole in Base64. "abc"
// makes 3 + 4 + 4 = 11 bytes, hence 16 characters.
QByteArray CGlobal::scrambleString(const QByteArray &text)
{
    // Building from the bare pointer stops at the first zero byte, so only the part before it is
    // scrambled.
    const QByteArray plain(text.constData());
    if (plain.isEmpty())
        return QByteArray();
    const quint32 check = checkValue(plain);
    QByteArray mask;
    for (int i = 0; i < 4; ++i)
        mask.append(char(randomNonZeroByte() & 0xff));
    QByteArray bytes = plain;
    // The check value is stored lowest byte first, the order in which unscrambleString puts it
    // together.
    for (int shift = 0; shift < 32; shift += 8)
        bytes.append(char((check >> shift) & 0xff));
    // The mask covers text and check value, and is appended afterwards so that it stays readable
    // for unscrambleString.
    applyMask(bytes, bytes.size() - 1, mask);
    bytes.append(mask);
    return base64EncodeAlloc(bytes);
}

QByteArray CGlobal::unscrambleString(const QByteArray &text)
{
    QByteArray bytes = base64DecodeAlloc(QByteArray(text.constData()));
    // Check value and mask take 8 bytes, so anything shorter cannot be this form; the offsets
    // below rely on it.
    if (bytes.size() < 8)
        return QByteArray();
    const int n = bytes.size();
    // The last four bytes are the mask itself, so unmasking starts at n - 5. With n = 11 the bytes
    // 6 to 0 are restored, and the check value sits at 3 to 6.
    applyMask(bytes, n - 5, bytes.right(4));
    quint32 stored = 0;
    for (int i = 0; i < 4; ++i)
        stored |= quint32(static_cast<unsigned char>(bytes.at(n - 8 + i))) << (8 * i);
    bytes.truncate(n - 8);
    // A mismatch means altered or foreign text and gives a null array, the same answer as for
    // malformed Base64.
    if (checkValue(bytes) != stored)
        return QByteArray();
    return bytes;
}

int CGlobal::randomNonZeroByte()
{
    int value = 0;
    do {
        // Only the low byte is sure to be non-zero, and the whole number is returned, so
        // scrambleString masks it with 0xff. 256 is drawn again, 257 passes as 1. A zero mask byte
        // would leave the bytes it covers unchanged.
        value = std::rand();
    } while ((value & 0xff) == 0);
    return value;
}
