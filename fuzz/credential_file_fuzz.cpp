// Credential files: any file loads or is refused; a loaded record is processed, and saved and
// loaded again it holds the same user name and password.
#include "fuzzsupport.h"

#include "credentials.h"

#include <string>

namespace {

// The text in the clear: encoded texts decoded (empty when they do not decode).
std::string clearText(const nvsrv::CredentialRecord &record, const char *text)
{
    if (record.type != nvsrv::QUIB_CredentialType_ObscuredUserAndPassword)
        return text;
    char *decoded = nvsrv::DecodeCredentialText(text);
    const std::string clear = decoded ? decoded : "";
    nvsrv::SecureFreeText(decoded);
    return clear;
}

void requireSameOnReload(const nvsrv::CredentialRecord &loaded, const std::string &path)
{
    if (nvsrv::SaveCredentialsToFile(&loaded, path.c_str()) != 0)
        return;
    nvsrv::CredentialRecord again{};
    fuzz::require(nvsrv::LoadCredentialsFromFile(&again, path.c_str()) == 0, "a saved credential file loads");
    fuzz::require(clearText(again, again.fields.user) == clearText(loaded, loaded.fields.user)
                      && clearText(again, again.fields.password) == clearText(loaded, loaded.fields.password),
                  "a saved credential file loads the texts saved");
    nvsrv::FreeCredentials(&again);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz::quiet();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::string path = fuzz::hostRoot() + "/credentials";
    static const std::string saved = fuzz::hostRoot() + "/saved";
    fuzz::require(fuzz::writeFile(path, data, size), "the input file is written");
    nvsrv::CredentialRecord record{};
    if (nvsrv::LoadCredentialsFromFile(&record, path.c_str()) != 0)
        return 0;
    nvsrv::CredentialRecord block{};
    if (nvsrv::ProcessCredentials(&record, &block) == 0)
        nvsrv::FreeCredentials(&block);
    requireSameOnReload(record, saved);
    nvsrv::FreeCredentials(&record);
    return 0;
}
