// SPDX-License-Identifier: MIT
// Folder listings for the lock look-up: one descriptor and a buffer on the
// stack, no directory stream and no heap.
#pragma once

// Called for each entry; type is its d_type (DT_UNKNOWN where the file
// system does not tell). A value other than 0 ends the listing.
using folder_visit = int (*)(const char *name, unsigned char type, void *context);

// Calls visit(name, type, context) for each entry of the folder at path
// whose type is only (a DT_ value) or unknown, in the order the file system
// keeps them. Returns what the visit that ended the listing returned, 0
// after the last entry, or -1 when the folder cannot be opened or read.
// Nothing is left open. The filter is applied here because the look-up
// lists /dev, and a call for each of its entries would cost more than the
// rest of the look-up.
int visit_folder(const char *path, unsigned char only, folder_visit visit, void *context);
