// The engine hands the DVB present/following events of a service over as its general event
// block (converted from the EIT: the service id in `source_id`, version 0, titles and texts
// already UTF-8). The viewer files them in the DVB stream guide, which the now/next strip
// reads, in the DVB block layout that guide keeps.
#pragma once

#include "psi/blocks.h"

namespace vantra::shell {

// Whether an event block holds converted DVB events (else ATSC ones).
bool IsConvertedDvbBlock(const psi::EventBlock& block);
// The DVB block of a converted event block: ids, local start (BCD date and time), duration
// (BCD, hours held to 99), title and text cut to the DVB fields; at most 32 events. Events
// whose start is not a valid date are left out.
void DvbBlockFromEventBlock(const psi::EventBlock& in, psi::DvbEventBlock& out);

}  // namespace vantra::shell
