#!/bin/sh
# check_stubs.sh GEN SOURCE_DIR: the committed stubs and luacheck profile are what
# the generator writes, the stubs parse, the generator refuses an undescribed
# function, and luacheck finds nothing in the example mods and the built-in Lua.
set -u
gen=$1
src=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
lua="$src/modapi/lua/prelude.lua $src/modapi/lua/lib_game.lua $src/modapi/lua/test.lua"
fail=0

# shellcheck disable=SC2086
"$gen" "$tmp/modapi.d.lua" "$tmp/luacheckrc" $lua 2>/dev/null || { echo "FAIL: the generator failed"; fail=1; }
for f in modapi.d.lua:docs/api/modapi.d.lua luacheckrc:docs/api/.luacheckrc; do
    if ! cmp -s "$tmp/${f%%:*}" "$src/${f#*:}"; then
        echo "FAIL: ${f#*:} is not current (build to regenerate it, then commit it)"
        fail=1
    fi
done
luac5.4 -p "$src/docs/api/modapi.d.lua" || { echo "FAIL: the stubs do not parse"; fail=1; }
luac5.4 -p "$src/docs/api/.luacheckrc" || { echo "FAIL: the luacheck profile does not parse"; fail=1; }

# a function defined without a description, and a description of no function
printf 'function qb.undescribed(x) end\nfunction hud.also_new() end\n' > "$tmp/extra.lua"
# shellcheck disable=SC2086
"$gen" "$tmp/a" "$tmp/b" $lua "$tmp/extra.lua" 2> "$tmp/err" && { echo "FAIL: undescribed functions accepted"; fail=1; }
for name in qb.undescribed hud.also_new; do
    grep -q "^gen_stubs: $name has no description" "$tmp/err" || { echo "FAIL: $name not named"; cat "$tmp/err"; fail=1; }
done
# shellcheck disable=SC2086
"$gen" "$tmp/a" "$tmp/b" "$src/modapi/lua/prelude.lua" 2> "$tmp/err" && { echo "FAIL: stale descriptions accepted"; fail=1; }
grep -q "^gen_stubs: hud.message is described in modapi/api_docs.cpp but no module has it" "$tmp/err" ||
    { echo "FAIL: a stale description not named"; cat "$tmp/err"; fail=1; }

# the profile refuses what the sandbox does not have; the assertion module only in tests/
mkdir -p "$tmp/m/scripts" "$tmp/m/tests"
printf 'io.open("x")\nos.exit(1)\nqb.nope()\ntest.eq(1, 1)\nqb.call("Ok")\nskater.physics.get("x")\n' > "$tmp/m/scripts/main.lua"
printf 'test.eq(skater.speed(), 0)\n' > "$tmp/m/tests/t.lua"
(cd "$tmp/m" && luacheck -q --no-color --codes --config "$src/docs/api/.luacheckrc" .) > "$tmp/lc"
for want in "main.lua:1:1: (W113) accessing undefined variable 'io'" "main.lua:2:1: (W143) accessing undefined field 'exit' of global 'os'" \
            "main.lua:3:1: (W143) accessing undefined field 'nope' of global 'qb'" "main.lua:4:1: (W113) accessing undefined variable 'test'"; do
    grep -qF "$want" "$tmp/lc" || { echo "FAIL: luacheck did not report: $want"; cat "$tmp/lc"; fail=1; }
done
[ "$(grep -c '(W' "$tmp/lc")" -eq 4 ] || { echo "FAIL: unexpected luacheck warnings"; cat "$tmp/lc"; fail=1; }

# docs/modapi.md: a mod's globals that its tests read, declared below the profile
mkdir -p "$tmp/g/counter/scripts" "$tmp/g/counter/tests"
cp "$src/docs/api/.luacheckrc" "$tmp/g/.luacheckrc"
printf 'combo_count = 0\nevents.on("combo", function() combo_count = combo_count + 1 end)\n' > "$tmp/g/counter/scripts/main.lua"
printf 'test.case("n", function() test.eq(combo_count, 0) end)\n' > "$tmp/g/counter/tests/count.lua"
(cd "$tmp/g" && luacheck -q --no-color . > /dev/null) && { echo "FAIL: undeclared globals not reported"; fail=1; }
printf 'files["counter/**/*.lua"] = { globals = { "combo_count" } }\n' >> "$tmp/g/.luacheckrc"
(cd "$tmp/g" && luacheck -q --no-color .) || { echo "FAIL: declared globals still reported"; fail=1; }

cd "$src" || exit 1
luacheck -q --no-color --config docs/api/.luacheckrc examples/mods modapi/lua || { echo "FAIL: luacheck warnings"; fail=1; }
[ $fail -eq 0 ] && echo "stubs and luacheck profile: ok"
exit $fail
