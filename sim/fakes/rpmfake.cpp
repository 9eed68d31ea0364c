/*
 * Answers rpm command lines from a JSON model of packages and a keyring file that holds one key
 * package name a line. answerRpm matches the argument forms and calls one function for each;
 * package finds a file's model by its base name, and the file must exist on disk as well. import
 * derives a key's package name from the key file and appends it to the keyring, where checksig
 * looks for the signer's id, so an import changes the result of later checks. CQueryFormat expands
 * query formats in a single pass.
 */
#include "rpmfake.h"

#include <openssl/sha.h>

#include <sys/stat.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

using Args = std::vector<std::string>;

const char kSignatureDate[] = "Mon Jan  1 00:00:00 2024";

std::string baseName(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool isFile(const std::string &path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

std::vector<std::string> readKeyring(const Json::Value &model)
{
    std::vector<std::string> names;
    std::ifstream in(model.get("keyring", "").asString());
    for (std::string line; std::getline(in, line);) {
        if (!line.empty())
            names.push_back(line);
    }
    return names;
}

bool appendKeyring(const Json::Value &model, const std::string &name)
{
    std::ofstream out(model.get("keyring", "").asString(), std::ios::app);
    out << name << "\n";
    return bool(out);
}

std::string shortId(const std::string &keyId)
{
    return keyId.size() >= 8 ? keyId.substr(keyId.size() - 8) : keyId;
}

bool keyInstalled(const Json::Value &model, const std::string &keyId)
{
    // The comparison is exact and keyPackageName writes lower-case digits, so the signer has to be
    // in lower case too. Signer "0123456789abcdef" is looked up as "gpg-pubkey-89abcdef-"; the
    // creation time after the closing dash is not compared.
    const std::string prefix = "gpg-pubkey-" + shortId(keyId) + "-";
    for (const std::string &name : readKeyring(model)) {
        if (name.compare(0, prefix.size(), prefix) == 0)
            return true;
    }
    return false;
}

// The model of a package file, or null when the file is missing (message given) or no package.
const Json::Value *package(const Json::Value &model, const std::string &path)
{
    if (!isFile(path)) {
        std::cerr << "error: open of " << path << " failed: No such file or directory\n";
        return nullptr;
    }
    const Json::Value &packages = model["packages"];
    if (!packages.isMember(baseName(path))) {
        std::cerr << "error: " << path << ": not an rpm package (or package manifest)\n";
        return nullptr;
    }
    // Points into model, so it is valid only as long as the scenario lives.
    return &packages[baseName(path)];
}

std::string signatureText(const Json::Value &pkg)
{
    const std::string signer = pkg.get("signer", "").asString();
    if (signer.empty())
        return "(none)";
    return std::string("RSA/SHA256, ") + kSignatureDate + ", Key ID " + signer;
}

int checksig(const Json::Value &model, const Args &paths)
{
    int status = 0;
    for (const std::string &path : paths) {
        const Json::Value *pkg = package(model, path);
        if (!pkg) {
            status = 1;
            continue;
        }
        const bool digests = pkg->get("digests", true).asBool();
        const std::string signer = pkg->get("signer", "").asString();
        // Capital letters mark the part that failed. An unsigned package with good digests gives
        // "digests OK", and a signed one whose key is not in the keyring gives "digests SIGNATURES
        // NOT OK".
        std::string result = digests ? "digests" : "DIGESTS";
        bool ok = digests;
        if (!signer.empty()) {
            // Bad digests fail the signature as well, even when the key is installed.
            const bool verified = digests && keyInstalled(model, signer);
            result += verified ? " signatures" : " SIGNATURES";
            ok = ok && verified;
        }
        std::cout << path << ": " << result << (ok ? " OK" : " NOT OK") << "\n";
        status = ok ? status : 1;
    }
    return status;
}

int queryInformation(const Json::Value &model, const std::string &path)
{
    const Json::Value *pkg = package(model, path);
    if (!pkg)
        return 1;
    std::string name = baseName(path);
    // Drops the last four characters without looking at them, which suits names ending in .rpm:
    // "a-1.0.rpm" becomes "a-1.0".
    name = name.substr(0, name.size() - 4);
    std::cout << "Name        : " << name << "\nVersion     : 1.0\nRelease     : 1\nArchitecture: x86_64\n"
              << "Signature   : " << signatureText(*pkg) << "\nSummary     : " << pkg->get("summary", "").asString()
              << "\nDescription :\n" << pkg->get("description", "").asString() << "\n";
    return 0;
}

// rpm's query format as far as the fake knows it: text with backslash escapes, "%%", %{TAG} and
// %{TAG:pgpsig}, and %|TAG?{present}:{absent}| with the absent part optional. The signature tags
// hold the package's signature; a format rpm refuses gets rpm's message and no output.
class CQueryFormat
{
public:
    // Keeps references to pkg and text, which must outlive the object, but copies name because
    // queryFormat passes a temporary.
    CQueryFormat(const Json::Value &pkg, const std::string &name, const std::string &text)
        : m_pkg(pkg), m_name(name), m_text(text)
    {
    }

    // Works once per object, since m_at is not set back. After a false result out may hold the
    // part expanded so far.
    bool expand(std::string &out) { return expandUntil('\0', out); }
    const std::string &error() const { return m_error; }

private:
    static std::string upper(std::string text)
    {
        for (char &c : text)
            c = char(std::toupper(static_cast<unsigned char>(c)));
        return text;
    }

    static bool isSignatureTag(const std::string &tag)
    {
        return tag == "DSAHEADER" || tag == "RSAHEADER" || tag == "SIGGPG" || tag == "SIGPGP";
    }

    bool fail(const std::string &why)
    {
        if (m_error.empty())
            m_error = why;
        return false;
    }

    // Of the signature tags only RSAHEADER can be present, and only with a signer; DSAHEADER,
    // SIGGPG and SIGPGP are absent for every package. An unknown tag counts as absent too, so a
    // condition on one takes its second branch without an error.
    bool present(const std::string &tag) const
    {
        return tag == "RSAHEADER" ? !m_pkg.get("signer", "").asString().empty() : !isSignatureTag(tag) && known(tag);
    }

    static bool known(const std::string &tag)
    {
        return isSignatureTag(tag) || tag == "NAME" || tag == "VERSION" || tag == "RELEASE" || tag == "ARCH"
               || tag == "SUMMARY";
    }

    // expandField lets only known tags through to here, so what is left for the last line's end is
    // ARCH.
    std::string value(const std::string &tag) const
    {
        if (isSignatureTag(tag))
            return present(tag) ? signatureText(m_pkg) : "(none)";
        if (tag == "NAME")
            return m_name;
        if (tag == "SUMMARY")
            return m_pkg.get("summary", "").asString();
        return tag == "VERSION" ? "1.0" : tag == "RELEASE" ? "1" : "x86_64";
    }

    // A signature tag shown without a format: its bytes in hex.
    std::string blob() const
    {
        static const char digits[] = "0123456789abcdef";
        std::string hex;
        // The unsigned loop variable keeps the shifted index from going negative for bytes above
        // 127. A signer "ab" gives "6162".
        for (unsigned char c : m_pkg.get("signer", "").asString())
            hex += std::string{digits[c >> 4], digits[c & 15]};
        return hex;
    }

    // Returns the letters, digits and underscores at m_at in upper case, so tags and format names
    // match in any case. The result is empty when none stands there, and the callers decide
    // whether that is an error.
    std::string word()
    {
        const size_t from = m_at;
        while (m_at < m_text.size() && (std::isalnum(static_cast<unsigned char>(m_text[m_at])) || m_text[m_at] == '_'))
            ++m_at;
        return upper(m_text.substr(from, m_at - from));
    }

    bool take(char c)
    {
        if (m_at >= m_text.size() || m_text[m_at] != c)
            return false;
        ++m_at;
        return true;
    }

    // Text up to the unmatched end character (consumed), or to the end of the format when end is 0.
    bool expandUntil(char end, std::string &out)
    {
        while (m_at < m_text.size()) {
            const char c = m_text[m_at++];
            // The end test has to come before the one for a stray brace: inside a condition }
            // closes the branch, while at the top level the same character is an error.
            if (c == end)
                return true;
            if (c == '}')
                return fail("unexpected }");
            if (c == '\\' && m_at < m_text.size())
                out += escaped(m_text[m_at++]);
            else if (c == '%' && !expandField(out))
                return false;
            else if (c != '%')
                out += c;
        }
        return end == '\0' || fail("} expected in expression");
    }

    static char escaped(char c)
    {
        switch (c) {
        case 'n': return '\n';
        case 't': return '\t';
        case 'r': return '\r';
        default: return c;
        }
    }

    bool expandField(std::string &out)
    {
        if (take('%')) {
            out += '%';
            return true;
        }
        if (take('|'))
            return expandCondition(out);
        if (!take('{'))
            return fail("invalid field width");
        const std::string tag = word();
        std::string format;
        if (take(':'))
            format = word();
        if (!take('}'))
            return fail("missing } after %{");
        if (tag.empty())
            return fail("empty tag name");
        if (!known(tag) || !(format.empty() || (format == "PGPSIG" && isSignatureTag(tag))))
            return fail("unknown tag: \"" + tag + "\"");
        // A present signature tag is shown in hex when bare and as readable text with :pgpsig; an
        // absent one is "(none)" either way.
        out += format.empty() && present(tag) && isSignatureTag(tag) ? blob() : value(tag);
        return true;
    }

    bool expandCondition(std::string &out)
    {
        const std::string tag = word();
        if (!take('?'))
            return fail("? expected in expression");
        if (!take('{'))
            return fail("{ expected after ? in expression");
        std::string whenPresent;
        std::string whenAbsent;
        // Both branches are expanded before one is chosen, because that is what moves m_at past
        // them, so an error in the branch not taken refuses the format too. In
        // %|RSAHEADER?{%{RSAHEADER:pgpsig}}:{-}| the first } ends the field and the second ends
        // the branch.
        if (!expandUntil('}', whenPresent))
            return false;
        if (take(':')) {
            if (!take('{'))
                return fail("{ expected after : in expression");
            if (!expandUntil('}', whenAbsent))
                return false;
        }
        if (!take('|'))
            return fail("| expected at end of expression");
        out += present(tag) ? whenPresent : whenAbsent;
        return true;
    }

    const Json::Value &m_pkg;
    std::string m_name;
    const std::string &m_text;
    size_t m_at = 0;
    std::string m_error;
};

// Like rpm, a refused format ends with status 0 and writes only the message.
int queryFormat(const Json::Value &model, const std::string &format, const std::string &path)
{
    const Json::Value *pkg = package(model, path);
    if (!pkg)
        return 1;
    std::string name = baseName(path);
    CQueryFormat query(*pkg, name.substr(0, name.size() - 4), format);
    std::string out;
    if (query.expand(out))
        std::cout << out;
    else
        std::cerr << "error: incorrect format: " << query.error() << "\n";
    return 0;
}

int queryAll(const Json::Value &model)
{
    for (const Json::Value &name : model["installed"])
        std::cout << name.asString() << "\n";
    for (const std::string &name : readKeyring(model))
        std::cout << name << "\n";
    return 0;
}

int queryKeys(const Json::Value &model)
{
    const std::vector<std::string> names = readKeyring(model);
    // An empty keyring is reported on standard output and shows in the status, whereas queryAll
    // returns 0 with or without keys.
    if (names.empty()) {
        std::cout << "package gpg-pubkey is not installed\n";
        return 1;
    }
    for (const std::string &name : names)
        std::cout << name << "\n";
    return 0;
}

int base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    return c == '+' ? 62 : c == '/' ? 63 : -1;
}

// The packets of an armored key: the Base64 lines between the blank line after the header and the
// checksum line.
std::string dearmor(const std::string &text)
{
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line) && line.rfind("-----BEGIN PGP PUBLIC KEY BLOCK-----", 0) != 0) {
    }
    while (std::getline(in, line) && !(line.empty() || line == "\r")) {
    }
    std::string bytes;
    unsigned bits = 0;
    int count = 0;
    // Ends at the checksum line or the footer. For an empty line line[0] is the terminating zero,
    // so the loop passes over it.
    while (std::getline(in, line) && line[0] != '=' && line[0] != '-') {
        for (char c : line) {
            int value = base64Value(c);
            if (value < 0)
                continue;
            bits = (bits << 6) | unsigned(value);
            count += 6;
            // Every character adds 6 bits, and a byte leaves as soon as 8 are there. Over four
            // characters count goes 6, 4, 2, 0 and three bytes come out. Bits left over at the end
            // are dropped.
            if (count >= 8) {
                count -= 8;
                bytes.push_back(char((bits >> count) & 0xff));
            }
        }
    }
    return bytes;
}

