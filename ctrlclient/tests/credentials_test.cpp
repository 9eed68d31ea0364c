/*
 * Tests how credentials are encoded as text, read from and written to files, and turned into the
 * block a connection uses. Texts go through EncodeCredentialText and DecodeCredentialText, and the
 * small helpers at the top show a refused text as "(null)" so that it compares like a string. The
 * file tests save and load records and look at the type, the texts and the file mode. The
 * ProcessCredentials tests feed an input record in and check result code, block type and
 * ownership, with certificates and keys that openssl writes into one directory shared by the
 * suite.
 */
#include "credentials.h"

#include "crypto.h"
#include "files.h"
#include "support/nvsrvtest.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>

using namespace nvsrv;
using nvsrvtest::TempRoot;

namespace {

// A null result becomes the text "(null)", so a refusal can be compared like a value and
// std::string is never built from a null pointer. The returned copy outlives the buffer, which is
// released before returning.
std::string decoded(const char *encoded)
{
    char *text = DecodeCredentialText(encoded);
    std::string result = text ? text : "(null)";
    SecureFreeText(text);
    return result;
}

// Works like decoded() in the other direction. As each call makes a new encoding, a test that
// needs one particular text must keep the result.
std::string encodedOf(const char *text)
{
    char *encoded = EncodeCredentialText(text);
    std::string result = encoded ? encoded : "(null)";
    SecureFreeText(encoded);
    return result;
}

// The position of a character in this string is its six-bit value in base64, which lets a test
// change a character by changing bits of its index.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// FreeCredentials releases what the fields point to but not the record, since it is also called on
// records that live on the stack. The record itself is therefore deleted here, after its fields.
struct RecordDeleter
{
    void operator()(CredentialRecord *record) const
    {
        FreeCredentials(record);
        delete record;
    }
};
using Record = std::unique_ptr<CredentialRecord, RecordDeleter>;

// The record starts with zero bytes throughout, so pointers a test doesn't set are null when the
// deleter passes the record to FreeCredentials.
Record newRecord(uint32_t type)
{
    Record record(new CredentialRecord());
    std::memset(record.get(), 0, sizeof(CredentialRecord));
    record->type = type;
    return record;
}

} // namespace

TEST(CredentialText, RoundTripAndSize)
{
    const std::string one = encodedOf("a");
    // Base64 writes 3 bytes as 4 characters, so 9 bytes become 12. One byte of text thus carries 8
    // bytes besides itself.
    EXPECT_EQ(one.size(), 12u);   // 9 bytes
    EXPECT_EQ(decoded(one.c_str()), "a");
    for (const char *text : {"admin", "pass word with blanks", "\xc3\xa9t\xc3\xa9", "0123456789abcdefghijklmnopqrstuvwxyz"})
        EXPECT_EQ(decoded(encodedOf(text).c_str()), text);
    // The key bytes are random: two encodings of one text differ.
    EXPECT_NE(encodedOf("admin"), encodedOf("admin"));
    // An empty text has no encoding, just like a null one.
    EXPECT_EQ(encodedOf(""), "(null)");
    EXPECT_EQ(encodedOf(nullptr), "(null)");
}

TEST(CredentialText, TamperedTextIsRefused)
{
    // Each character changed in a significant bit. The check value weighs byte i of n by 4^(n-1-i)
    // modulo 2^32, so a change is certain to show in the last 12 bytes of a text.
    for (const char *text : {"a", "admin", "twelve-bytes"}) {
        // Encoded once per text, outside the inner loop, so that every position is tried on the
        // same encoding.
        const std::string encoded = encodedOf(text);
        for (size_t i = 0; i < encoded.size(); ++i) {
            // Padding isn't in kAlphabet, so the search below would find nothing and end the test.
            if (encoded[i] == '=')
                continue;
            std::string changed = encoded;
            const char *at = std::strchr(kAlphabet, changed[i]);
            ASSERT_NE(at, nullptr);
            // Flipping 0x20 keeps the index within 0 to 63 and changes the highest of its six
            // bits, for example 'A' (0) becomes 'g' (32). That bit carries data even in the last
            // character before padding, where the low bits may be unused.
            changed[i] = kAlphabet[(at - kAlphabet) ^ 0x20];
            EXPECT_EQ(decoded(changed.c_str()), "(null)") << text << " position " << i;
        }
    }
}

