/*
 * Lays out a menu cassette in the flash image: the games at their bank_code places, then the menu
 * program's 512 KB over the start, then a directory of seven 8-byte slots every 0x2000 bytes from
 * 0x60000, and the signature text.
 */
#include "sim/menu_builder.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t SIGNATURE_OFFSET = 0x7FC0;
constexpr uint32_t DIRECTORY_OFFSET = 0x60000;
constexpr uint32_t SLOT_SIZE = 0x2000;
constexpr int SLOTS = 7;

}  // namespace

uint8_t game_pattern(int slot, uint32_t offset) {
    uint32_t x = offset * 2654435761u + static_cast<uint32_t>(slot) * 40503u + 0x9E37u;
    return static_cast<uint8_t>(x >> 24 ^ x >> 11);
}

void write_directory_slot(SimCassette& cassette, int slot, uint8_t menu_index, uint8_t bank_code,
                          uint8_t size_code, uint8_t save_code) {
    uint8_t* entry = cassette.flash.data() + DIRECTORY_OFFSET + static_cast<uint32_t>(slot) * SLOT_SIZE;
    entry[0] = menu_index;
    entry[1] = bank_code;
    entry[3] = size_code;
    entry[5] = save_code;
}

void build_menu_cassette(SimCassette& cassette, const std::vector<MenuGame>& games, bool with_signature) {
    std::fill(cassette.flash.begin(), cassette.flash.end(), 0xFF);
    // At most six games are placed, in slots 1 to 6, and bytes past the 4 MB image are dropped;
    // the demo's {4, 16} game starts at 0x200000 and ends exactly at 0x400000.
    for (int slot = 1; slot <= static_cast<int>(games.size()) && slot < SLOTS; ++slot) {
        const MenuGame& g = games[static_cast<size_t>(slot - 1)];
        uint32_t start = static_cast<uint32_t>(g.bank_code) * 0x80000;
        uint32_t size = static_cast<uint32_t>(g.size_code) * 0x20000;
        for (uint32_t o = 0; o < size && start + o < SimCassette::FLASH_SIZE; ++o)
            cassette.flash[start + o] = game_pattern(slot, o);
    }
    // The menu program's own 512 KB, with the directory inside it.
    for (uint32_t o = 0; o < 0x80000; ++o) cassette.flash[o] = game_pattern(0, o);
    // This runs after the menu pattern, which would otherwise fill the slots; bytes 2, 4, 6 and 7
    // of each entry stay 0xFF.
    for (int slot = 0; slot < SLOTS; ++slot)
        std::fill_n(cassette.flash.begin() + DIRECTORY_OFFSET + slot * SLOT_SIZE, 8, 0xFF);
    if (with_signature) memcpy(cassette.flash.data() + SIGNATURE_OFFSET, "MENU PROGRAM", 12);
    // The menu's own entry: size code 4, 4 × 128 KB = 512 KB, at bank code 0.
    write_directory_slot(cassette, 0, 0, 0, 4, 0);
    for (int slot = 1; slot <= static_cast<int>(games.size()) && slot < SLOTS; ++slot) {
        const MenuGame& g = games[static_cast<size_t>(slot - 1)];
        write_directory_slot(cassette, slot, static_cast<uint8_t>(slot), g.bank_code, g.size_code, g.save_code);
    }
}
