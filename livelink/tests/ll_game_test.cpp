// ll_game_test.cpp - the live link's game side over real sockets: state and info, teleport,
// the game-thread ring, pause, the free camera and its transitions, level events, streaming.
#include "ll_test_util.h"

#include <cmath>

namespace {

// Reads the number array under key into a vector. The buffer holds 16 values, so max must not
// exceed 16; the default of 9 fits a 3 x 3 rotation.
std::vector<double> nums(const json_line& j, const char* key, int max = 9) {
    double v[16];
    int n = ll_json_nums(&j.doc, j.at(key), v, max);
    return std::vector<double>(v, v + n);
}

// Reads n consecutive 4-byte floats from guest memory, widened to double for comparing.
std::vector<double> guest_floats(uint32_t addr, int n) {
    std::vector<double> v;
    for (int i = 0; i < n; i++) v.push_back(gm_read_f32(addr + 4u * (uint32_t)i));
    return v;
}

// The size check comes first so that the loop cannot index past want. ASSERT_EQ leaves this helper
// only, so the calling test carries on after a mismatch.
void expect_near(const std::vector<double>& got, const std::vector<double>& want, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); i++) EXPECT_NEAR(got[i], want[i], 1e-5) << what << " [" << i << "]";
}

// Camera rows as stored in the camera data record (three rows of three).
std::vector<double> camera_rows() {
    std::vector<double> r;
    // Rows are 16 bytes apart, at +128, +144 and +160; the fourth float of each is skipped.
    for (uint32_t row = 0; row < 3; row++)
        for (double x : guest_floats(GL_CAMERA_DATA + 128 + 16 * row, 3)) r.push_back(x);
    return r;
}

// Fixture for the game-side tests. begin() runs no frame, so the frame numbers the tests expect
// count from their own first host_run_frames call.
struct game : livelink {
    std::unique_ptr<client> c;
    void begin() {
        start();
        c = authed();
    }
    // A game-thread request: frames run until its reply comes (the server may take the
    // line only after the first of them).
    std::string ask_frame(const std::string& line) {
        // Allows up to 100 frames with 20 ms of waiting after each. The number of frames used
        // varies, so tests should not rely on exact frame numbers after it. It returns the first
        // line to arrive, so with a subscription on that could be an event and not the reply.
        c->send_line(line);
        std::string l;
        for (int i = 0; i < 100; i++) {
            host_run_frames(1, false);
            if (c->read_line(&l, 20)) return l;
        }
        return c->line();
    }
};

TEST_F(game, info_and_state_in_the_front_end_and_in_a_level) {
    begin();
    game_livelink_set_level(false);
    host_run_frames(2, false);
    // ask() runs no frames, so what it reports is the state as of the last frame run. That is why
    // a frame follows each change of level or pose before the question is asked.
    EXPECT_EQ(ask(*c, "{\"op\":\"skater.get\",\"id\":1}"),
              "{\"id\":1,\"ok\":false,\"error\":\"no_skater\",\"msg\":\"not in a level?\"}");
    json_line info(ask(*c, "{\"op\":\"info\",\"id\":2}"));
    EXPECT_EQ(info.num("frame"), 2);
    EXPECT_EQ(info.boolean("paused"), 0);
    EXPECT_EQ(info.boolean("freecam"), 0);
    EXPECT_EQ(info.boolean("skater"), 0);
    // Without a skater the key is left out of the reply altogether; it is not sent as zeros. The
    // camera is reported all the same.
    EXPECT_LT(info.at("skater_pos"), 0);
    expect_near(nums(info, "camera_pos"), {0, 2, -6}, "camera_pos");
    EXPECT_EQ(info.num("window_w"), 1280);
    EXPECT_EQ(info.num("window_h"), 720);

    game_livelink_set_level(true);
    const float pos[3] = {1, 2, 3}, vel[3] = {0, 0, 0};
    game_livelink_place_skater(pos, 90, vel);
    host_run_frames(1, false);
    json_line s(ask(*c, "{\"op\":\"skater.get\",\"id\":3}"));
    EXPECT_EQ(s.boolean("ok"), 1);
    EXPECT_EQ(s.num("frame"), 3);
    expect_near(nums(s, "pos"), {1, 2, 3}, "skater pos");
    // At yaw 90 the third row is (1,0,0), the direction the skater faces; at yaw 0 it would be +z.
    expect_near(nums(s, "rot"), {0, 0, -1, 0, 1, 0, 1, 0, 0}, "skater rot");
    EXPECT_NEAR(s.num("yaw_deg"), 90, 1e-4);
    expect_near(nums(s, "vel"), {0, 0, 0}, "vel");
    EXPECT_EQ(s.str("object"), "0x13E01000");
    json_line cam(ask(*c, "{\"op\":\"cam.get\",\"id\":4}"));
    expect_near(nums(cam, "pos"), {0, 2, -6}, "camera pos");
    // The camera's third row points backwards: looking along +z at yaw 0 gives (0,0,-1). The first
    // row is negative for the same reason, which is why x appears mirrored in camera space.
    expect_near(nums(cam, "rot"), {-1, 0, 0, 0, 1, 0, 0, 0, -1}, "camera rot");
    EXPECT_NEAR(cam.num("yaw_deg"), 0, 1e-6);
    EXPECT_NEAR(cam.num("fov_deg"), 60, 1e-6);
    EXPECT_EQ(cam.boolean("free"), 0);
    EXPECT_EQ(cam.str("object"), "0x13E03000");
    json_line info2(ask(*c, "{\"op\":\"info\",\"id\":5}"));
    expect_near(nums(info2, "skater_pos"), {1, 2, 3}, "skater_pos");
}

