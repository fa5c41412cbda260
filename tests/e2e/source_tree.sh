# A run from the build tree keeps its data at the top of the source tree; the installed
# program keeps it in ~/.local/share/korvane. Here a copy of the built program stands in a
# fake build tree whose marker names a fake source tree.
. "$(dirname "$0")/common.inc"

mkdir -p "$T/src" "$T/build"
cp "$KORVANE" "$T/build/korvane"
printf '%s\n' "$T/src" > "$T/build/korvane-source-root"
chmod 0755 "$T/src"
"$T/build/korvane" list > "$OUT"
[ "$(cat "$OUT")" = "La quarantaine est vide." ] || fail "list from the build tree"
[ -f "$T/src/quarantine/metadata.json" ] && [ -d "$T/src/reports" ] || fail "data not in the source tree"
[ "$(file_mode "$T/src")" = "755" ] || fail "the source tree's mode was changed"
[ ! -e "$DATA" ] || fail "the build-tree run wrote into the home directory"

# Its .env comes first from the program root.
printf 'VIRUSTOTAL_API_KEY=\n' > "$T/src/.env"
printf '%s' 'hello' > "$HOME/a.txt"
"$T/build/korvane" scan --path "$HOME/a.txt" > "$OUT"
! grep -q "non configurée" "$OUT" || fail "an empty key counts as configured"

# The installed program.
run list
expect_status 0
[ -f "$DATA/quarantine/metadata.json" ] || fail "installed data directory"
[ "$(file_mode "$DATA")" = "700" ] || fail "installed data directory mode"
echo "ok"
