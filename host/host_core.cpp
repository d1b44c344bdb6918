// host_core.cpp - the host's state, creation and shut-down, plug-in loading, the table
// fill, the log and the configuration getters.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "build_config.h"
#include "host_ini.h"
#include "host_internal.h"
#include "log_text.h"

// Keeps the one g_host record that every function here works on. host_create checks the options,
// sets up memory, hooks, services and the loop; plug-ins are then loaded from files or added as
// function pointers, and host_shutdown takes it all down in reverse. Each plug-in gets a record
// from new_record, whose table is what ps3mod_init receives; the slots called through that table
// find their record again with host_plugin_of. The log has its own lock and outlives a shut-down,
// while plug-in and module lists share plugins_lock, which is released before plug-in or module
// code is called.
host_state g_host;

// Indexed by the clamped log level, so the order has to follow PS3MOD_LOG_ERROR up to
// PS3MOD_LOG_DETAIL.
static const char* const k_level_names[] = {"error", "warn", "info", "detail"};

// ---- log ----------------------------------------------------------------------------

// Formats into a buffer that grows to the message's length, so nothing is cut.
static std::string format_message(const char* fmt, va_list ap) {
    char small[512];
    va_list copy;
    // The first vsnprintf uses up the copy, which leaves ap unread for the second pass into the
    // larger buffer.
    va_copy(copy, ap);
    int n = vsnprintf(small, sizeof small, fmt ? fmt : "(null)", copy);
    va_end(copy);
    if (n < 0) return std::string("(bad log format) ") + (fmt ? fmt : "");
    // vsnprintf returns the length without the terminator, so 511 characters still fit in small,
    // while 512 need the second pass with a buffer of 513.
    if ((size_t)n < sizeof small) return std::string(small, (size_t)n);
    std::string big((size_t)n + 1, '\0');
    vsnprintf(&big[0], big.size(), fmt, ap);
    big.resize((size_t)n);
    return big;
}

