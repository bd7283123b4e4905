// Discovery of the host's USB mass-storage volumes.
#include "platform/host_volumes.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "platform/win_api.h"

namespace fs = std::filesystem;

namespace {

// Decodes the escapes that stand for bytes a name cannot hold: backslash,
// `marker`, then `digits` digits of `base`. The mount table writes \040
// (octal), udev's label links \x20 (hexadecimal).
std::string unescape(const std::string& text, const std::string& marker, size_t digits, int base) {
    // Octal escapes accept only the digits 0 to 7; any other base accepts hexadecimal digits, in
    // either case.
    auto is_digit = [base](char c) {
        return base == 8 ? c >= '0' && c <= '7' : std::isxdigit(static_cast<unsigned char>(c)) != 0;
    };
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // The index of the first digit after the backslash and the marker. For "\x20" at i = 0
        // with marker "x", first is 2, and the bound check needs 2 + 2 <= 4.
        const size_t first = i + 1 + marker.size();
        if (text[i] == '\\' && first + digits <= text.size() &&
            text.compare(i + 1, marker.size(), marker) == 0 &&
            std::all_of(text.begin() + first, text.begin() + first + digits, is_digit)) {
            // A backslash not followed by the marker and enough valid digits is copied as it
            // stands.
            out += static_cast<char>(std::stoi(text.substr(first, digits), nullptr, base));
            // Moves to the last digit, so that the loop's ++i resumes after the escape. For
            // "a\040b", i goes from 1 to 4, the output gains the byte 32 (a space), and "b"
            // follows at 5.
            i = first + digits - 1;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Reads only the first whitespace-separated token. An unreadable file gives an empty string.
std::string read_attribute(const fs::path& file) {
    std::ifstream in(file);
    std::string value;
    in >> value;
    return value;
}

// True when the device path, below the sysfs root, runs through a USB bus.
bool on_usb_bus(const fs::path& device, const fs::path& sysfs_root) {
    // Walks the path components relative to the sysfs root. One such as "usb2" anywhere along the
    // device's path counts.
    for (const fs::path& part : device.lexically_relative(sysfs_root))
        if (part.string().compare(0, 3, "usb") == 0) return true;
    return false;
}

// Finds the link in the label folder whose target's file name is the device name, and decodes the
// label from the link's own name. An unreadable folder or no match gives an empty label.
std::string label_of(const std::string& name, const std::string& label_dir) {
    std::error_code ec;
    for (fs::directory_iterator it(label_dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code link_ec;
        fs::path target = fs::read_symlink(it->path(), link_ec);
        if (!link_ec && target.filename() == name) return unescape(it->path().filename(), "x", 2, 16);
    }
    return {};
}

}  // namespace

std::vector<HostVolume> parse_host_volumes(const std::string& mounts, const std::string& sysfs_root,
                                           const std::string& label_dir) {
    std::error_code ec;
    const fs::path sysfs = fs::weakly_canonical(sysfs_root, ec);
    std::vector<HostVolume> found;
    std::vector<std::string> root_devices;
    std::istringstream lines(mounts);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string device, mount_point;
        // Lines with fewer than two fields are skipped.
        if (!(fields >> device >> mount_point)) continue;
        device = unescape(device, "", 3, 8);
        mount_point = unescape(mount_point, "", 3, 8);
        // A device mounted at / is remembered rather than listed, so that its other mounts can be
        // dropped below.
        if (mount_point == "/") {
            root_devices.push_back(device);
            continue;
        }
        const std::string name = device.compare(0, 5, "/dev/") == 0 ? device.substr(5) : "";
        // Only plain kernel names count, such as "sdb1". "/dev/mapper/x" and non-device sources
        // like "tmpfs" are skipped.
        if (name.empty() || name.find('/') != std::string::npos) continue;
        // The class/block entry resolves to the device's place in the sysfs tree, which the bus
        // test below reads.
        fs::path node = fs::canonical(sysfs / "class" / "block" / name, ec);
        if (ec) continue;
        // A partition's node has a "partition" attribute; its parent is the whole disk, whose bus
        // and removable flag decide.
        fs::path disk = fs::exists(node / "partition", ec) ? node.parent_path() : node;
        if (!on_usb_bus(disk, sysfs)) continue;
        HostVolume volume;
        volume.device = device;
        volume.mount_point = mount_point;
        volume.label = label_of(name, label_dir);
        volume.drive_type = read_attribute(disk / "removable") == "1" ? DRIVE_REMOVABLE : DRIVE_FIXED;
        found.push_back(volume);
    }
    // The root file system is C: however often its device is mounted.
    found.erase(std::remove_if(found.begin(), found.end(),
                               [&](const HostVolume& v) {
                                   // This drops every entry of a root device, even one taken from
                                   // a line that came before the root mount.
                                   return std::find(root_devices.begin(), root_devices.end(),
                                                    v.device) != root_devices.end();
                               }),
                found.end());
    // Sorting by device, then by mount point, makes unique keep each device's lexically first
    // mount point. For /dev/sdb1 at /mnt/b and at /media/a, /media/a stays.
    std::sort(found.begin(), found.end(), [](const HostVolume& a, const HostVolume& b) {
        return a.device != b.device ? a.device < b.device : a.mount_point < b.mount_point;
    });
    found.erase(std::unique(found.begin(), found.end(),
                            [](const HostVolume& a, const HostVolume& b) { return a.device == b.device; }),
                found.end());
    return found;
}

namespace {

// This guards the three sources, since a test may set them while a scan reads them.
std::mutex sources_mutex;
std::string mounts_source, sysfs_source, label_source;

}  // namespace

void set_host_volume_sources(const std::string& mounts, const std::string& sysfs_root,
                             const std::string& label_dir) {
    std::lock_guard<std::mutex> lock(sources_mutex);
    mounts_source = mounts;
    sysfs_source = sysfs_root;
    label_source = label_dir;
}

std::vector<HostVolume> scan_host_volumes() {
    std::string mounts, sysfs, labels;
    {
        std::lock_guard<std::mutex> lock(sources_mutex);
        // The sources are copied under the lock and read after it is released. An empty source
        // means the running system's path.
        mounts = mounts_source.empty() ? "/proc/self/mounts" : mounts_source;
        sysfs = sysfs_source.empty() ? "/sys" : sysfs_source;
        labels = label_source.empty() ? "/dev/disk/by-label" : label_source;
    }
    // An unreadable mount table gives empty text, and so no volumes.
    std::ifstream in(mounts);
    std::ostringstream text;
    text << in.rdbuf();
    return parse_host_volumes(text.str(), sysfs, labels);
}