// With the QB machine's skater made first (qvhost's order) the stand-ins take it: one
// manager, the other object's node in front of the QB machine's node, and the live link,
// the local-skater function and the teleport all see the same object.
TEST_F(game, one_skater_serves_the_qb_machine_and_the_live_link) {
    // Has to be set before begin(), because the order in which the skaters are made is decided
    // during start().
    qb_first = true;
    begin();
    game_qb_skater s;
    ASSERT_TRUE(game_qb_skater_get(&s));
    EXPECT_GE(s.object, HOST_HEAP_BASE);  // the QB machine's, not one placed at GL_SKATER
    EXPECT_NE(s.score, 0u);
    uint32_t manager = gm_read_u32(QB_SKATER_ARG_WORD);
    EXPECT_EQ(manager, s.manager);
    // The list runs from the manager to the other object's node and then to the skater's. The
    // skater is second, so a lookup that took the first entry would find the wrong object.
    EXPECT_EQ(gm_read_u32(manager + GAME_QB_MANAGER_LIST), GL_OTHER_NODE);
    EXPECT_EQ(gm_read_u32(GL_OTHER_NODE + GAME_QB_NODE_NEXT), s.node);
    EXPECT_EQ(game_livelink_skater(), s.object);
    ps3mod_ctx ctx;
    host_ctx_init(&ctx);
    // The game's functions take their first argument in register 3, here the manager.
    ctx.gpr[3] = manager;
    EXPECT_EQ(host_call(&ctx, QB_FN_LOCAL_SKATER, 0x00400000u), s.object);

    const float pos[3] = {1, 2, 3}, vel[3] = {0, 0, 0};
    game_livelink_place_skater(pos, 90, vel);
    host_run_frames(1, false);
    // The object's address is known only at run time, so the expected text is built here in the
    // form the replies use: 0x and eight upper-case digits.
    char hex[16];
    snprintf(hex, sizeof hex, "0x%08X", s.object);
    json_line g(ask(*c, "{\"op\":\"skater.get\",\"id\":1}"));
    EXPECT_EQ(g.boolean("ok"), 1);
    EXPECT_EQ(g.str("object"), hex);
    expect_near(nums(g, "pos"), {1, 2, 3}, "skater pos");
    EXPECT_NEAR(g.num("yaw_deg"), 90, 1e-4);

    // skater.set is carried out on the game thread and gets no reply until a frame runs, hence
    // ask_frame.
    json_line r(ask_frame("{\"op\":\"skater.set\",\"id\":2,\"pos\":[4,5,6]}"));
    EXPECT_EQ(r.boolean("ok"), 1);
    EXPECT_EQ(host_log_count((std::string("teleport skater ") + hex + " to (4.00, 5.00, 6.00)").c_str()), 1u);
    // The core found through the QB machine's skater has moved too, so the teleport reached the
    // same object's physics copy.
    expect_near(guest_floats(s.core + 176, 3), {4, 5, 6}, "core pos");

    // The front end and back: the same manager, the same skater, no second one made.
    game_livelink_set_level(false);
    host_run_frames(1, false);
    EXPECT_EQ(ask(*c, "{\"op\":\"skater.get\",\"id\":3}"),
              "{\"id\":3,\"ok\":false,\"error\":\"no_skater\",\"msg\":\"not in a level?\"}");
    game_livelink_set_level(true);
    // Checked before another frame runs: returning to the level must restore the old manager
    // itself.
    EXPECT_EQ(gm_read_u32(QB_SKATER_ARG_WORD), manager);
    host_run_frames(1, false);
    json_line g2(ask(*c, "{\"op\":\"skater.get\",\"id\":4}"));
    EXPECT_EQ(g2.str("object"), hex);
}

