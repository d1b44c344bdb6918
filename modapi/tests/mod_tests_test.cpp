// mod_tests_test.cpp - "qvhost test" with the real script-mod host: assertions, the summary
// line and exit codes, file:line of a failure, the JUnit file, a test waiting for a
// scenario's trick, mod selection and a test that never ends.
#include <algorithm>

#include "host_test_util.h"
#include "qvhost_run.h"

#ifdef _WIN32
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
        fs::copy_file(env_or_empty("QV_PLUGIN_DIR") + "/zqvg_mod_modapi" PLUGIN_EXT,
                      fs::path(plugins) / ("zqvg_mod_modapi" PLUGIN_EXT));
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

TEST_F(mod_tests, failures_give_positions_summary_exit_code_and_junit) {
    std::string junit = (root.path / "out.xml").string();
    run_result r = run("--junit \"" + junit + "\"");
    EXPECT_EQ(r.rc, 1) << r.out << r.err;
    const std::string sep(1, fs::path::preferred_separator);
    const std::string bad = fs::path(mods).string() + sep + "bad" + sep + "tests" + sep;
    EXPECT_NE(r.out.find(bad + "a.lua:3: expected \"\\\"q\\\"\", got \"<a&b>\""), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(bad + "b.lua:2: attempt to index a nil value"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(bad + "c.lua:1: expected an error, none was raised"), std::string::npos) << r.out;
    // the summary closes the output: 1 + 6 passed, 3 failed
    EXPECT_NE(r.out.find("7 passed, 3 failed\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.rfind("7 passed, 3 failed\n"), r.out.size() - 19) << r.out;
    std::string xml = read_text(junit);
    EXPECT_NE(xml.find("<testsuites name=\"qvhost test\" tests=\"10\" failures=\"3\">"), std::string::npos) << xml;
    EXPECT_NE(xml.find("<testsuite name=\"good\" tests=\"6\" failures=\"0\">"), std::string::npos) << xml;
    EXPECT_NE(xml.find("got &quot;&lt;a&amp;b&gt;&quot;"), std::string::npos) << xml;
#ifndef _WIN32
    std::string cmd = "python3 -c 'import sys, xml.dom.minidom as m; m.parse(sys.argv[1])' '" + junit + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << xml;
#endif
}

TEST_F(mod_tests, one_mod_selected_waits_for_the_trick_and_passes) {
    run_result r = run("--mod good");
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("6 passed, 0 failed"), std::string::npos) << r.out;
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
    root.write("mods/bad/tests/d.lua", "wait_event('never')\n");
    r = run("--mod bad --timeout 0.3");
    EXPECT_EQ(r.rc, 1) << r.out;
    EXPECT_NE(r.out.find("did not finish within 0.3 s: bad/tests/d.lua"), std::string::npos) << r.out;
    r = run("--bogus 1");
    EXPECT_EQ(r.rc, 2);
}

}  // namespace

// The example mods' own tests (on a copy: a mod writes its save data into its folder).
TEST(example_mods, their_tests_pass_in_the_default_session) {
    temp_dir root("examplemods");
    fs::create_directories(root.path / "plugins");
    fs::copy_file(env_or_empty("QV_PLUGIN_DIR") + "/zqvg_mod_modapi" PLUGIN_EXT,
                  root.path / "plugins" / ("zqvg_mod_modapi" PLUGIN_EXT));
    fs::copy(fs::path(env_or_empty("QV_SOURCE_DIR")) / "examples" / "mods", root.path / "mods",
             fs::copy_options::recursive);
    run_result r = run_qvhost("test --plugins \"" + (root.path / "plugins").string() + "\" --mods \"" +
                              (root.path / "mods").string() + "\"");
    EXPECT_EQ(r.rc, 0) << r.out << r.err;
    EXPECT_NE(r.out.find(" passed, 0 failed"), std::string::npos) << r.out;
}