// Builds "level stem: message" before taking the log lock, so that formatting does not hold up
// other threads. The line is then printed, unless quiet is set, and kept in the window either way.
void host_log_line(const char* stem, int level, const char* fmt, va_list ap) {
    // A level outside the range is pulled to the nearest end, because it indexes k_level_names
    // below.
    if (level < PS3MOD_LOG_ERROR) level = PS3MOD_LOG_ERROR;
    if (level > PS3MOD_LOG_DETAIL) level = PS3MOD_LOG_DETAIL;
    std::string msg = format_message(fmt, ap);
    std::string line = k_level_names[level];
    line += ' ';
    line += stem;
    line += ": ";
    line += g_host.opt.log_as_given ? msg : qv_log_string(msg.data(), msg.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::lock_guard<std::mutex> g(g_host.log.lock);
    if (!g_host.log.quiet.load()) {
        fwrite(line.data(), 1, line.size(), stdout);
        fputc('\n', stdout);
        fflush(stdout);
    }
    // A window of the latest lines: the oldest go once either bound is passed.
    g_host.log.bytes += line.size();
    // The size had to be counted before this move, which leaves line without its text.
    g_host.log.lines.push_back(std::move(line));
    // The newest line stays even if it alone is longer than HOST_LOG_BYTES; without the size test
    // such a line would be dropped at once.
    while (g_host.log.lines.size() > 1 &&
           (g_host.log.lines.size() > HOST_LOG_LINES || g_host.log.bytes > HOST_LOG_BYTES)) {
        g_host.log.bytes -= g_host.log.lines.front().size();
        g_host.log.lines.pop_front();
    }
}

void host_logf(int level, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    host_log_line("qvhost", level, fmt, ap);
    va_end(ap);
}

// The log slot of the table: lines carry the stem of the calling plug-in, or "?" when the pointer
// is not a table of this host.
static void slot_log(ps3mod_host* host, int32_t level, const char* fmt, ...) {
    host_plugin* p = host_plugin_of(host);
    va_list ap;
    va_start(ap, fmt);
    host_log_line(p ? p->stem.c_str() : "?", level, fmt, ap);
    va_end(ap);
}

// Returns a copy taken under the lock, so the caller can walk it while other threads go on
// logging.
std::vector<std::string> host_log_lines() {
    std::lock_guard<std::mutex> g(g_host.log.lock);
    return std::vector<std::string>(g_host.log.lines.begin(), g_host.log.lines.end());
}

// Counts lines, not occurrences: a line that holds the substring twice adds one. Lines already
// pushed out of the window are not found.
size_t host_log_count(const char* substring) {
    std::lock_guard<std::mutex> g(g_host.log.lock);
    size_t n = 0;
    for (const std::string& l : g_host.log.lines)
        if (l.find(substring) != std::string::npos) n++;
    return n;
}

// host_create calls this and host_shutdown does not, so the lines of a finished run can be read
// until the next host is created.
void host_log_clear() {
    std::lock_guard<std::mutex> g(g_host.log.lock);
    g_host.log.lines.clear();
    g_host.log.bytes = 0;
}

void host_set_quiet(bool on) { g_host.log.quiet.store(on); }

// ---- configuration ------------------------------------------------------------------

static std::string env_name(const std::string& prefix, const char* key) {
    std::string n = prefix;
    for (const char* c = key; *c; c++) n += isalnum((unsigned char)*c) ? (char)toupper((unsigned char)*c) : '_';
    return n;
}

// The value of key: the environment override first, then the ini. The result stays valid
// until shut-down; NULL when the key is absent. from names where it came from.
static const char* config_lookup(ps3mod_host* host, const char* key, std::string* from = NULL) {
    host_plugin* p = host_plugin_of(host);
    if (!p || !key) return NULL;
    std::string v, var = env_name(p->env_prefix, key);
    std::lock_guard<std::mutex> g(p->config_lock);
    if (plat_getenv(var.c_str(), &v)) {
        if (from) *from = "environment " + var;
        // The variable is read anew on each call, so its text is stored in the record's interned
        // set; returning v.c_str() would hand out a pointer that dies with this function.
        return p->interned.insert(v).first->c_str();
    }
    // The key is lower-cased for the ini, so callers may write it in either case.
    auto it = p->ini.find(host_lower(key));
    if (it == p->ini.end()) return NULL;
    if (from) *from = p->ini_path;
    return it->second.c_str();
}

// A value the getter cannot read gives the default and one warning per key and value.
static void config_unreadable(ps3mod_host* host, const char* key, const char* value, const std::string& from,
                              const char* what, const std::string& def) {
    // Needs no check for NULL: the getters come here only with a value from config_lookup, which
    // returns none without a valid record.
    host_plugin* p = host_plugin_of(host);
    {
        std::lock_guard<std::mutex> g(p->config_lock);
        // The value is part of the entry, so a setting changed from one unreadable text to another
        // is reported again, while repeated reads of the same text stay silent.
        if (!p->config_warned.insert(host_lower(key) + '=' + value).second) return;
    }
    host_logf(PS3MOD_LOG_WARN, "%s: %s = '%s' is not %s: using the default %s", from.c_str(), key, value, what,
              def.c_str());
}

// Returns the value as text, and unlike the other getters passes an empty value on instead of the
// default.
static const char* slot_config_string(ps3mod_host* host, const char* key, const char* def) {
    const char* v = config_lookup(host, key);
    return v ? v : def;
}

// An empty value reads as the default without a warning.
static int64_t slot_config_int(ps3mod_host* host, const char* key, int64_t def) {
    std::string from;
    const char* v = config_lookup(host, key, &from);
    if (!v || !*v) return def;
    char* end = NULL;
    errno = 0;
    // Base 0 takes the prefix into account: "0x10" reads as 16 and "010" as 8.
    long long n = strtoll(v, &end, 0);
    // Refuses a number outside the range (errno), text without digits (end == v) and anything left
    // after the digits, so "12px" gives the default rather than 12.
    if (errno || end == v || *end) {
        config_unreadable(host, key, v, from, "an integer", std::to_string(def));
        return def;
    }
    return (int64_t)n;
}

static double slot_config_float(ps3mod_host* host, const char* key, double def) {
    std::string from;
    const char* v = config_lookup(host, key, &from);
    if (!v || !*v) return def;
    char* end = NULL;
    errno = 0;
    double d = strtod(v, &end);
    // strtod also accepts "inf" and "nan", which is why the result is tested for being finite as
    // well.
    if (errno || end == v || *end || !std::isfinite(d)) {
        char text[32];
        snprintf(text, sizeof text, "%g", def);
        config_unreadable(host, key, v, from, "a finite number", text);
        return def;
    }
    return d;
}

// Compares in lower case, so "Yes" and "ON" count as true. A default is returned unchanged, even
// if it is neither 0 nor 1.
static int32_t slot_config_bool(ps3mod_host* host, const char* key, int32_t def) {
    std::string from;
    const char* v = config_lookup(host, key, &from);
    if (!v || !*v) return def;
    static const char* const k_true[] = {"1", "true", "yes", "on"};
    static const char* const k_false[] = {"0", "false", "no", "off"};
    std::string s = host_lower(v);
    for (const char* t : k_true)
        if (s == t) return 1;
    for (const char* f : k_false)
        if (s == f) return 0;
    config_unreadable(host, key, v, from, "a boolean (1/0, true/false, yes/no, on/off)", def ? "on" : "off");
    return def;
}

// ---- the table ----------------------------------------------------------------------

host_plugin* host_plugin_of(ps3mod_host* table) {
    // The cast holds only while table stays the first member of host_plugin; the magic value then
    // tells a record of this host from some other pointer. Callers have to handle the NULL.
    host_plugin* p = (host_plugin*)table;  // the table is the record's first member
    return p && p->magic == HOST_PLUGIN_MAGIC ? p : NULL;
}

// One function slot of the table, placed by its byte offset so that a single loop can fill slots
// of different function types.
struct slot_row {
    uint32_t offset;  // byte offset in ps3mod_host
    void* fn;
};

// Every function slot with its offset; host_fill_table sets the rows below the table size.
static const slot_row* slot_rows(size_t* count) {
    static const slot_row rows[] = {
        {offsetof(ps3mod_host, log), (void*)slot_log},
        {offsetof(ps3mod_host, hook_register), (void*)slot_hook_register},
        {offsetof(ps3mod_host, call_through), (void*)slot_call_through},
        {offsetof(ps3mod_host, is_hookable), (void*)slot_is_hookable},
        {offsetof(ps3mod_host, guest_call), (void*)slot_guest_call},
        {offsetof(ps3mod_host, guest_call_ex), (void*)slot_guest_call_ex},
        {offsetof(ps3mod_host, config_string), (void*)slot_config_string},
        {offsetof(ps3mod_host, config_int), (void*)slot_config_int},
        {offsetof(ps3mod_host, config_float), (void*)slot_config_float},
        {offsetof(ps3mod_host, config_bool), (void*)slot_config_bool},
        {offsetof(ps3mod_host, display_info), (void*)slot_display_info},
        {offsetof(ps3mod_host, event_subscribe), (void*)slot_event_subscribe},
        {offsetof(ps3mod_host, set_pacing), (void*)slot_set_pacing},
        {offsetof(ps3mod_host, hook_register_handle), (void*)slot_hook_register_handle},
        {offsetof(ps3mod_host, hook_enable), (void*)slot_hook_enable},
        {offsetof(ps3mod_host, guest_alloc), (void*)slot_guest_alloc},
        {offsetof(ps3mod_host, guest_free), (void*)slot_guest_free},
        {offsetof(ps3mod_host, service_register), (void*)slot_service_register},
        {offsetof(ps3mod_host, service_lookup), (void*)slot_service_lookup},
        {offsetof(ps3mod_host, mods_rescan), (void*)slot_mods_rescan},
        {offsetof(ps3mod_host, screenshot), (void*)slot_screenshot},
        {offsetof(ps3mod_host, debug_lines), (void*)slot_debug_lines},
        {offsetof(ps3mod_host, input_state), (void*)slot_input_state},
        {offsetof(ps3mod_host, key_name), (void*)slot_key_name},
        {offsetof(ps3mod_host, key_label), (void*)slot_key_label},
        {offsetof(ps3mod_host, texture_redirect), (void*)slot_texture_redirect},
    };
    *count = sizeof rows / sizeof rows[0];
    return rows;
}

// Builds a complete table first and then copies only its first table_size bytes. The text pointers
// refer to strings inside the record and g_host, so path, ini_path and mods_root have to be final
// before this runs and must not change afterwards.
void host_fill_table(host_plugin* p) {
    ps3mod_host full;
    memset(&full, 0, sizeof full);
    size_t n;
    const slot_row* rows = slot_rows(&n);
    for (size_t i = 0; i < n; i++) memcpy((char*)&full + rows[i].offset, &rows[i].fn, sizeof(void*));
    // Runs before the cut below, so the slots it sets are held to the table size too.
    host_memory_fill_slots(&full);
    full.size = g_host.opt.table_size;
    full.abi_version = g_host.opt.abi_version;
    full.ctx_layout = g_host.opt.ctx_layout;
    full.lift_abi = g_host.opt.lift_abi;
    full.hooks_enabled = g_host.opt.hooks_enabled;
    full.exe_id = g_host.opt.exe_id_null ? NULL : g_host.exe_id.c_str();
    full.plugin_path = p->path.c_str();
    full.ini_path = p->ini_path.c_str();
    full.mods_root = p->mods_root.c_str();
    // Slots at or beyond the table size stay NULL, as an older host leaves them.
    memset(&p->table, 0, sizeof p->table);
    // A slot whose offset is table_size or more is not copied; the minimum keeps the copy inside
    // full.
    memcpy(&p->table, &full, std::min<size_t>(g_host.opt.table_size, sizeof full));
}

// Makes the record for a plug-in or a plain table and adds it to the list, which owns it until
// host_shutdown deletes it. The list holds pointers, so the address of a table stays the same as
// the list grows.
static host_plugin* new_record(const char* stem, const char* path, bool is_plugin) {
    host_plugin* p = new host_plugin();
    p->magic = HOST_PLUGIN_MAGIC;
    p->is_plugin = is_plugin;
    p->stem = stem;
    p->path = path ? path : "";
    p->mods_root = g_host.opt.mods_dir;
    p->env_prefix = env_name("PS3MOD_", stem) + "_";
    p->lib = NULL;
    p->fns = {NULL, NULL, NULL};
    memset(&p->info, 0, sizeof p->info);
    p->query_rc = p->init_rc = 0;
    p->active = p->shut_down = false;
    // A missing or unreadable ini is no error: ini_path stays empty, and the getters then find
    // only environment overrides and defaults.
    if (!g_host.opt.config_dir.empty()) {
        std::string ini = plat_join(g_host.opt.config_dir, std::string(stem) + ".ini");
        std::string text;
        if (plat_read_file(ini.c_str(), &text) == 0) {
            p->ini_path = ini;
            host_ini_parse(text, &p->ini);
        }
    }
    // Comes after the ini is read, because the table takes the pointer to ini_path.
    host_fill_table(p);
    std::lock_guard<std::mutex> g(g_host.plugins_lock);
    g_host.plugins.push_back(p);
    return p;
}

// Gives a table without a plug-in behind it. Its slots work like those of a plug-in, but the
// record is left out of the plug-in counts. The host keeps ownership, so the pointer is valid
// until host_shutdown.
ps3mod_host* host_table_new(const char* stem) {
    if (!g_host.exists || !stem) return NULL;
    return &new_record(stem, "", false)->table;
}

// Takes back what the owner registered, while its record stays in the list. Hooks are switched off
// rather than removed, since published chains still point to them.
void host_withdraw(host_plugin* p) {
    host_hooks_disable_owner(p);
    host_events_drop_owner(p);
    host_services_drop_owner(p);
}

// ---- plug-ins -----------------------------------------------------------------------

static const char* info_text(const char* s) { return s ? s : "?"; }

// Adds the record (owning lib, when given) and runs ps3mod_query and ps3mod_init.
static int add_plugin(const char* stem, const char* path, const host_plugin_fns* fns, plat_lib* lib) {
    host_plugin* p = new_record(stem, path, true);
    p->fns = *fns;
    p->lib = lib;
    if (p->fns.query) {
        p->query_rc = p->fns.query(&p->info);
        if (p->query_rc != 0) host_logf(PS3MOD_LOG_WARN, "%s: ps3mod_query returned %d", stem, p->query_rc);
    }
    // The record is already listed and its table filled, and plugins_lock is free, so ps3mod_init
    // can use the slots at once.
    p->init_rc = p->fns.init(&p->table, &p->info);
    p->active = p->init_rc == 0;
    if (p->active) {
        host_logf(PS3MOD_LOG_INFO, "loaded %s (%s %s, ABI %u.%u)", stem, info_text(p->info.name),
                  info_text(p->info.version), PS3MOD_ABI_MAJOR(p->info.abi_version),
                  PS3MOD_ABI_MINOR(p->info.abi_version));
    } else {
        host_logf(PS3MOD_LOG_WARN, "%s: ps3mod_init returned %d; the plug-in stays inactive", stem, p->init_rc);
        // ps3mod_init may have registered hooks before it failed; these must not stay in effect.
        host_withdraw(p);
    }
    return HOST_OK;
}

// For a plug-in linked into the program: it takes the same path as a loaded one, but has no
// library to close. Only init is required.
int host_add_plugin(const char* stem, const char* path, const host_plugin_fns* fns) {
    if (!g_host.exists) return HOST_ERR_NO_HOST;
    if (!stem || !fns || !fns->init) return HOST_ERR_LOAD;
    return add_plugin(stem, path, fns, NULL);
}

int host_load_plugin(const char* path) {
    if (!g_host.exists) return HOST_ERR_NO_HOST;
    std::string err;
    plat_lib* lib = plat_lib_open(path, &err);
    if (!lib) {
        host_logf(PS3MOD_LOG_ERROR, "cannot load %s: %s", path, err.c_str());
        return HOST_ERR_LOAD;
    }
    host_plugin_fns fns;
    fns.query = (ps3mod_query_fn)plat_lib_symbol(lib, "ps3mod_query");
    fns.init = (ps3mod_init_fn)plat_lib_symbol(lib, "ps3mod_init");
    fns.shutdown = (ps3mod_shutdown_fn)plat_lib_symbol(lib, "ps3mod_shutdown");
    // query and shutdown are optional and tested for NULL before their calls; without init the
    // library is closed again and leaves no record.
    if (!fns.init) {
        host_logf(PS3MOD_LOG_ERROR, "%s exports no ps3mod_init (not loaded)", path);
        plat_lib_close(lib);
        return HOST_ERR_LOAD;
    }
    std::string name = plat_basename(path);
    // Cuts at the last dot, so "zqvg_mod_a.b.so" has the stem "zqvg_mod_a.b", which also names its
    // ini and its environment prefix.
    std::string stem = name.substr(0, name.rfind('.'));
    return add_plugin(stem.c_str(), path, &fns, lib);
}

static bool is_plugin_file(const std::string& name) {
#ifdef _WIN32
    const char* ext = ".dll";
#else
    const char* ext = ".so";
#endif
    size_t el = strlen(ext);
    // The size test asks for at least one character between prefix and extension: "zqvg_mod_.so"
    // is refused, "zqvg_mod_a.so" passes. The prefix has to match in case, the extension does not.
    return name.size() > 9 + el && name.compare(0, 9, "zqvg_mod_") == 0 &&
           host_lower(name.substr(name.size() - el)) == ext;
}

// Returns how many plug-ins were added, including those whose ps3mod_init failed, or -1 without a
// host or a readable folder. One that cannot be loaded does not stop the rest.
int host_load_plugins() {
    if (!g_host.exists) return -1;
    std::vector<plat_dir_entry> entries;
    if (plat_list_dir(g_host.opt.plugin_dir.c_str(), &entries) != 0) {
        host_logf(PS3MOD_LOG_ERROR, "cannot list the plug-in folder %s", g_host.opt.plugin_dir.c_str());
        return -1;
    }
    std::vector<std::string> names;
    for (const plat_dir_entry& e : entries)
        if (!e.is_dir && is_plugin_file(e.name)) names.push_back(e.name);
    // Sorting makes the load order independent of the folder listing. It matters because hooks on
    // the same function run in the order they were registered.
    std::sort(names.begin(), names.end());
    int loaded = 0;
    for (const std::string& n : names)
        if (host_load_plugin(plat_join(g_host.opt.plugin_dir, n).c_str()) == HOST_OK) loaded++;
    return loaded;
}

size_t host_plugin_count() {
    std::lock_guard<std::mutex> g(g_host.plugins_lock);
    size_t n = 0;
    for (host_plugin* p : g_host.plugins) n += p->is_plugin;
    return n;
}

size_t host_plugins_active() {
    std::lock_guard<std::mutex> g(g_host.plugins_lock);
    size_t n = 0;
    for (host_plugin* p : g_host.plugins) n += p->is_plugin && p->active;
    return n;
}

// The index counts plug-ins only. With the records plug-in, plain table, plug-in, index 1 skips
// the table and gives the third record. The strings are copied out, but out->table points into the
// record and ends with the host.
int host_plugin_get(size_t i, host_plugin_status* out) {
    std::lock_guard<std::mutex> g(g_host.plugins_lock);
    for (host_plugin* p : g_host.plugins) {
        if (!p->is_plugin) continue;
        if (i-- == 0) {
            out->stem = p->stem;
            out->path = p->path;
            out->query_rc = p->query_rc;
            out->init_rc = p->init_rc;
            out->active = p->active;
            out->info = p->info;
            out->table = &p->table;
            return 0;
        }
    }
    return -1;
}

int host_add_module(const host_module* m) {
    if (!g_host.exists || !m) return HOST_ERR_NO_HOST;
    // Runs before the module is listed, so one that fails to start is not stopped at shut-down
    // either.
    if (m->start && m->start(m->user) != 0) {
        host_logf(PS3MOD_LOG_WARN, "game module %s did not start", m->name ? m->name : "?");
        return HOST_ERR_LOAD;
    }
    std::lock_guard<std::mutex> g(g_host.plugins_lock);
    // The record is copied, but user has to stay valid until stop has been called with it.
    g_host.modules.push_back(*m);
    return HOST_OK;
}

// ---- lifetime -----------------------------------------------------------------------

bool host_exists() { return g_host.exists; }
const host_options* host_get_options() { return g_host.exists ? &g_host.opt : NULL; }

// Options are checked before g_host is touched, so refused options change nothing. NULL stands for
// the default options.
int host_create(const host_options* opt) {
    if (g_host.exists) return HOST_ERR_EXISTS;
    host_options o = opt ? *opt : host_options();
    if ((o.table_size != PS3MOD_HOST_SIZE_1_0 && o.table_size != PS3MOD_HOST_SIZE_1_1 &&
         o.table_size != PS3MOD_HOST_SIZE_1_2 && o.table_size != PS3MOD_HOST_SIZE_1_3) ||
        o.heap_size > HOST_HEAP_MAX || (o.key_layout != "us" && o.key_layout != "de"))
        return HOST_ERR_OPTIONS;
    if (o.display_fill > 64) o.display_fill = 64;
    g_host.opt = o;
    g_host.exe_id = o.exe_id.empty() ? QV_EXE_ID : o.exe_id;
    g_host.log.quiet.store(o.quiet);
    host_log_clear();
    int rc = host_memory_create(o.heap_size);
    if (rc != HOST_OK) return rc;
    // Set before the remaining steps because host_shutdown does nothing without it, and the
    // failure path below relies on host_shutdown to clean up.
    g_host.exists = true;
    // Publishes the empty function map that host_function_register expects to find.
    host_hooks_reset();
    host_services_reset();
    host_mods_scan(true, true, NULL);  // the baseline of the first mods_rescan
    rc = host_loop_create();
    if (rc != HOST_OK) {
        host_shutdown();
        return rc;
    }
    return HOST_OK;
}

// The order matters: threads stop first, then plug-ins and modules finish while memory and
// services still exist, then libraries close, and the records and guest memory go last.
void host_shutdown() {
    if (!g_host.exists) return;
    host_loop_stop_threads();  // no frame or event runs from here on
    std::vector<host_plugin*> plugins;
    {
        std::lock_guard<std::mutex> g(g_host.plugins_lock);
        // Works on a copy, since a shutdown function may call back into the host and plugins_lock
        // cannot be taken twice by one thread.
        plugins = g_host.plugins;
    }
    // The last one loaded goes first, so a plug-in can still rely on those loaded before it.
    for (auto it = plugins.rbegin(); it != plugins.rend(); ++it) {
        host_plugin* p = *it;
        if (p->is_plugin && !p->shut_down && p->fns.shutdown) p->fns.shutdown();
        p->shut_down = true;
    }
    std::vector<host_module> modules;
    {
        std::lock_guard<std::mutex> g(g_host.plugins_lock);
        modules = g_host.modules;
        g_host.modules.clear();
    }
    for (auto it = modules.rbegin(); it != modules.rend(); ++it)
        if (it->stop) it->stop(it->user);
    // Waits until every shutdown and stop function has returned, because closing a library takes
    // its code out of memory.
    for (host_plugin* p : plugins)
        if (p->lib) plat_lib_close(p->lib);
    {
        std::lock_guard<std::mutex> g(g_host.plugins_lock);
        // Ends the life of the tables and of the configuration strings handed out from them.
        for (host_plugin* p : g_host.plugins) delete p;
        g_host.plugins.clear();
    }
    host_hooks_reset();
    host_services_reset();
    host_memory_destroy();
    g_host.exists = false;
}
