// What the host sees when the controller inserts or ejects virtual media, by scenario:
//   "hostMedia": {
//     "device": "sr1",                  the name the host gives the new drive
//     "vendor": "Tesk",                 its sysfs vendor and model: the controller's virtual drive,
//     "model": "Virtual DVD-ROM",       or for instance a USB drive's
//     "mountTable": "<file>",           when given, the host mounts the medium itself: a line naming
//     "imageDir": "<dir>",              the image directory is added to this mount table
//     "usb": false,                     a USB drive (a floppy image): mounted as one, no CD-ROM device
//     "files": {"<name>": "<text>"}     the image's files, which the insert writes into imageDir
//   }
// An insert adds the device to the CD-ROM info file under the host root and writes its sysfs files
// there; an eject undoes what the insert did.
#pragma once

#include <json/json.h>

#include <string>

namespace ctrlsim {

class CRedfishService;

class CHostMedia
{
public:
    explicit CHostMedia(const Json::Value &section);

    void inserted() const;
    void ejected() const;
    // Acts on every insert and eject of the service's virtual media from now on.
    void attach(CRedfishService &service) const;

    // The mount-table line of the host's own mount.
    std::string mountLine() const;

private:
    std::string m_device;
    std::string m_vendor;
    std::string m_model;
    std::string m_mountTable;
    std::string m_imageDir;
    bool m_usb = false;
    Json::Value m_files;
};

} // namespace ctrlsim
