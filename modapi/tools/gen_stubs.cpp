// gen_stubs: writes the LuaLS stubs and the luacheck profile of the mod API from
// the modules the plug-in registers (api_modules), the functions the prelude and
// the game library define (their Lua texts) and the description table
// (api_docs.cpp). Fails, naming them, when a function has no description or a
// description names no function.
//   gen_stubs STUBS LUACHECKRC LUA_FILE...
#include "api_docs.h"
#include "marshal.h"

#include <lua.hpp>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

static std::vector<std::string> split(const char* s) {
    std::vector<std::string> out;
    std::string cur;
    for (const char* p = s; *p; p++) {
        if (*p == ';') {
            out.push_back(cur);
            cur.clear();
            if (p[1] == ' ') p++;
        } else {
            cur.push_back(*p);
        }
    }
    if (!cur.empty()) out.push_back(cur);
    return out;
}

// Functions the Lua texts define: "function a.b(", "function a(", and the
// fields of "a.b = {" tables written as "  f = function(". Names beginning
// with "__" are the host's entry points, not the mods'.
static void lua_functions(const std::string& text, std::set<std::string>* out) {
    static const std::regex def("^function ([a-z_]+(\\.[a-z_]+)?)\\(");
    static const std::regex table("^([a-z_]+\\.[a-z_]+) = \\{$");
    static const std::regex field("^  ([a-z_]+) = function\\(");
    std::istringstream in(text);
    std::string line, open;
    std::smatch mt;
    while (std::getline(in, line)) {
        if (!open.empty()) {
            if (line == "}") open.clear();
            else if (std::regex_search(line, mt, field)) out->insert(open + "." + mt[1].str());
            continue;
        }
        if (std::regex_search(line, mt, def)) {
            if (mt[1].str().rfind("__", 0) != 0) out->insert(mt[1].str());
        } else if (std::regex_search(line, mt, table)) {
            open = mt[1].str();
        }
    }
}

static std::string module_of(const std::string& fn) {
    size_t dot = fn.rfind('.');
    return dot == std::string::npos ? std::string() : fn.substr(0, dot);
}

static const char k_types[] =
    "---A QB name: a string (\"Skater\"), a literal key (\"#5b8ab877\"), a key or an integer.\n"
    "---@alias qb.Name string|integer|qb.Key\n"
    "---A QB value: integer, number, string, name, vector, pair, wide string, global reference, array or\n"
    "---structure table (members looked up case-insensitively).\n"
    "---@alias qb.Value integer|number|string|qb.Key|qb.Vec|qb.Pair|qb.Float|qb.Wstr|qb.Global|qb.Struct|table\n"
    "---@class qb.Context\n---@field script integer the calling script\n---@field object_addr integer\n"
    "---@field name qb.Key\nlocal Context = {}\n---@param name qb.Name\n---@param params? table\n"
    "---@return table?, boolean\nfunction Context:call(name, params) end\n"
    "---@class qb.Handle\n---@field done boolean\n---@field result table?\n---@field ok boolean?\n"
    "local Handle = {}\n---Waits (in a task) until the script ends.\n---@return table?, boolean\n"
    "function Handle:wait() end\n"
    "---@class events.Handle\n\n";

static std::string param_name(const std::string& p) {
    std::string n = p.substr(0, p.find(':'));
    if (!n.empty() && n.back() == '?') n.pop_back();
    return n;
}

// "vec_mt.len" (the vectors' metatable in the game library) is the method Vec:len.
static std::string stub_name(const std::string& f) { return f.rfind("vec_mt.", 0) == 0 ? "Vec:" + f.substr(7) : f; }

static void write_function(std::string& o, const api_doc& d, const std::string& overloads) {
    o += "---" + std::string(d.text) + "\n";
    std::string args;
    for (const std::string& p : split(d.params)) {
        size_t colon = p.find(':');
        o += "---@param " + p.substr(0, colon) + p.substr(colon + 1) + "\n";
        args += (args.empty() ? "" : ", ") + param_name(p);
    }
    std::vector<std::string> rs = split(d.results);
    if (!rs.empty()) {
        o += "---@return ";
        for (size_t i = 0; i < rs.size(); i++) o += (i ? ", " : "") + rs[i];
        o += "\n";
    }
    o += overloads;
    o += "function " + stub_name(d.name) + "(" + args + ") end\n\n";
}