// The name rpm gives the version 4 public key at the start of the key file, or empty.
std::string keyPackageName(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.find("-----BEGIN PGP PUBLIC KEY BLOCK-----") != std::string::npos)
        data = dearmor(data);
    const auto *p = reinterpret_cast<const unsigned char *>(data.data());
    // A public key packet (tag 6): new format 0xC6 with a one- or two-octet length, old format
    // 0x98 or 0x99 with a one- or two-octet length.
    size_t length = 0;
    size_t offset = 0;
    if (data.size() >= 3 && p[0] == 0xC6 && p[1] < 192) {
        length = p[1];
        offset = 2;
    } else if (data.size() >= 3 && p[0] == 0xC6 && p[1] < 224) {
        // Length octets 193 and 13 give (1 << 8) + 13 + 192 = 461.
        length = ((p[1] - 192) << 8) + p[2] + 192;
        offset = 3;
    } else if (data.size() >= 3 && p[0] == 0x98) {
        length = p[1];
        offset = 2;
    } else if (data.size() >= 3 && p[0] == 0x99) {
        // Length octets 1 and 13 give 256 + 13 = 269.
        length = (size_t(p[1]) << 8) | p[2];
        offset = 3;
    } else {
        return "";
    }
    // Six octets cover the version, four of creation time and the algorithm, which is more than
    // the reads below need. The first test refuses a packet that claims more bytes than the file
    // holds.
    if (offset + length > data.size() || length < 6 || p[offset] != 4)
        return "";
    // A version 4 fingerprint is the SHA-1 of 0x99, a two-octet length and the packet body, so
    // this header is built anew whichever form the file used.
    std::string framed = std::string("\x99", 1) + char(length >> 8) + char(length & 0xff) + data.substr(offset, length);
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char *>(framed.data()), framed.size(), digest);
    char name[64];
    // The last four fingerprint bytes are the short key id that keyInstalled searches for, and the
    // second group is the creation time from the packet.
    std::snprintf(name, sizeof name, "gpg-pubkey-%02x%02x%02x%02x-%02x%02x%02x%02x", digest[16], digest[17], digest[18],
                  digest[19], p[offset + 1], p[offset + 2], p[offset + 3], p[offset + 4]);
    return name;
}

