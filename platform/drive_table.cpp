// Stand-ins for the kernel32 drive and volume calls: the drive table, where
// attached volumes and the host's own volumes stand at their letters, and
// what a path through it leads to.
#ifndef _WIN32

#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/file_faults.h"
#include "platform/host_volumes.h"
#include "platform/stand_in.h"
#include "platform/volume.h"
#include "platform/win_api.h"

using namespace stand_in;

namespace {


struct AttachedVolume {
    Volume* volume = nullptr;
    unsigned drive_type = DRIVE_UNKNOWN;
    std::string label;
};

// What stands at one drive letter.
struct DriveEntry {
    Volume* volume = nullptr;  // an attached volume, or null for a host directory
    std::string root;          // host directory of a host drive
    unsigned drive_type = DRIVE_NO_ROOT_DIR;
    std::string label;
};

std::vector<HostVolume> no_host_volumes() { return {}; }

std::mutex table_mutex;
AttachedVolume attached[26];
std::vector<HostVolume> host_volumes;
bool host_volumes_scanned = false;
// What a null scan gives back: the running system's, or none for good once
// the host's volumes are kept out.
std::vector<HostVolume> (*default_host_volume_scan)() = scan_host_volumes;
std::vector<HostVolume> (*host_volume_scan)() = scan_host_volumes;

void rescan_host_volumes_locked() {
    host_volumes = host_volume_scan();
    host_volumes_scanned = true;
}

// Letter index 0..25 of "X:", "X:\" or "X:\NAME"; -1 for a host path.
int drive_index(const char* path, std::string* rest) {
    if (!path || !path[0] || path[1] != ':') return -1;
    char c = path[0];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') return -1;
    const char* tail = path + 2;
    if (*tail == '\\' || *tail == '/') ++tail;
    if (rest) rest->assign(tail);
    return c - 'A';
}

bool lookup_drive_locked(int index, DriveEntry* out) {
    if (attached[index].volume) {
        out->volume = attached[index].volume;
        out->drive_type = attached[index].drive_type;
        out->label = attached[index].label;
        return true;
    }
    if (index == 2) {  // C: is the root file system
        out->root = "/";
        out->drive_type = DRIVE_FIXED;
        return true;
    }
    if (index < 3) return false;
    if (!host_volumes_scanned) rescan_host_volumes_locked();
    size_t slot = static_cast<size_t>(index - 3);
    if (slot >= host_volumes.size()) return false;
    out->root = host_volumes[slot].mount_point;
    out->drive_type = host_volumes[slot].drive_type;
    out->label = host_volumes[slot].label;
    return true;
}
}  // namespace

namespace stand_in {

bool resolve(const char* path, Place* out) {
    if (!path) {
        last_error = ERROR_INVALID_PARAMETER;
        return false;
    }
    std::string rest;
    int index = drive_index(path, &rest);
    if (index < 0) {
        out->host_path = path;
        return true;
    }
    DriveEntry entry;
    {
        std::lock_guard<std::mutex> lock(table_mutex);
        if (!lookup_drive_locked(index, &entry)) {
            last_error = ERROR_PATH_NOT_FOUND;
            return false;
        }
    }
    if (rest.empty()) {
        last_error = ERROR_ACCESS_DENIED;
        return false;
    }
    for (char& c : rest)
        if (c == '\\') c = '/';
    if (entry.volume) {
        out->volume = entry.volume;
        out->letter = static_cast<char>('A' + index);
        out->name = rest;
        return true;
    }
    out->host_path = entry.root;
    if (out->host_path.empty() || out->host_path.back() != '/') out->host_path += '/';
    out->host_path += rest;
    return true;
}

}  // namespace stand_in

void set_host_volume_scan(std::vector<HostVolume> (*scan)()) {
    std::lock_guard<std::mutex> lock(table_mutex);
    // Once kept out, the running system's volumes do not come back.
    if (!scan || (scan == scan_host_volumes && default_host_volume_scan != scan_host_volumes))
        scan = default_host_volume_scan;
    host_volume_scan = scan;
    host_volumes_scanned = false;
}

void keep_host_volumes_out() {
    std::lock_guard<std::mutex> lock(table_mutex);
    default_host_volume_scan = no_host_volumes;
    if (host_volume_scan == scan_host_volumes) host_volume_scan = no_host_volumes;
    host_volumes.clear();
    host_volumes_scanned = false;
}