TEST(CredentialText, ShortAndForeignTextsAreRefused)
{
    // Correct base64, but its 7 bytes are fewer than the 9 that a one-character text takes.
    char *seven = Base64Encode("1234567", 7, nullptr);
    EXPECT_EQ(decoded(seven), "(null)");
    FreeMemory(seven);
    EXPECT_EQ(decoded("not base64!"), "(null)");
    // Eight characters with one pad stand for 5 bytes, so this is also correct base64 that is too
    // short.
    EXPECT_EQ(decoded("YWRtaW4="), "(null)");
    EXPECT_EQ(decoded(""), "(null)");
    EXPECT_EQ(decoded(nullptr), "(null)");
}

TEST(CredentialFile, PlainFileWithCommentsAndAnyCase)
{
    TempRoot root;
    const std::string path = root.path() + "/creds";
    // The lines cover the reader's rules: comments start with # or ;, blank lines are skipped,
    // keys match in any case, and blanks around key and value and the carriage return are dropped.
    // Blanks inside a value stay. Unknown keys and lines without a separator don't make the load
    // fail.
    nvsrvtest::writeFile(path, "# comment\n"
                               "; another comment\n"
                               "\n"
                               "   \n"
                               "  CredFmt = plain\r\n"
                               "USER= admin \n"
                               "unknown=1\n"
                               "no separator here\n"
                               "Password = two words \n");
    CredentialRecord record;
    ASSERT_EQ(LoadCredentialsFromFile(&record, path.c_str()), 0);
    EXPECT_EQ(record.type, QUIB_CredentialType_UserAndPassword);
    EXPECT_STREQ(record.fields.user, "admin");
    EXPECT_STREQ(record.fields.password, "two words");
    FreeCredentials(&record);
    // Freeing also resets the type and the pointers, so no stale pointer is left in a record that
    // is used again.
    EXPECT_EQ(record.type, 0u);
    EXPECT_EQ(record.fields.user, nullptr);
}

TEST(CredentialFile, MissingPasswordOrFileIsRefused)
{
    TempRoot root;
    const std::string path = root.path() + "/creds";
    // The user alone is a well-formed line, so what makes the load fail is the password that is
    // absent.
    nvsrvtest::writeFile(path, "credfmt=encoded\nuser=" + encodedOf("admin") + "\n");
    CredentialRecord record;
    EXPECT_EQ(LoadCredentialsFromFile(&record, path.c_str()), NVSRV_RC_InvalidData);
    // A failed load leaves an empty record although the user had a value in the file. The caller
    // has nothing to release and can pass the same record to the next call.
    EXPECT_EQ(record.type, 0u);
    EXPECT_EQ(record.fields.user, nullptr);
    EXPECT_EQ(LoadCredentialsFromFile(&record, (root.path() + "/missing").c_str()), NVSRV_RC_GeneralFailure);
}

