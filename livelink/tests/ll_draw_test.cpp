// ll_draw_test.cpp - debug drawing, screenshots and memory reads over real sockets: set
// limits, projection and near-plane clipping, masks, captured game lines, the overlay the
// host receives, screenshot replies and events, mem.read bounds.
#include "ll_test_util.h"

#include <cmath>
#include <regex>

namespace {

// The game camera sits at (0, 2, -6) looking along +z with a 60 degree field of view.
const double k_sx = 0.5773502691896257;  // tan(30 degrees)
// 1.777 is 16/9, so the 60 degrees span the width of the view. A camera-space point at depth d
// lands at x / (d * k_sx) and y / (d * k_sy), with -1 and 1 at the view's edges; the expected
// values below are built this way.
const double k_sy = k_sx / 1.7777777777777777;

// Fixture for the drawing tests. A test that changes opt does so before start(), because the host
// and server come up there; begin() also runs one frame before the first request.
struct draw : livelink {
    std::unique_ptr<client> c;
    void begin() {
        start();
        c = authed();
        host_run_frames(1, false);
    }
    // Runs one unpaced frame and returns a copy of the overlay the host holds after it. A set
    // accepted through ask() is checked with the next frame(), so each call also uses up one frame
    // of any line lifetime.
    host_overlay frame() {
        host_run_frames(1, false);
        host_overlay o;
        host_overlay_get(&o);
        return o;
    }
};

// Joins n copies of item with commas and adds no brackets, so the caller supplies the surrounding
// array. With n of 0 the result is empty.
std::string repeat(const std::string& item, size_t n) {
    std::string s;
    s.reserve(item.size() * n + 2);
    for (size_t i = 0; i < n; i++) s += (i ? "," : "") + item;
    return s;
}

// The requests run in order on one connection and their effects add up: the overlay checked after
// the loop is the product of the whole table.
TEST_F(draw, set_limits_and_element_rules) {
    begin();
    struct limit_case {
        std::string request, reply;
    } cases[] = {
        {"{\"op\":\"debug.lines\",\"id\":1,\"lines\":[[1,3,4,1,2,4],[1,2,3,4,5],\"x\",[1,2,3,4,5,6,7,8,9]]}",
         "{\"id\":1,\"ok\":true,\"lines\":2}"},
        {"{\"op\":\"debug.lines\",\"id\":2,\"lines\":[" + repeat("[]", 65537) + "]}",
         "{\"id\":2,\"ok\":false,\"error\":\"bad_args\",\"msg\":\"at most 65536 lines\"}"},
        {"{\"op\":\"debug.mesh\",\"id\":3,\"tris\":[" + repeat("[]", 87382) + "]}",
         "{\"id\":3,\"ok\":false,\"error\":\"bad_args\",\"msg\":\"at most 87381 triangles\"}"},
        {"{\"op\":\"debug.mesh\",\"id\":4,\"tris\":[[1,2,3,4,5,6,7,8],[0,0,0,0,0,0,0,0,0]]}",
         "{\"id\":4,\"ok\":true,\"tris\":1}"},
        {"{\"op\":\"debug.mask\",\"id\":5,\"rects\":[" + repeat("[0,0,1,1]", 20) + "]}",
         "{\"id\":5,\"ok\":true,\"rects\":16}"},
        {"{\"op\":\"debug.mask\",\"id\":6,\"rects\":[[1,2,3],[0,0,1,1,9]]}", "{\"id\":6,\"ok\":true,\"rects\":1}"},
        {"{\"op\":\"debug.mask\",\"id\":7}", "{\"id\":7,\"ok\":true,\"rects\":0}"},
        {"{\"op\":\"debug.mesh\",\"id\":8,\"tris\":[]}", "{\"id\":8,\"ok\":true,\"tris\":0}"},
    };
    // A line needs at least six numbers and a triangle nine; shorter or non-array elements are
    // dropped without failing the request, and the reply counts what was kept. Too many lines or
    // triangles refuse the whole set, while surplus mask rectangles are cut to 16 with an ok
    // reply. A missing rects key clears the masks. The label is cut to 60 characters because the
    // oversized requests run to about 200 KB.
    for (const limit_case& k : cases) EXPECT_EQ(ask(*c, k.request), k.reply) << k.request.substr(0, 60);
    // The refused set left the two lines of the first request in place.
    host_overlay o = frame();
    EXPECT_EQ(o.lines_op, PS3MOD_LINES_NDC);
    ASSERT_EQ(o.lines.size(), 2u);
    // Six numbers give no colour or width, so the defaults apply: opaque green, two wide.
    EXPECT_EQ(o.lines[0].colour, 0x00FF00FFu);
    EXPECT_FLOAT_EQ(o.lines[0].width, 2.0f);
    // The seventh number is the colour and the eighth the width; the ninth in that element is
    // ignored.
    EXPECT_EQ(o.lines[1].colour, 7u);
    EXPECT_FLOAT_EQ(o.lines[1].width, 8.0f);
    // The full set is taken.
    EXPECT_EQ(ask(*c, "{\"op\":\"debug.lines\",\"id\":9,\"lines\":[" + repeat("[0,2,4,1,2,4]", 65536) + "]}"),
              "{\"id\":9,\"ok\":true,\"lines\":65536}");
    // Both ends of this line are at depth 10, so clipping removes none of the copies and the full
    // count must reach the host.
    EXPECT_EQ(frame().lines.size(), 65536u);
    // An empty set clears the host's list.
    EXPECT_EQ(ask(*c, "{\"op\":\"debug.lines\",\"id\":10,\"lines\":[]}"), "{\"id\":10,\"ok\":true,\"lines\":0}");
    o = frame();
    EXPECT_TRUE(o.lines.empty());
    // With nothing left to draw, the host's list goes back from the NDC operation to the pixel
    // one.
    EXPECT_EQ(o.lines_op, PS3MOD_LINES_PIXELS);
}

TEST_F(draw, lines_are_projected_clipped_at_the_near_plane_and_cut_by_masks) {
    begin();
    // (1, 3, 4): camera x -1, y 1, depth 10. The second line starts behind the camera at
    // depth -10 (camera x -2) and is moved to depth 0.05; the third is wholly behind.
    ask(*c, "{\"op\":\"debug.lines\",\"lines\":[[0,2,4,1,3,4,4278190335,3],[2,2,-16,0,2,4],[0,2,-7,1,2,-8]]}");
    host_overlay o = frame();
    // Two of the three lines survive. The third has depths -1 and -2, so no part of it reaches the
    // near plane.
    ASSERT_EQ(o.lines.size(), 2u);
    EXPECT_NEAR(o.lines[0].x0, 0, 1e-6);
    // World x 1 becomes camera x -1, which gives -1 / 5.7735, about -0.173.
    EXPECT_NEAR(o.lines[0].x1, -1 / (10 * k_sx), 1e-5);
    EXPECT_NEAR(o.lines[0].y1, 1 / (10 * k_sy), 1e-5);
    // 4278190335 is 0xFF0000FF: colours are packed red, green, blue, alpha from the top byte down.
    EXPECT_EQ(o.lines[0].colour, 0xFF0000FFu);
    // From depth -10 to 10 the cut at 0.05 is 10.05 / 20 = 0.5025 of the way, leaving camera x at
    // -2 * 0.4975 = -0.995. The projected x is about -34.5, far outside the view: lines are
    // clipped at the near plane but not at the sides.
    EXPECT_NEAR(o.lines[1].x0, -0.995 / (0.05 * k_sx), 1e-3);
    EXPECT_NEAR(o.lines[1].y0, 0, 1e-6);
    EXPECT_NEAR(o.lines[1].x1, 0, 1e-6);

    // A mask over the centre of the 640 x 450 view cuts a line across it in two.
    double w = 0.5 * 10 * k_sx;  // world x of screen x -0.5 / 0.5 at depth 10
    ask(*c, "{\"op\":\"debug.lines\",\"lines\":[[" + std::to_string(w) + ",2,4," + std::to_string(-w) + ",2,4]]}");
    // The rectangle is two corners in pixels, given here with the larger one first; either order
    // works. Pixels 300 to 340 of 640 become -0.0625 to 0.0625, and 200 to 250 of 450 become about
    // -0.111 to 0.111, so the line at y 0 passes through it. The lines set before the mask are cut
    // as well.
    ask(*c, "{\"op\":\"debug.mask\",\"rects\":[[340,250,300,200]]}");
    o = frame();
    // The part under the mask is left out and the two outer pieces keep the direction of the
    // original line.
    ASSERT_EQ(o.lines.size(), 2u);
    EXPECT_NEAR(o.lines[0].x0, -0.5, 1e-5);
    EXPECT_NEAR(o.lines[0].x1, -0.0625, 1e-5);
    EXPECT_NEAR(o.lines[1].x0, 0.0625, 1e-5);
    EXPECT_NEAR(o.lines[1].x1, 0.5, 1e-5);
}

TEST_F(draw, triangles_are_clipped_coloured_sorted_and_masked) {
    begin();
    // Camera space (0,0,-1) red, (1,1,1) green, (-1,1,1) blue: the near plane leaves a
    // quad, drawn as two triangles with interpolated colours at the cut.
    ask(*c, "{\"op\":\"debug.mesh\",\"tris\":[[0,2,-7,-1,3,-5,1,3,-5,4278190335,16711935,65535]]}");
    host_overlay o = frame();
    EXPECT_EQ(o.tris_op, PS3MOD_TRIS_NDC);
    // The host's list holds one entry per vertex, three to a triangle, so the two triangles of the
    // quad make six.
    ASSERT_EQ(o.tris.size(), 6u);
    // The edge from depth -1 to 1 meets the near plane at 1.05 / 2 = 0.525 of its length, which
    // puts camera x and y at 0.525.
    EXPECT_NEAR(o.tris[0].x0, 0.525 / (0.05 * k_sx), 1e-3);
    EXPECT_NEAR(o.tris[0].y0, 0.525 / (0.05 * k_sy), 1e-3);
    // The colour is mixed with the same fraction: red 255 * 0.475 = 121 (0x79) and green 255 *
    // 0.525 = 134 (0x86).
    EXPECT_EQ(o.tris[0].colour, 0x798600FFu);
    EXPECT_NEAR(o.tris[1].x0, 1 / k_sx, 1e-5);
    EXPECT_EQ(o.tris[1].colour, 0x00FF00FFu);
    // The last vertex is the cut on the red to blue edge, with the same two weights.
    EXPECT_EQ(o.tris[5].colour, 0x790086FFu);
    EXPECT_EQ(o.tris[0].width, 0.0f);

    // Covers missing vertex colours. With none given, all three are a translucent white; a single
    // colour fills all three; with two, the third vertex takes the first one's colour, as in 10,
    // 11, 10.
    struct colour_case {
        const char* extra;
        uint32_t c0, c1, c2;
    } colours[] = {{"", 0xFFFFFF60u, 0xFFFFFF60u, 0xFFFFFF60u},
                   {",10", 10, 10, 10},
                   {",10,11", 10, 11, 10},
                   {",10,11,12", 10, 11, 12}};
    for (const colour_case& k : colours) {
        // Far (depth 20) after near (depth 5) in the request; drawn farthest first.
        ask(*c, std::string("{\"op\":\"debug.mesh\",\"tris\":[[0,2,-1,-1,3,-1,1,3,-1") + k.extra +
                    "],[0,2,14,-1,3,14,1,3,14,1,2,3]]}");
        o = frame();
        ASSERT_EQ(o.tris.size(), 6u) << k.extra;
        // Colour 1 belongs to the far triangle, so it has been moved to the front. The near one
        // fills entries 3 to 5 and is painted over it.
        EXPECT_EQ(o.tris[0].colour, 1u) << k.extra;
        EXPECT_EQ(o.tris[3].colour, k.c0) << k.extra;
        EXPECT_EQ(o.tris[4].colour, k.c1) << k.extra;
        EXPECT_EQ(o.tris[5].colour, k.c2) << k.extra;
    }
    // Wholly behind the camera: nothing drawn.
    ask(*c, "{\"op\":\"debug.mesh\",\"tris\":[[0,2,-7,-1,3,-8,1,3,-8]]}");
    EXPECT_TRUE(frame().tris.empty());
    // A mask leaves no vertex strictly inside its rectangle.
    ask(*c, "{\"op\":\"debug.mesh\",\"tris\":[[0,1,4,-3,4,4,3,4,4]]}");
    ask(*c, "{\"op\":\"debug.mask\",\"rects\":[[300,200,340,250]]}");
    o = frame();
    // Cutting out the middle takes several triangles, so there are more vertices than the original
    // three, still in whole groups of three.
    EXPECT_GT(o.tris.size(), 3u);
    EXPECT_EQ(o.tris.size() % 3, 0u);
    // Vertices may lie on the mask's edge. The tested rectangle is therefore shrunk by 1e-4 on
    // each side, so that rounding at the edge does not count as inside.
    for (const ps3mod_line& v : o.tris)
        EXPECT_FALSE(v.x0 > -0.0625 + 1e-4 && v.x0 < 0.0625 - 1e-4 && v.y0 > -0.1111 + 1e-4 && v.y0 < 0.1111 - 1e-4);
    // A request without tris counts as an empty set and clears the mesh.
    ask(*c, "{\"op\":\"debug.mesh\"}");
    o = frame();
    EXPECT_TRUE(o.tris.empty());
    EXPECT_EQ(o.tris_op, PS3MOD_TRIS_PIXELS);
}

// tris is not even an array here, yet the reply is "unavailable": the host's ability to draw
// triangles is checked before the arguments.
TEST_F(draw, mesh_needs_the_hosts_triangle_sets) {
    opt.refuse_lines = true;
    start();
    auto c2 = authed();
    EXPECT_EQ(ask(*c2, "{\"op\":\"debug.mesh\",\"id\":1,\"tris\":5}"),
              "{\"id\":1,\"ok\":false,\"error\":\"unavailable\",\"msg\":\"the host has no triangle sets\"}");
}

TEST_F(draw, captured_game_lines_stars_and_axes) {
    begin();
    // Flags left out of the request count as off, as the logged nodes 0 and axes 0 show.
    EXPECT_EQ(ask(*c, "{\"op\":\"debug.draw\",\"id\":1,\"rails\":true,\"collision\":true}"), "{\"id\":1,\"ok\":true}");
    EXPECT_EQ(host_log_count("overlay: rails 1 collision 1 nodes 0 axes 0"), 1u);
    // Rails and collision are switched on through the game's own flag bytes, so the game makes the
    // drawing calls that are then captured.
    EXPECT_EQ(gm_read_u8(GL_RAILS_OBJECT + 192), 1);
    EXPECT_EQ(gm_read_u8(GAME_WORD_COLLISION_FLAG), 1);
    host_overlay o = frame();
    // Each rail segment gives one line and the star gives three.
    ASSERT_EQ(o.lines.size(), GL_RAIL_SEGMENTS + 3u);
    EXPECT_EQ(o.lines[0].colour, 0x112233FFu);
    EXPECT_FLOAT_EQ(o.lines[0].width, 2.0f);
    // The star at (0, 1, 5), size 0: half-length 0.25 along x (camera x is mirrored).
    const ps3mod_line& sx = o.lines[GL_RAIL_SEGMENTS];
    EXPECT_EQ(sx.colour, 0x445566FFu);
    // The star is at depth 5 + 6 = 11. Its first arm starts at world x -0.25, which is camera x
    // 0.25, so x0 is the positive end.
    EXPECT_NEAR(sx.x0, 0.25 / (11 * k_sx), 1e-5);
    EXPECT_NEAR(sx.x1, -0.25 / (11 * k_sx), 1e-5);

    // Only nodes: capture stays on, the game draws nothing by itself.
    ask(*c, "{\"op\":\"debug.draw\",\"nodes\":true}");
    // Turning rails off must clear the game's flag byte too, or the game would go on drawing them.
    EXPECT_EQ(gm_read_u8(GL_RAILS_OBJECT + 192), 0);
    EXPECT_TRUE(frame().lines.empty());
    // A call with a lifetime of five frames. Its colour has alpha 0 and is expected to come out as
    // 0x010203FF, with alpha forced to opaque.
    gl_debug_call life5{GAME_FN_DEBUG_LINE2, {0, 2, 4}, {1, 2, 4}, 0x01020300u, 5, 0, 0};
    gl_debug_call bad{GAME_FN_DEBUG_LINE, {0, 2, 4}, {1, 2, 4}, 0, 1, 0, 0x10u};  // unreadable start point
    gl_debug_call big_star{GAME_FN_DEBUG_STAR, {0, 2, 4}, {0, 0, 0}, 0, 1, 1000, 0};
    game_livelink_debug_once(&life5);
    game_livelink_debug_once(&bad);
    game_livelink_debug_once(&big_star);
    o = frame();
    // One line from life5 and three from the star. The call with the unreadable point adds nothing
    // and does not stop the call after it.
    ASSERT_EQ(o.lines.size(), 4u);
    EXPECT_NEAR(o.lines[1].x0, 0.25 / (10 * k_sx), 1e-5);  // size 1000 counts as 0.25
    // The frame above was the first of the five. The star had a lifetime of 1 and is gone by the
    // second, so life5 is alone until the fifth.
    for (int f = 2; f <= 5; f++) {
        o = frame();
        ASSERT_EQ(o.lines.size(), 1u) << "frame " << f;
        EXPECT_EQ(o.lines[0].colour, 0x010203FFu);
    }
    EXPECT_TRUE(frame().lines.empty());

    // This request leaves nodes out, which turns them off, so the three axis lines are the whole
    // overlay.
    ask(*c, "{\"op\":\"debug.draw\",\"skater_axes\":true}");
    o = frame();
    ASSERT_EQ(o.lines.size(), 3u);
    const uint32_t axis_colours[3] = {0xFF3030FFu, 0x30FF30FFu, 0x3080FFFFu};
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(o.lines[i].colour, axis_colours[i]);
        EXPECT_FLOAT_EQ(o.lines[i].width, 3.0f);
    }
}

