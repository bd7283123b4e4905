// A sysfs tree with the kernel's shape, for the scan of the host's volumes:
// devices under devices/, links to them in class/block, a `partition` file
// in each partition and a `removable` attribute on each disk.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

class FakeSysfs {
public:
    explicit FakeSysfs(const std::filesystem::path& root) : root_(root) {}

    void add_disk(const std::string& bus_path, const std::string& disk, int removable,
                  const std::vector<std::string>& partitions) {
        namespace fs = std::filesystem;
        const fs::path rel = fs::path("devices") / bus_path / "block" / disk;
        fs::create_directories(root_ / rel);
        std::ofstream(root_ / rel / "removable") << removable << "\n";
        link(disk, rel);
        for (const std::string& part : partitions) {
            fs::create_directories(root_ / rel / part);
            std::ofstream(root_ / rel / part / "partition") << "1\n";
            link(part, rel / part);
        }
    }

private:
    void link(const std::string& name, const std::filesystem::path& rel) {
        namespace fs = std::filesystem;
        fs::create_directories(root_ / "class" / "block");
        fs::create_directory_symlink(fs::path("../..") / rel, root_ / "class" / "block" / name);
    }

    std::filesystem::path root_;
};

// Device paths below the sysfs root: three on USB buses, one on SATA.
inline const char* const USB_STICK = "pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0";
inline const char* const USB_DISK = "pci0000:00/0000:00:14.0/usb3/3-2/3-2:1.0/host7/target7:0:0/7:0:0:0";
inline const char* const USB_CARD = "pci0000:00/0000:00:14.0/usb2/2-4/2-4:1.0/host8/target8:0:0/8:0:0:0";
inline const char* const SATA_DISK = "pci0000:00/0000:00:17.0/ata1/host0/target0:0:0/0:0:0:0";
