// cas_preview.qbs - preview on focus in the character editor: the highlighted item of a
// part list is put on the skater after qvp_cas_preview_frames game frames and taken off
// when the highlight moves on or the part menu is left. Compiled by qbc into an image the
// plug-in does not load as a file: when the editor's script file inserts one of the four
// scripts wrapped below, the plug-in copies each script into a guest script record,
// defines the helpers and the two globals one by one under this file key, and puts the
// wrappers in place of the four editor scripts (their game bodies stay callable as
// qvp_orig_<name>).
//
// State lives in tags: of each list item its pad_choose_params (qvp_params); of the part
// menu the remembered appearance (qvp_saved, qvp_saved_ok), the element shown (qvp_shown),
// whether a preview is on (qvp_previewing), its rebuild kind (qvp_kind: 1 board, 0 model)
// and the focus count (qvp_gen): each focus and each leave counts it on, so an older
// pending wait ends without showing.
//
// Game calls used: ScreenElementExists id, SetTags id, GetTags id, SpawnScriptNow params,
// Wait gameframe, GotParam, GetSkaterProfileInfo (-> appearance), SetSkaterProfileInfo
// appearance, GetPlayerAppearancePart part (-> desc_id), SetPlayerAppearancePart part
// desc_id, Change, RefreshSkaterModel, RefreshSkaterBoard.

filekey 0x98C49861

// ---- helpers ------------------------------------------------------------------------

// A list item whose choice runs cas_add_item keeps the part and desc_id it would choose.
script qvp_cas_preview_item_created
    if GotParam pad_choose_script
        if (<pad_choose_script> = cas_add_item)
            SetTags id = <item> qvp_params = <pad_choose_params>
        endif
    endif
endscript

script qvp_cas_preview_focus
    if ScreenElementExists id = edit_skater_parts_menu
        qvp_saved_ok = 0
        qvp_gen = 0
        GetTags id = edit_skater_parts_menu
        if (<qvp_saved_ok> = 0)
            qvp_cas_preview_remember
        endif
        gen = (<qvp_gen> + 1)
        SetTags id = edit_skater_parts_menu qvp_gen = <gen>
        SpawnScriptNow qvp_cas_preview_wait params = {id = <id> gen = <gen>}
    endif
endscript

script qvp_cas_preview_wait
    Wait $qvp_cas_preview_frames gameframe
    if ScreenElementExists id = edit_skater_parts_menu
        qvp_gen = 0
        GetTags id = edit_skater_parts_menu
        if (<qvp_gen> = <gen>)
            qvp_cas_preview_show id = <id>
        endif
    endif
endscript

script qvp_cas_preview_show
    if ScreenElementExists id = edit_skater_parts_menu
        if ScreenElementExists id = <id>
            qvp_shown = none
            qvp_previewing = 0
            qvp_kind = 0
            GetTags id = edit_skater_parts_menu
            if not (<qvp_shown> = <id>)
                qvp_no_preview = 0
                GetTags id = <id>
                show = 0
                if GotParam qvp_params
                    if (<qvp_no_preview> = 0)
                        show = 1
                        part = (<qvp_params>.part)
                        desc_id = (<qvp_params>.desc_id)
                        if (<qvp_previewing> = 0)
                            qvp_cas_preview_is_worn part = <part> desc_id = <desc_id>
                            if (<worn> = 1)
                                show = 0
                            endif
                        endif
                    endif
                endif
                if (<show> = 1)
                    qvp_cas_preview_apply part = <part> desc_id = <desc_id> previewing = <qvp_previewing> shown_kind = <qvp_kind>
                    SetTags id = edit_skater_parts_menu qvp_shown = <id> qvp_previewing = 1 qvp_kind = <item_kind>
                else
                    if (<qvp_previewing> = 1)
                        qvp_cas_preview_restore refresh = 1 kind = <qvp_kind>
                    endif
                    SetTags id = edit_skater_parts_menu qvp_shown = <id> qvp_previewing = 0 qvp_kind = 0
                endif
            endif
        endif
    endif
endscript