TEST(CredentialFile, SavedFileIsEncodedPrivateAndLoadsBack)
{
    TempRoot root;
    const std::string path = root.path() + "/saved";
    Record plain = newRecord(QUIB_CredentialType_UserAndPassword);
    plain->fields.user = DuplicateText("operator");
    plain->fields.password = DuplicateText("p@ss w0rd");
    ASSERT_EQ(SaveCredentialsToFile(plain.get(), path.c_str()), 0);

    struct stat status;
    ASSERT_EQ(::stat(path.c_str(), &status), 0);
    // The mask keeps just the permission bits: the owner may read and write, group and others may
    // do nothing.
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    const std::string text = nvsrvtest::readFile(path);
    // rfind with start position 0 can match only at the beginning, so this is a test for a prefix.
    EXPECT_EQ(text.rfind("# Management processor credentials\ncredfmt=encoded\nuser=", 0), 0u) << text;
    EXPECT_EQ(text.find("operator"), std::string::npos);
    EXPECT_EQ(text.find("p@ss"), std::string::npos);

    CredentialRecord loaded;
    ASSERT_EQ(LoadCredentialsFromFile(&loaded, path.c_str()), 0);
    // The type differs from the one saved: the loader keeps the encoded texts as they stand in the
    // file, and they have to be decoded before they can be compared.
    EXPECT_EQ(loaded.type, QUIB_CredentialType_ObscuredUserAndPassword);
    EXPECT_EQ(decoded(loaded.fields.user), "operator");
    EXPECT_EQ(decoded(loaded.fields.password), "p@ss w0rd");

    // Encoded texts are written as they are.
    ASSERT_EQ(SaveCredentialsToFile(&loaded, path.c_str()), 0);
    // Encoding anew would give a different text because of the random key bytes. Finding the very
    // same one shows that the second save neither decoded nor encoded it.
    EXPECT_NE(nvsrvtest::readFile(path).find(std::string("user=") + loaded.fields.user + "\n"), std::string::npos);
    FreeCredentials(&loaded);

    // A certificate record can't be saved in this file format and is refused by its type, before
    // the path matters.
    Record certificate = newRecord(QUIB_CredentialType_Certificate);
    EXPECT_EQ(SaveCredentialsToFile(certificate.get(), path.c_str()), NVSRV_RC_InvalidData);
    // The record is good here, so the failure comes from the directory that doesn't exist.
    EXPECT_EQ(SaveCredentialsToFile(plain.get(), (root.path() + "/no/such/dir/file").c_str()),
              NVSRV_RC_GeneralFailure);

    // Nothing but the file itself is left in the directory.
    DIR *dir = ::opendir(root.path().c_str());
    // Names that start with a dot aren't counted, which leaves out the entries "." and "..". The
    // two good saves and the two refused ones should leave just "saved".
    int entries = 0;
    while (dirent *entry = ::readdir(dir))
        entries += entry->d_name[0] != '.';
    ::closedir(dir);
    EXPECT_EQ(entries, 1);
}

// Making an RSA key is slow, so the files are made once for the suite and the tests only read
// them. The encrypted key opens with "keypw" and the PFX file with "pfxpw".
class ProcessCredentialsTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // A pointer and not an object, so that the directory is made when the suite starts and
        // removed in TearDownTestSuite rather than at program exit.
        s_root = new TempRoot();
        const std::string d = s_root->path() + "/";
        nvsrvtest::runOk("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "client.key -out " + d
                         + "client.pem -subj /CN=client -days 3 2>/dev/null");
        nvsrvtest::runOk("openssl pkey -in " + d + "client.key -aes256 -passout pass:keypw -out " + d + "client.enc.key");
        nvsrvtest::runOk("openssl pkcs12 -export -in " + d + "client.pem -inkey " + d
                         + "client.key -passout pass:pfxpw -out " + d + "client.pfx");
    }
    static void TearDownTestSuite()
    {
        delete s_root;
        s_root = nullptr;
    }
    // Valid only while the suite runs, because s_root is null before and after.
    static std::string path(const char *name) { return s_root->path() + "/" + name; }

    static TempRoot *s_root;
};

TempRoot *ProcessCredentialsTest::s_root = nullptr;

