// ll_draw_test.cpp - placeholder
#include "ll_test_util.h"
