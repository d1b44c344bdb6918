// marshal.h - Lua-side kinds of QB values and the conversions between Lua
// values, compiled QB parameter bytes and QB values in guest memory.
#pragma once

#include <cstddef>
#include <cstdint>

struct lua_State;

// Growable byte buffer with the first failure kept.
struct param_buf {
    uint8_t* data;
    size_t len, cap;
    bool failed;
    char msg[160];
};
void pbuf_init(param_buf* b);
void pbuf_free(param_buf* b);
void pbuf_fail(param_buf* b, const char* fmt, ...);
void pbuf_put(param_buf* b, const void* p, size_t n);
void pbuf_u8(param_buf* b, uint8_t v);
void pbuf_u16(param_buf* b, uint16_t v);  // little-endian operands
void pbuf_u32(param_buf* b, uint32_t v);
void pbuf_name(param_buf* b, uint32_t key);

void marshal_init(lua_State* L);                  // metatables and the key cache of a state
const char* const* marshal_kinds(size_t* count);  // the metatable names of the table value kinds
// luaL_setmetatable for the kit's kinds ("qb.key", "qb.vec", ...): a __gc that a
// mod put into the kind's metatable is dropped first (Lua would run it unstoppably).
void set_kind_metatable(lua_State* L, const char* kind);

void push_key(lua_State* L, uint32_t key);
bool to_key(lua_State* L, int idx, uint32_t* key);  // false: not a name or key
uint32_t check_key(lua_State* L, int arg);          // argument error "name (string) or qb.key"

void params_to_bytes(param_buf* b, lua_State* L, int idx);
void value_to_bytes(param_buf* b, lua_State* L, int depth);  // value on top of the stack

// Adds the table's items to an existing guest structure through the game's
// structure functions. False with the message in err on the first failure;
// members added before it stay.
bool table_to_struct(lua_State* L, int idx, uint32_t structure, char* err, size_t err_size);

void qb_to_lua(lua_State* L, uint32_t type, uint32_t value, int depth);
void struct_to_lua(lua_State* L, uint32_t structure, uint32_t skip1, uint32_t skip2, int depth);