TEST_F(game, teleport_moves_every_copy_of_the_pose_and_calls_the_game) {
    begin();
    // The skater starts out moving, so that the zero velocity after the teleport proves it was
    // stopped.
    const float pos[3] = {0, 0, 0}, vel[3] = {1, 2, 3};
    game_livelink_place_skater(pos, 0, vel);
    host_run_frames(1, false);
    // Two coordinates are refused when the request is read; no frame is needed for the reply.
    EXPECT_EQ(ask(*c, "{\"op\":\"skater.set\",\"id\":1,\"pos\":[1,2]}"),
              "{\"id\":1,\"ok\":false,\"error\":\"bad_args\",\"msg\":\"pos [x,y,z] required\"}");
    json_line r(ask_frame("{\"op\":\"skater.set\",\"id\":2,\"pos\":[10,0,5],\"yaw_deg\":90,\"reset\":true}"));
    EXPECT_EQ(r.num("id"), 2);
    EXPECT_EQ(r.boolean("ok"), 1);
    expect_near(nums(r, "pos"), {10, 0, 5}, "reply pos");
    EXPECT_NEAR(r.num("yaw_deg"), 90, 1e-4);
    const std::vector<double> rows = {0, 0, -1, 0, 0, 1, 0, 0, 1, 0, 0, 0};  // row + 0.0, three times
    // The position is stored twice, at +112 and +128, each with a fourth component of 1. Both must
    // change, or different readers would see different places.
    expect_near(guest_floats(GL_SKATER + 112, 8), {10, 0, 5, 1, 10, 0, 5, 1}, "position copies");
    expect_near(guest_floats(GL_SKATER + 144, 12), rows, "rows");
    expect_near(guest_floats(GL_SKATER + 240, 12), rows, "second rows");
    expect_near(guest_floats(GL_SKATER + 192, 4), {0, 0, 0, 1}, "w row");
    // The velocity is cleared although the request does not mention stop: stopping is the default.
    expect_near(guest_floats(GL_SKATER + 208, 3), {0, 0, 0}, "stopped");
    expect_near(guest_floats(GL_SKATER_CORE + 32, 12), rows, "core rows");
    // The core holds three copies of an up vector, and all three are set to straight up.
    for (uint32_t off : {96u, 112u, 128u}) expect_near(guest_floats(GL_SKATER_CORE + off, 3), {0, 1, 0}, "core up");
    expect_near(guest_floats(GL_SKATER_CORE + 176, 3), {10, 0, 5}, "core pos");
    EXPECT_EQ(gm_read_u32(GL_SKATERCAM_COMP + 40), 3u);
    gl_counts n;
    game_livelink_counts(&n);
    // The game's reset function runs because of "reset":true, with the skater as its first
    // argument and zero for the other two. The remaining counters show one call of each of the
    // other game functions for one teleport.
    EXPECT_EQ(n.reset, 1u);
    EXPECT_EQ(n.last_reset_args[0], GL_SKATER);
    EXPECT_EQ(n.last_reset_args[1] | n.last_reset_args[2], 0u);
    EXPECT_EQ(n.moved, 1u);
    EXPECT_EQ(n.find_object, 1u);
    EXPECT_EQ(n.component, 1u);
    EXPECT_EQ(n.camera_set, 1u);
    EXPECT_EQ(host_log_count("teleport skater 0x13E01000 to (10.00, 0.00, 5.00)"), 1u);
    EXPECT_EQ(host_log_count("(no core component)"), 0u);

    // stop false keeps the velocity; no orientation keeps the rows; a broken core is skipped.
    const float v2[3] = {4, 5, 6};
    game_livelink_place_skater(pos, 90, v2);
    // Clearing this word of the core makes it unusable, so the next teleport must leave the core
    // out.
    gm_write_u32(GL_SKATER_CORE + 12, 0);
    json_line r2(ask_frame("{\"op\":\"skater.set\",\"id\":3,\"pos\":[1,1,1],\"stop\":false}"));
    // The skater was placed at yaw 90 and the request gives no orientation, so 90 comes back.
    EXPECT_NEAR(r2.num("yaw_deg"), 90, 1e-4);
    EXPECT_EQ(host_log_count("teleport skater 0x13E01000 to (1.00, 1.00, 1.00) (no core component)"), 1u);
    game_livelink_counts(&n);
    // Still one from the first teleport: without "reset" the game's reset function is not called.
    EXPECT_EQ(n.reset, 1u);
    // The frame after the move integrates the kept velocity once.
    expect_near(guest_floats(GL_SKATER + 208, 3), {4, 5, 6}, "velocity kept");

    game_livelink_set_level(false);
    host_run_frames(1, false);
    // The missing skater is found out on the game thread, which is why this refusal needs
    // ask_frame while the bad pos above did not.
    EXPECT_EQ(ask_frame("{\"op\":\"skater.set\",\"id\":4,\"pos\":[1,1,1]}"),
              "{\"id\":4,\"ok\":false,\"error\":\"no_skater\",\"msg\":\"not in a level?\"}");
}