TEST_F(ProcessCredentialsTest, TypesWithoutSecrets)
{
    // The block column is the type expected in the output. Default turns into None, the two types
    // refused with their own value in that column still leave it in the block, and the other
    // refused ones leave 0.
    struct Case
    {
        uint32_t input;
        uint32_t block;
        int result;
    } cases[] = {
        {QUIB_CredentialType_Default, QUIB_CredentialType_None, 0},
        {QUIB_CredentialType_None, QUIB_CredentialType_None, 0},
        {QUIB_CredentialType_SystemService, QUIB_CredentialType_SystemService, NVSRV_RC_NotSupported},
        {QUIB_CredentialType_Stored, QUIB_CredentialType_Stored, NVSRV_RC_NotSupported},
        {QUIB_CredentialType_SmartCard, 0, NVSRV_RC_NotSupported},
        {10, 0, NVSRV_RC_InvalidParameter},
        {0xFFFFFFFF, 0, NVSRV_RC_InvalidParameter},
    };
    for (const Case &c : cases) {
        Record input = newRecord(c.input);
        CredentialRecord block;
        // The block is filled with 0xAB first, so a field that ProcessCredentials left untouched
        // would show up as garbage. This proves that it clears the block even when it refuses the
        // input.
        std::memset(&block, 0xAB, sizeof(block));
        EXPECT_EQ(ProcessCredentials(input.get(), &block), c.result) << c.input;
        EXPECT_EQ(block.type, c.block) << c.input;
        EXPECT_EQ(block.fields.user, nullptr) << c.input;
        FreeCredentials(&block);
    }
    EXPECT_EQ(ProcessCredentials(nullptr, nullptr), NVSRV_RC_InvalidParameter);
}

// The clear pair must come out encoded, and a pair that is already encoded must pass through
// unchanged.
TEST_F(ProcessCredentialsTest, UserAndPasswordBecomeEncoded)
{
    Record plain = newRecord(QUIB_CredentialType_UserAndPassword);
    plain->fields.user = DuplicateText("admin");
    plain->fields.password = DuplicateText("secret");
    CredentialRecord block;
    ASSERT_EQ(ProcessCredentials(plain.get(), &block), 0);
    EXPECT_EQ(block.type, QUIB_CredentialType_ObscuredUserAndPassword);
    EXPECT_EQ(decoded(block.fields.user), "admin");
    EXPECT_EQ(decoded(block.fields.password), "secret");

    CredentialRecord copy;
    ASSERT_EQ(ProcessCredentials(&block, &copy), 0);
    // Equal text at a different address: the second block holds its own copies, so both blocks are
    // freed, in either order.
    EXPECT_STREQ(copy.fields.user, block.fields.user);
    EXPECT_NE(copy.fields.user, block.fields.user);
    FreeCredentials(&copy);
    FreeCredentials(&block);

    // The cast gives both list elements the type const char *, without which the loop couldn't
    // deduce one type for nullptr and "".
    for (const char *password : {static_cast<const char *>(nullptr), ""}) {
        Record incomplete = newRecord(QUIB_CredentialType_UserAndPassword);
        incomplete->fields.user = DuplicateText("admin");
        incomplete->fields.password = password ? DuplicateText(password) : nullptr;
        EXPECT_EQ(ProcessCredentials(incomplete.get(), &block), NVSRV_RC_InvalidParameter);
        // The valid user isn't left behind in the block when the password is refused.
        EXPECT_EQ(block.fields.user, nullptr);
    }
}

