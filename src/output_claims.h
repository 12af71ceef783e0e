// Private to the library: which file each unfinished job writes, so that
// two jobs never write one file at once.
#ifndef VORLO_OUTPUT_CLAIMS_H
#define VORLO_OUTPUT_CLAIMS_H

#include "output_file.h"

#include <cstdint>

namespace vorlo {

// Publishes `place` (as vorlo_start() found it) as slot `id`'s output and
// tells whether another slot's job that has not ended writes the same: the
// same existing file (device and inode, whatever the path's spelling or
// links), or, for a file still to be made, the same name in the same
// directory. Direct outputs (devices, FIFOs, sockets) are never claimed.
// Of two starts racing for one output at least one sees the other. On true
// the claim is withdrawn.
bool output_taken(int32_t id, const output_place& place);

// Withdraws slot `id`'s claim.
void release_output(int32_t id);

// Withdraws every claim: in a forked child, where no job runs.
void release_all_outputs();

} // namespace vorlo

#endif