// Bounds of mem.read. The whole requested range has to be readable, otherwise the request is
// refused; it is not shortened to what is there.
TEST_F(draw, mem_read_bounds) {
    begin();
    struct mem_case {
        const char* request;
        const char* reply;
    } cases[] = {
        {"{\"op\":\"mem.read\",\"id\":1,\"addr\":\"0x13E01000\",\"len\":4}",
         "{\"id\":1,\"ok\":true,\"addr\":\"0x13E01000\",\"hex\":\"100608b8\"}"},
        {"{\"op\":\"mem.read\",\"id\":2,\"addr\":333451265,\"len\":3.9}",
         "{\"id\":2,\"ok\":true,\"addr\":\"0x13E01001\",\"hex\":\"0608b8\"}"},
        // the skater's type tag (+28) and its id key (+40)
        {"{\"op\":\"mem.read\",\"id\":3,\"addr\":\"0x13E0101C\"}",
         "{\"id\":3,\"ok\":true,\"addr\":\"0x13E0101C\",\"hex\":\"baf9b34100000000000000005b8ab877\"}"},
        {"{\"op\":\"mem.read\",\"id\":4,\"addr\":\"0x13E01000\",\"len\":0}",
         "{\"id\":4,\"ok\":false,\"error\":\"bad_args\",\"msg\":\"len 1..4096\"}"},
        {"{\"op\":\"mem.read\",\"id\":5,\"addr\":\"0x13E01000\",\"len\":5000}",
         "{\"id\":5,\"ok\":false,\"error\":\"bad_args\",\"msg\":\"len 1..4096\"}"},
        {"{\"op\":\"mem.read\",\"id\":6,\"addr\":0}", "{\"id\":6,\"ok\":false,\"error\":\"bad_address\"}"},
        {"{\"op\":\"mem.read\",\"id\":7}", "{\"id\":7,\"ok\":false,\"error\":\"bad_address\"}"},
        {"{\"op\":\"mem.read\",\"id\":8,\"addr\":\"0x13FFFFFE\",\"len\":1}",
         "{\"id\":8,\"ok\":true,\"addr\":\"0x13FFFFFE\",\"hex\":\"00\"}"},
        {"{\"op\":\"mem.read\",\"id\":9,\"addr\":\"0x13FFFFFE\",\"len\":3}",
         "{\"id\":9,\"ok\":false,\"error\":\"bad_address\"}"},
        {"{\"op\":\"mem.read\",\"id\":10,\"addr\":\"0xFFFFFFFC\",\"len\":8}",
         "{\"id\":10,\"ok\":false,\"error\":\"bad_address\"}"},
        {"{\"op\":\"mem.read\",\"id\":11,\"addr\":-4,\"len\":4}", "{\"id\":11,\"ok\":false,\"error\":\"bad_address\"}"},
        {"{\"op\":\"mem.read\",\"id\":12,\"addr\":\"0x100000000\",\"len\":4}",
         "{\"id\":12,\"ok\":false,\"error\":\"bad_address\"}"},
    };
    // Addresses may be hex strings or numbers, a fractional len is cut down (3.9 reads 3 bytes),
    // and a missing len reads 16. At 0x13FFFFFE one byte is readable, but three would run past
    // 0x13FFFFFF. 0xFFFFFFFC plus 8 passes the end of the 32-bit space and must not wrap round to
    // low addresses.
    for (const mem_case& k : cases) EXPECT_EQ(ask(*c, k.request), k.reply) << k.request;
    // 4096 is the largest len accepted; two hex digits a byte make 8192 characters.
    json_line big(ask(*c, "{\"op\":\"mem.read\",\"addr\":\"0x13E00000\",\"len\":4096}"));
    EXPECT_EQ(big.str("hex").size(), 8192u);
}

