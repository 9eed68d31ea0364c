// The controller's managers with their virtual media: a PATCH with an "Image" link inserts it,
// one with "Image" null ejects it.
#include "ctrlsim/redfishservice.h"

namespace ctrlsim {

namespace {

const char kManagers[] = "/redfish/v1/Managers/";

Json::Value idOf(const std::string &path)
{
    Json::Value v;
    v["@odata.id"] = path;
    return v;
}

} // namespace

void CRedfishService::addManagement()
{
    addManagerLocked("1", {{"Floppy", "USBStick"}, {"CD", "DVD"}});
}

void CRedfishService::addManager(const std::string &id, const std::vector<std::vector<std::string>> &media)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    addManagerLocked(id, media);
}

// Needs m_mutex held, except in the constructor, where addManagement() calls it before the object
// is shared.
void CRedfishService::addManagerLocked(const std::string &id, const std::vector<std::vector<std::string>> &media)
{
    const std::string manager = kManagers + id;
    const std::string collection = manager + "/VirtualMedia";
    // A manager that is already in the tree, such as one from the fixtures, keeps its other
    // members.
    Json::Value body = m_resources.count(normalise(manager)) ? m_resources[normalise(manager)].body : idOf(manager);
    body["Id"] = id;
    body["VirtualMedia"] = idOf(collection);
    putLocked(body);
    Json::Value members = idOf(collection);
    members["Name"] = "Virtual Media Services";
    members["Members"] = Json::Value(Json::arrayValue);
    members["Members@odata.count"] = 0;
    // The collection goes in before its devices, because putLocked() links a device only into a
    // parent that exists. Each link also raises the count from 0.
    putLocked(members);
    for (size_t n = 0; n < media.size(); ++n) {
        // Devices are numbered from 1 in the order of the list: {{"Floppy", "USBStick"}, {"CD",
        // "DVD"}} gives members 1 and 2.
        Json::Value device = idOf(collection + "/" + std::to_string(n + 1));
        device["Id"] = std::to_string(n + 1);
        for (const std::string &type : media[n])
            device["MediaTypes"].append(type);
        device["Inserted"] = false;
        device["Image"] = Json::Value();
        putLocked(device);
    }
    using namespace std::placeholders;
    m_handlers[{"PATCH", normalise(collection) + "/*"}] =
        std::bind(&CRedfishService::patchVirtualMedia, this, _1, _2);
}

// "Image" null ejects; any other member merges as a PATCH does.
bool CRedfishService::patchVirtualMedia(CRedfishService &, CContext &context)
{
    const auto it = m_resources.find(context.path);
    // A PATCH without "Image" is left to the engine, which merges it and checks If-Match.
    if (it == m_resources.end() || !context.body.isObject() || !context.body.isMember("Image"))
        return false;
    const Json::Value image = context.body["Image"];
    if (!image.isNull() && !image.isString()) {
        context.answer = error(400, "Base.1.8.PropertyValueTypeError",
                               "The value for the property Image is of a different type.");
        return true;
    }
    Json::Value &device = it->second.body;
    // Read before the merge, since the body may carry an "Inserted" of its own.
    const bool wasInserted = device.get("Inserted", false).asBool();
    for (const std::string &name : context.body.getMemberNames())
        if (name != "Image")
            device[name] = context.body[name];
    device["Image"] = image;
    // Follows from the image alone and overrides an "Inserted" sent by the client.
    device["Inserted"] = !image.isNull();
    ++it->second.version;
    // Called only when the state changes: replacing one image by another does not count. The hook
    // runs with m_mutex held, so it must not call the service's locking methods.
    if (m_virtualMediaHook && wasInserted != !image.isNull())
        m_virtualMediaHook(!image.isNull());
    context.answer = resourceAnswer(200, it->second);
    return true;
}

void CRedfishService::setVirtualMediaHook(std::function<void(bool inserted)> hook)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_virtualMediaHook = std::move(hook);
}

} // namespace ctrlsim