TEST_F(ProcessCredentialsTest, CertificateSources)
{
    // The input records below only borrow pointers into these buffers and strings, so they must
    // live until the loop is over.
    FileBuffer pfx;
    ASSERT_TRUE(pfx.Load(path("client.pfx").c_str()));
    FileBuffer certificate;
    ASSERT_TRUE(certificate.Load(path("client.pem").c_str()));
    FileBuffer key;
    ASSERT_TRUE(key.Load(path("client.key").c_str()));
    // Strings are used instead of literals because the record fields are plain char pointers, and
    // &text[0] gives a writable one.
    std::string pfxFile = path("client.pfx"), certFile = path("client.pem"), keyFile = path("client.key"),
                encKeyFile = path("client.enc.key"), missing = path("missing.pem"), named = "MyCert";
    std::string pfxPassword = "pfxpw", keyPassword = "keypw", wrong = "wrong";
    char *encodedKeyPassword = EncodeCredentialText("keypw");

    // A null member leaves the matching record field empty, so each row selects its source by what
    // it sets. The encoded flag tells whether keyPassword has to be decoded first, which is why a
    // clear password marked as encoded ends in AccessDenied.
    struct Case
    {
        const char *name;
        char *certificateName;
        char *pfxFile;
        const Buffer *pfxData;
        char *certificateFile;
        char *keyFile;
        const Buffer *certificateData;
        const Buffer *keyData;
        char *keyPassword;
        bool encoded;
        int result;
    } cases[] = {
        {"pfx file", nullptr, &pfxFile[0], nullptr, nullptr, nullptr, nullptr, nullptr, &pfxPassword[0], false, 0},
        {"pfx data", nullptr, nullptr, &pfx.buffer, nullptr, nullptr, nullptr, nullptr, &pfxPassword[0], false, 0},
        {"files", nullptr, nullptr, nullptr, &certFile[0], &keyFile[0], nullptr, nullptr, nullptr, false, 0},
        {"encrypted key", nullptr, nullptr, nullptr, &certFile[0], &encKeyFile[0], nullptr, nullptr, &keyPassword[0],
         false, 0},
        {"encoded key password", nullptr, nullptr, nullptr, &certFile[0], &encKeyFile[0], nullptr, nullptr,
         encodedKeyPassword, true, 0},
        {"data", nullptr, nullptr, nullptr, nullptr, nullptr, &certificate.buffer, &key.buffer, nullptr, false, 0},
        {"named certificate", &named[0], &pfxFile[0], nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false,
         NVSRV_RC_NotSupported},
        {"nothing", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false,
         NVSRV_RC_InvalidParameter},
        {"certificate without key", nullptr, nullptr, nullptr, &certFile[0], nullptr, nullptr, nullptr, nullptr, false,
         NVSRV_RC_InvalidParameter},
        {"missing file", nullptr, nullptr, nullptr, &missing[0], &keyFile[0], nullptr, nullptr, nullptr, false,
         NVSRV_RC_AccessDenied},
        {"wrong pfx password", nullptr, &pfxFile[0], nullptr, nullptr, nullptr, nullptr, nullptr, &wrong[0], false,
         NVSRV_RC_AccessDenied},
        {"wrong key password", nullptr, nullptr, nullptr, &certFile[0], &encKeyFile[0], nullptr, nullptr, &wrong[0],
         false, NVSRV_RC_AccessDenied},
        {"key password not encoded", nullptr, nullptr, nullptr, &certFile[0], &encKeyFile[0], nullptr, nullptr,
         &keyPassword[0], true, NVSRV_RC_AccessDenied},
    };
    for (const Case &c : cases) {
        // A plain local and not a Record: its pointers belong to the strings and buffers above,
        // and FreeCredentials must not be called on it.
        CredentialRecord input;
        std::memset(&input, 0, sizeof(input));
        input.type = QUIB_CredentialType_Certificate;
        input.fields.certificateName = c.certificateName;
        input.fields.pfxFile = c.pfxFile;
        if (c.pfxData) {
            input.fields.pfxData = c.pfxData->Data();
            input.fields.pfxLength = c.pfxData->Length();
        }
        input.fields.certificateFile = c.certificateFile;
        input.fields.keyFile = c.keyFile;
        // A row with certificateData must also set keyData, which is read here without a check of
        // its own.
        if (c.certificateData) {
            input.fields.certificateData = c.certificateData->Data();
            input.fields.certificateLength = c.certificateData->Length();
            input.fields.keyData = c.keyData->Data();
            input.fields.keyLength = c.keyData->Length();
        }
        input.fields.keyPassword = c.keyPassword;
        input.fields.keyPasswordEncoded = c.encoded;

        CredentialRecord block;
        // Stops the test on a mismatch, because the checks that follow are chosen by the expected
        // result.
        ASSERT_EQ(ProcessCredentials(&input, &block), c.result) << c.name;
        if (c.result == 0) {
            EXPECT_EQ(block.type, QUIB_CredentialType_PublicKey) << c.name;
            ASSERT_NE(block.fields.context, nullptr) << c.name;
            // Zero means that the block owns the context built from the certificate, and
            // FreeCredentials below disposes of it.
            EXPECT_EQ(block.fields.contextNotOwned, 0u) << c.name;
            EXPECT_TRUE(block.fields.context->HasCertificate()) << c.name;
            EXPECT_TRUE(block.fields.context->HasPrivateKey()) << c.name;
        } else {
            // A failure, even one found late such as a wrong password, leaves neither a type nor a
            // half-filled context.
            EXPECT_EQ(block.type, 0u) << c.name;
            EXPECT_EQ(block.fields.context, nullptr) << c.name;
        }
        FreeCredentials(&block);
    }
    SecureFreeText(encodedKeyPassword);
}

