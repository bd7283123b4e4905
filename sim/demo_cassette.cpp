#include "sim/demo_cassette.h"

#include "platform/host_volumes.h"
#include "platform/volume.h"
#include "platform/win_api.h"
#include "sim/firmware_images.h"
#include "sim/menu_builder.h"
#include "sim/stand_in_firmware.h"

namespace {

std::vector<HostVolume> no_host_volumes() { return {}; }

}  // namespace

void setup_demo_reader(SimReader& reader) {
    // A firmware that the cassette jobs accept but that "Update" brings up to
    // date, over a bootloader that the update knows.
    install_stock_firmware(reader, BOOTLOADER_GEN301, "GEN_KVX38_FW313");

    // Behind the 512 KB menu: 1 MB with an 8 KB save, 512 KB without one,
    // and 2 MB with a 16 KB save, filling the 4 MB.
    build_menu_cassette(reader.cassette, {{1, 8, 0x08}, {3, 4, 0x00}, {4, 16, 0x10}});
    reader.cassette.menu_up = true;

    for (int chip = 0; chip < 2; ++chip)
        for (uint32_t i = 0; i < SimCassette::MAP_SIZE; ++i)
            reader.cassette.map[chip][i] = static_cast<uint8_t>(i < 128 ? (i * 7 + chip * 0x40) & 0xFF : 0xFF);

    for (uint32_t k = 0; k < SimCassette::SRAM_SIZE; ++k)
        reader.cassette.sram[k] = static_cast<uint8_t>(k * 31 + (k >> 8));
}

char attach_demo_reader(SimReader& reader) {
    const DWORD taken = GetLogicalDrives();
    for (int i = 0; i < 23; ++i) {
        const int index = 3 + ('R' - 'D' + i) % 23;  // D: to Z:, starting at R:
        if (taken & (1u << index)) continue;
        const char letter = static_cast<char>('A' + index);
        attach_volume(letter, &reader, DRIVE_REMOVABLE, "KVX");
        return letter;
    }
    return 0;
}

DemoSetup::DemoSetup() {
    setup_demo_reader(reader);
    set_host_volume_scan(no_host_volumes);
    set_carried_firmware(&stand_in_firmware);
    letter = attach_demo_reader(reader);
}

DemoSetup::~DemoSetup() {
    if (letter) detach_volume(letter);
    set_carried_firmware(nullptr);
    set_host_volume_scan(nullptr);
}
