// The search's one conversion of a found entry into the ANSI record, which its tests call too.
#pragma once

#include "platform.h"

// Fills found from wide, by a name that opens that entry: its own when that has an exact form in
// the process's ANSI code page and fits cFileName, else its short name when that has one; false when
// neither does (the entry is passed over).
bool found_in_code_page(const WIN32_FIND_DATAW &wide, WIN32_FIND_DATAA *found);