TEST_F(draw, screenshots_reply_when_written_and_refuse_the_17th_pending) {
    begin();
    // With the subscription on, each finished screenshot gives two lines, the reply and then the
    // event, and the test has to read both.
    ask(*c, "{\"op\":\"subscribe\",\"screenshot\":true}");
    std::string named = (dir / "shots" / "a.png").generic_string();
    c->send_line("{\"op\":\"screenshot\",\"id\":1,\"path\":\"" + named + "\"}");
    c->send_line("{\"op\":\"screenshot\",\"id\":2,\"guest\":true}");
    // Lines of one connection are handled in order, so the answer to this ping also proves that
    // both screenshot requests were taken before the frame runs.
    c->send_line("{\"op\":\"ping\",\"id\":3}");
    EXPECT_EQ(c->line(), "{\"id\":3,\"ok\":true}");  // nothing before the frame is presented
    host_run_frames(1, false);
    EXPECT_EQ(c->line(), "{\"id\":1,\"ok\":true,\"path\":\"" + named + "\",\"result\":0}");
    EXPECT_EQ(c->line(), "{\"ev\":\"screenshot\",\"path\":\"" + named + "\",\"result\":0}");
    json_line dflt(c->line());
    EXPECT_EQ(dflt.num("id"), 2);
    std::string p = dflt.str("path");
    // Without a path the file goes into mods_dir, named with groups of 8, 6 and 3 digits. The dots
    // of mods_dir are escaped so that they match literally, and either slash may separate the
    // folder from the name.
    EXPECT_TRUE(std::regex_match(p, std::regex(std::regex_replace(opt.mods_dir, std::regex("[.]"), "\\.") +
                                               "[/\\\\]livelink_[0-9]{8}_[0-9]{6}_[0-9]{3}\\.png")))
        << p;
    EXPECT_TRUE(fs::exists(named));
    EXPECT_TRUE(fs::exists(p));
    c->line();  // its event

    // A path the host cannot write: a folder that is a file.
    std::string blocked = (dir / "mods" / "livelink.json" / "x.png").generic_string();
    c->send_line("{\"op\":\"screenshot\",\"id\":4,\"path\":\"" + blocked + "\"}");
    // Nothing is sent back before the frame, so there is no reply to wait for; the pause gives the
    // server time to take the line.
    plat_sleep_ms(30);
    host_run_frames(1, false);
    EXPECT_EQ(c->line(), "{\"id\":4,\"ok\":false,\"error\":\"write_failed\",\"msg\":\"" + blocked + "\"}");
    // A failed write is still announced to subscribers, with result -1.
    EXPECT_EQ(c->line(), "{\"ev\":\"screenshot\",\"path\":\"" + blocked + "\",\"result\":-1}");

    // Events are off from here, so the replies below follow one another with no event lines
    // between them.
    ask(*c, "{\"op\":\"subscribe\",\"screenshot\":false}");
    for (int i = 0; i < 17; i++)
        c->send_line("{\"op\":\"screenshot\",\"id\":" + std::to_string(10 + i) + ",\"path\":\"" +
                     (dir / ("s" + std::to_string(i) + ".png")).generic_string() + "\"}");
    // Ids 10 to 25 fill the 16 places and wait for a frame. Id 26 is refused at once, so its reply
    // comes before theirs.
    EXPECT_EQ(c->line(), "{\"id\":26,\"ok\":false,\"error\":\"busy\",\"msg\":\"too many screenshots pending\"}");
    host_run_frames(1, false);
    // A single frame finishes all 16, and the replies keep the order of the requests.
    for (int i = 0; i < 16; i++) EXPECT_EQ(json_line(c->line()).num("id"), 10 + i);
    EXPECT_EQ(ask(*c, "{\"op\":\"ping\",\"id\":5}"), "{\"id\":5,\"ok\":true}");
    EXPECT_EQ(ask(*c, "{\"op\":\"screenshot\",\"id\":6,\"path\":\"" + std::string(1024, 'p') + "\"}"),
              "{\"id\":6,\"ok\":false,\"error\":\"bad_args\",\"msg\":\"path longer than 1023 bytes\"}");
    host_set_no_draw_backend(true);
    // Without a drawing backend the request fails at once; ask() runs no frame here.
    EXPECT_EQ(ask(*c, "{\"op\":\"screenshot\",\"id\":7}"),
              "{\"id\":7,\"ok\":false,\"error\":\"screenshot_failed\",\"msg\":\"no live-draw backend\"}");
}

TEST_F(draw, an_abi_1_0_host_has_no_screenshots_or_overlay) {
    // Both the table size and the version are lowered, as the host would describe itself at ABI
    // 1.0.
    opt.table_size = PS3MOD_HOST_SIZE_1_0;
    opt.abi_version = PS3MOD_ABI(1, 0);
    start();
    auto c2 = authed();
    EXPECT_EQ(ask(*c2, "{\"op\":\"screenshot\",\"id\":1}"),
              "{\"id\":1,\"ok\":false,\"error\":\"unavailable\",\"msg\":\"host ABI < 1.2\"}");
    ask(*c2, "{\"op\":\"debug.lines\",\"lines\":[[0,2,4,1,3,4]]}");
    host_run_frames(2, false);
    host_overlay o;
    host_overlay_get(&o);
    // The lines were sent, but after two frames this host has still been given no overlay.
    EXPECT_TRUE(o.lines.empty());
}

}  // namespace
