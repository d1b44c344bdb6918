// game_qb_test_util.h - the set-up the QB machine's tests share.
#pragma once

#include <gtest/gtest.h>

#include "game_qb.h"
#include "host.h"
#include "qb.h"

// A quiet host with the QB machine installed; the plug-in table `name` goes to qb_init.
inline ps3mod_host* game_qb_test_start(const char* name, const game_qb_options& qo) {
    host_options o;
    o.quiet = true;
    EXPECT_EQ(host_create(&o), HOST_OK);
    ps3mod_host* t = host_table_new(name);
    qb_init(t);
    EXPECT_EQ(game_qb_install(&qo), 0);
    return t;
}
