// The registry and schema stores of the Redfish service: providers put their message registries
// and schemas as gzip-compressed JSON; the service keeps each document parsed under its path.
#include "ctrlsim/redfishservice.h"

#include <zlib.h>

namespace ctrlsim {

namespace {

const char *const kStores[] = {
    "/redfish/v1/registrystore/registries/en/*",
    "/redfish/v1/registrystore/registries/jp/*",
    "/redfish/v1/schemastore/en/*",
    "/redfish/v1/schemastore/jp/*",
};

} // namespace

bool inflateBody(const std::string &data, std::string &out)
{
    z_stream z{};
    // 32 added to the window bits: a gzip or a zlib header, found out from the data.
    if (inflateInit2(&z, 32 + MAX_WBITS) != Z_OK)
        return false;
    z.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    out.clear();
    int rc = Z_OK;
    char chunk[16384];
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef *>(chunk);
        z.avail_out = sizeof chunk;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(chunk, sizeof chunk - z.avail_out);
        if (rc == Z_BUF_ERROR && z.avail_in == 0)
            break;
    }
    inflateEnd(&z);
    return rc == Z_STREAM_END;
}

void CRedfishService::addDocumentStores()
{
    using namespace std::placeholders;
    for (const char *store : kStores)
        addHandler("PUT", store, std::bind(&CRedfishService::storeDocument, this, _1, _2));
}

// A new document answers 201, a replaced one 200.
bool CRedfishService::storeDocument(CRedfishService &, CContext &context)
{
    if (!context.body.isObject()) {
        context.answer = error(400, "Base.1.8.MalformedJSON", "The document submitted is no JSON object.");
        return true;
    }
    const bool known = m_resources.count(context.path) > 0;
    Json::Value document = context.body;
    document["@odata.id"] = context.request.target;
    putLocked(document);
    context.answer = resourceAnswer(known ? 200 : 201, m_resources[context.path]);
    return true;
}

} // namespace ctrlsim
