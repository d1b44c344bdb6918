// kb_build.cpp - the keyboard glyph textures: the game's source textures and
// their checks, the cache by bindings signature, drawing and DDS files.
#include "qvplus.h"
#include "kb_textures.h"

#include <cstdio>
#include <cstring>

// Draws replacement button textures that show the bound keyboard keys and stores them as DDS files
// named by texture key. keyboard_glyphs_build loads and checks the game's source textures, then
// compares a signature of the bindings with the one in the cache file. On a match with the files
// still there it returns their paths; otherwise draw_texture makes each one and the cache file is
// written last. The caller gets the results in keys and paths, where an empty path means that
// texture is not replaced.
enum { DESCRIPTION_MAX = 4096, LABEL_MAX = 32 };

// Functions the host does not offer stay null, so users of the result must test each pointer
// before calling it.
static key_source host_keys() {
    key_source s{};
    if (PS3MOD_HAS(qv.host, key_name)) s.key_name = qv.host->key_name;
    if (PS3MOD_HAS(qv.host, key_label)) s.key_label = qv.host->key_label;
    return s;
}

static uint64_t bindings_signature(const uint16_t* codes, const key_source* src, std::string* description) {
    uint64_t h = 0x5408CD2FFE652C52ull;
    // The FNV-1a step, xor and then multiply, makes the result depend on the order of the bytes.
    // Changing it or the start value makes existing caches look outdated.
    auto fold = [&h](uint8_t b) { h = (h ^ b) * 0x100000001B3ull; };
    description->clear();
    for (int i = 0; i < KB_BUTTONS; i++) {
        uint16_t code = codes[i];
        // Each code is folded as four bytes, low byte first: 0x001E becomes 1E 00 00 00.
        for (uint8_t b : {(uint8_t)code, (uint8_t)(code >> 8), (uint8_t)0, (uint8_t)0}) fold(b);
        char label[LABEL_MAX] = "";
        // Labels are part of the signature, so a host that reports other labels for the same
        // codes, as after a layout change, causes a redraw. Key names go into the description
        // alone.
        if (code && src->key_label && src->key_label(code, label, sizeof label)) {
            label[LABEL_MAX - 1] = 0;
            for (const char* p = label; *p; p++) fold((uint8_t)*p);
        } else {
            label[0] = 0;
        }
        const char* name = code && src->key_name ? src->key_name(code) : nullptr;
        char item[128];
        snprintf(item, sizeof item, "%d=%s(%s) ", i, name ? name : "-", label);
        // An item that does not fit is left out of the description whole; the signature is not
        // affected.
        if (description->size() + strlen(item) < DESCRIPTION_MAX) *description += item;
    }
    return h;
}

bool test_any_disc() {
    std::string any;
    return plat_getenv("QVPLUS_TEST_ANY_DISC", &any) && any == "1";
}

static bool load_source(int i, std::string* data, uint64_t* key_out) {
    const kb_source_texture& t = kb_source_textures[i];
    std::string path;
    // The exact size is required before the data is hashed, so draw_texture can rely on t.size
    // bytes being there.
    if (!game_data_path(t.file, &path) || plat_read_file(path.c_str(), data) != 0 || data->size() != t.size) {
        qv_log(1, "keyboard prompts: cannot read the game's %s (PS3_APP_HOME): that texture keeps its PS3 glyphs",
               t.file);
        return false;
    }
    uint64_t key = texture_key(data->data(), data->size(), t.format, t.width, t.height);
    *key_out = key;
    // The test switch accepts other contents, and the file is then named by the key actually
    // computed.
    if (key != t.key && test_any_disc()) {
        qv_log(2, "keyboard prompts: %s has key %016llx (QVPLUS_TEST_ANY_DISC): used", t.file, (unsigned long long)key);
        return true;
    }
    if (key != t.key) {
        qv_log(1, "keyboard prompts: %s has key %016llx, expected %016llx (other disc?): left out", t.file,
               (unsigned long long)key, (unsigned long long)t.key);
        return false;
    }
    return true;
}

