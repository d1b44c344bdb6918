// session.q - the simulated game's own behaviour: boot, front end, level loads and play.
// The session module spawns these scripts; the CFunctions they call are its stand-ins
// (host/game_session), which reach the game functions the way the game does.
filekey 0x53455353

// ---- boot ------------------------------------------------------------------------

script session_boot
    EngineInit
    CacheStart                              // the game queues its data files for its cache
    session_boot_movie movie = "zelk" seconds = 0.25
    session_boot_movie movie = "ry_logo" seconds = 0.25
    ShowLoadScreen "loadscrn"
    SplashScreen on = 1
    session_boot_wait seconds = 0.2
    SplashScreen on = 0
    MovieStart movie = "MainMenu" seconds = 0.1   // behind the PRESS START screen
    session_boot_wait seconds = 0.3         // press start
    session_boot_movie movie = "intro" seconds = 0.3
    begin                                   // the first start builds its data cache behind the intro
        if CacheFinished
            break
        endif
        Wait 1 frame
    repeat
    session_front_end
endscript

// A boot movie: started through the movie start, followed until the query finds none playing.
script session_boot_movie movie = "" seconds = 1.0
    MovieStart movie = <movie> seconds = <seconds>
    begin
        if not MoviePlaying
            break
        endif
        Wait 1 frame
    repeat
endscript

// The waiting command of the boot screens: its time comes from the float look-up.
script session_boot_wait seconds = 1.0
    BootWait seconds = <seconds>
    begin
        if BootWaitDone
            break
        endif
        Wait 1 frame
    repeat
endscript

script session_movie seconds = 1.0 slot = 0
    hide_all_hud_sprites
    MoviePlay slot = <slot>
    Wait <seconds> seconds
    MovieStop slot = <slot>
    show_all_hud_sprites
endscript

script session_front_end
    SetFrontEnd on = 1
    Fsm_Set state = uistate_mainmenu
endscript

script Fsm_Set state = uistate_none
    ui_change_state_internal state = <state>
endscript

// ---- level loads -----------------------------------------------------------------

script session_load_level level = load_sch seconds = 1.0
    hide_all_hud_sprites
    cleanup_before_changing_level
    LoadingScreen on = 1
    load_level level = <level> Name = <level> structure_name = <level>
    Wait <seconds> seconds
    LoadingScreen on = 0
    session_cutscene
    GameFlow_PlayRun
endscript

script cleanup_before_changing_level
    Zones_PakMan_DeInit
    LeaveLevel
endscript

script load_level level = load_sch
    EnterLevel level = <level>
    SetCurrentLevel level = <level>
    Zones_PakMan_Init pak_name = <level>
endscript

script Zones_PakMan_Init pak_name = none
    ZoneLoad pak_name = <pak_name>
endscript

script Zones_PakMan_DeInit
    ZoneUnload
endscript

script session_cutscene
    Cutscene on = 1
    Wait 20 frames
    Cutscene on = 0
endscript

script GameFlow_PlayRun
    SetFrontEnd on = 0
    Fsm_Set state = uistate_gameplay
    show_all_hud_sprites
    SpawnScriptNow skater_play
endscript

// ---- play ------------------------------------------------------------------------

// The local skater's line through the level: each state change launches its events.
script skater_play
    begin
        SkaterState state = ground
        Wait 30 frames
        SkaterState state = air
        Wait 24 frames
        SkaterState state = ground
        Wait 20 frames
        SkaterState state = rail
        Wait 30 frames
        SkaterState state = air
        Wait 12 frames
        SkaterState state = ground
        Wait 10 frames
        SkaterState state = manual
        Wait 20 frames
        SkaterState state = ground
        Wait 16 frames
        SkaterState state = lip
        Wait 14 frames
        SkaterState state = air
        Wait 10 frames
        SkaterState state = wall
        Wait 8 frames
        SkaterState state = ground
        Wait 20 frames
    repeat
endscript

script session_trick name = "" points = 0 other = 0
    SkaterTrick name = <name> points = <points> other = <other>
endscript

script session_combo landed = 1
    if (<landed> = 1)
        SkaterCombo landed = 1
        LaunchEvent type = SkaterLanded
    else
        SkaterCombo landed = 0
        LaunchEvent type = SkaterBailed
    endif
endscript

script session_gap id = 0 text = ""
    SkaterGap GapID = <id> text = <text>
endscript

script session_pause
    PauseGame on = 1
    hide_all_hud_sprites
    Fsm_Set state = uistate_pausemenu
endscript

script session_unpause
    PauseGame on = 0
    Fsm_Set state = uistate_gameplay
    show_all_hud_sprites
endscript

script session_event type = none source = none
    LaunchEvent type = <type> source = <source>
endscript

script session_loading seconds = 1.0
    LoadingScreen on = 1
    Wait <seconds> seconds
    LoadingScreen on = 0
endscript

// ---- scripts the game library taps and calls ----------------------------------------

// the zones a level load script may be named after (load_<zone>)
ZoneList = [ z_school z_pier z_park ]

script create_speech_box text = "" anchor_id = none
    SpeechBox text = <text>
endscript

script ped_speech_got_trigger ped_id = none
endscript

script ped_speech_accept2 ped_id = none
endscript

script secret_spot_found spot = none
endscript

script got_gap_for_first_time gap_text = ""
endscript

script ui_rank_up_message new_rank = 0 old_rank = 0
endscript

script session_career func = none
    CareerFunc func = <func>
endscript

script session_save
    SaveToMemoryCard
    LoadFromMemoryCard
endscript

// ---- the character editor: what the player does in it (its file: cas_editor.q) ----

script cas_editor_open
    CasEditorLoad
    create_model_from_appearance
    create_edit_skater_menu
endscript

// An eye colour picked in the editor's colour menu.
script cas_editor_eye_colour h = 120 s = 100 v = 100
    colormenu_set_hsv part = cas_eyes h = <h> s = <s> v = <v> use_default_hsv = 0
endscript

script cas_editor_eye_stock
    colormenu_reset_to_default part = cas_eyes
endscript

script cas_editor_close
    CasEditorUnload
endscript

script cas_editor_highlight part = cas_body desc_id = body_b
    CasRecord called = cas_editor_highlight part = <part> desc_id = <desc_id>
    cas_add_item part = <part> desc_id = <desc_id>
endscript

script cas_editor_part_menu
    edit_skater_create_part_list
endscript

// The highlight on the item-th element of the part list.
script cas_editor_focus item = 1
    FormatText checksumname = id "cas_item_%i" i = <item>
    edit_skater_highlight_cas_item id = <id>
endscript

// The index-th item of the body's list chosen.
script cas_editor_choose index = 0
    GetArrayElement array = $cas_body index = <index>
    desc = <element>.desc_id
    cas_add_item part = cas_body desc_id = <desc>
endscript

script cas_editor_leave
    edit_skater_leave_part_list
endscript

script cas_editor_swatch dir = 1
    qvc_swatch_step part = cas_body dir = <dir>
endscript

script cas_editor_save
    qvc_look_save
endscript

script cas_editor_load index = 0
    qvc_look_list
    qvc_look_load index = <index>
endscript