void attach_volume(char letter, Volume* volume, unsigned drive_type, const std::string& label) {
    std::string rest;
    char path[3] = {letter, ':', 0};
    int index = drive_index(path, &rest);
    if (index < 0) return;
    std::lock_guard<std::mutex> lock(table_mutex);
    attached[index].volume = volume;
    attached[index].drive_type = drive_type;
    attached[index].label = label;
}

void detach_volume(char letter) {
    std::string rest;
    char path[3] = {letter, ':', 0};
    int index = drive_index(path, &rest);
    if (index < 0) return;
    std::lock_guard<std::mutex> lock(table_mutex);
    attached[index] = AttachedVolume();
}

DWORD GetLogicalDrives() {
    std::lock_guard<std::mutex> lock(table_mutex);
    rescan_host_volumes_locked();
    DWORD mask = 0;
    for (int i = 0; i < 26; ++i) {
        DriveEntry entry;
        if (lookup_drive_locked(i, &entry)) mask |= (1u << i);
    }
    return mask;
}

unsigned GetDriveTypeA(LPCSTR root_path) {
    std::string rest;
    int index = drive_index(root_path, &rest);
    if (index < 0 || !rest.empty()) return DRIVE_NO_ROOT_DIR;
    std::lock_guard<std::mutex> lock(table_mutex);
    DriveEntry entry;
    if (!lookup_drive_locked(index, &entry)) return DRIVE_NO_ROOT_DIR;
    return entry.drive_type;
}

BOOL GetVolumeInformationA(LPCSTR root_path, LPSTR volume_name, DWORD volume_name_size,
                           LPDWORD serial_number, LPDWORD max_component_length,
                           LPDWORD file_system_flags, LPSTR file_system_name,
                           DWORD file_system_name_size) {
    std::string rest;
    int index = drive_index(root_path, &rest);
    if (index < 0) return FALSE;
    DriveEntry entry;
    {
        std::lock_guard<std::mutex> lock(table_mutex);
        if (!lookup_drive_locked(index, &entry)) return FALSE;
    }
    if (volume_name && volume_name_size > 0) {
        size_t n = entry.label.size() < volume_name_size - 1 ? entry.label.size() : volume_name_size - 1;
        memcpy(volume_name, entry.label.data(), n);
        volume_name[n] = 0;
    }
    if (serial_number) *serial_number = 0;
    if (max_component_length) *max_component_length = 255;
    if (file_system_flags) *file_system_flags = 0;
    if (file_system_name && file_system_name_size > 0) file_system_name[0] = 0;
    return TRUE;
}

// The room on the volume that holds the folder: a host folder's file system,
// as the host tells it; no folder, the current one. An attached volume tells
// nothing of its room.
BOOL GetDiskFreeSpaceExA(LPCSTR directory_name, PULARGE_INTEGER free_bytes_available_to_caller,
                         PULARGE_INTEGER total_number_of_bytes, PULARGE_INTEGER total_number_of_free_bytes) {
    const DWORD fault = take_fault(FileCall::FreeSpace);
    if (fault != ERROR_SUCCESS) return fail(fault);
    std::string folder = directory_name ? directory_name : ".";
    std::string rest;
    const int index = drive_index(folder.c_str(), &rest);
    if (index >= 0) {
        DriveEntry entry;
        {
            std::lock_guard<std::mutex> lock(table_mutex);
            if (!lookup_drive_locked(index, &entry)) return fail(ERROR_PATH_NOT_FOUND);
        }
        if (entry.volume) return fail(ERROR_NOT_SUPPORTED);
        for (char& c : rest)
            if (c == '\\') c = '/';
        folder = entry.root + "/" + rest;
    }
    struct statvfs st;
    if (statvfs(folder.c_str(), &st) != 0) return fail(error_of(errno));
    if (free_bytes_available_to_caller) free_bytes_available_to_caller->QuadPart = uint64_t {st.f_bavail} * st.f_frsize;
    if (total_number_of_bytes) total_number_of_bytes->QuadPart = uint64_t {st.f_blocks} * st.f_frsize;
    if (total_number_of_free_bytes) total_number_of_free_bytes->QuadPart = uint64_t {st.f_bfree} * st.f_frsize;
    return TRUE;
}

#endif
