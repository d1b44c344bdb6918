// mod_tests_test.cpp - "qvhost test" with the real script-mod host: cases, the summary
// line and exit codes, file:line of a failure, the JUnit file, a test waiting for a
// scenario's trick, mod selection, files that never end or loop, a game that ends, the
// log of a failed case and the scratch copy of the mods folder.
#include <algorithm>

#include "host_test_util.h"
#include "qvhost_run.h"

#ifdef _WIN32
// Kept as a string literal so it joins the library name at compile time: "zqvg_mod_modapi"
// PLUGIN_EXT becomes one file name.
#define PLUGIN_EXT ".dll"
#else
#define PLUGIN_EXT ".so"
#endif

namespace {

struct mod_tests : ::testing::Test {
    temp_dir root{"modtests"};
    std::string plugins, mods, scenario;
    void SetUp() override {
        plugins = (root.path / "plugins").string();
        mods = (root.path / "mods").string();
        fs::create_directories(plugins);
        fs::copy_file(built_plugin_path("zqvg_mod_modapi"), fs::path(plugins) / ("zqvg_mod_modapi" PLUGIN_EXT));
        root.write("play.qvs", "0 boot\n5 level load_z_school\n20 trick Kickflip 100\n30 combo landed\n");
        scenario = (root.path / "play.qvs").string();
        // passes: values, a raised error, the scenario's trick seen by the test and the mod
        root.write("mods/good/mod.json", R"({"id": "good", "name": "Good", "version": "1"})");
        root.write("mods/good/scripts/main.lua",
                   "tricks = {}\nevents.on('trick', function(t) tricks[#tricks + 1] = t.name end)\n");
        root.write("mods/good/tests/trick.lua", "test.eq({1, {a = 'x'}}, {1, {a = 'x'}})\n"
                                                "test.near(0.1 + 0.2, 0.3)\n"
                                                "test.raises(function() error('no way') end, 'no way')\n"
                                                "local t = test.wait_event('trick', 30)\n"
                                                "test.eq(t and t.name, 'Kickflip')\n"
                                                "test.eq(tricks, {'Kickflip'})\n");
        // fails: an assertion (line 3, text that needs escaping), an error (line 2 of b.lua)
        root.write("mods/bad/mod.json", R"({"id": "bad", "name": "Bad", "version": "1"})");
        root.write("mods/bad/scripts/main.lua", "");
        root.write("mods/bad/tests/a.lua", "test.is_true(true)\nwait_frames(2)\ntest.eq('<a&b>', \"\\\"q\\\"\")\n");
        root.write("mods/bad/tests/b.lua", "local x\nx.y = 1\n");
        root.write("mods/bad/tests/c.lua", "test.raises(function() end)\n");
    }
    run_result run(const std::string& extra) {  // line ends as "\n" (Windows writes "\r\n")
        run_result r = run_qvhost("test --plugins \"" + plugins + "\" --mods \"" + mods + "\" --scenario \"" +
                                  scenario + "\" " + extra);
        r.out.erase(std::remove(r.out.begin(), r.out.end(), '\r'), r.out.end());
        return r;
    }
};

// The folder given with '/' (a Windows path too) and a trailing one: the printed paths use
// '/' throughout, without a doubled separator.
TEST_F(mod_tests, failure_paths_follow_the_given_folder) {
    std::string given = mods;
    std::replace(given.begin(), given.end(), '\\', '/');
    mods = given + "/";
    run_result r = run("--mod bad");
    EXPECT_EQ(r.rc, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("\n" + given + "/bad/tests/a.lua:3: expected"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n" + given + "/bad/tests/b.lua:2: attempt"), std::string::npos) << r.out;
}

TEST_F(mod_tests, failures_give_positions_summary_exit_code_and_junit) {
    std::string junit = (root.path / "out.xml").string();
    run_result r = run("--junit \"" + junit + "\"");
    EXPECT_EQ(r.rc, 1) << r.out << r.err;
    const std::string sep(1, fs::path::preferred_separator);
    const std::string bad = fs::path(mods).string() + sep + "bad" + sep + "tests" + sep;  // as given to --mods
    EXPECT_NE(r.out.find(bad + "a.lua:3: expected \"\\\"q\\\"\", got \"<a&b>\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(bad + "b.lua:2: attempt to index a nil value"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(bad + "c.lua:1: expected an error, none was raised"), std::string::npos) << r.out;
    for (const char* line : {"FAIL bad: tests/a.lua (", "ERROR bad: tests/b.lua (", "PASS good: tests/trick.lua ("})
        EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
    // a case each file: the summary closes the output
    EXPECT_EQ(r.out.rfind("1 passed, 3 failed\n"), r.out.size() - 19) << r.out;
    std::string xml = read_text(junit);
    EXPECT_NE(xml.find("<testsuites name=\"qvhost test\" tests=\"4\" failures=\"2\" errors=\"1\" skipped=\"0\""),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("<testcase name=\"tests/a.lua\" classname=\"bad.tests/a.lua\" file=\""), std::string::npos)
        << xml;
    EXPECT_NE(xml.find("got &quot;&lt;a&amp;b&gt;&quot;"), std::string::npos) << xml;
#ifndef _WIN32
    std::string schema = source_tree_path("modapi/tests/junit.xsd");
    std::string cmd = "xmllint --noout --schema '" + schema + "' '" + junit + "' 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << xml;
#endif
}

TEST_F(mod_tests, one_mod_selected_waits_for_the_trick_and_passes) {
    run_result r = run("--mod good");
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("1 passed, 0 failed"), std::string::npos) << r.out;
}

// Named cases, a file the time limit stops (the next file still runs), a skip, the
// log of a failed case, --only.
TEST_F(mod_tests, cases_a_looping_file_a_skip_the_log_of_a_failure_and_only) {
    root.write("mods/cases/mod.json", R"({"id": "cases"})");
    root.write("mods/cases/scripts/main.lua", "");
    root.write("mods/cases/tests/a_loop.lua", "while true do end\n");
    root.write("mods/cases/tests/b_named.lua", "test.case('adds', function() test.eq(1 + 1, 2) end)\n"
                                               "test.case('loops', function() for i = 1, 3 do test.eq(i, 0) end end)\n"
                                               "test.skip('later', 'not written yet')\n"
                                               "test.case('prints', function() print('hello from the case')\n"
                                               "  test.is_true(false) end)\n"
                                               "test.case('raises', function() error('inside') end)\n");
    std::string junit = (root.path / "cases.xml").string();
    run_result r = run("--mod cases --timeout 30 --junit \"" + junit + "\"");
    EXPECT_EQ(r.rc, 1) << r.out;
    EXPECT_EQ(r.out.find("did not finish"), std::string::npos) << r.out;
    const struct {
        const char* text;
    } want[] = {
        {"ERROR cases: tests/a_loop.lua ("},          {"a_loop.lua:1: script ran longer than"},
        {"PASS cases: tests/b_named.lua: adds ("},    {"FAIL cases: tests/b_named.lua: loops ("},
        {"b_named.lua:2: expected 0, got 3"},         {"SKIP cases: tests/b_named.lua: later (not written yet)"},
        {"FAIL cases: tests/b_named.lua: prints ("},  {"  | info tests/b_named.lua:4: hello from the case"},
        {"ERROR cases: tests/b_named.lua: raises ("}, {"b_named.lua:6: inside"},
        {"1 passed, 4 failed, 1 skipped\n"}};
    for (const auto& w : want) EXPECT_NE(r.out.find(w.text), std::string::npos) << w.text << "\n" << r.out;
    std::string xml = read_text(junit);
    EXPECT_NE(xml.find("tests=\"6\" failures=\"2\" errors=\"2\" skipped=\"1\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("<testcase name=\"loops\" classname=\"cases.tests/b_named.lua\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("line=\"2\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("<skipped message=\"not written yet\"/>"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<system-out>info tests/b_named.lua:4: hello from the case"), std::string::npos) << xml;
#ifndef _WIN32
    std::string cmd =
        "xmllint --noout --schema '" + source_tree_path("modapi/tests/junit.xsd") + "' '" + junit + "' 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << xml;
#endif
    // --only: the cases whose name, or whose file, holds the text
    r = run("--mod cases --only add");
    EXPECT_NE(r.out.find("1 passed, 0 failed\n"), std::string::npos) << r.out;
    r = run("--mod cases --only b_named --verbose");
    EXPECT_NE(r.out.find("1 passed, 3 failed, 1 skipped\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("hello from the case"), std::string::npos) << r.out;  // the whole log, as it comes
    EXPECT_EQ(r.out.find("  | "), std::string::npos) << r.out;
}

// The tests run on a scratch copy: save data from tests/fixtures/, nothing written
// into the author's folder; --in-place runs on it.
TEST_F(mod_tests, a_scratch_copy_with_the_fixtures_save_data_unless_in_place) {
    root.write("mods/saver/mod.json", R"({"id": "saver"})");
    root.write("mods/saver/scripts/main.lua", "");
    root.write("mods/saver/tests/fixtures/save.json", R"({"n": 41})");
    root.write("mods/_modsave/saver/save.json", R"({"n": 1})");
    root.write("mods/saver/tests/s.lua", "local s = save.data()\n"
                                         "test.eq(s.n, 41)\n"
                                         "save.set('n', s.n + 1)\n"
                                         "save.flush()\n");
    run_result r = run("--mod saver");
    EXPECT_EQ(r.rc, 0) << r.out;
    EXPECT_EQ(read_text((root.path / "mods/_modsave/saver/save.json").string()), R"({"n": 1})");
    EXPECT_FALSE(fs::exists(root.path / "mods" / "_kb_prompts"));
    r = run("--mod saver --in-place");  // the author's own save data
    EXPECT_NE(r.out.find("expected 41, got 1"), std::string::npos) << r.out;
}

TEST_F(mod_tests, a_scenario_that_ends_the_game_is_said_as_such) {
    root.write("quit.qvs", "0 boot\n3 quit\n");
    root.write("mods/bad/tests/d.lua", "wait_event('never')\n");
    run_result r = run_qvhost("test --plugins \"" + plugins + "\" --mods \"" + mods + "\" --mod bad --scenario \"" +
                              (root.path / "quit.qvs").string() + "\"");
    EXPECT_EQ(r.rc, 1) << r.out;
    EXPECT_NE(r.out.find("the game ended while these tests still waited: bad/tests/d.lua"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("did not finish"), std::string::npos) << r.out;
}

// A failure's text that holds a line break prints on its own line all the same.
TEST_F(mod_tests, a_failure_text_stays_on_its_line) {
    root.write("mods/bad/tests/e.lua", "test.eq('a\\nforged line', 'c')\n");
    run_result r = run("--mod bad");
    EXPECT_EQ(r.rc, 1) << r.out;
    EXPECT_NE(r.out.find("e.lua:1: expected \"c\", got \"a\\\\x0aforged line\"\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\nforged line"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("a.lua:3: expected"), std::string::npos) << r.out;  // the other failures still show
}

TEST_F(mod_tests, a_missing_mod_and_a_test_that_never_ends_fail) {
    run_result r = run("--mod nobody");
    EXPECT_EQ(r.rc, 1) << r.out;
    EXPECT_NE(r.out.find("no such mod under the mods root"), std::string::npos) << r.out;
    // No limit is passed and nothing sends this event, so only the host's --timeout can end the
    // test.
    root.write("mods/bad/tests/d.lua", "wait_event('never')\n");
    r = run("--mod bad --timeout 0.3");
    EXPECT_EQ(r.rc, 1) << r.out;
    // The exit code would be 1 anyway from a.lua, b.lua and c.lua, so this message is the real
    // proof of the timeout. Its path has forward slashes on both platforms.
    EXPECT_NE(r.out.find("did not finish within 0.3 s: bad/tests/d.lua"), std::string::npos) << r.out;
    // A bad command line gives 2, distinct from the 1 of failed tests.
    r = run("--bogus 1");
    EXPECT_EQ(r.rc, 2);
}

}  // namespace

// The example mods' own tests (on a copy: a mod writes its save data into its folder).
TEST(example_mods, their_tests_pass_in_the_default_session) {
    temp_dir root("examplemods");
    fs::create_directories(root.path / "plugins");
    fs::copy_file(built_plugin_path("zqvg_mod_modapi"), root.path / "plugins" / ("zqvg_mod_modapi" PLUGIN_EXT));
    fs::copy(fs::path(source_tree_path("examples/mods")), root.path / "mods", fs::copy_options::recursive);
    run_result r = run_qvhost("test --plugins \"" + (root.path / "plugins").string() + "\" --mods \"" +
                              (root.path / "mods").string() + "\"");
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(" passed, 0 failed"), std::string::npos) << r.out;
}
