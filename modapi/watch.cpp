// watch.cpp - reload on change (ini key "watch"): the mods root is watched; a mod
// whose files changed is reloaded once they have been quiet for a moment, so a burst
// of saves reloads it once. Saves the host writes (_modsave) and editors' hidden and
// backup files do not count.
#include "modapi.h"

#include "platform/platform.h"

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr double k_quiet_s = 0.3;  // no change for this long: reload

struct pending {
    std::set<std::string> files;  // relative to the mod folder
    double last = 0;
};

plat_watch* g_watch;
std::map<std::string, pending> g_pending;  // mod folder name -> its changes

bool ends_with(const std::string& s, const char* tail) {
    size_t n = strlen(tail);
    return s.size() > n && s.compare(s.size() - n, n, tail) == 0;
}

// Hidden and lock files (".x", ".#x"), backups ("x~"), swap and temporary files, and
// the scratch files of sed -i ("sedAb12Cd": no extension).
bool ignored(const std::string& folder, const std::string& file) {
    if (folder.empty() || folder == "_modsave" || folder[0] == '.') return true;
    std::string base = plat_basename(file);
    if (base.empty()) return false;
    return base[0] == '.' || base.back() == '~' || ends_with(base, ".tmp") || ends_with(base, ".swp") ||
           (base.size() > 3 && base.compare(0, 3, "sed") == 0 && base.find('.') == std::string::npos);
}

}  // namespace

void watch_start(ps3mod_host* h) {
    if (!h->config_bool(h, "watch", 0) || g_watch) return;
    g_watch = plat_watch_open(g_modapi.mods_root);
    if (g_watch) modapi_log(PS3MOD_LOG_INFO, "watching %s: a mod reloads when its files change", g_modapi.mods_root);
    else modapi_log(PS3MOD_LOG_WARN, "watch: cannot watch %s: reload on change is off", g_modapi.mods_root);
}

void watch_frame(double now) {
    if (!g_watch) return;
    std::vector<std::string> changed;
    if (plat_watch_poll(g_watch, &changed) != 0) {
        modapi_log(PS3MOD_LOG_WARN, "watch: the watch of %s failed: reload on change is off", g_modapi.mods_root);
        watch_stop();
        return;
    }
    for (const std::string& path : changed) {
        size_t slash = path.find('/');
        std::string folder = path.substr(0, slash);
        std::string file = slash == std::string::npos ? std::string() : path.substr(slash + 1);
        if (path.empty()) {  // events were lost: every mod may have changed
            for (int i = 0; i < g_modapi.mod_count; i++) {
                pending& p = g_pending[plat_basename(g_modapi.mods[i]->path)];
                p.files.insert("(unknown)");
                p.last = now;
            }
            continue;
        }
        if (file.empty() || ignored(folder, file)) continue;
        pending& p = g_pending[folder];
        p.files.insert(file);
        p.last = now;
    }
    for (auto it = g_pending.begin(); it != g_pending.end();) {
        if (now - it->second.last < k_quiet_s) {
            ++it;
            continue;
        }
        std::string id;
        for (int i = 0; i < g_modapi.mod_count; i++)
            if (plat_basename(g_modapi.mods[i]->path) == it->first) id = g_modapi.mods[i]->id;
        std::string files;
        for (const std::string& f : it->second.files) files += (files.empty() ? "" : ", ") + f;
        if (id.empty()) {
            modapi_log(PS3MOD_LOG_INFO, "watch: %s changed (%s) but holds no loaded mod", it->first.c_str(),
                       files.c_str());
        } else {
            modapi_log(PS3MOD_LOG_INFO, "watch: [%s] files changed: %s -- reloading", id.c_str(), files.c_str());
            mods_reload(id.c_str());
        }
        it = g_pending.erase(it);
    }
}

void watch_stop() {
    plat_watch_close(g_watch);
    g_watch = nullptr;
    g_pending.clear();
}
