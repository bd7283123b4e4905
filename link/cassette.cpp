// Cassette port commands and the flash-chip sequences.
#include "link/reader_link.h"

// flash_id holds the ID from the last flash_read_id, and port_status holds the last byte that
// port_command read back; init_menu reports the first and checks the second.
uint16_t flash_id = 0;
uint8_t port_status = 0;

namespace {

// For bank 0xC0 the two cycle addresses are 0xC0AAAA and 0xC05554.
uint32_t first_cycle(uint8_t bank) { return static_cast<uint32_t>(bank) << 16 | 0xAAAA; }
uint32_t second_cycle(uint8_t bank) { return static_cast<uint32_t>(bank) << 16 | 0x5554; }

void flash_command(uint8_t bank, uint8_t command) {
    bus_write_byte(first_cycle(bank), 0xAA);
    bus_write_byte(second_cycle(bank), 0x55);
    bus_write_byte(first_cycle(bank), command);
}

// Stops with true on a status with bit 7 set. It stops with false after at most
// FLASH_ERASE_POLL_LIMIT + 1 reads without that bit.
bool poll_until_ready(uint8_t bank) {
    for (uint32_t failed = 0;; ++failed) {
        const uint64_t failures = link_failure_count();
        const uint8_t status = bus_read_status(bank);
        // A status that did not come back ends the wait: polling on would
        // only ask a reader that has stopped answering, millions of times.
        if (link_failure_count() != failures) return false;
        if (status & 0x80) return true;
        if (failed + 1 > FLASH_ERASE_POLL_LIMIT) return false;
    }
}

constexpr uint8_t MAP_MODE_SEQUENCE[5] = {0x38, 0xD0, 0x71, 0x72, 0x75};

void enter_map_mode(uint32_t base) {
    // The five values are written in order, all to the same address.
    for (uint8_t value : MAP_MODE_SEQUENCE) bus_write_byte(base, value);
}

}  // namespace

void flash_reset(uint8_t bank) { flash_command(bank, 0xF0); }

// Takes the high byte from offset 0 of the bank and the low byte from offset 2, so 0x01 and 0x7E
// give 0x017E. Callers reset the chip afterwards.
uint16_t flash_read_id(uint8_t bank) {
    flash_command(bank, 0x90);
    uint32_t base = static_cast<uint32_t>(bank) << 16;
    uint16_t high = bus_read_byte(base);
    uint16_t low = bus_read_byte(base + 2);
    flash_id = static_cast<uint16_t>(high << 8 | low);
    return flash_id;
}

bool flash_erase_chip(uint8_t bank) {
    flash_command(bank, 0x80);
    flash_command(bank, 0x10);
    return poll_until_ready(bank);
}

bool flash_erase_map(uint8_t bank) {
    flash_command(bank, 0x77);
    flash_command(bank, 0xE0);
    return poll_until_ready(bank);
}

// Chip 0xC0 fills the first 256 bytes and chip 0xE0 the next 256, each read from offset 0xFF00
// after the map sequence.
void read_map_area(uint8_t* buffer) {
    enter_map_mode(0xC00000);
    bus_read_block(0xC0FF00, buffer, 256);
    enter_map_mode(0xE00000);
    bus_read_block(0xE0FF00, buffer + 256, 256);
}

uint8_t port_command(uint8_t command) {
    bus_write_byte(PORT_ADDRESS, 0x09);
    port_status = bus_read_byte(PORT_ADDRESS);
    uint8_t wake = port_status;
    bus_write_byte(PORT_STATUS_ADDRESS, 0x28);
    bus_write_byte(PORT_STATUS_ADDRESS, 0x84);
    // The two extra writes follow only when the wake read gave 0x7D.
    if (wake == 0x7D) {
        bus_write_byte(PORT_ADDRESS, 0x06);
        bus_write_byte(PORT_ADDRESS, 0x39);
    }
    bus_write_byte(PORT_ADDRESS, command);
    port_status = bus_read_byte(PORT_ADDRESS);
    return port_status;
}

bool port_unlock_write() {
    if (bus_read_byte(PORT_STATUS_ADDRESS) == 4) return true;
    port_command(2);
    return bus_read_byte(PORT_STATUS_ADDRESS) == 4;
}

// Returns 1 when the port already reads 0x2A or the first command brings it. Otherwise a second
// command decides: 0xFF gives -1 and anything else gives 0.
int8_t port_menu_ready() {
    if (bus_read_byte(PORT_ADDRESS) == 0x2A) return 1;
    if (port_command(4) == 0x2A) return 1;
    return port_command(4) == 0xFF ? -1 : 0;
}
