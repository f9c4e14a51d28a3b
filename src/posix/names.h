// The POSIX layer's names: how a path splits into its folder and its last component.
#pragma once

// The last component of a path: what follows its last slash, or all of it; empty when it ends
// in a slash. A search's pattern gives in it the mask that its matches' names must match.
const char *last_component(const char *path);
