// Builds cassette contents for tests and the demo: a menu program with its
// signature and directory, and games with chosen places, sizes and saves.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/cassette.h"

struct MenuGame {
    uint8_t bank_code;  // the game starts at bank 0xC0 + 8 * bank_code
    uint8_t size_code;  // 128 KB steps
    uint8_t save_code;  // its upper five bits are the save value
};

// The recognisable contents of the image byte at `offset` for a game whose
// slot is `slot`; the menu program uses slot 0.
uint8_t game_pattern(int slot, uint32_t offset);

// Fills `cassette` with a menu program (slot 0, 512 KB at bank 0xC0) and
// `games` in slots 1, 2, ...; unused slots read 0xFF. The contents of each
// game are game_pattern(slot, ...). `with_signature` false leaves out the
// "MENU PROGRAM" text, as on a plain game cassette.
void build_menu_cassette(SimCassette& cassette, const std::vector<MenuGame>& games,
                         bool with_signature = true);

// Writes one directory slot (menu_index, bank_code, size_code, save_code).
void write_directory_slot(SimCassette& cassette, int slot, uint8_t menu_index, uint8_t bank_code,
                          uint8_t size_code, uint8_t save_code);