TEST_F(game, numbers_beyond_float_range_are_refused_before_guest_memory) {
    begin();
    host_run_frames(1, false);
    std::vector<double> before = guest_floats(GL_SKATER + 112, 3), cam = guest_floats(GL_CAMERA_DATA + 112, 3);
    // 1e39 fits a double but exceeds the largest float, about 3.4e38; 1e400 is already infinite as
    // a double. Both kinds must be caught before the value is narrowed to float, and one bad
    // element spoils its whole array.
    const char* cases[][2] = {
        {"{\"op\":\"skater.set\",\"id\":1,\"pos\":[1e39,0,0]}", "pos"},
        {"{\"op\":\"skater.set\",\"id\":1,\"pos\":[0,1e400,0]}", "pos"},
        {"{\"op\":\"skater.set\",\"id\":1,\"pos\":[0,0,0],\"yaw_deg\":-1e400}", "yaw_deg"},
        {"{\"op\":\"skater.set\",\"id\":1,\"pos\":[0,0,0],\"rot\":[1,0,0,0,1,0,0,0,1e39]}", "rot"},
        {"{\"op\":\"cam.set\",\"id\":1,\"pos\":[1e39,0,0],\"yaw_deg\":0}", "pos"},
        {"{\"op\":\"cam.set\",\"id\":1,\"pos\":[0,0,0],\"yaw_deg\":0,\"fov_deg\":1e400}", "fov_deg"},
        {"{\"op\":\"cam.set\",\"id\":1,\"pos\":[0,0,0],\"yaw_deg\":0,\"lerp_s\":1e400}", "lerp_s"},
    };
    // The message names the field at fault. The reply arrives without a frame, so the request
    // never reaches the game thread.
    for (auto& k : cases)
        EXPECT_EQ(ask(*c, k[0]), std::string("{\"id\":1,\"ok\":false,\"error\":\"bad_args\",\"msg\":\"") + k[1] +
                                     ": not a finite number within float range\"}")
            << k[0];
    // Two frames give anything that had been queued by mistake the chance to run before memory is
    // compared.
    host_run_frames(2, false);
    expect_near(guest_floats(GL_SKATER + 112, 3), before, "skater untouched");
    expect_near(guest_floats(GL_CAMERA_DATA + 112, 3), cam, "camera untouched");
    EXPECT_EQ(json_line(ask(*c, "{\"op\":\"skater.get\",\"id\":2}")).boolean("ok"), 1);
    // A refused cam.set must not switch the free camera on as a side effect.
    EXPECT_EQ(json_line(ask(*c, "{\"op\":\"info\",\"id\":3}")).boolean("freecam"), 0);
}

