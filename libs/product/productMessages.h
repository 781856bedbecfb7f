// The "product" message catalogue: the maker's notices in the product information.
#pragma once

// Registers the catalogue once per process, whichever caller comes first.
void registerProductMessages();