// worn = 1 when the part carries desc_id (none: when the part is empty).
script qvp_cas_preview_is_worn
    want = <desc_id>
    desc_id = none
    GetPlayerAppearancePart part = <part>
    if (<desc_id> = <want>)
        return worn = 1
    endif
    return worn = 0
endscript

// Puts the item on and rebuilds: with the board kind for a board item, unless it replaces
// a preview that needed the model rebuilt.
script qvp_cas_preview_apply previewing = 0 shown_kind = 0
    if (<previewing> = 1)
        qvp_cas_preview_restore
    endif
    SetPlayerAppearancePart part = <part> desc_id = <desc_id>
    item_kind = 0
    if ((<part> = cas_board) or (<part> = cas_griptape))
        item_kind = 1
    endif
    kind = 0
    if (<item_kind> = 1)
        kind = 1
        if (<previewing> = 1)
            if (<shown_kind> = 0)
                kind = 0
            endif
        endif
    endif
    qvp_cas_preview_refresh kind = <kind>
    return item_kind = <item_kind>
endscript

script qvp_cas_preview_refresh kind = 0
    Change qvp_cas_preview_refreshing = 1
    if (<kind> = 1)
        RefreshSkaterBoard
    else
        RefreshSkaterModel
    endif
    Change qvp_cas_preview_refreshing = 0
endscript

script qvp_cas_preview_remember
    GetSkaterProfileInfo
    SetTags id = edit_skater_parts_menu qvp_saved_ok = 1 qvp_saved = <appearance> qvp_previewing = 0 qvp_kind = 0 qvp_shown = none
endscript

script qvp_cas_preview_restore refresh = 0 kind = 0
    qvp_saved_ok = 0
    GetTags id = edit_skater_parts_menu
    if (<qvp_saved_ok> = 1)
        SetSkaterProfileInfo appearance = <qvp_saved>
        if (<refresh> = 1)
            qvp_cas_preview_refresh kind = <kind>
        endif
    endif
endscript

script qvp_cas_preview_end
    if ScreenElementExists id = edit_skater_parts_menu
        qvp_previewing = 0
        qvp_kind = 0
        qvp_gen = 0
        GetTags id = edit_skater_parts_menu
        if (<qvp_previewing> = 1)
            qvp_cas_preview_restore refresh = 1 kind = <qvp_kind>
        endif
        SetTags id = edit_skater_parts_menu qvp_saved_ok = 0 qvp_previewing = 0 qvp_kind = 0 qvp_shown = none qvp_gen = (<qvp_gen> + 1)
    endif
endscript

// The choice applies to the real appearance, not to the one previewed.
script qvp_cas_preview_before_choose
    if ScreenElementExists id = edit_skater_parts_menu
        qvp_previewing = 0
        qvp_gen = 0
        GetTags id = edit_skater_parts_menu
        if (<qvp_previewing> = 1)
            qvp_cas_preview_restore
        endif
        SetTags id = edit_skater_parts_menu qvp_previewing = 0 qvp_shown = none qvp_gen = (<qvp_gen> + 1)
    endif
endscript

script qvp_cas_preview_after_choose
    if ScreenElementExists id = edit_skater_parts_menu
        qvp_cas_preview_remember
    endif
endscript

// ---- globals (set by the plug-in when it defines them) ----------------------------

qvp_cas_preview_frames = 5          // the delay in game frames
qvp_cas_preview_refreshing = 0      // 1 while a preview rebuild runs

// ---- wrappers of the editor's scripts -----------------------------------------------

script qvp_w_edit_skater_highlight_cas_item
    qvp_orig_edit_skater_highlight_cas_item <...>
    qvp_cas_preview_focus id = <id>
endscript

script qvp_w_edit_skater_set_selected_cas_item
    qvp_orig_edit_skater_set_selected_cas_item <...>
    qvp_cas_preview_item_created <...>
endscript

script qvp_w_cas_add_item
    qvp_cas_preview_before_choose
    qvp_orig_cas_add_item <...>
    qvp_cas_preview_after_choose
endscript

script qvp_w_edit_skater_keep_part_prompt
    qvp_cas_preview_end
    qvp_orig_edit_skater_keep_part_prompt <...>
endscript