// Uses game.pause because the game side counts the calls, which shows how many requests each frame
// took.
TEST_F(game, the_game_thread_ring_holds_64_requests_and_runs_8_a_frame_in_order) {
    begin();
    std::string burst;
    for (int i = 1; i <= 65; i++) burst += "{\"op\":\"game.pause\",\"id\":" + std::to_string(i) + "}\n";
    // All 65 lines go out in one send with no frame running, so nothing is taken from the ring
    // while it fills. The last one finds it full, and its refusal overtakes the 64 waiting
    // replies.
    c->send_raw(burst);
    EXPECT_EQ(c->line(), "{\"id\":65,\"ok\":false,\"error\":\"busy\",\"msg\":\"game-thread queue full\"}");
    gl_counts n;
    host_run_frames(1, false);
    game_livelink_counts(&n);
    EXPECT_EQ(n.pause_calls, 8u);
    // Seven more frames at 8 each, with the first, make 64.
    host_run_frames(7, false);
    for (int i = 1; i <= 64; i++)
        EXPECT_EQ(c->line(), "{\"id\":" + std::to_string(i) + ",\"ok\":true,\"paused\":true}");
    game_livelink_counts(&n);
    // The refused request was dropped, not kept for later; otherwise this would be 65.
    EXPECT_EQ(n.pause_calls, 64u);
}

TEST_F(game, pause_and_resume_call_the_game_and_mirror_the_state) {
    begin();
    EXPECT_EQ(ask_frame("{\"op\":\"game.pause\",\"id\":1}"), "{\"id\":1,\"ok\":true,\"paused\":true}");
    // Checks the game's own pause state in guest memory, while the info request below checks the
    // copy the server reports.
    EXPECT_EQ(gm_read_u32(GL_PAUSE_OWNER), 1u);
    EXPECT_EQ(json_line(ask(*c, "{\"op\":\"info\"}")).boolean("paused"), 1);
    EXPECT_EQ(ask_frame("{\"op\":\"game.resume\",\"id\":2}"), "{\"id\":2,\"ok\":true,\"paused\":false}");
    EXPECT_EQ(gm_read_u32(GL_PAUSE_OWNER), 0u);
    // With this pointer cleared the game has no pause owner to act on, so the call cannot take
    // effect.
    gm_write_u32(GAME_WORD_PAUSE_OWNER, 0);
    EXPECT_EQ(ask_frame("{\"op\":\"game.pause\",\"id\":3}"), "{\"id\":3,\"ok\":false,\"error\":\"pause_failed\"}");
    // A failed pause must leave the reported state as it was.
    EXPECT_EQ(json_line(ask(*c, "{\"op\":\"info\"}")).boolean("paused"), 0);
}