static bool write_if_changed(const char* path, const std::string& text) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream old;
    old << in.rdbuf();
    if (in && old.str() == text) return true;
    std::string tmp = std::string(path) + ".tmp";
    FILE* f = fopen(tmp.c_str(), "wb");
    if (!f || fwrite(text.data(), 1, text.size(), f) != text.size() || fclose(f) != 0 ||
        rename(tmp.c_str(), path) != 0) {
        fprintf(stderr, "gen_stubs: cannot write %s\n", path);
        return false;
    }
    fprintf(stderr, "gen_stubs: updated %s (commit it)\n", path);
    return true;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: gen_stubs STUBS LUACHECKRC LUA_FILE...\n");
        return 2;
    }
    std::set<std::string> registered;
    std::vector<std::string> order;  // modules in registration order, then the Lua ones
    size_t n = 0;
    const api_module_ref* mods = api_modules(&n);
    for (size_t i = 0; i < n; i++) {
        order.push_back(mods[i].name);
        for (const luaL_Reg* r = mods[i].funcs; r->name; r++)
            registered.insert(std::string(mods[i].name) + "." + r->name);
    }
    for (int i = 3; i < argc; i++) {
        std::ifstream in(argv[i], std::ios::binary);
        if (!in) {
            fprintf(stderr, "gen_stubs: cannot read %s\n", argv[i]);
            return 1;
        }
        std::stringstream ss;
        ss << in.rdbuf();
        lua_functions(ss.str(), &registered);
    }
    std::map<std::string, const api_doc*> docs;
    int bad = 0;
    for (size_t i = 0; i < k_api_doc_count; i++) {
        docs[k_api_docs[i].name] = &k_api_docs[i];
        if (!registered.count(k_api_docs[i].name)) {
            fprintf(stderr, "gen_stubs: %s is described in modapi/api_docs.cpp but no module has it\n",
                    k_api_docs[i].name);
            bad++;
        }
    }
    for (const std::string& f : registered) {
        if (!docs.count(f)) {
            fprintf(stderr, "gen_stubs: %s has no description in modapi/api_docs.cpp\n", f.c_str());
            bad++;
        }
        std::string m = module_of(f);
        if (!m.empty() && m.find('.') == std::string::npos && m != "vec_mt") {
            bool seen = false;
            for (const std::string& o : order) seen = seen || o == m;
            if (!seen) order.push_back(m);
        }
    }
    size_t nk = 0;
    const char* const* kinds = marshal_kinds(&nk);
    std::map<std::string, const api_kind_doc*> kind_docs;
    for (size_t i = 0; i < k_api_kind_count; i++) kind_docs[k_api_kinds[i].kind] = &k_api_kinds[i];
    kind_docs.erase("qb.key");  // the keys' userdata, made apart from the table kinds
    for (size_t i = 0; i < nk; i++) {
        if (!kind_docs.count(kinds[i])) {
            fprintf(stderr, "gen_stubs: the value kind %s has no description in modapi/api_docs.cpp\n", kinds[i]);
            bad++;
        }
        kind_docs.erase(kinds[i]);
    }
    for (const auto& k : kind_docs) {
        fprintf(stderr, "gen_stubs: the value kind %s is described but the plug-in has no such kind\n",
                k.first.c_str());
        bad++;
    }
    if (bad) return 1;

    // the event names and their payloads: an overload of events.on / events.once each
    std::string stubs =
        "---@meta\n-- The mod API for editors (LuaLS). Generated by modapi/tools/gen_stubs.cpp from the\n"
        "-- registered modules and modapi/api_docs.cpp; do not edit.\n\n";
    for (size_t i = 0; i < k_api_kind_count; i++) {
        const api_kind_doc& k = k_api_kinds[i];
        stubs += "---" + std::string(k.text) + "\n---@class " + k.cls + "\n";
        for (const std::string& f : split(k.fields)) {
            size_t colon = f.find(':');
            stubs += "---@field " + f.substr(0, colon) + f.substr(colon + 1) + "\n";
        }
        if (strcmp(k.kind, "qb.vec") == 0) {
            stubs +=
                "---@operator add(qb.Vec): qb.Vec\n---@operator sub(qb.Vec): qb.Vec\n---@operator mul(number): qb.Vec\n"
                "---@operator unm: qb.Vec\nlocal Vec = {}\n";
        }
    }
    stubs += k_types;
    for (const std::string& f : registered)
        if (module_of(f) == "vec_mt") write_function(stubs, *docs[f], "");
    std::string names, overloads_on, overloads_once;
    for (size_t i = 0; i < k_api_event_count; i++) {
        const api_event_doc& e = k_api_events[i];
        std::string lit = "\"" + std::string(e.name) + "\"";
        if (strchr(e.name, '<')) lit = "string";  // taps: script:/cfunc:/event: names
        names += std::string(names.empty() ? "" : "|") + lit;
        std::string t = lit == "string" ? std::string(e.name).substr(0, strchr(e.name, ':') - e.name) : e.name;
        stubs += "---" + std::string(*e.text ? e.text : "A game library event.") + "\n---@alias modapi.payload." + t +
                 " " + e.payload + "\n";
        if (lit != "string") {
            overloads_on +=
                "---@overload fun(name: " + lit + ", fn: fun(p: modapi.payload." + t + ")): events.Handle\n";
        }
    }
    overloads_once = overloads_on;
    stubs += "---Event names the host and the game library send; taps are \"script:<name>\", \"cfunc:<name>\", "
             "\"event:<type>\".\n---@alias modapi.Event " +
             names + "\n\n";

    std::set<std::string> declared;
    for (const std::string& m : order) {
        stubs += "---@class " + m + "lib\n" + m + " = {}\n\n";
        declared.insert(m);
        for (const std::string& f : registered) {
            if (module_of(f) != m) continue;
            write_function(stubs, *docs[f], f == "events.on" ? overloads_on : f == "events.once" ? overloads_once : "");
        }
        for (const std::string& f : registered) {  // nested tables: skater.physics
            std::string sub = module_of(f);
            if (module_of(sub) != m) continue;
            if (!declared.count(sub)) {
                stubs += sub + " = {}\n\n";
                declared.insert(sub);
            }
            write_function(stubs, *docs[f], "");
        }
    }
    for (const std::string& f : registered)
        if (module_of(f).empty()) write_function(stubs, *docs[f], "");

    // luacheck: the sandbox's globals; prelude and library files may define them
    std::string rc = "-- luacheck profile for mods. Generated by modapi/tools/gen_stubs.cpp from the registered\n"
                     "-- modules and modapi/api_docs.cpp; do not edit.\n"
                     "stds.modapi = {\n  read_globals = {\n";
    for (const char* g :
         {"assert",   "collectgarbage", "error",  "getmetatable", "ipairs", "load",   "next",         "pairs",
          "pcall",    "rawequal",       "rawget", "rawlen",       "rawset", "select", "setmetatable", "tonumber",
          "tostring", "type",           "xpcall", "warn",         "_G",     "_ENV",   "_VERSION"})
        rc += "    \"" + std::string(g) + "\",\n";
    for (const char* g : {"string", "table", "math", "utf8", "coroutine"})
        rc += "    " + std::string(g) + " = { other_fields = true },\n";
    rc += "    os = { fields = { \"time\", \"clock\", \"date\", \"difftime\" } },\n";
    rc += "    debug = { fields = { \"traceback\" } },\n";
    for (const std::string& f : registered)
        if (module_of(f).empty()) rc += "    \"" + f + "\",\n";
    for (const std::string& m : order) {
        if (m == "test") continue;
        rc += "    " + m + " = { fields = {";
        for (const std::string& f : registered) {
            if (module_of(f) == m) rc += " \"" + f.substr(m.size() + 1) + "\",";
        }
        std::set<std::string> subs;
        for (const std::string& f : registered)
            if (module_of(module_of(f)) == m) subs.insert(module_of(f).substr(m.size() + 1));
        for (const std::string& s : subs) {
            rc += " " + s + " = { fields = {";
            for (const std::string& f : registered)
                if (module_of(f) == m + "." + s) rc += " \"" + f.substr(m.size() + s.size() + 2) + "\",";
            rc += " } },";
        }
        if (m == "mod") rc += " \"id\", \"name\", \"version\", \"info\",";
        rc += " } },\n";
    }
    rc += "  },\n}\n";
    rc += "-- a mod's tests/*.lua also have the assertion module\nstds.modapi_test = { read_globals = { test = { "
          "fields = {";
    for (const std::string& f : registered)
        if (module_of(f) == "test") rc += " \"" + f.substr(5) + "\",";
    rc += " } } } }\n";
    rc += "std = \"modapi\"\nfiles[\"**/tests/**/*.lua\"] = { std = \"+modapi_test\" }\n";
    rc += "-- the kit's own Lua (modapi/lua) defines the API and the host's entry points\n"
          "files[\"modapi/lua/*.lua\"] = { ignore = { \"111/__.*\", \"121\", \"122\" } }\n"
          "files[\"modapi/lua/prelude.lua\"] = { ignore = { \"542\" } }  -- commented empty branches\n";
    if (!write_if_changed(argv[1], stubs) || !write_if_changed(argv[2], rc)) return 1;
    return 0;
}
