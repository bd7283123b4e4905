// The demo's reader: a simulated reader with a Velmora menu cassette of a few
// games, map areas and a filled SRAM, attached as a removable drive.
#pragma once

#include "sim/sim_reader.h"

// Fills `reader` with the demo's cassette and identity.
void setup_demo_reader(SimReader& reader);

// Attaches `reader` as a removable drive at the first free letter from 'R'
// on (wrapping round to 'D'); the letter, or 0 when every letter is taken.
char attach_demo_reader(SimReader& reader);

// Everything the demo runs in, for as long as the object lives: the demo's
// reader attached, the host's volumes kept out of the drive table (C:, the
// root file system, stays for the user's files), so that no job can reach a
// device of the host, and the update given the stand-in firmware made for
// the simulated reader. The destructor takes all of it back; no job may run
// by then.
class DemoSetup {
public:
    DemoSetup();
    ~DemoSetup();
    DemoSetup(const DemoSetup&) = delete;
    DemoSetup& operator=(const DemoSetup&) = delete;

    SimReader reader;
    // The reader's drive letter; 0 when none was free and nothing is attached.
    char letter = 0;
};
