// later.cpp - set-ups of the controls, boot and character editor features.
// Their hooks, table rows and staging exist; each set-up answers "not set up"
// until its feature is built, so the feature stays off.
#include "qvplus.h"

bool controls_setup() { return false; }
void keyboard_bindings_setup() {}
bool intro_setup() { return false; }
bool first_launch_setup() { return false; }
bool prompts_setup() { return false; }
void prompts_undo() {}
bool cas_preview_setup() { return false; }
void glyph_setup() {}