// Returns 0 on success. The font texture is written at four times its width and height, so 256 x
// 256 would become 1024 x 1024; the others keep their size and have a single level.
static int draw_texture(int i, const std::string& original, const uint16_t* codes, const key_source* src,
                        const std::string& path) {
    const kb_source_texture& t = kb_source_textures[i];
    const uint8_t* blocks = (const uint8_t*)original.data();
    std::vector<std::vector<uint8_t>> levels;
    if (i == KB_FONT_TEXTURE) {
        if (kb_draw_font_texture(blocks, codes, src, &levels) != 0) return -1;
        return dds_write(path.c_str(), t.width * 4, t.height * 4, levels);
    }
    levels.resize(1);
    if (kb_draw_screen_texture(i, blocks, codes, src, &levels[0]) != 0) return -1;
    return dds_write(path.c_str(), t.width, t.height, levels);
}

// Returns how many textures can be used, 0 for none. keys and paths must each have room for
// KB_TEXTURES entries.
int keyboard_glyphs_build(const char* mods, const ps3mod_input* in, uint64_t* keys, std::string* paths) {
    std::string source[KB_TEXTURES];
    bool loaded[KB_TEXTURES];
    int n_loaded = 0;
    for (int i = 0; i < KB_TEXTURES; i++) {
        keys[i] = kb_source_textures[i].key;
        paths[i].clear();
        loaded[i] = load_source(i, &source[i], &keys[i]);
        // load_source also stores the key of a texture it rejects, so the expected key is put back
        // here.
        if (!loaded[i]) keys[i] = kb_source_textures[i].key;
        n_loaded += loaded[i];
    }
    if (!n_loaded) return 0;
    std::string root = plat_join(mods, "_kb_prompts");
    std::string folder = plat_join(root, "textures");
    plat_make_dirs(folder.c_str());
    for (int i = 0; i < KB_TEXTURES; i++) {
        char name[32];
        snprintf(name, sizeof name, "%016llx.dds", (unsigned long long)keys[i]);
        paths[i] = plat_join(folder, name);
    }
    uint16_t codes[KB_BUTTONS];
    for (int i = 0; i < KB_BUTTONS; i++) codes[i] = in->bindings[i].key;
    key_source src = host_keys();
    std::string description;
    char sig[17];
    // 16 hex digits and the terminator fill sig exactly.
    snprintf(sig, sizeof sig, "%016llx", (unsigned long long)bindings_signature(codes, &src, &description));

    std::string cache_path = plat_join(root, "kb_prompts.txt"), cache;
    // Only the first 16 characters are compared; a missing, shorter or different record leads to a
    // redraw.
    bool cached = plat_read_file(cache_path.c_str(), &cache) == 0 && cache.compare(0, 16, sig) == 0;
    // A matching signature is not enough: a deleted texture file also forces a redraw.
    for (int i = 0; i < KB_TEXTURES && cached; i++)
        if (loaded[i] && !plat_file_exists(paths[i].c_str())) cached = false;
    if (cached) {
        for (int i = 0; i < KB_TEXTURES; i++)
            if (!loaded[i]) paths[i].clear();
        qv_log(3, "keyboard prompts: cached (%s)", sig);
        return n_loaded;
    }
    qv_log(2, "keyboard prompts: drawing %d texture%s for the current bindings", n_loaded, n_loaded == 1 ? "" : "s");
    uint64_t t0 = plat_perf_counter();
    int drawn = 0;
    for (int i = 0; i < KB_TEXTURES; i++) {
        if (!loaded[i]) {
            paths[i].clear();
            continue;
        }
        // One failure costs only that texture; the loop goes on with the rest.
        if (draw_texture(i, source[i], codes, &src, paths[i]) != 0) {
            qv_log(1, "keyboard prompts: writing %s failed", paths[i].c_str());
            paths[i].clear();
            continue;
        }
        drawn++;
        qv_log(3, "keyboard prompts: %d of %d textures drawn (%s)", drawn, n_loaded, kb_source_textures[i].file);
    }
    // Written after the textures, so a run that is cut short does not record the new signature and
    // the next one draws again.
    if (drawn) {
        // The signature must stay at the very start, where the cache test above looks for it.
        std::string text = std::string(sig) + "\nkbglyphs 1\n" + description + "\n";
        plat_write_file_atomic(cache_path.c_str(), text.data(), text.size());
        double ms = (double)(plat_perf_counter() - t0) * 1000.0 / (double)plat_perf_frequency();
        qv_log(2, "keyboard prompts: drawn for the current bindings in %.0f ms -> %s", ms, folder.c_str());
    }
    return drawn;
}
