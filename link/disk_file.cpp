// The user's files and CRC-32.
#include <atomic>
#include <string>

#include "link/reader_link.h"
#include "platform/win_api.h"

namespace {

constexpr int TEMPORARY_NAME_ATTEMPTS = 100;

// The folder part of `path`, its last separator included; empty for a bare
// file name.
std::string folder_of(const std::string& path) {
    const size_t cut = path.find_last_of("\\/");
    return cut == std::string::npos ? std::string() : path.substr(0, cut + 1);
}

// The path of the file open at `h`, with every link on the way followed;
// empty when it cannot be had.
std::string final_path_of(HANDLE h) {
    std::string path(MAX_PATH, '\0');
    DWORD n = GetFinalPathNameByHandleA(h, &path[0], static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
    if (n >= path.size()) {
        path.assign(n, '\0');
        n = GetFinalPathNameByHandleA(h, &path[0], static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
        if (n >= path.size()) return std::string();
    }
    path.resize(n);
    return path;
}

// A new file of a name of its own in the folder of `target`, for writing;
// it takes the attributes of `model` when there is one.
HANDLE create_temporary(const std::string& target, HANDLE model, std::string* name) {
    static std::atomic<unsigned> serial {0};
    const std::string folder = folder_of(target);
    for (int attempt = 0; attempt < TEMPORARY_NAME_ATTEMPTS; ++attempt) {
        *name = folder + ".velmora-save-" + std::to_string(serial++) + ".tmp";
        HANDLE h = CreateFileA(name->c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, model);
        if (h != INVALID_HANDLE_VALUE) return h;
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
    }
    return INVALID_HANDLE_VALUE;
}

// Entry i: i shifted right through eight steps, each a shift right with an
// XOR of 0xEDB88320 when the bit shifted out was 1.
constexpr std::array<uint32_t, 256> make_crc32_table() {
    std::array<uint32_t, 256> table {};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t r = i;
        for (int step = 0; step < 8; ++step) r = (r & 1) ? (r >> 1) ^ 0xEDB88320u : r >> 1;
        table[i] = r;
    }
    return table;
}

}  // namespace

const std::array<uint32_t, 256> crc32_table = make_crc32_table();

uint32_t load_file_at(const char* path, uint8_t* buffer, uint32_t length, uint32_t offset) {
    if (!buffer) return 0;
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 0;
    SetFilePointer(h, static_cast<LONG>(offset), nullptr, FILE_BEGIN);
    DWORD got = 0;
    uint32_t result = ReadFile(h, buffer, length, &got, nullptr) ? got : 0;
    CloseHandle(h);
    // The caller's buffer holds `length` bytes; a larger count is no read.
    return result <= length ? result : 0;
}

// The bytes go to a new file beside the user's, which takes the user's file's
// place only once every byte was written, flushed and closed. Until then the
// user's file keeps its bytes, and a save that fails removes its new file.
uint32_t save_file(const char* path, const uint8_t* buffer, uint32_t length) {
    if (!path || (!buffer && length)) return 0;
    // The file being replaced is opened first as the save always opened it,
    // for writing and without sharing: a file that cannot be written, that
    // another opener holds, or that is no regular file is not replaced. The
    // open names the file a link leads to, so that the link stays, and gives
    // the new file the old one's attributes.
    std::string target = path;
    HANDLE existing = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (existing == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return 0;
        existing = nullptr;
    } else {
        target = final_path_of(existing);
    }
    std::string temporary;
    HANDLE h = target.empty() ? INVALID_HANDLE_VALUE : create_temporary(target, existing, &temporary);
    // Windows replaces no file that is still open.
    if (existing) CloseHandle(existing);
    if (h == INVALID_HANDLE_VALUE) return 0;

    DWORD written = 0;
    bool good = length == 0 || (WriteFile(h, buffer, length, &written, nullptr) && written == length);
    good = good && FlushFileBuffers(h);
    good = CloseHandle(h) && good;
    if (good && MoveFileExA(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return length;
    DeleteFileA(temporary.c_str());
    return 0;
}

uint32_t crc32_of(const uint8_t* data, uint32_t length) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < length; ++i) crc = (crc >> 8) ^ crc32_table[(crc ^ data[i]) & 0xFF];
    return crc ^ 0xFFFFFFFFu;
}
