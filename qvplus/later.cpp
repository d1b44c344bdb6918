// later.cpp - set-ups of the character editor features.
// Their hooks, table rows and staging exist; each set-up answers "not set up"
// until its feature is built, so the feature stays off.
#include "qvplus.h"

bool cas_preview_setup() { return false; }
