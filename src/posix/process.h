// The POSIX layer's start-up, which the entry calls before anything else.
#pragma once

// A broken pipe or an over-size file becomes a failed write, not the end of the process, and the
// share rules note what file each inherited standard handle is.
void set_up_process();