TEST_F(game, free_camera_holds_its_pose_over_the_game_camera) {
    begin();
    // A frame has to run first so that there is a game camera pose to take over.
    host_run_frames(1, false);
    EXPECT_EQ(ask(*c, "{\"op\":\"cam.free\",\"id\":1}"), "{\"id\":1,\"ok\":true,\"free\":true}");
    EXPECT_EQ(host_log_count("free camera ON"), 1u);
    const float moved[3] = {50, 50, 50};
    // Moves the game camera in position, yaw and field of view, so that any part not held would
    // show up below.
    game_livelink_set_game_camera(moved, 45, 70);
    host_run_frames(2, false);
    // Both hooks re-apply the pose taken from the game camera when switched on.
    expect_near(guest_floats(GL_CAMERA_DATA + 112, 3), {0, 2, -6}, "held position");
    expect_near(guest_floats(GL_CAMERA_DATA + 96, 3), {0, 2, -6}, "second position");
    expect_near(camera_rows(), {-1, 0, 0, 0, 1, 0, 0, 0, -1}, "held rows");
    // Still 60, although the game camera now asks for 70.
    EXPECT_NEAR(gm_read_f32(GL_CAMERA_DATA + 196), 60, 1e-5);
    EXPECT_EQ(json_line(ask(*c, "{\"op\":\"cam.get\"}")).boolean("free"), 1);

    // The cases build on one another: a field left out keeps its value from the case before. The
    // second gives no pos and stays at (5,5,5); the third gives no fov_deg and stays at 90. The
    // last two also show the repair of rotations: a zero row is replaced by the matching unit
    // axis, and (0,0,2) is scaled to length 1.
    struct set_case {
        const char* request;
        std::vector<double> pos, rows;
        double fov;
    } cases[] = {
        {"{\"op\":\"cam.set\",\"pos\":[5,5,5],\"yaw_deg\":0}", {5, 5, 5}, {-1, 0, 0, 0, 1, 0, 0, 0, -1}, 60},
        {"{\"op\":\"cam.set\",\"yaw_deg\":90,\"fov_deg\":90}", {5, 5, 5}, {0, 0, 1, 0, 1, 0, -1, 0, 0}, 90},
        {"{\"op\":\"cam.set\",\"rot\":[1,0,0,0,1,0,0,0,0]}", {5, 5, 5}, {1, 0, 0, 0, 1, 0, 0, 0, 1}, 90},
        {"{\"op\":\"cam.set\",\"rot\":[0,0,0,0,0,0,0,0,2],\"fov_deg\":200}",
         {5, 5, 5},
         {1, 0, 0, 0, 1, 0, 0, 0, 1},
         70},
    };
    for (const set_case& k : cases) {
        // A request without an id is answered with id -1.
        EXPECT_EQ(ask(*c, k.request), "{\"id\":-1,\"ok\":true}") << k.request;
        host_run_frames(1, false);
        expect_near(guest_floats(GL_CAMERA_DATA + 112, 3), k.pos, k.request);
        // Yaw 90 looks along +x, so the third row, which points backwards, becomes (-1,0,0).
        expect_near(camera_rows(), k.rows, k.request);
        // A field of view outside (1, 179) is never written: the game's own value shows.
        EXPECT_NEAR(gm_read_f32(GL_CAMERA_DATA + 196), k.fov, 1e-4) << k.request;
    }
    EXPECT_EQ(ask(*c, "{\"op\":\"cam.free\",\"on\":false,\"id\":2}"), "{\"id\":2,\"ok\":true,\"free\":false}");
    EXPECT_EQ(host_log_count("free camera off"), 1u);
    host_run_frames(1, false);
    // The game camera's own pose comes back on the next frame: the free camera covered it and did
    // not replace it.
    expect_near(guest_floats(GL_CAMERA_DATA + 112, 3), {50, 50, 50}, "game camera again");
}

TEST_F(game, cam_set_eases_with_lerp_s) {
    begin();
    host_run_frames(1, false);
    // Switched on by cam.set: the transition starts from the game camera (0, 2, -6).
    EXPECT_EQ(ask(*c, "{\"op\":\"cam.set\",\"id\":1,\"pos\":[100,2,-6],\"yaw_deg\":0,\"lerp_s\":1000}"),
              "{\"id\":1,\"ok\":true}");
    EXPECT_EQ(host_log_count("free camera ON"), 1u);
    host_run_frames(1, false);
    double x = gm_read_f32(GL_CAMERA_DATA + 112);
    EXPECT_GE(x, 0);
    EXPECT_LT(x, 1);  // smoothstep: barely moved at the start of a 1000 s transition
    // A new target starts from the pose shown now and ends exactly on the target.
    EXPECT_EQ(ask(*c, "{\"op\":\"cam.set\",\"id\":2,\"pos\":[20,2,-6],\"lerp_s\":0.1}"), "{\"id\":2,\"ok\":true}");
    // Transitions follow real time, not the frame count. 200 ms is well past the 0.1 s asked for,
    // so one frame is enough to show the end pose.
    plat_sleep_ms(200);
    host_run_frames(1, false);
    expect_near(guest_floats(GL_CAMERA_DATA + 112, 3), {20, 2, -6}, "transition end");
    // lerp_s 0 applies at once.
    ask(*c, "{\"op\":\"cam.set\",\"pos\":[7,7,7]}");
    host_run_frames(1, false);
    expect_near(guest_floats(GL_CAMERA_DATA + 112, 3), {7, 7, 7}, "immediate");
}

