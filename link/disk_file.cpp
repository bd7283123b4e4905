// The user's files and CRC-32.
#include "link/reader_link.h"
#include "platform/win_api.h"

namespace {

constexpr uint32_t make_crc32_entry(uint32_t i) {
    for (int step = 0; step < 8; ++step) i = (i & 1) ? (i >> 1) ^ 0xEDB88320u : i >> 1;
    return i;
}

struct Crc32Table {
    uint32_t v[256];
    constexpr Crc32Table() : v() {
        for (uint32_t i = 0; i < 256; ++i) v[i] = make_crc32_entry(i);
    }
};

constexpr Crc32Table kCrc32 {};

}  // namespace

const uint32_t crc32_table[256] = {
#define R(i) kCrc32.v[i]
#define R8(i) R(i), R(i + 1), R(i + 2), R(i + 3), R(i + 4), R(i + 5), R(i + 6), R(i + 7)
#define R64(i) R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192)
#undef R64
#undef R8
#undef R
};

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
