// Matching a name against a search mask, as the POSIX layer's directory search does. Pure: no
// platform, no storage but for names longer than any directory entry's.
#pragma once

// True when name matches mask: '*' is any run of characters (none and a leading dot
// included), '?' exactly one character (a whole UTF-8 sequence when name is valid
// UTF-8, one byte otherwise), "*.*" every name; every other byte stands for itself.
bool wildcard_match(const char *mask, const char *name);

// True when the mask holds a wildcard, so a search must list its directory.
bool has_wildcard(const char *mask);