TEST_F(game, cam_set_without_a_camera_needs_pos_and_orientation) {
    begin();
    // Clearing the owner pointer takes the camera away from the game side; the frame after it
    // makes the server notice.
    gm_write_u32(GAME_WORD_CAMERA_OWNER, 0);
    host_run_frames(1, false);
    EXPECT_EQ(ask(*c, "{\"op\":\"cam.get\",\"id\":1}"),
              "{\"id\":1,\"ok\":false,\"error\":\"no_camera\",\"msg\":\"not in a level?\"}");
    // Position is checked before orientation. With no camera there is nothing to fill the gaps
    // from, so both must be given.
    EXPECT_EQ(ask(*c, "{\"op\":\"cam.set\",\"id\":2,\"yaw_deg\":0}"),
              "{\"id\":2,\"ok\":false,\"error\":\"bad_args\",\"msg\":\"pos required (no camera to start from)\"}");
    EXPECT_EQ(ask(*c, "{\"op\":\"cam.set\",\"id\":3,\"pos\":[1,2,3]}"),
              "{\"id\":3,\"ok\":false,\"error\":\"bad_args\",\"msg\":\"rot / yaw_deg required\"}");
    // Any one of the orientation fields is enough: pitch_deg alone is accepted, even with the
    // value 0.
    EXPECT_EQ(ask(*c, "{\"op\":\"cam.set\",\"id\":4,\"pos\":[1,2,3],\"pitch_deg\":0}"), "{\"id\":4,\"ok\":true}");
    // Switched on without a camera to copy: the requested pose is the start and the target.
    gm_write_u32(GAME_WORD_CAMERA_OWNER, GL_CAMERA_OWNER);
    host_run_frames(1, false);
    expect_near(guest_floats(GL_CAMERA_DATA + 112, 3), {1, 2, 3}, "applied once the camera exists");
}

TEST_F(game, level_events_follow_the_skater) {
    begin();
    ask(*c, "{\"op\":\"subscribe\",\"level\":true}");
    // One frame short of the 30 that a skater must be present before the level counts as ready.
    host_run_frames(29, false);
    std::string l;
    EXPECT_FALSE(c->read_line(&l, 100));
    host_run_frames(1, false);
    EXPECT_EQ(c->line(), "{\"ev\":\"level\",\"state\":\"ready\",\"skater\":\"0x13E01000\",\"frame\":30}");
    game_livelink_set_level(false);
    // Losing the skater is reported after a single frame, without the delay that "ready" has.
    host_run_frames(1, false);
    EXPECT_EQ(c->line(), "{\"ev\":\"level\",\"state\":\"loading\"}");
    game_livelink_set_level(true);
    host_run_frames(40, false);
    // The loading event came at frame 31, and 30 frames with a skater bring it to 61. The count
    // starts afresh after each loss, and the ten frames left over must not repeat the event.
    EXPECT_EQ(c->line(), "{\"ev\":\"level\",\"state\":\"ready\",\"skater\":\"0x13E01000\",\"frame\":61}");
    EXPECT_FALSE(c->read_line(&l, 100));
}

// Every streamed event line of one kind, collected until wait_ms passes without one.
std::vector<int64_t> stream_frames(client& c, const char* ev, int wait_ms) {
    std::vector<int64_t> frames;
    std::string l;
    while (c.read_line(&l, wait_ms)) {
        json_line j(l);
        if (j.str("ev") == ev) frames.push_back((int64_t)j.num("frame"));
    }
    return frames;
}

