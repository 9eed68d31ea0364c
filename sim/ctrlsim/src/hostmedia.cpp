/*
 * Makes a host file tree show a virtual disc or USB drive being inserted and ejected. A CHostMedia
 * holds settings read from a JSON section, and attach gives a copy of them to the Redfish service
 * as its virtual-media hook. On a call the hook edits the CD-ROM info file and sysfs entries below
 * the host root, the image directory and a mount table. Eject finds what insert added by building
 * the same names and mount line again.
 */
#include "ctrlsim/hostmedia.h"

#include "ctrlsim/redfishservice.h"
#include "hostroot/hostroot.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

namespace ctrlsim {

namespace {

namespace fs = std::filesystem;

const char kCdromInfo[] = "/proc/sys/dev/cdrom/info";
const char kDriveName[] = "drive name:";

std::vector<std::string> readLines(const std::string &path)
{
    std::vector<std::string> lines;
    // A file that cannot be opened yields an empty list, so callers treat a missing file as one
    // without lines.
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

void writeLines(const std::string &path, const std::vector<std::string> &lines)
{
    std::error_code error;
    fs::create_directories(fs::path(path).parent_path(), error);
    std::ofstream out(path, std::ios::trunc);
    for (const std::string &line : lines)
        out << line << "\n";
}

void writeText(const std::string &path, const std::string &text)
{
    std::error_code error;
    fs::create_directories(fs::path(path).parent_path(), error);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::vector<std::string> words(const std::string &text)
{
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string word; in >> word;)
        found.push_back(word);
    return found;
}

// The drive-name line listing these devices, tab-separated as the kernel writes it.
std::string driveLine(const std::vector<std::string> &devices)
{
    std::string line = std::string(kDriveName) + "\t";
    for (const std::string &device : devices)
        line += "\t" + device;
    return line;
}

// Changes the device list of the CD-ROM info file; a file without devices is removed.
template <typename F>
void editDrives(F change)
{
    const std::string path = vyn::hostPath(kCdromInfo);
    std::vector<std::string> lines = readLines(path);
    std::vector<std::string> devices;
    size_t at = 0;
    while (at < lines.size() && lines[at].rfind(kDriveName, 0) != 0)
        ++at;
    // sizeof counts the closing NUL, so the text after the 11 characters of "drive name:" is
    // split: "drive name:\t\tsr1\tsr0" gives sr1 and sr0. Without such a line an empty one is
    // appended, and at is its index either way.
    if (at < lines.size())
        devices = words(lines[at].substr(sizeof kDriveName - 1));
    else
        lines.push_back(std::string());
    change(devices);
    lines[at] = driveLine(devices);
    std::error_code error;
    if (devices.empty())
        fs::remove(path, error);
    else
        writeLines(path, lines);
}

} // namespace

CHostMedia::CHostMedia(const Json::Value &section)
    : m_device(section.get("device", "sr1").asString())
    , m_vendor(section.get("vendor", "Tesk").asString())
    , m_model(section.get("model", "Virtual DVD-ROM").asString())
    , m_mountTable(section.get("mountTable", "").asString())
    , m_imageDir(section.get("imageDir", "").asString())
    , m_usb(section.get("usb", false).asBool())
    , m_files(section.get("files", Json::Value(Json::objectValue)))
{
}

// Eject removes the line by comparing whole text, so this must give the same result for insert and
// eject.
std::string CHostMedia::mountLine() const
{
    if (m_usb)
        return "/dev/" + m_device + " on " + m_imageDir + " type vfat (rw,relatime,uhelper=usb)";
    return "/dev/" + m_device + " on " + m_imageDir + " type iso9660 (ro,nosuid,nodev,relatime,uhelper=udisks2)";
}

void CHostMedia::inserted() const
{
    if (!m_usb) {
        editDrives([this](std::vector<std::string> &devices) { devices.insert(devices.begin(), m_device); });
        const std::string device = vyn::hostPath("/sys/block/" + m_device + "/device/");
        // The blanks bring the default names to the fixed SCSI widths: "Tesk" to 8 characters,
        // "Virtual DVD-ROM" to 16.
        writeLines(device + "vendor", {m_vendor + "    "});
        writeLines(device + "model", {m_model + " "});
    }
    for (const std::string &name : m_files.getMemberNames())
        writeText(m_imageDir + "/" + name, m_files[name].asString());
    // An empty mount table path means that no mount is shown; the image files are written all the
    // same.
    if (m_mountTable.empty())
        return;
    std::vector<std::string> table = readLines(m_mountTable);
    table.push_back(mountLine());
    writeLines(m_mountTable, table);
}

void CHostMedia::ejected() const
{
    std::error_code error;
    if (!m_usb) {
        // Removes every entry with this name and leaves the other drives in their order.
        editDrives([this](std::vector<std::string> &devices) {
            devices.erase(std::remove(devices.begin(), devices.end(), m_device), devices.end());
        });
        fs::remove_all(vyn::hostPath("/sys/block/" + m_device), error);
    }
    for (const std::string &name : m_files.getMemberNames())
        fs::remove(m_imageDir + "/" + name, error);
    if (m_mountTable.empty())
        return;
    std::vector<std::string> table = readLines(m_mountTable);
    table.erase(std::remove(table.begin(), table.end(), mountLine()), table.end());
    writeLines(m_mountTable, table);
}

void CHostMedia::attach(CRedfishService &service) const
{
    // The hook keeps its own copy because it can outlive this object: main calls attach on a
    // temporary.
    const CHostMedia media = *this;
    service.setVirtualMediaHook([media](bool inserted) {
        if (inserted)
            media.inserted();
        else
            media.ejected();
    });
}

} // namespace ctrlsim
