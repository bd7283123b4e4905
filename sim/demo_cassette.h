// The demo's reader: a simulated reader with a Velmora menu cassette of a few
// games, map areas and a filled SRAM, attached as a removable drive.
#pragma once

#include "sim/sim_reader.h"

// Fills `reader` with the demo's cassette and identity.
void setup_demo_reader(SimReader& reader);

// Attaches `reader` as a removable drive at the first free letter from 'R'
// on (wrapping round to 'D'); the letter, or 0 when every letter is taken.
char attach_demo_reader(SimReader& reader);
