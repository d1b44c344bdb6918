// game_cas.h - the simulated game's character editor: its script file (editor scripts,
// colour constants, option lists, part item tables; host/session/cas_editor.q), the
// skater profile with its appearance, and the CFunctions the editor's scripts and
// plug-in scripts call. Every stand-in call is recorded so tests see what the editor did.
//
//   game_cas_install();            // after game_qb_install (game_session_install calls it)
//   game_cas_load_editor();        // or the script cas_editor_open
//   game_qb_spawn(qb_key("cas_editor_save"), 0, 0);
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#define GAME_CAS_HEAD_PART 0x4EC72327u  // the profile's head part
#define GAME_CAS_RA_PAINT 0x0092CA10u   // return address of the rebuild's part-colour calls

// Registers the CFunctions (Change, GetArraySize, GetArrayElement, FormatText, GotParam,
// GetSkaterProfileInfo, SetSkaterProfileInfo, GetPlayerAppearancePart,
// SetPlayerAppearancePart, SetPlayerAppearanceColor, IsItemInTable, RefreshSkaterModel
// at its game entry (each rebuild paints the head's skin tone and every part through
// GAME_FN_PART_COLOUR), PlaySound, SetScreenElementProps, SetMenuHelper, CasRecord,
// RefreshSkaterBoard at its game entry, screen elements as ids and tags (CreateScreenElement,
// DestroyScreenElement, SetTags, GetTags; all by id; ScreenElementExists is game_qvplus's),
// CasEditorLoad, CasEditorUnload; those already registered stay as they are) and makes the profile: display name "Skater", style
// style_vert, male, appearance {cas_body = {desc_id = body_a}, cas_shoes = {desc_id =
// shoes_a}, cas_hat = {desc_id = none}, head =
// {desc_id = head_a}, body_scale = 100}. A second call changes nothing.
int game_cas_install();
// The editor's file image loaded through the game's loader (file key GAME_FILE_KEY_CAS),
// and unloaded through the unload function. 0 or a GAME_QB_ERR_* code.
int game_cas_load_editor();
int game_cas_unload_editor();
uint32_t game_cas_editor_image();  // its guest address, 0 when not loaded

uint32_t game_cas_appearance();            // the profile's appearance structure
void game_cas_set_name(const char* utf8);  // the profile's display name
// "name member=value ..." of every stand-in call since install (or the last clear).
std::vector<std::string> game_cas_calls();
void game_cas_clear_calls();
int game_cas_rebuilds();  // RefreshSkaterModel calls
// A structure as "name=value ..." text (keys by name, ints, floats, texts, nested { }).
std::string game_cas_dump(uint32_t s, int depth = 0);  // nested structures to depth 4
