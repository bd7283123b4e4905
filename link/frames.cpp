// Command frames: sealing and the one write of the command file.
#include <cstdio>

#include "link/reader_link.h"
#include "platform/win_api.h"

namespace {

// Entry i: i shifted left by 8 through eight steps, each a shift left with
// an XOR of 0x1021 when the bit shifted out was 1.
constexpr std::array<uint16_t, 256> make_crc16_table() {
    std::array<uint16_t, 256> table {};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t r = static_cast<uint16_t>(i << 8);
        for (int step = 0; step < 8; ++step)
            r = static_cast<uint16_t>((r & 0x8000) ? ((r << 1) ^ 0x1021) : (r << 1));
        table[i] = r;
    }
    return table;
}

}  // namespace

const std::array<uint16_t, 256> crc16_table = make_crc16_table();

uint16_t crc16_xmodem(const uint8_t* data, uint32_t length) {
    uint16_t crc = 0;
    for (uint32_t i = 0; i < length; ++i)
        crc = static_cast<uint16_t>((crc << 8) ^ crc16_table[((crc >> 8) ^ data[i]) & 0xFF]);
    return crc;
}

void link_seal_frames(uint8_t* frames, uint32_t total) {
    for (uint32_t k = 0; k + FRAME_SIZE <= total; k += FRAME_SIZE) {
        uint8_t* f = frames + k;
        f[0] = FRAME_SYNC;
        uint16_t crc = crc16_xmodem(f, FRAME_SIZE - 2);
        f[510] = static_cast<uint8_t>(crc >> 8);
        f[511] = static_cast<uint8_t>(crc & 0xFF);
    }
}

uint32_t link_send_frames(uint8_t* frames, uint32_t total) {
    link_seal_frames(frames, total);
    char path[16];
    link_command_path(path, sizeof path);
    HANDLE h = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        link_note_failure();
        return 0;
    }
    DWORD written = 0;
    uint32_t result = 0;
    if (total == 0) {
        result = 0;  // the file is emptied; nothing to write
    } else if (WriteFile(h, frames, total, &written, nullptr)) {
        result = written;
    }
    if (result != total) link_note_failure();
    CloseHandle(h);
    return result;
}
