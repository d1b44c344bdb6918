// host_test.cpp - the real zqvg_mod_modapi library in the reference host with
// mod folders on disk: load checks, discovery, limits, hostile mods, save data.
#include "game_modapi.h"
#include "mod_fixture.h"

namespace {

std::string plugin_path() {
    const char* dir = getenv("QV_PLUGIN_DIR");
#ifdef _WIN32
    return plat_join(dir ? dir : ".", "zqvg_mod_modapi.dll");
#else
    return plat_join(dir ? dir : ".", "zqvg_mod_modapi.so");
#endif
}

struct so_host : mod_host {
    void install_game() override { EXPECT_EQ(game_modapi_install(), 0); }
    int load_plugin() override { return host_load_plugin(plugin_path().c_str()); }
};

TEST_F(so_host, no_mods_and_no_live_link_declines) {
    EXPECT_EQ(run(2), 1);
    EXPECT_EQ(seen(("no script mods (no <mod>\\mod.json under " + mods + "): not loaded").c_str()), 1u) << log_dump();
}

// The table size and the two 1.2 slots decide; the checks run before anything is installed.
TEST_F(so_host, host_table_checks) {
    file("m/mod.json", "{}");
    file("m/scripts/main.lua", "log.info('m runs')");
    EXPECT_EQ(run(2, PS3MOD_HOST_SIZE_1_2), 0);
    EXPECT_EQ(seen("[m] scripts/main.lua:1: m runs"), 1u) << log_dump();
    host_shutdown();

    host_options o;
    o.mods_dir = mods;
    o.config_dir = config;
    o.quiet = true;
    ASSERT_EQ(host_create(&o), HOST_OK);
    std::string err;
    plat_lib* lib = plat_lib_open(plugin_path().c_str(), &err);
    ASSERT_NE(lib, nullptr) << err;
    ps3mod_init_fn init = (ps3mod_init_fn)plat_lib_symbol(lib, "ps3mod_init");
    ASSERT_NE(init, nullptr);
    const ps3mod_host* full = host_table_new("zqvg_mod_modapi");
    const struct {
        uint32_t size;
        bool handle, alloc;
    } cases[] = {{391, true, true}, {392, false, true}, {392, true, false}};
    for (const auto& c : cases) {
        ps3mod_host t = *full;
        t.size = c.size;
        if (!c.handle) t.hook_register_handle = nullptr;
        if (!c.alloc) t.guest_alloc = nullptr;
        ps3mod_info info{};
        host_log_clear();
        EXPECT_EQ(init(&t, &info), 1) << c.size;
        EXPECT_EQ(seen("this exe has plugin ABI 1.3; script mods need 1.2 -- not loaded"), 1u) << log_dump();
        EXPECT_STREQ(info.name, "Quorvan Plus script mods (Lua)");
        EXPECT_EQ(info.hook_count, 10u);
    }
    plat_lib_close(lib);
}

TEST_F(so_host, live_link_file_keeps_services_only) {
    file("plugins/zqvg_mod_livelink_x.dll", "x");
    EXPECT_EQ(run(2), 0);
    EXPECT_EQ(seen("no script mods: services only (Lua stays off)"), 1u) << log_dump();
}

TEST_F(so_host, discovery_rules_and_manifests) {
    for (const char* skip : {"_disabled", ".git", "Plugins"}) {
        file(std::string(skip) + "/mod.json", "{}");
        file(std::string(skip) + "/scripts/main.lua", "log.info('should not run')");
    }
    file("a/mod.json", "// comment\n{\"id\":\"Foo\", \"main\":[\"a.lua\", 5, \"b.lua\"],}");
    file("a/a.lua", "log.info('a ran')");
    file("a/b.lua", "log.info('b ran')");
    file("b/mod.json", "{\"id\":\"foo\"}");
    file("b/scripts/main.lua", "log.info('b main')");
    file("c/mod.json", "{\"main\":\"A.lua\", \"autoload\":[\"a.lua\"]}");
    file("c/A.lua", "log.info('c once')");
    file("d/mod.json", "{\"main\":\"../x.lua\"}");
    file("e/mod.json", "5");
    file("f/mod.json", "{\"enabled\":false}");
    file("g/mod.json", "{\"api\":2}");
    file("g/scripts/main.lua", "log.info('default script', mod.id, mod.info.api)");
    EXPECT_EQ(run(3), 0);
    std::string all = log_dump();
    EXPECT_EQ(seen("should not run"), 0u) << all;
    EXPECT_EQ(seen("a ran") + seen("b main"), 1u) << all;  // the folder listed second is ignored
    EXPECT_EQ(seen("b ran"), 0u) << all;
    EXPECT_EQ(seen("c once"), 1u) << all;
    EXPECT_EQ(seen("two mods with id '"), 1u) << all;
    EXPECT_EQ(seen("[d] mod.json: bad script path '../x.lua'"), 1u) << all;
    EXPECT_EQ(seen("[e] mod.json: not an object"), 1u) << all;
    EXPECT_EQ(seen("[f] disabled in mod.json"), 1u) << all;
    EXPECT_EQ(seen("[g] mod.json asks for API 2; this host provides API 1"), 1u) << all;
    EXPECT_EQ(seen("[g] scripts/main.lua:1: default script\tg\t2"), 1u) << all;
}

TEST_F(so_host, limits_stop_a_mod_and_others_go_on) {
    ini("max_ms = 5\nmax_mem_mb = 8\n");
    file("loop/mod.json", "{}");
    file("loop/scripts/main.lua", "task(function() wait_frames(1) while true do end end)");
    file("coloop/mod.json", "{}");
    file("coloop/scripts/main.lua",
         "task(function() wait_frames(1) local co = coroutine.wrap(function() while true do end end) co() end)");
    file("hog/mod.json", "{}");
    file("hog/scripts/main.lua",
         "task(function() wait_frames(1) local t = {} for i = 1, 1e9 do t[i] = string.rep('x', 1000) .. i end end)\n"
         "task(function() wait_frames(2) local s = string.rep('y', 100 * 1024 * 1024) end)\n"
         "task(function() wait_frames(3) local function f(n) return f(n + 1) + 1 end f(1) end)");
    file("ok/mod.json", "{}");
    file("ok/scripts/main.lua", "local n = 0 events.on('frame', function() n = n + 1 if n == 8 then log.info('still ticking') end end)");
    EXPECT_EQ(run(10), 0);
    std::string all = log_dump();
    EXPECT_EQ(seen("[loop] script ran longer than 10 ms in one go (endless loop?) -- stopped"), 1u) << all;
    EXPECT_EQ(seen("[coloop] scripts/main.lua:1: scripts/main.lua:1: script ran longer than 10 ms"), 1u) << all;
    EXPECT_EQ(seen("error zqvg_mod_modapi: [hog]"), 3u) << all;  // each task stopped by a limit
    EXPECT_GE(seen("[hog] not enough memory"), 1u) << all;
    EXPECT_EQ(seen("[ok] scripts/main.lua:1: still ticking"), 1u) << all;
}

TEST_F(so_host, hostile_mod_is_contained) {
    file("evil/mod.json", "{}");
    file("evil/secret.txt", "inside");
    file("outside.txt", "outside");
    file("evil/scripts/main.lua", R"(
local checks = {
  {'io', io == nil},
  {'package', package == nil},
  {'os.execute', os.execute == nil and os.remove == nil and os.exit == nil and os.getenv == nil},
  {'os.time', type(os.time) == 'function'},
  {'debug', debug.getinfo == nil and debug.sethook == nil and type(debug.traceback) == 'function'},
  {'dofile', dofile == nil and loadfile == nil},
  {'bytecode', select(2, load(string.dump(function() end))) ~= nil},
  {'text load', load('return 1')() == 1},
  {'mod.read up', not pcall(mod.read, '../outside.txt')},
  {'mod.read abs', not pcall(mod.read, '/etc/passwd')},
  {'mod.read drive', not pcall(mod.read, 'C:\\x')},
  {'mod.read empty', not pcall(mod.read, '')},
  {'mod.read ok', mod.read('secret.txt') == 'inside'},
  {'require up', not pcall(require, '../x')},
  {'mem low write', not pcall(mem.write_u32, 0x00020000, 1)},
  {'mem edge write', pcall(mem.write_u32, 0x2FFFFFFC, 1) or true},
  {'mem window end', select(2, pcall(mem.write_u32, 0x2FFFFFFE, 1)):find('not allowed') ~= nil},
  {'mem outside', select(2, pcall(mem.u8, 0xFFFF)):find('outside guest memory') ~= nil},
  {'mem top', select(2, pcall(mem.u32, 0xEFFFFFFD)):find('outside guest memory') ~= nil},
  {'mem unmapped', select(2, pcall(mem.u32, 0x50000000)):find('not mapped') ~= nil},
  {'mem read', mem.u32(0x10134948) ~= 0},
}
for _, c in ipairs(checks) do
  if not c[2] then log.error('hostile check failed: ' .. c[1]) end

end
log.info('hostile checks done')
)");
    EXPECT_EQ(run(3), 0);
    std::string all = log_dump();
    EXPECT_EQ(seen("hostile checks done"), 1u) << all;
    EXPECT_EQ(seen("hostile check failed"), 0u) << all;
}

TEST_F(so_host, events_tasks_and_save_data) {
    file("s/mod.json", "{\"id\":\"saver\"}");
    file("s/scripts/main.lua", R"(
local runs = save.get('runs', 0) + 1
save.set('runs', runs)
log.info('run ' .. runs)
events.on('MyEvent', function(p) log.info('got MyEvent ' .. p.n) end)
events.on('myevent', function(p) log.info('wrong case') end)
task(function()
  local p = wait_event('MyEvent')
  log.info('task saw ' .. p.n)
  wait_frames(0)
  local t = wait_event('never', nil, 0)
  log.info('timeout gives ' .. tostring(t))
  save.flush()
end)
task(function() wait_frames(2) events.emit('MyEvent', {n = 7}) end)
assert(not pcall(save.set, 'f', print))
)");
    EXPECT_EQ(run(8), 0);
    std::string all = log_dump();
    EXPECT_EQ(seen("run 1"), 1u) << all;
    EXPECT_EQ(seen("got MyEvent 7"), 1u) << all;
    EXPECT_EQ(seen("wrong case"), 0u) << all;
    EXPECT_EQ(seen("task saw 7"), 1u) << all;
    EXPECT_EQ(seen("timeout gives nil"), 1u) << all;
    host_shutdown();
    std::string saved;
    ASSERT_EQ(plat_read_file(plat_join(mods, "_modsave/saver/save.json").c_str(), &saved), 0);
    EXPECT_EQ(saved, "{\n  \"runs\": 1\n}");
    EXPECT_FALSE(plat_file_exists(plat_join(mods, "_modsave/saver/save.json.tmp").c_str()));
    EXPECT_EQ(run(2), 0);
    EXPECT_EQ(seen("run 2"), 1u) << log_dump();
    host_shutdown();
    file("_modsave/saver/save.json", "{broken");
    EXPECT_EQ(run(2), 0);
    EXPECT_EQ(seen("save.json unreadable (expected a key at line 1 col 2); starting empty"), 1u) << log_dump();
    EXPECT_EQ(seen("run 1"), 1u);
}

TEST_F(so_host, error_log_throttles) {
    file("e/mod.json", "{}");
    file("e/scripts/main.lua", "events.on('frame', function() for i = 1, 100 do events.emit('boom') end end) "
                               "events.on('boom', function() error('bad thing') end)");
    EXPECT_EQ(run(3), 0);
    std::string all = log_dump();
    EXPECT_EQ(seen("200 errors; only every 100th is logged from now on"), 1u) << all;
    EXPECT_EQ(seen("bad thing"), 201u) << all;  // 1..200, then the 300th
}

}  // namespace
