// ll_op_table.h - every operation name of the protocol, one row each, by exact
// case-sensitive name, in the order the hello reply lists their capabilities:
//   LL_OP(name, handler (nullptr: not offered by this build, answered as an unknown op),
//         capability named in the hello reply when offered (nullptr: none),
//         what that capability needs beyond the operation itself)
// The includer defines LL_OP (ll_ops.cpp builds its table; tests read the names).
LL_OP("hello", op_hello, nullptr, NEEDS_NOTHING)
LL_OP("ping", op_ping, nullptr, NEEDS_NOTHING)
LL_OP("subscribe", op_subscribe, nullptr, NEEDS_NOTHING)
LL_OP("info", op_info, nullptr, NEEDS_NOTHING)
LL_OP("skater.get", op_skater_get, "skater", NEEDS_NOTHING)
LL_OP("cam.get", op_cam_get, "camera", NEEDS_NOTHING)
LL_OP("skater.set", op_skater_set, "teleport", NEEDS_NOTHING)
LL_OP("cam.free", op_cam_free, "freecam", NEEDS_NOTHING)
LL_OP("cam.set", op_cam_set, "freecam", NEEDS_NOTHING)
LL_OP("game.pause", op_pause, "pause", NEEDS_NOTHING)
LL_OP("game.resume", op_resume, "pause", NEEDS_NOTHING)
LL_OP("debug.draw", ll_op_debug_draw, "debug.draw", NEEDS_NOTHING)
LL_OP("debug.lines", ll_op_debug_lines, "debug.lines", NEEDS_NOTHING)
LL_OP("reload", ll_op_reload, "reload", NEEDS_ABI_1_2)
LL_OP("screenshot", ll_op_screenshot, "screenshot", NEEDS_ABI_1_2)
LL_OP("debug.mesh", ll_op_debug_mesh, "debug.mesh", NEEDS_TRIS)
LL_OP("debug.mask", ll_op_debug_mask, "debug.mask", NEEDS_NOTHING)
LL_OP("mem.read", ll_op_mem_read, nullptr, NEEDS_NOTHING)
LL_OP("qb.run", ll_op_qb_run, "qb.run", NEEDS_GAME_SERVICE)
LL_OP("mod.call", ll_op_mod_call, "mod.call", NEEDS_GAME_SERVICE)
LL_OP("script.reload", ll_op_script_reload, "script.reload", NEEDS_GAME_SERVICE)
LL_OP("restart", ll_op_restart, "restart", NEEDS_GAME_SERVICE)
LL_OP("node.move", ll_op_node_move, "node.move", NEEDS_GAME_SERVICE)
LL_OP("level.load", ll_op_level_load, "level.load", NEEDS_GAME_SERVICE)
// Capabilities of reload rows after the first (dispatch takes the first row of a name).
LL_OP("reload", ll_op_reload, "reload.zone", NEEDS_GAME_SERVICE)
LL_OP("reload", ll_op_reload, "reload.level", NEEDS_GAME_SERVICE)
LL_OP("mods", ll_op_mods, "mods", NEEDS_GAME_SERVICE)