TEST_F(game, streams_send_only_new_frames) {
    begin();
    // At 240 a second a message is due about every 4 ms, so in the waits below it is the lack of a
    // new frame that holds messages back, not the rate.
    ask(*c, "{\"op\":\"subscribe\",\"skater\":240,\"camera\":240}");
    EXPECT_TRUE(stream_frames(*c, "skater", 100).empty());  // no frame yet: nothing valid
    host_run_frames(1, false);
    // The ping's reply lands among the collected lines and is passed over, since it carries no
    // "ev".
    c->send_line("{\"op\":\"ping\",\"id\":1}");
    std::vector<std::string> lines;
    std::string l;
    while (c->read_line(&l, 150)) lines.push_back(l);
    int skater = 0, camera = 0;
    for (const std::string& s : lines) {
        json_line j(s);
        if (j.str("ev") == "skater") {
            skater++;
            EXPECT_EQ(j.num("frame"), 1);
            expect_near(nums(j, "vel", 3), {0, 0, 0}, "vel");
        } else if (j.str("ev") == "camera") {
            camera++;
            EXPECT_EQ(j.num("frame"), 1);
            EXPECT_NEAR(j.num("fov_deg"), 60, 1e-5);
            EXPECT_EQ(j.boolean("free"), 0);
        }
    }
    // About 36 periods fit in the 150 ms wait, yet a single frame gives a single event for each
    // stream.
    EXPECT_EQ(skater, 1);
    EXPECT_EQ(camera, 1);
    // Unpaced frames can pass faster than the stream's period, so some may be skipped. The test
    // asks for rising numbers and for the newest frame, 1 + 5 = 6, to arrive in the end.
    host_run_frames(5, false);
    std::vector<int64_t> f = stream_frames(*c, "skater", 150);
    ASSERT_FALSE(f.empty());
    for (size_t i = 1; i < f.size(); i++) EXPECT_GT(f[i], f[i - 1]);
    EXPECT_EQ(f.back(), 6);
    EXPECT_TRUE(stream_frames(*c, "skater", 100).empty());  // no new frame, no event
}

TEST_F(game, stream_rates_bound_the_messages) {
    begin();
    // "camera":true stands for the default rate of 30 a second, and "skater":0 ends the stream of
    // the case before.
    struct rate_case {
        const char* request;
        const char* ev;
        double hz;
    } cases[] = {
        {"{\"op\":\"subscribe\",\"skater\":10}", "skater", 10},
        {"{\"op\":\"subscribe\",\"skater\":0,\"camera\":true}", "camera", 30},
    };
    for (const rate_case& k : cases) {
        ask(*c, k.request);
        uint64_t t0 = plat_tick_ms();
        host_run_frames(60, true);  // one paced second at 60 Hz
        // The bound uses the measured time, since a paced second may take longer on a busy
        // machine.
        uint64_t elapsed = plat_tick_ms() - t0;
        std::vector<int64_t> f = stream_frames(*c, k.ev, 150);
        // The next message is due 1000 / rate ms after the last one.
        EXPECT_GE(f.size(), 2u) << k.request;
        // The extra 1 is the first message, which is due at once. For 10 Hz over one second this
        // gives 1150 * 10 / 1000 + 1 = 12.5, so at most 12 messages.
        EXPECT_LE((double)f.size(), (double)(elapsed + 150) * k.hz / 1000.0 + 1) << k.request;
        for (size_t i = 1; i < f.size(); i++) EXPECT_GT(f[i], f[i - 1]) << k.request;
    }
}

TEST_F(game, a_very_slow_rate_sends_once_and_not_every_frame) {
    begin();
    host_run_frames(1, false);  // a valid snapshot for the first, immediately due message
    // 1000 / rate ms is past the 64-bit tick range: the next message never comes due.
    ask(*c, "{\"op\":\"subscribe\",\"skater\":1e-30}");
    // Each pass makes a new frame and leaves the server 20 ms to send it, so a due time gone wrong
    // would show up as several events.
    for (int i = 0; i < 6; i++) {
        host_run_frames(1, false);
        plat_sleep_ms(20);
    }
    EXPECT_EQ(stream_frames(*c, "skater", 150).size(), 1u);
}

}  // namespace