TEST_F(ProcessCredentialsTest, CallersContextAndSessionToken)
{
    // Lives on the stack, so a block that took ownership and deleted it would corrupt memory.
    crypto::PublicKeyContext context;
    FileBuffer certificate;
    ASSERT_TRUE(certificate.Load(path("client.pem").c_str()));
    ASSERT_EQ(context.ImportCertificate(certificate.buffer.Data(), certificate.buffer.Length()), 0);

    Record input = newRecord(QUIB_CredentialType_PublicKey);
    input->fields.context = &context;
    CredentialRecord block;
    ASSERT_EQ(ProcessCredentials(input.get(), &block), 0);
    EXPECT_EQ(block.type, QUIB_CredentialType_PublicKey);
    EXPECT_EQ(block.fields.context, &context);
    // The block points to the caller's own context and marks it as not owned, which makes
    // FreeCredentials leave it alone.
    EXPECT_EQ(block.fields.contextNotOwned, 1u);
    FreeCredentials(&block);
    EXPECT_TRUE(context.HasCertificate());   // not deleted
    // The input record doesn't carry the not-owned mark, so its deleter would take the stack
    // context for its own. The pointer is cleared before that happens.
    input->fields.context = nullptr;

    Record token = newRecord(QUIB_CredentialType_SessionToken);
    std::strcpy(token->token, "0123456789abcdef0123456789abcdef");
    token->tokenLength = 32;
    ASSERT_EQ(ProcessCredentials(token.get(), &block), 0);
    // The whole record is compared, unused fields and padding included. This works because
    // newRecord zeroed the memory first.
    EXPECT_EQ(std::memcmp(&block, token.get(), sizeof(block)), 0);
    FreeCredentials(&block);
    const CredentialRecord zero = {};
    // Freeing must wipe the token bytes and the length too, not just reset the type.
    EXPECT_EQ(std::memcmp(&block, &zero, sizeof(block)), 0);
}

TEST_F(ProcessCredentialsTest, ASessionTokenIsCheckedForItsLengthAndTerminator)
{
    // The token gets "filled" characters followed by zeros, while "length" is what the record
    // claims.
    struct Case { const char *what; size_t filled; uint32_t length; int rc; };
    // A token is accepted when its length is at most 96, the byte at that length is zero and no
    // zero comes earlier. With 40 filled and length 32, byte 32 is 'x'; with 20 filled, byte 20 is
    // already zero. A length of 4000 must be refused before it is used as an index.
    for (const Case c : {Case{"the longest token", 96, 96, 0}, Case{"an empty token", 0, 0, 0},
                         Case{"a length beyond the longest", 97, 97, NVSRV_RC_InvalidParameter},
                         Case{"a length beyond the record", 0, 4000, NVSRV_RC_InvalidParameter},
                         Case{"no terminator after the length", 40, 32, NVSRV_RC_InvalidParameter},
                         Case{"a terminator inside the length", 20, 32, NVSRV_RC_InvalidParameter},
                         Case{"no terminator at all", 120, 96, NVSRV_RC_InvalidParameter}}) {
        Record token = newRecord(QUIB_CredentialType_SessionToken);
        std::memset(token->token, 'x', c.filled);
        token->tokenLength = c.length;
        CredentialRecord block;
        EXPECT_EQ(ProcessCredentials(token.get(), &block), c.rc) << c.what;
        // Called after refusals as well, so ProcessCredentials has to leave the block fit for
        // freeing in both cases.
        FreeCredentials(&block);
    }
}
