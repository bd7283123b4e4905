// The user's files and CRC-32.
#include "link/reader_link.h"
#include "platform/win_api.h"

namespace {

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
    return result;
}

uint32_t save_file(const char* path, const uint8_t* buffer, uint32_t length) {
    HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 0;
    DWORD written = 0;
    uint32_t result = (length && WriteFile(h, buffer, length, &written, nullptr)) ? written : 0;
    if (!CloseHandle(h)) result = 0;
    return result;
}

uint32_t crc32_of(const uint8_t* data, uint32_t length) {
    uint32_t crc = 0xFFFFFFFFu;
    for (uint32_t i = 0; i < length; ++i) crc = (crc >> 8) ^ crc32_table[(crc ^ data[i]) & 0xFF];
    return crc ^ 0xFFFFFFFFu;
}