int import(const Json::Value &model, const Args &paths)
{
    int status = 0;
    for (const std::string &path : paths) {
        const std::string name = keyPackageName(path);
        if (name.empty() || model.get("importFails", false).asBool()) {
            std::cerr << "error: " << path << ": key 1 import failed.\n";
            status = 1;
            continue;
        }
        bool present = false;
        // The keyring is read again for each path, so a key given twice in one call is added once.
        // Importing a key that is already there succeeds and changes nothing.
        for (const std::string &installed : readKeyring(model))
            present = present || installed == name;
        if (!present && !appendKeyring(model, name))
            status = 1;
    }
    return status;
}

bool isFormatQuery(const Args &args)
{
    return args.size() == 4 && args[0] == "-qp" && (args[1] == "--qf" || args[1] == "--queryformat");
}

} // namespace

bool answerRpm(const Json::Value &scenario, const Args &args, int &status)
{
    // A false result means the call was not answered and status is untouched. The empty case must
    // be ruled out before args[0] and begin() + 1 are used.
    if (!scenario.isObject() || !scenario["rpmdb"].isObject() || args.empty())
        return false;
    const Json::Value &model = scenario["rpmdb"];
    const Args rest(args.begin() + 1, args.end());
    if (args[0] == "--checksig" && !rest.empty())
        status = checksig(model, rest);
    else if (args[0] == "-qpi" && rest.size() == 1)
        status = queryInformation(model, rest[0]);
    else if (isFormatQuery(args))
        status = queryFormat(model, args[2], args[3]);
    else if (args == Args{"-qa"})
        status = queryAll(model);
    else if (args == Args{"-q", "gpg-pubkey"})
        status = queryKeys(model);
    else if (args[0] == "--import" && !rest.empty())
        status = import(model, rest);
    else
        return false;
    std::cout << std::flush;
    return true;
}
